/*
 * Creates, checks or upgrades the relay database's tables inside one transaction opened by
 * ensureSchema. ensureSchema counts the objects in sqlite_master to tell three cases apart: an
 * empty file gets kSchema, a file without schema_version is refused, and an existing file has its
 * stored version read. A version-1 file goes through migrateFrom1. That function adds columns,
 * rewrites registrations, outbox and targets rows to normalised URLs, merges duplicate queued
 * copies and sets the version, all before the single commit. The runUpgradeStep helpers prepare,
 * bind and step each statement of the upgrade, turning any failure into a returned Status.
 */
#include "src/relay/store/sqlite_schema.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/common/quote.h"
#include "src/relay/registration_check.h"
#include "src/relay/store/sqlite/transaction.h"
#include "src/relay/target.h"

namespace norvo::relay {
namespace {

// Written into schema_version for new files and at the end of migrateFrom1. Version 1 is the only
// older version that ensureSchema upgrades.
constexpr int kSchemaVersion = 2;

// Run as one script, and only on an empty database. Its outbox and targets columns are the
// version-1 ones plus delivery_id and failing_since, with the same defaults that migrateFrom1
// adds, so a new file and an upgraded file end up alike.
constexpr const char* kSchema = R"sql(
CREATE TABLE schema_version(version INTEGER NOT NULL);
CREATE TABLE registrations(
  repo TEXT NOT NULL,
  repo_key TEXT NOT NULL,  -- lower case, for matching events
  issue INTEGER NOT NULL,
  branch TEXT NOT NULL,
  url TEXT NOT NULL,
  PRIMARY KEY(repo, issue, branch, url)) WITHOUT ROWID;
CREATE INDEX registrations_by_repo_key ON registrations(repo_key);
CREATE INDEX registrations_by_url ON registrations(url);
CREATE TABLE outbox(
  id INTEGER PRIMARY KEY AUTOINCREMENT,  -- acceptance order, never reused
  url TEXT NOT NULL,
  body TEXT NOT NULL,
  repo_key TEXT NOT NULL,  -- what the event was matched on, to re-match after a deregistration
  event TEXT NOT NULL,
  issue INTEGER NOT NULL,
  branch TEXT NOT NULL,
  accepted_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  first_failure_at INTEGER NOT NULL DEFAULT 0,
  delivery_id TEXT NOT NULL DEFAULT '');
CREATE INDEX outbox_by_url ON outbox(url, id);
CREATE TABLE seen_deliveries(
  id TEXT PRIMARY KEY,
  seen_at INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX seen_deliveries_by_time ON seen_deliveries(seen_at);
CREATE TABLE targets(
  url TEXT PRIMARY KEY,
  last_attempt_at INTEGER NOT NULL,
  last_result TEXT NOT NULL,
  failing_since INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
)sql";

// Runs sql with the bindings set by bind, handing each row to row.
template <typename Bind, typename Row>
Status runUpgradeStep(sqlite::Database& db, const char* sql, Bind&& bind, Row&& row) {
  // A prepare failure returns that error itself; a stepping failure is reported through db.error,
  // because use.rows gives only a bool.
  Result<sqlite::Statement> statement = db.prepare(sql, "upgrading the schema");
  if (!statement) return fail(std::move(statement.error()));
  sqlite::Use use(*statement);
  bind(use);
  if (!use.rows(row)) return fail(db.error("upgrading the schema"));
  return {};
}

template <typename Bind>
Status runUpgradeStep(sqlite::Database& db, const char* sql, Bind&& bind) {
  // For statements that return no rows; the row callback does nothing.
  return runUpgradeStep(db, sql, bind, [](sqlite::Use&) {});
}

// The upgrade from schema version 1, inside the open transaction.
Status migrateFrom1(sqlite::Database& db, Logger* logger) {
  // The defaults fill every existing row: delivery_id becomes '' and failing_since becomes 0.
  for (const char* sql :
       {"ALTER TABLE outbox ADD COLUMN delivery_id TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE targets ADD COLUMN failing_since INTEGER NOT NULL DEFAULT 0"}) {
    if (Status s = db.exec(sql); !s) return s;
  }
  const auto noBindings = [](sqlite::Use&) {};
  // Older versions stored URLs as registered; fragments, which no request carries, are dropped.
  std::set<std::string> fragments;
  auto normal = [&](const std::string& url) {
    std::string_view rest = url;
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
      fragments.insert(url);
      rest = rest.substr(0, hash);
    }
    Result<std::string> normalized = normalizeTargetUrl(rest);
    return normalized ? std::move(*normalized) : std::string(rest);
  };

  struct Registration {
    std::string repo, key;
    std::int64_t issue;
    std::string branch, url;
  };
  // All rows are read into memory before the DELETE. Reinserting them with INSERT OR IGNORE then
  // collapses registrations whose normalised URLs make equal primary keys into one row.
  std::vector<Registration> registrations;
  if (Status s = runUpgradeStep(db, "SELECT repo, repo_key, issue, branch, url FROM registrations",
                                noBindings,
                                [&](sqlite::Use& use) {
                                  registrations.push_back({use.columnText(0), use.columnText(1),
                                                           use.columnInt(2), use.columnText(3),
                                                           use.columnText(4)});
                                });
      !s) {
    return s;
  }
  if (Status s = db.exec("DELETE FROM registrations"); !s) return s;
  for (const Registration& r : registrations) {
    if (Status s = runUpgradeStep(
            db,
            "INSERT OR IGNORE INTO registrations(repo, repo_key, issue, branch, url)"
            " VALUES(?1, ?2, ?3, ?4, ?5)",
            [&](sqlite::Use& use) {
              use.text(1, r.repo).text(2, r.key).integer(3, r.issue).text(4, r.branch).text(
                  5, normal(r.url));
            });
        !s) {
      return s;
    }
  }

  // Queues of URLs that now read alike become one, in acceptance order (ids only grow). One
  // webhook was queued for each URL with the same body and time, which is how its copies are
  // told apart from another event: the first copy stays.
  struct Queued {
    std::int64_t id;
    std::string url, body;
    std::int64_t acceptedAt;
  };
  std::vector<Queued> queued;
  if (Status s = runUpgradeStep(db, "SELECT id, url, body, accepted_at FROM outbox ORDER BY id",
                                noBindings,
                                [&](sqlite::Use& use) {
                                  queued.push_back({use.columnInt(0), use.columnText(1),
                                                    use.columnText(2), use.columnInt(3)});
                                });
      !s) {
    return s;
  }
  // A copy is identified by its normalised URL, acceptance time and body. Its id is not part of
  // the key, so the copies of one webhook across URLs that now read alike share a key.
  std::set<std::tuple<std::string, std::int64_t, std::string>> kept;
  std::int64_t merged = 0;
  for (Queued& q : queued) {
    std::string url = normal(q.url);
    // With ids 5 and 6 normalising to the same URL with equal time and body, id 5 is read first
    // (ORDER BY id) and kept, while id 6 is deleted and merged becomes 1. The body is moved into
    // the set because q is not read again, except for its id.
    if (!kept.emplace(url, q.acceptedAt, std::move(q.body)).second) {
      ++merged;
      if (Status s = runUpgradeStep(db, "DELETE FROM outbox WHERE id=?1",
                                    [&](sqlite::Use& use) { use.integer(1, q.id); });
          !s) {
        return s;
      }
    } else if (url != q.url) {
      if (Status s = runUpgradeStep(db, "UPDATE outbox SET url=?2 WHERE id=?1",
                                    [&](sqlite::Use& use) { use.integer(1, q.id).text(2, url); });
          !s) {
        return s;
      }
    }
  }

  // Delivery state: per normalised URL, the latest attempt.
  std::map<std::string, std::pair<std::int64_t, std::string>> targets;
  if (Status s = runUpgradeStep(db, "SELECT url, last_attempt_at, last_result FROM targets",
                                noBindings,
                                [&](sqlite::Use& use) {
                                  auto& latest = targets[normal(use.columnText(0))];
                                  // The comparison is against the default pair (0, ""), so the
                                  // first row with a non-negative time always sets the entry.
                                  // After that the latest time wins, and a tie goes to the row
                                  // read later.
                                  if (use.columnInt(1) >= latest.first) {
                                    latest = {use.columnInt(1), use.columnText(2)};
                                  }
                                });
      !s) {
    return s;
  }
  // The rows are reinserted without failing_since, so every target starts at the default 0.
  if (Status s = db.exec("DELETE FROM targets"); !s) return s;
  for (const auto& [url, latest] : targets) {
    if (Status s = runUpgradeStep(
            db, "INSERT INTO targets(url, last_attempt_at, last_result) VALUES(?1, ?2, ?3)",
            [&](sqlite::Use& use) {
              use.text(1, url).integer(2, latest.first).text(3, latest.second);
            });
        !s) {
      return s;
    }
  }
  // Runs in the same transaction as the rewrites; nothing reaches the file until ensureSchema
  // commits.
  if (Status s = runUpgradeStep(db, "UPDATE schema_version SET version=?1",
                                [&](sqlite::Use& use) { use.integer(1, kSchemaVersion); });
      !s) {
    return s;
  }
  // Logged once all steps have succeeded, but before the commit in ensureSchema.
  if (logger != nullptr) {
    for (const std::string& url : fragments) {
      logger->logf("relay: upgrade: dropped the fragment of target URL {}",
                   quote(displayUrl(url)));
    }
    if (merged > 0) {
      logger->logf("relay: upgrade: merged the queues of URLs that differed only in spelling "
                   "({} duplicate event(s) removed)",
                   merged);
    }
  }
  return {};
}

}  // namespace

// Any early return skips transaction->commit, so the creation or upgrade is never committed in
// part.
Status ensureSchema(sqlite::Database& db, Logger* logger) {
  Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(db);
  if (!transaction) return fail(std::move(transaction.error()));
  // objects counts every table, index and other entry in sqlite_master. versionTables is 1 only
  // when a schema_version table exists.
  std::int64_t objects = 0, versionTables = 0;
  {
    Result<sqlite::Statement> count =
        db.prepare("SELECT (SELECT count(*) FROM sqlite_master),"
                   " (SELECT count(*) FROM sqlite_master WHERE name='schema_version')",
                   "reading the schema");
    if (!count) return fail(std::move(count.error()));
    sqlite::Use use(*count);
    // The count query always yields exactly one row, so anything other than SQLITE_ROW is an
    // error.
    if (use.step() != SQLITE_ROW) return fail(db.error("reading the schema"));
    objects = use.columnInt(0);
    versionTables = use.columnInt(1);
  }
  bool migrated = false;
  if (objects == 0) {
    // auto_vacuum goes first because SQLite changes it on an existing database only through a
    // VACUUM, which is why SqliteStore::open checks it again.
    const std::string create =
        std::string("PRAGMA auto_vacuum=INCREMENTAL;") + kSchema +
        fmt::format("INSERT INTO schema_version VALUES({});", kSchemaVersion);
    if (Status s = db.exec(create.c_str()); !s) return s;
  } else if (versionTables == 0) {
    // Some other program's database, or a non-empty file with no version table, is refused rather
    // than modified.
    return fail(Error(fmt::format("relay database {}: not a relay database", db.path())));
  } else {
    Result<std::optional<std::int64_t>> found =
        db.queryInt("SELECT version FROM schema_version", "reading the schema version");
    if (!found) return fail(std::move(found.error()));
    // *found is an optional: an empty schema_version table gives nullopt, which fails both
    // comparisons and is reported as "none".
    if (*found == 1) {
      if (Status s = migrateFrom1(db, logger); !s) return s;
      migrated = true;
    } else if (*found != kSchemaVersion) {
      return fail(Error(fmt::format("relay database {}: unsupported schema version {} (want {})",
                                    db.path(), *found ? std::to_string(**found) : "none",
                                    kSchemaVersion)));
    }
  }
  if (Status s = transaction->commit(); !s) return s;
  // The upgrade line is logged only after the commit has succeeded.
  if (migrated && logger != nullptr) {
    logger->logf("relay: database {} upgraded to schema version {}", db.path(), kSchemaVersion);
  }
  return {};
}

}  // namespace norvo::relay
