// PostgresStore's side of delivery: the leases that give each URL to one relay at a time, and the
// thread that renews them and listens for other relays' announcements.
#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "src/relay/store/postgres_store.h"

namespace norvo::relay {
namespace {

constexpr const char* kChannel = "norvo_relay";
// How long the lease thread waits for notifications at a time, so that it stops quickly.
constexpr std::chrono::milliseconds kWatchSlice{200};
constexpr std::chrono::milliseconds kReconnectWait{1000};
// Past another relay's lease expiry before looking again, so that it has surely run out.
constexpr std::chrono::milliseconds kExpiryMargin{20};

// The end of a lease taken now, in SQL: parameter `param` holds the lease time in milliseconds.
// Times are the server's, so the relays' clocks need not agree.
std::string leaseUntil(int param) {
  return fmt::format("clock_timestamp() + ${}::double precision * interval '1 ms'", param);
}

// The commit of a statement that only renews leases and notes outcomes need not wait for the
// disk: if the server loses it in a crash, the lease runs out sooner or the event is delivered
// again, both of which a relay must bear anyway; and a later durable commit carries it along,
// the log being written in order. Webhooks are never committed so. Referenced as "lazy".
constexpr const char* kLazyCommit =
    "lazy AS (SELECT set_config('synchronous_commit', 'off', true) AS off)";

// The URLs with queued events, as "queued": one index descent per URL, however many events wait.
// A plain DISTINCT or IN over the outbox reads every queued event, and these statements run on
// every announcement from another relay and every lease round, when a backlog is largest.
constexpr const char* kQueuedUrls =
    "queued(url) AS ((SELECT url FROM outbox ORDER BY url LIMIT 1) UNION ALL"
    " SELECT (SELECT o.url FROM outbox o WHERE o.url > q.url ORDER BY o.url LIMIT 1)"
    " FROM queued q WHERE q.url IS NOT NULL)";

}  // namespace

Result<std::vector<std::string>> PostgresStore::pendingUrls() {
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  Result<Borrowed> c = borrow(deadline);
  if (!c) return fail(std::move(c.error()));
  // Never waits for another relay: a lease row locked elsewhere is being taken or checked there,
  // and is skipped; the rest are locked in URL order, as every statement here locks them, so
  // that two relays do not deadlock. A URL seen for the first time gets its row (inserts wait
  // only for the same URL's insert elsewhere, which commits at once). This relay's unexpired
  // leases are merely listed: the lease thread renews them.
  Result<PgResult> r = (*c)->query(
      fmt::format("WITH RECURSIVE {1}, added AS ("
                  " INSERT INTO leases(url, owner, expires_at)"
                  " SELECT q.url, $1, {0} FROM queued q WHERE q.url IS NOT NULL"
                  " AND NOT EXISTS (SELECT 1 FROM leases l WHERE l.url = q.url)"
                  " ORDER BY q.url ON CONFLICT (url) DO NOTHING RETURNING url),"
                  " free AS (SELECT url FROM leases WHERE expires_at < clock_timestamp()"
                  " AND url IN (SELECT url FROM queued) ORDER BY url FOR UPDATE SKIP LOCKED),"
                  " taken AS (UPDATE leases SET owner=$1, expires_at={0} FROM free"
                  " WHERE leases.url = free.url RETURNING leases.url)"
                  " SELECT url FROM added UNION SELECT url FROM taken"
                  " UNION SELECT url FROM leases WHERE owner=$1"
                  " AND expires_at >= clock_timestamp() AND url IN (SELECT url FROM queued)",
                  leaseUntil(2), kQueuedUrls)
          .c_str(),
      {owner_, static_cast<std::int64_t>(lease_.count())}, deadline);
  if (!r) return fail(dbError("taking URLs", r.error()));
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(r->rows()));
  for (int row = 0; row < r->rows(); ++row) out.push_back(r->text(row, 0));
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::vector<OutboxEntry>>> PostgresStore::claim(
    const std::vector<std::string>& urls, std::size_t limit) {
  std::vector<std::vector<OutboxEntry>> out(urls.size());
  if (urls.empty()) return out;
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  Result<Borrowed> c = borrow(deadline);
  if (!c) return fail(std::move(c.error()));
  // The lowest ids every time: ids are taken before commit, so a lower one may commit after a
  // higher one was seen. This relay's own leases are renewed (waiting, briefly, for this relay's
  // other connections); another relay's expired one is taken unless that relay has it locked;
  // rows are locked in URL order, as everywhere.
  static const std::string sql =
      fmt::format("WITH wanted AS (SELECT DISTINCT url FROM unnest($1::text[]) AS w(url)),"
                  " added AS (INSERT INTO leases(url, owner, expires_at)"
                  " SELECT w.url, $2, {0} FROM wanted w"
                  " WHERE NOT EXISTS (SELECT 1 FROM leases l WHERE l.url = w.url)"
                  " ORDER BY w.url ON CONFLICT (url) DO NOTHING RETURNING url),"
                  " kept AS (UPDATE leases SET expires_at = {0} WHERE url IN (SELECT url"
                  " FROM leases WHERE url IN (SELECT url FROM wanted) AND owner = $2"
                  " ORDER BY url FOR UPDATE) RETURNING url),"
                  " free AS (SELECT url FROM leases WHERE url IN (SELECT url FROM wanted)"
                  " AND owner <> $2 AND expires_at < clock_timestamp()"
                  " ORDER BY url FOR UPDATE SKIP LOCKED),"
                  " taken AS (UPDATE leases SET owner = $2, expires_at = {0} FROM free"
                  " WHERE leases.url = free.url RETURNING leases.url),"
                  " held AS (SELECT url FROM added UNION SELECT url FROM kept"
                  " UNION SELECT url FROM taken),"
                  " {1}"
                  " SELECT o.id, o.url, o.body, o.accepted_at, o.attempts, o.first_failure_at,"
                  " o.delivery_id FROM held h CROSS JOIN lazy CROSS JOIN LATERAL"
                  " (SELECT q.id, q.url, q.body, q.accepted_at, q.attempts, q.first_failure_at,"
                  " q.delivery_id FROM outbox q WHERE q.url = h.url ORDER BY q.id LIMIT $4) o"
                  " ORDER BY o.url, o.id",
                  leaseUntil(3), kLazyCommit);
  Result<PgResult> r = (*c)->prepared(
      sql,
      {pgTextArray(urls), owner_, static_cast<std::int64_t>(lease_.count()),
       static_cast<std::int64_t>(std::max<std::size_t>(limit, 1))},
      deadline);
  if (!r) return fail(dbError("reading the outbox", r.error()));
  std::map<std::string, std::vector<OutboxEntry>> byUrl;
  for (int row = 0; row < r->rows(); ++row) {
    OutboxEntry entry{.id = r->integer(row, 0),
                      .url = r->text(row, 1),
                      .body = r->text(row, 2),
                      .acceptedAtMs = r->integer(row, 3),
                      .attempts = r->integer(row, 4),
                      .firstFailureAtMs = r->integer(row, 5),
                      .deliveryId = r->text(row, 6)};
    byUrl[entry.url].push_back(std::move(entry));
  }
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto it = byUrl.find(urls[i]);
    if (it != byUrl.end()) out[i] = std::move(it->second);  // a URL named twice gets it once
    if (it != byUrl.end()) byUrl.erase(it);
  }
  return out;
}

