// The PostgreSQL schema and its migrations.
#include <fmt/format.h>

#include <array>
#include <vector>

#include "src/relay/store/postgres_store.h"
#include "src/relay/target.h"

namespace norvo::relay {
namespace {

// The version this relay writes, and the oldest version whose relays can still use a database
// of this one: migrations only add, so both stay equal until one takes something away.
constexpr int kSchemaVersion = 1;
constexpr int kCompatibleVersion = 1;

// Taken by every relay that checks the schema, for the transaction that checks it.
constexpr std::int64_t kSchemaLockKey = 0x6e6f72766f52656cLL;

// Text compared byte by byte ("C"), so that sorting agrees with SQLite's.
constexpr std::array kCreate = {
    "CREATE TABLE schema_version(version integer NOT NULL, compatible integer NOT NULL)",
    "CREATE TABLE registrations("
    " repo text COLLATE \"C\" NOT NULL,"
    " repo_key text COLLATE \"C\" NOT NULL,"
    " issue bigint NOT NULL,"
    " branch text COLLATE \"C\" NOT NULL,"
    " url text COLLATE \"C\" NOT NULL,"
    " PRIMARY KEY(repo, issue, branch, url))",
    "CREATE INDEX registrations_by_repo_key ON registrations(repo_key)",
    "CREATE INDEX registrations_by_url ON registrations(url)",
    "CREATE TABLE outbox("
    " id bigserial PRIMARY KEY,"
    " url text COLLATE \"C\" NOT NULL,"
    " body text NOT NULL,"
    " repo_key text COLLATE \"C\" NOT NULL,"
    " event text NOT NULL,"
    " issue bigint NOT NULL,"
    " branch text COLLATE \"C\" NOT NULL,"
    " accepted_at bigint NOT NULL,"
    " attempts bigint NOT NULL DEFAULT 0,"
    " first_failure_at bigint NOT NULL DEFAULT 0,"
    " delivery_id text NOT NULL DEFAULT '')",
    "CREATE INDEX outbox_by_url ON outbox(url, id)",
    "CREATE TABLE seen_deliveries(id text COLLATE \"C\" PRIMARY KEY, seen_at bigint NOT NULL)",
    "CREATE INDEX seen_deliveries_by_time ON seen_deliveries(seen_at)",
    "CREATE TABLE targets("
    " url text COLLATE \"C\" PRIMARY KEY,"
    " last_attempt_at bigint NOT NULL,"
    " last_result text NOT NULL,"
    " failing_since bigint NOT NULL DEFAULT 0)",
    "CREATE TABLE leases("
    " url text COLLATE \"C\" PRIMARY KEY,"
    " owner text NOT NULL,"
    " expires_at timestamptz NOT NULL)",
};

// The steps from version i + 1 to i + 2; each only adds.
const std::vector<std::vector<const char*>>& migrations() {
  static const std::vector<std::vector<const char*>> steps = {};
  return steps;
}

}  // namespace

// Creates the schema on an empty database, or brings an older one up to kSchemaVersion. Both
// happen inside one transaction that holds an advisory lock. Relays that start together therefore
// check one after another, and the later ones find the tables already made.
Status migratePostgres(PgConnection& connection, Logger* logger, const std::string& shown,
                       PgDeadline deadline) {
  auto failed = [&](std::string_view context, Error cause) {
    return fail(Error::wrap(fmt::format("relay database {}: {}", shown, context), cause));
  };
  PgTransaction transaction(connection);
  if (Status s = transaction.begin(deadline); !s) return failed("checking the schema", s.error());
  // Another relay's migration is waited for as long as a statement may take, not the short wait
  // for row locks.
  if (Status s = connection.exec("SET LOCAL lock_timeout = 0", deadline); !s) {
    return failed("locking the schema", s.error());
  }
  // A transaction-level advisory lock, which PostgreSQL releases at commit or rollback. The check,
  // create and upgrade below all run while it is held.
  if (Result<PgResult> locked =
          connection.query("SELECT pg_advisory_xact_lock($1)", {kSchemaLockKey}, deadline);
      !locked) {
    return failed("locking the schema", locked.error());
  }
  Result<PgResult> exists =
      connection.query("SELECT to_regclass('schema_version') IS NOT NULL", {}, deadline);
  if (!exists) return failed("checking the schema", exists.error());
  // Only the absence of the schema_version table counts as a new database. The CREATE statements
  // do not use IF NOT EXISTS, so if any other of these tables already exists, creation fails.
  if (exists->integer(0, 0) == 0) {
    for (const char* sql : kCreate) {
      if (Status s = connection.exec(sql, deadline); !s) {
        return failed("creating the schema", s.error());
      }
    }
    if (Result<PgResult> r = connection.query(
            "INSERT INTO schema_version(version, compatible) VALUES($1, $2)",
            {kSchemaVersion, kCompatibleVersion}, deadline);
        !r) {
      return failed("creating the schema", r.error());
    }
    if (logger != nullptr) {
      logger->logf("relay: database {}: schema version {} created", shown, kSchemaVersion);
    }
  } else {
    Result<PgResult> version =
        connection.query("SELECT version, compatible FROM schema_version", {}, deadline);
    if (!version) return failed("reading the schema version", version.error());
    // Zero rows or several rows are both refused rather than guessed at.
    if (version->rows() != 1) {
      return fail(fmt::format("relay database {}: the schema_version table must hold one row",
                              shown));
    }
    const std::int64_t found = version->integer(0, 0);
    if (found < 1) {
      return fail(fmt::format("relay database {}: unknown schema version {}", shown, found));
    }
    if (version->integer(0, 1) > kSchemaVersion) {
      return fail(fmt::format("database schema version {} is newer than this relay ({})", found,
                              kSchemaVersion));
    }
    // Example: found 1 and kSchemaVersion 3 run migrations()[0] (version 1 to 2), then [1] (2 to
    // 3), all in the same transaction.
    for (std::int64_t from = found; from < kSchemaVersion; ++from) {
      for (const char* sql : migrations().at(static_cast<std::size_t>(from - 1))) {
        if (Status s = connection.exec(sql, deadline); !s) {
          return failed(fmt::format("upgrading the schema to version {}", from + 1), s.error());
        }
      }
    }
    // The row is only ever raised. A database newer than this relay keeps its own numbers.
    if (found < kSchemaVersion) {
      if (Result<PgResult> r =
              connection.query("UPDATE schema_version SET version = $1, compatible = $2",
                               {kSchemaVersion, kCompatibleVersion}, deadline);
          !r) {
        return failed("upgrading the schema", r.error());
      }
      if (logger != nullptr) {
        logger->logf("relay: database {}: schema upgraded from version {} to {}", shown, found,
                     kSchemaVersion);
      }
    }
  }
  // Commit ends the advisory lock. If it fails, none of the tables or upgrades made above are
  // kept.
  if (Status s = transaction.commit(deadline); !s) {
    return failed("committing the schema", s.error());
  }
  return {};
}

}  // namespace norvo::relay

