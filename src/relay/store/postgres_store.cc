#include "src/relay/store/postgres_store.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "src/relay/registration_check.h"
#include "src/relay/store/postgres_library.h"
#include "src/relay/target.h"

namespace norvo::relay {
namespace {

constexpr int kMaxConnections = 4;
// After a failed connect, callers fail at once for this long instead of each waiting for a
// server that is not there.
constexpr std::chrono::milliseconds kConnectBackoff{1000};
constexpr const char* kChannel = "norvo_relay";

// The lease time: NORVO_RELAY_LEASE_MS when set (for tests), else 10 seconds.
std::chrono::milliseconds leaseTime() {
  if (const char* text = std::getenv("NORVO_RELAY_LEASE_MS"); text != nullptr) {
    const long value = std::strtol(text, nullptr, 10);
    if (value >= 100) return std::chrono::milliseconds(value);
  }
  return std::chrono::seconds(10);
}

// A name for this relay in the lease table, different for every process.
std::string ownerName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::random_device random;
  return fmt::format("{}:{}:{:08x}", host, ::getpid(), random());
}

agentRegistration registrationRow(const PgResult& r, int row) {
  return agentRegistration{.Repo = r.text(row, 0),
                           .Issue = r.integer(row, 1),
                           .Branch = r.text(row, 2),
                           .URL = r.text(row, 3)};
}


}  // namespace

Result<std::unique_ptr<PostgresStore>> PostgresStore::open(
    const std::string& uri, const std::optional<std::string>& password, Logger* logger) {
  std::unique_ptr<PostgresStore> store(new PostgresStore());
  store->shown_ = maskDbPassword(uri);
  if (Status loaded = loadPostgres(); !loaded) {
    return fail(Error::wrap(fmt::format("relay database {}", store->shown_), loaded.error()));
  }
  store->settings_.uri = uri;
  store->settings_.password = password;
  store->owner_ = ownerName();
  store->lease_ = leaseTime();
  // A relay cut off mid-transaction loses its locks well within the lease time, so that another
  // relay can take its URLs when the lease runs out; no statement waits for a lock longer.
  store->settings_.idleInTransactionTimeout =
      std::max<std::chrono::milliseconds>(store->lease_ / 2, std::chrono::milliseconds(50));
  store->settings_.lockTimeout = std::min<std::chrono::milliseconds>(
      store->settings_.idleInTransactionTimeout, std::chrono::milliseconds(2000));
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  {
    Result<Borrowed> connection = store->borrow(deadline);
    if (!connection) return fail(std::move(connection.error()));
    if (Status s = migratePostgres(**connection, logger, store->shown_, deadline); !s) {
      return fail(std::move(s.error()));
    }
    if (Status s = store->refreshCounts(**connection, deadline); !s) {
      return fail(std::move(s.error()));
    }
  }
  store->watcher_ = std::thread(&PostgresStore::watch, store.get());
  return store;
}