namespace {

// The outcomes of a batch of attempts, one per URL, in one statement. The leases are checked,
// renewed and locked for the statement first, in URL order as everywhere, so that no other relay
// takes them before the commit; an outcome whose URL another relay took is not recorded (that
// relay delivers the event again: at least once). The answer, one row per record: whether it
// was recorded, whether its event left the outbox, how many older events left with it, and the
// URL's oldest event left. The snapshot does not see this statement's own deletions, so those are
// left out by hand: the oldest left is among the URL's first (deleted + 1) rows by id. Taking
// those rows with a bare ordered limit keeps the lookup on the (url, id) index whatever plan is
// cached: a plan made while the outbox was small would otherwise read every queued event of the
// URL to find the lowest, once per outcome, just when a backlog builds up.
std::string recordSql(const std::string& until) {
  return fmt::format(
      "WITH r AS (SELECT * FROM unnest($3::text[], $4::bigint[], $5::boolean[], $6::boolean[],"
      "   $7::bigint[], $8::bigint[], $9::text[], $10::bigint[], $11::bigint[]) WITH ORDINALITY"
      "   AS r(url, id, done, delivered, attempts, first_failure, result, at, expire_before, n)),"
      " held AS (UPDATE leases SET expires_at = {0} WHERE url IN (SELECT url FROM leases"
      "   WHERE url IN (SELECT url FROM r) AND owner = $1 ORDER BY url FOR UPDATE)"
      "   RETURNING url),"
      " mine AS (SELECT * FROM r WHERE url IN (SELECT url FROM held)),"
      " removed AS (DELETE FROM outbox o USING mine m WHERE m.done AND o.id = m.id"
      "   RETURNING o.id),"
      " failed AS (UPDATE outbox o SET attempts = m.attempts, first_failure_at = m.first_failure"
      "   FROM mine m WHERE NOT m.done AND o.id = m.id RETURNING o.id),"
      " expired AS (DELETE FROM outbox o USING mine m WHERE m.expire_before <> 0"
      "   AND o.url = m.url AND o.accepted_at < m.expire_before AND o.id <> m.id"
      "   RETURNING o.id, m.n),"
      // failing_since is 0 in the row offered exactly when the attempt delivered.
      " noted AS (INSERT INTO targets(url, last_attempt_at, last_result, failing_since)"
      "   SELECT url, at, result, CASE WHEN delivered THEN 0 ELSE at END FROM mine ORDER BY url"
      "   ON CONFLICT(url) DO UPDATE SET last_attempt_at = excluded.last_attempt_at,"
      "   last_result = excluded.last_result, failing_since = CASE"
      "   WHEN excluded.failing_since = 0 THEN 0"
      "   WHEN targets.failing_since = 0 THEN excluded.last_attempt_at"
      "   ELSE targets.failing_since END RETURNING 1),"
      " {1}"
      " SELECT r.n, r.url IN (SELECT url FROM held), r.id IN (SELECT id FROM removed),"
      "  (SELECT count(*) FROM expired e WHERE e.n = r.n),"
      "  (SELECT min(x.id) FROM (SELECT o.id FROM outbox o WHERE o.url = r.url ORDER BY o.id"
      "   LIMIT 1 + (SELECT count(*) FROM removed) + (SELECT count(*) FROM expired)) x"
      "   WHERE x.id NOT IN (SELECT id FROM removed) AND x.id NOT IN (SELECT id FROM expired)),"
      "  (SELECT count(*) FROM lazy) + (SELECT count(*) FROM failed)"
      "  + (SELECT count(*) FROM noted)"
      " FROM r ORDER BY r.n",
      until, kLazyCommit);
}

}  // namespace