namespace norvo::relay {

// Copies a snapshot into a database that is still empty, all in one transaction, and then sets the
// in-memory counts. Leases are not counted by the emptiness check and are not imported.
Status PostgresStore::importSnapshot(const StoreSnapshot& snapshot) {
  // This deadline covers only borrowing the connection and BEGIN. Every later statement gets a
  // fresh kOperationTime through run().
  PgDeadline deadline = pgDeadlineIn(kOperationTime);
  Result<Borrowed> c = borrow(deadline);
  if (!c) return fail(std::move(c.error()));
  PgConnection& db = **c;
  // Each statement gets its own time: a large import takes as long as it takes.
  auto run = [&](const char* sql, const std::vector<PgValue>& params,
                 std::string_view context) -> Status {
    Result<PgResult> r = db.query(sql, params, pgDeadlineIn(kOperationTime));
    if (!r) return fail(dbError(context, r.error()));
    return {};
  };
  PgTransaction transaction(db);
  if (Status s = transaction.begin(deadline); !s) return fail(dbError("importing", s.error()));
  // Two imports started together: the second waits, then finds the first one's rows.
  if (Status s = run("SET LOCAL lock_timeout = 0", {}, "importing"); !s) return s;
  // This uses the same key as migratePostgres. An import therefore also waits for a schema check
  // in progress on another relay, and the reverse.
  if (Status s = run("SELECT pg_advisory_xact_lock($1)", {kSchemaLockKey}, "importing"); !s) {
    return s;
  }
  Result<PgResult> held = db.query(
      "SELECT (SELECT count(*) FROM registrations) + (SELECT count(*) FROM outbox)"
      " + (SELECT count(*) FROM seen_deliveries) + (SELECT count(*) FROM targets)",
      {}, pgDeadlineIn(kOperationTime));
  if (!held) return fail(dbError("importing", held.error()));
  // The rows are counted while the lock is held. A second import that waited sees the first
  // import's committed rows and stops here.
  if (held->integer(0, 0) != 0) {
    return fail(fmt::format("relay database {} already holds data: import only into a new one",
                            shown_));
  }
  // Registrations that duplicate an existing primary key are skipped without error.
  for (const agentRegistration& r : snapshot.registrations) {
    if (Status s = run("INSERT INTO registrations(repo, repo_key, issue, branch, url)"
                       " VALUES($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
                       {r.Repo, repoKey(r.Repo), r.Issue, r.Branch, r.URL},
                       "importing registrations");
        !s) {
      return s;
    }
  }
  // The events keep their ids, and so their order; the sequence goes on after the last.
  for (const StoredEvent& e : snapshot.outbox) {
    if (Status s = run("INSERT INTO outbox(id, url, body, repo_key, event, issue, branch,"
                       " accepted_at, attempts, first_failure_at, delivery_id)"
                       " VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
                       {e.entry.id, e.entry.url, e.entry.body, e.repoKey, e.event, e.issue,
                        e.branch, e.entry.acceptedAtMs, e.entry.attempts,
                        e.entry.firstFailureAtMs, e.entry.deliveryId},
                       "importing events");
        !s) {
      return s;
    }
  }
  // Moves the id sequence past the imported ids. Example: with max(id) 41, setval(…, 41, true)
  // makes the next nextval 42. With an empty outbox, setval(…, 1, false) makes it 1.
  if (Status s = run("SELECT setval(pg_get_serial_sequence('outbox', 'id'),"
                     " coalesce(max(id), 1), max(id) IS NOT NULL) FROM outbox",
                     {}, "importing events");
      !s) {
    return s;
  }
  // A delivery id listed twice keeps its first seen_at.
  for (const SeenDelivery& seen : snapshot.seen) {
    if (Status s = run("INSERT INTO seen_deliveries(id, seen_at) VALUES($1, $2)"
                       " ON CONFLICT DO NOTHING",
                       {seen.id, seen.seenAtMs}, "importing delivery ids");
        !s) {
      return s;
    }
  }
  // The commit is given its own deadline for the same reason as the statements: the import before
  // it may have used up the first one.
  if (Status s = transaction.commit(pgDeadlineIn(kOperationTime)); !s) {
    return fail(dbError("importing", s.error()));
  }
  // These are set only after a successful commit, so a failed import leaves the counts as they
  // were.
  registrationCount_ = static_cast<std::int64_t>(snapshot.registrations.size());
  queuedCount_ = static_cast<std::int64_t>(snapshot.outbox.size());
  return {};
}

}  // namespace norvo::relay