PostgresStore::~PostgresStore() {
  {
    std::lock_guard lock(listenerMu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

Error PostgresStore::dbError(std::string_view context, const Error& cause) const {
  return Error::wrap(fmt::format("relay database {}: {}", shown_, context), cause);
}

Result<PostgresStore::Borrowed> PostgresStore::borrow(PgDeadline deadline) {
  std::unique_lock lock(poolMu_);
  // While the database is known to be unreachable, callers fail at once instead of each waiting
  // out its time on a connection that may be dead; the lease thread finds out when it is back.
  if (!healthy_) {
    if (lastConnectFailure_ && PgClock::now() - *lastConnectFailure_ < 10 * kConnectBackoff) {
      return fail(*lastConnectError_);
    }
    return fail(fmt::format("relay database {}: unreachable", shown_));
  }
  for (;;) {
    if (!idle_.empty()) {
      std::unique_ptr<PgConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      return Borrowed(this, std::move(connection));
    }
    if (connections_ < kMaxConnections) {
      if (lastConnectFailure_ && PgClock::now() - *lastConnectFailure_ < kConnectBackoff) {
        return fail(*lastConnectError_);
      }
      ++connections_;
      lock.unlock();
      Result<std::unique_ptr<PgConnection>> connection = PgConnection::connect(settings_, deadline);
      lock.lock();
      if (!connection) {
        --connections_;
        lastConnectFailure_ = PgClock::now();
        lastConnectError_ = dbError("connecting", connection.error());
        healthy_ = false;
        poolChanged_.notify_one();
        return fail(*lastConnectError_);
      }
      lastConnectFailure_.reset();
      healthy_ = true;
      return Borrowed(this, std::move(*connection));
    }
    if (poolChanged_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty()) {
      return fail(fmt::format("relay database {}: no free connection in time", shown_));
    }
  }
}

void PostgresStore::giveBack(std::unique_ptr<PgConnection> connection) {
  std::lock_guard lock(poolMu_);
  if (connection->broken()) {
    --connections_;
    healthy_ = false;
  } else {
    idle_.push_back(std::move(connection));
  }
  poolChanged_.notify_one();
}

Status PostgresStore::withConnection(const Step& step) {
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  Result<Borrowed> c = borrow(deadline);
  if (!c) return fail(std::move(c.error()));
  return step(**c, deadline);
}

Status PostgresStore::withTransaction(std::string_view context, const Step& step) {
  return withConnection([&](PgConnection& db, PgDeadline deadline) -> Status {
    PgTransaction transaction(db);
    if (Status s = transaction.begin(deadline); !s) return fail(dbError(context, s.error()));
    if (Status s = step(db, deadline); !s) return s;
    if (Status s = transaction.commit(deadline); !s) return fail(dbError(context, s.error()));
    return {};
  });
}

PostgresStore::CountChange::CountChange(PostgresStore& store) : store_(store) {
  std::lock_guard lock(store_.countsMu_);
  ++store_.countChanges_;
}

PostgresStore::CountChange::~CountChange() {
  std::lock_guard lock(store_.countsMu_);
  store_.registrationCount_ += registrations;
  store_.queuedCount_ += queued;
  --store_.countChanges_;
  ++store_.countEpoch_;
}

Status PostgresStore::refreshCounts(PgConnection& connection, PgDeadline deadline) {
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(countsMu_);
    if (countChanges_ > 0) return {};  // the next round counts
    epoch = countEpoch_;
  }
  Result<PgResult> r = connection.query(
      "SELECT (SELECT count(*) FROM registrations), (SELECT count(*) FROM outbox)", {}, deadline);
  if (!r) return fail(dbError("counting rows", r.error()));
  std::lock_guard lock(countsMu_);
  if (countChanges_ == 0 && countEpoch_ == epoch) {
    registrationCount_ = r->integer(0, 0);
    queuedCount_ = r->integer(0, 1);
  }
  return {};
}

StoreCounts PostgresStore::counts() const {
  return StoreCounts{.registrations = registrationCount_.load(), .queued = queuedCount_.load()};
}

Status PostgresStore::addRegistration(const agentRegistration& registration) {
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  Result<Borrowed> c = borrow(deadline);
  if (!c) return fail(std::move(c.error()));
  CountChange change(*this);
  Result<PgResult> r = (*c)->query(
      "INSERT INTO registrations(repo, repo_key, issue, branch, url) VALUES($1, $2, $3, $4, $5)"
      " ON CONFLICT DO NOTHING",
      {registration.Repo, repoKey(registration.Repo), registration.Issue, registration.Branch,
       registration.URL},
      deadline);
  if (!r) return fail(dbError("storing a registration", r.error()));
  change.registrations = r->affected();
  if (r->affected() > 0) {
    // Best effort: the others read registrations from the database in any case.
    (void)(*c)->query("SELECT pg_notify($1, $2)", {kChannel, owner_}, deadline);
  }
  return {};
}

Result<bool> PostgresStore::removeRegistration(const agentRegistration& registration) {
  std::int64_t removed = 0, dropped = 0;
  CountChange change(*this);
  Status s = withTransaction("removing a registration", [&](PgConnection& db,
                                                            PgDeadline deadline) -> Status {
    Result<PgResult> gone = db.query(
        // By the lower-case key, as events are matched: "Hollin/Norvo" is removed by
        // "hollin/norvo".
        "DELETE FROM registrations WHERE repo_key=$1 AND issue=$2 AND branch=$3 AND url=$4",
        {repoKey(registration.Repo), registration.Issue, registration.Branch, registration.URL},
        deadline);
    if (!gone) return fail(dbError("removing a registration", gone.error()));
    removed = gone->affected();
    if (removed == 0) return {};
    Result<PgResult> remaining = db.query(
        "SELECT repo, issue, branch, url FROM registrations WHERE url=$1", {registration.URL},
        deadline);
    if (!remaining) return fail(dbError("reading registrations", remaining.error()));
    Result<PgResult> queued = db.query(
        "SELECT id, repo_key, event, issue, branch FROM outbox WHERE url=$1 FOR UPDATE",
        {registration.URL}, deadline);
    if (!queued) return fail(dbError("reading the outbox", queued.error()));
    std::vector<std::int64_t> unwanted;
    for (int row = 0; row < queued->rows(); ++row) {
      bool wanted = false;
      for (int other = 0; other < remaining->rows() && !wanted; ++other) {
        wanted = registrationMatches(registrationRow(*remaining, other), queued->text(row, 1),
                                     queued->text(row, 2), queued->integer(row, 3),
                                     queued->text(row, 4));
      }
      if (!wanted) unwanted.push_back(queued->integer(row, 0));
    }
    if (!unwanted.empty()) {
      Result<PgResult> dropping = db.query("DELETE FROM outbox WHERE id = ANY($1::bigint[])",
                                           {pgIntArray(unwanted)}, deadline);
      if (!dropping) return fail(dbError("dropping queued events", dropping.error()));
      dropped = dropping->affected();
    }
    if (Result<PgResult> n = db.query("SELECT pg_notify($1, $2)", {kChannel, owner_}, deadline);
        !n) {
      return fail(dbError("removing a registration", n.error()));
    }
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  change.registrations = -removed;
  change.queued = -dropped;
  return removed > 0;
}

Result<std::vector<agentRegistration>> PostgresStore::registrations() {
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  Result<Borrowed> c = borrow(deadline);
  if (!c) return fail(std::move(c.error()));
  Result<PgResult> r = (*c)->query(
      "SELECT repo, issue, branch, url FROM registrations ORDER BY repo, url, issue, branch", {},
      deadline);
  if (!r) return fail(dbError("reading registrations", r.error()));
  std::vector<agentRegistration> out;
  out.reserve(static_cast<std::size_t>(r->rows()));
  for (int row = 0; row < r->rows(); ++row) out.push_back(registrationRow(*r, row));
  return out;
}

namespace {

// A batch of webhooks taken in one statement, so that a batch costs one round trip and one commit
// however many webhooks it holds. Each intake is a row of the arrays, numbered by n.
// - The delivery ids are noted in sorted order: two relays taking the same ids lock them in the
//   same order and never deadlock. Another relay inserting the same id at once has this wait for
//   its commit, then insert nothing: the delivery is queued once. An id twice in the batch is
//   queued for its first intake only. An empty id is not remembered.
// - The registrations matched are those registrationMatches() takes (the store tests hold both
//   stores to the same rule): wildcards take every event of their repository; issue
//   registrations the comment and close events of their number and the CI runs of the pull
//   request with that number (branch "#N"); branch registrations the CI runs of their branch.
// - Outbox ids are drawn in the order of intakes, then URLs, so that the events of a URL keep
//   the order of the batch.
// - Others are told when anything was queued.
// The answer: one row per fresh intake and URL (the URL NULL when it matched none); an intake
// without a row was a duplicate.
constexpr const char* kAcceptBatch =
    "WITH batch AS (SELECT * FROM unnest($1::text[], $2::bigint[], $3::text[], $4::text[],"
    "   $5::bigint[], $6::text[], $7::text[]) WITH ORDINALITY"
    "   AS b(delivery_id, now_ms, repo_key, event, issue, branch, body, n)),"
    " seen AS (INSERT INTO seen_deliveries(id, seen_at)"
    "   SELECT delivery_id, min(now_ms) FROM batch WHERE delivery_id <> ''"
    "   GROUP BY delivery_id ORDER BY delivery_id ON CONFLICT DO NOTHING RETURNING id),"
    " fresh AS (SELECT b.* FROM batch b WHERE b.delivery_id = ''"
    "   OR (b.delivery_id IN (SELECT id FROM seen)"
    "       AND b.n = (SELECT min(f.n) FROM batch f WHERE f.delivery_id = b.delivery_id))),"
    " matched AS (SELECT DISTINCT f.n, r.url FROM fresh f JOIN registrations r"
    "   ON r.repo_key = f.repo_key AND ((r.issue = 0 AND r.branch = '')"
    "   OR (r.issue <> 0 AND r.issue = f.issue"
    "       AND f.event IN ('issue_comment', 'pull_request_closed', 'issue_closed'))"
    "   OR (f.event = 'action_run' AND ((r.branch <> '' AND r.branch = f.branch)"
    "       OR (r.issue <> 0 AND f.branch = '#' || r.issue::text))))),"
    " numbered AS (SELECT m.n, m.url, nextval(pg_get_serial_sequence('outbox', 'id')) AS id"
    "   FROM (SELECT n, url FROM matched ORDER BY n, url) m),"
    " queued AS (INSERT INTO outbox(id, url, body, repo_key, event, issue, branch, accepted_at,"
    "   delivery_id) SELECT q.id, q.url, f.body, f.repo_key, f.event, f.issue, f.branch,"
    "   f.now_ms, f.delivery_id FROM numbered q JOIN fresh f ON f.n = q.n ORDER BY q.id"
    "   RETURNING id),"
    " told AS (SELECT pg_notify($8, $9) FROM (SELECT 1) one"
    "   WHERE EXISTS (SELECT 1 FROM numbered))"
    " SELECT f.n, q.url, q.id, (SELECT count(*) FROM told) + (SELECT count(*) FROM queued)"
    " FROM fresh f LEFT JOIN numbered q ON q.n = f.n ORDER BY f.n, q.id";

}  // namespace

std::vector<Result<AcceptResult>> PostgresStore::acceptEvents(const std::vector<Intake>& intakes) {
  if (intakes.empty()) return {};
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  std::vector<std::string> ids, keys, events, branches, bodies;
  std::vector<std::int64_t> times, issues;
  for (const Intake& intake : intakes) {
    ids.push_back(intake.deliveryId);
    times.push_back(intake.nowMs);
    keys.push_back(repoKey(intake.event.Repo));
    events.push_back(intake.event.Event);
    issues.push_back(intake.event.Issue);
    branches.push_back(intake.event.Branch);
    bodies.push_back(wakeupEventJson(intake.event));
  }
  auto failAll = [&](const Error& error) {
    return std::vector<Result<AcceptResult>>(intakes.size(), std::unexpected(error));
  };
  Result<Borrowed> c = borrow(deadline);
  if (!c) return failAll(c.error());
  CountChange change(*this);
  // One statement is one transaction: nothing of the batch is kept unless all of it is.
  static const std::string sql = kAcceptBatch;
  Result<PgResult> r = (*c)->prepared(
      sql,
      {pgTextArray(ids), pgIntArray(times), pgTextArray(keys), pgTextArray(events),
       pgIntArray(issues), pgTextArray(branches), pgTextArray(bodies), kChannel, owner_},
      deadline);
  if (!r) return failAll(dbError("accepting webhooks", r.error()));
  std::vector<AcceptResult> accepted(intakes.size(), AcceptResult{.duplicate = true, .urls = {}, .ids = {}});
  std::int64_t queued = 0;
  for (int row = 0; row < r->rows(); ++row) {
    const std::int64_t n = r->integer(row, 0);
    if (n < 1 || n > static_cast<std::int64_t>(intakes.size())) continue;
    AcceptResult& result = accepted[static_cast<std::size_t>(n - 1)];
    result.duplicate = false;
    if (r->isNull(row, 1)) continue;  // no registration asks for it
    result.urls.push_back(r->text(row, 1));
    result.ids.push_back(r->integer(row, 2));
    ++queued;
  }
  change.queued = queued;
  std::vector<Result<AcceptResult>> results;
  results.reserve(intakes.size());
  for (AcceptResult& result : accepted) results.push_back(std::move(result));
  return results;
}

Result<std::vector<TargetState>> PostgresStore::targetStates() {
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  Result<Borrowed> c = borrow(deadline);
  if (!c) return fail(std::move(c.error()));
  Result<PgResult> r = (*c)->query(
      "SELECT u.url, coalesce(o.n, 0), coalesce(o.oldest, 0), coalesce(t.last_attempt_at, 0),"
      " coalesce(t.last_result, ''), coalesce(t.failing_since, 0)"
      " FROM (SELECT url FROM outbox UNION SELECT url FROM targets) u"
      " LEFT JOIN (SELECT url, count(*) AS n, min(accepted_at) AS oldest FROM outbox"
      "            GROUP BY url) o ON o.url = u.url"
      " LEFT JOIN targets t ON t.url = u.url ORDER BY u.url",
      {}, deadline);
  if (!r) return fail(dbError("reading delivery state", r.error()));
  std::vector<TargetState> out;
  for (int row = 0; row < r->rows(); ++row) {
    out.push_back(TargetState{.url = r->text(row, 0),
                              .queued = r->integer(row, 1),
                              .oldestQueuedAtMs = r->integer(row, 2),
                              .lastAttemptAtMs = r->integer(row, 3),
                              .lastResult = r->text(row, 4),
                              .failingSinceMs = r->integer(row, 5)});
  }
  return out;
}

Result<std::vector<std::string>> PostgresStore::forgetFailingSince(std::int64_t cutoffMs) {
  std::vector<std::string> urls;
  std::int64_t registrations = 0, queued = 0;
  CountChange change(*this);
  Status s = withTransaction("forgetting failing targets", [&](PgConnection& db,
                                                               PgDeadline deadline) -> Status {
    Result<PgResult> failing = db.query(
        "SELECT url FROM targets WHERE failing_since <> 0 AND failing_since < $1"
        " AND url IN (SELECT url FROM registrations) ORDER BY url FOR UPDATE",
        {cutoffMs}, deadline);
    if (!failing) return fail(dbError("reading failing targets", failing.error()));
    for (int row = 0; row < failing->rows(); ++row) {
      urls.push_back(failing->text(row, 0));
      for (const auto& [sql, counter] :
           {std::pair<const char*, std::int64_t*>{"DELETE FROM registrations WHERE url=$1",
                                                  &registrations},
            {"DELETE FROM outbox WHERE url=$1", &queued},
            {"DELETE FROM targets WHERE url=$1", nullptr}}) {
        Result<PgResult> r = db.query(sql, {urls.back()}, deadline);
        if (!r) return fail(dbError("forgetting a failing target", r.error()));
        if (counter != nullptr) *counter += r->affected();
      }
    }
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  change.registrations = -registrations;
  change.queued = -queued;
  return urls;
}

Status PostgresStore::forgetSeenBefore(std::int64_t cutoffMs) {
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  Result<Borrowed> c = borrow(deadline);
  if (!c) return fail(std::move(c.error()));
  Result<PgResult> r =
      (*c)->query("DELETE FROM seen_deliveries WHERE seen_at < $1", {cutoffMs}, deadline);
  if (!r) return fail(dbError("forgetting old delivery ids", r.error()));
  return {};
}

}  // namespace norvo::relay