Result<RecordedAttempts> PostgresStore::recordAttempts(const std::vector<AttemptRecord>& records) {
  RecordedAttempts out{.expired = std::vector<std::int64_t>(records.size(), 0),
                       .nextIds = std::vector<std::optional<std::int64_t>>(records.size())};
  if (records.empty()) return out;
  // One statement takes one outcome per URL (a row is changed once per statement); a second
  // outcome of a URL goes in the next statement, in the same transaction.
  std::vector<std::vector<std::size_t>> rounds;
  {
    std::map<std::string_view, std::size_t> seen;  // URL -> outcomes of it so far
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::size_t round = seen[records[i].entry.url]++;
      if (round == rounds.size()) rounds.emplace_back();
      rounds[round].push_back(i);
    }
  }
  static const std::string sql = recordSql(leaseUntil(2));
  std::int64_t left = 0;
  CountChange change(*this);
  auto record = [&](PgConnection& db, PgDeadline deadline) -> Status {
    for (const std::vector<std::size_t>& round : rounds) {
      std::vector<std::string> urls, results;
      std::vector<std::int64_t> ids, attempts, failures, times, expireBefore;
      std::vector<std::string> done, delivered;
      for (const std::size_t i : round) {
        const AttemptRecord& a = records[i];
        urls.push_back(a.entry.url);
        ids.push_back(a.entry.id);
        done.push_back(a.done ? "true" : "false");
        delivered.push_back(a.delivered ? "true" : "false");
        attempts.push_back(a.entry.attempts);
        failures.push_back(a.entry.firstFailureAtMs);
        results.push_back(a.result);
        times.push_back(a.atMs);
        expireBefore.push_back(a.expireBeforeMs);
      }
      Result<PgResult> r = db.prepared(
          sql,
          {owner_, static_cast<std::int64_t>(lease_.count()), pgTextArray(urls), pgIntArray(ids),
           pgTextArray(done), pgTextArray(delivered), pgIntArray(attempts), pgIntArray(failures),
           pgTextArray(results), pgIntArray(times), pgIntArray(expireBefore)},
          deadline);
      if (!r) return fail(dbError("recording deliveries", r.error()));
      for (int row = 0; row < r->rows(); ++row) {
        const std::int64_t n = r->integer(row, 0);
        if (n < 1 || n > static_cast<std::int64_t>(round.size())) continue;
        const std::size_t i = round[static_cast<std::size_t>(n - 1)];
        if (r->integer(row, 1) == 0) {
          out.nextIds[i] = 0;  // another relay's now
          continue;
        }
        out.expired[i] = r->integer(row, 3);
        out.nextIds[i] = r->integer(row, 4);  // 0 for NULL: nothing left
        left += r->integer(row, 2) + out.expired[i];
      }
    }
    return {};
  };
  if (Status s = rounds.size() == 1 ? withConnection(record) : withTransaction(
                                                                   "recording deliveries", record);
      !s) {
    return fail(std::move(s.error()));
  }
  change.queued = -left;
  return out;
}

void PostgresStore::setChangeListener(std::function<void()> listener) {
  // Waits for a call under way, so that what the old listener uses may go once this returns.
  std::lock_guard calling(callMu_);
  std::lock_guard lock(listenerMu_);
  listener_ = std::move(listener);
}

void PostgresStore::callListener() {
  std::lock_guard calling(callMu_);
  std::function<void()> listener;
  {
    std::lock_guard lock(listenerMu_);
    listener = listener_;
  }
  if (listener) listener();
}

Result<PostgresStore::TickOutcome> PostgresStore::tick(PgConnection& db) {
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  // Leases of URLs with queued events are renewed, being delivered or waiting for a retry; the
  // others run out, so that the next event of such a URL goes to whichever relay is there.
  // Rows locked by this relay's other connections are being renewed there; a row another relay
  // locked is being taken, the lease having run out.
  Result<PgResult> renewed = db.query(
      fmt::format("WITH RECURSIVE {1} UPDATE leases SET expires_at = {0} WHERE url IN"
                  " (SELECT url FROM leases WHERE owner=$1 AND url IN (SELECT url FROM queued)"
                  " ORDER BY url FOR UPDATE SKIP LOCKED)",
                  leaseUntil(2), kQueuedUrls)
          .c_str(),
      {owner_, static_cast<std::int64_t>(lease_.count())}, deadline);
  if (!renewed) return fail(dbError("renewing leases", renewed.error()));
  if (Status s = refreshCounts(db, deadline); !s) return fail(std::move(s.error()));
  Result<PgResult> free = db.query(
      fmt::format("WITH RECURSIVE {} SELECT EXISTS (SELECT 1 FROM queued q"
                  " WHERE q.url IS NOT NULL AND NOT EXISTS (SELECT 1 FROM leases l"
                  " WHERE l.url = q.url AND l.expires_at > clock_timestamp())),"
                  " (SELECT ceil(extract(epoch FROM min(l.expires_at) - clock_timestamp())"
                  " * 1000)::bigint FROM leases l WHERE l.owner <> $1"
                  " AND l.expires_at > clock_timestamp() AND l.url IN (SELECT url FROM queued))",
                  kQueuedUrls)
          .c_str(),
      {owner_}, deadline);
  if (!free) return fail(dbError("looking for free URLs", free.error()));
  TickOutcome out{.freeUrls = free->integer(0, 0) != 0, .nextExpiry = std::nullopt};
  if (!free->isNull(0, 1)) out.nextExpiry = std::chrono::milliseconds(free->integer(0, 1));
  return out;
}

void PostgresStore::watch() {
  std::unique_ptr<PgConnection> db;
  PgClock::time_point nextTick = PgClock::now();
  const auto period = std::max<std::chrono::milliseconds>(lease_ / 3, kWatchSlice);
  auto pause = [&](std::chrono::milliseconds wait) {
    std::unique_lock lock(listenerMu_);
    stopped_.wait_for(lock, wait, [&] { return stopping_; });
  };
  for (;;) {
    {
      std::lock_guard lock(listenerMu_);
      if (stopping_) return;
    }
    if (!db) {
      Result<std::unique_ptr<PgConnection>> connected =
          PgConnection::connect(settings_, pgDeadlineIn(kOperationTime));
      if (connected &&
          (*connected)->exec("LISTEN norvo_relay", pgDeadlineIn(kOperationTime))) {
        db = std::move(*connected);
      }
      if (!db) {
        healthy_ = false;
        pause(kReconnectWait);
        continue;
      }
      healthy_ = true;
      // Whatever was announced while the connection was down is looked at now.
      callListener();
      nextTick = PgClock::now();
    }
    // A call that found the database unreachable has it looked at now, not at the next round.
    if (PgClock::now() >= nextTick || !healthy_) {
      nextTick = PgClock::now() + period;
      const bool wasHealthy = healthy_;
      Result<TickOutcome> free = tick(*db);
      if (!free) {
        if (db->broken()) {
          db.reset();
          healthy_ = false;
        } else {
          pause(kWatchSlice);  // the server refused a statement: no fault of the network
        }
        continue;
      }
      healthy_ = true;
      // Another relay's lease that runs out before the next round is looked at as it does, not
      // up to a third of the lease time later.
      if (free->nextExpiry) {
        nextTick = std::min(nextTick, PgClock::now() + *free->nextExpiry + kExpiryMargin);
      }
      // Back after a failure: whatever waited for the database is looked at now.
      if (free->freeUrls || !wasHealthy) callListener();
    }
    Result<std::vector<PgNotification>> notes =
        db->notifications(std::min(nextTick, PgClock::now() + kWatchSlice));
    if (!notes) {
      db.reset();
      healthy_ = false;
      continue;
    }
    // This relay's own announcements were acted on where they were made.
    if (std::any_of(notes->begin(), notes->end(), [&](const PgNotification& n) {
          return n.channel == kChannel && n.payload != owner_;
        })) {
      callListener();
    }
  }
}

}  // namespace norvo::relay
