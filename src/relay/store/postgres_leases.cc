// PostgresStore's side of delivery: the leases that give each URL to one relay at a time, and the
// thread that renews them and listens for other relays' announcements.
#include <algorithm>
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
      fmt::format("WITH added AS ("
                  " INSERT INTO leases(url, owner, expires_at)"
                  " SELECT q.url, $1, {0} FROM (SELECT DISTINCT url FROM outbox) q"
                  " WHERE NOT EXISTS (SELECT 1 FROM leases l WHERE l.url = q.url)"
                  " ORDER BY q.url ON CONFLICT (url) DO NOTHING RETURNING url),"
                  " free AS (SELECT url FROM leases WHERE expires_at < clock_timestamp()"
                  " AND url IN (SELECT url FROM outbox) ORDER BY url FOR UPDATE SKIP LOCKED),"
                  " taken AS (UPDATE leases SET owner=$1, expires_at={0} FROM free"
                  " WHERE leases.url = free.url RETURNING leases.url)"
                  " SELECT url FROM added UNION SELECT url FROM taken"
                  " UNION SELECT url FROM leases WHERE owner=$1"
                  " AND expires_at >= clock_timestamp() AND url IN (SELECT url FROM outbox)",
                  leaseUntil(2))
          .c_str(),
      {owner_, static_cast<std::int64_t>(lease_.count())}, deadline);
  if (!r) return fail(dbError("taking URLs", r.error()));
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(r->rows()));
  for (int row = 0; row < r->rows(); ++row) out.push_back(r->text(row, 0));
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::optional<OutboxEntry>> PostgresStore::nextFor(const std::string& url) {
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  Result<Borrowed> c = borrow(deadline);
  if (!c) return fail(std::move(c.error()));
  // The lowest id every time: ids are taken before commit, so a lower one may commit after a
  // higher one was seen. This relay's own lease is renewed (waiting, briefly, for this relay's
  // other connections); another relay's expired one is taken unless that relay has it locked.
  Result<PgResult> r = (*c)->query(
      fmt::format("WITH added AS ("
                  " INSERT INTO leases(url, owner, expires_at) SELECT $1, $2, {0}"
                  " WHERE NOT EXISTS (SELECT 1 FROM leases WHERE url=$1)"
                  " ON CONFLICT (url) DO NOTHING RETURNING url),"
                  " kept AS (UPDATE leases SET expires_at={0} WHERE url=$1 AND owner=$2"
                  " RETURNING url),"
                  " free AS (SELECT url FROM leases WHERE url=$1 AND owner<>$2"
                  " AND expires_at < clock_timestamp() FOR UPDATE SKIP LOCKED),"
                  " taken AS (UPDATE leases SET owner=$2, expires_at={0} FROM free"
                  " WHERE leases.url = free.url RETURNING leases.url)"
                  " SELECT o.id, o.url, o.body, o.accepted_at, o.attempts, o.first_failure_at,"
                  " o.delivery_id FROM outbox o WHERE o.url=$1 AND EXISTS"
                  " (SELECT 1 FROM added UNION ALL SELECT 1 FROM kept UNION ALL SELECT 1 FROM taken)"
                  " ORDER BY o.id LIMIT 1",
                  leaseUntil(3))
          .c_str(),
      {url, owner_, static_cast<std::int64_t>(lease_.count())}, deadline);
  if (!r) return fail(dbError("reading the outbox", r.error()));
  if (r->rows() == 0) return std::optional<OutboxEntry>();
  return OutboxEntry{.id = r->integer(0, 0),
                     .url = r->text(0, 1),
                     .body = r->text(0, 2),
                     .acceptedAtMs = r->integer(0, 3),
                     .attempts = r->integer(0, 4),
                     .firstFailureAtMs = r->integer(0, 5),
                     .deliveryId = r->text(0, 6)};
}

Result<std::int64_t> PostgresStore::recordOne(PgConnection& db, const AttemptRecord& record) {
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  const OutboxEntry& entry = record.entry;
  std::int64_t removed = 0;
  if (record.done) {
    Result<PgResult> r = db.query("DELETE FROM outbox WHERE id=$1", {entry.id}, deadline);
    if (!r) return fail(dbError("removing a delivered event", r.error()));
    removed = r->affected();
  } else {
    Result<PgResult> r =
        db.query("UPDATE outbox SET attempts=$2, first_failure_at=$3 WHERE id=$1",
                 {entry.id, entry.attempts, entry.firstFailureAtMs}, deadline);
    if (!r) return fail(dbError("recording a failed delivery", r.error()));
  }
  std::int64_t expired = 0;
  if (record.expireBeforeMs != 0) {
    Result<PgResult> r =
        db.query("DELETE FROM outbox WHERE url=$1 AND accepted_at < $2 AND id <> $3",
                 {entry.url, record.expireBeforeMs, entry.id}, deadline);
    if (!r) return fail(dbError("dropping expired events", r.error()));
    expired = r->affected();
  }
  Result<PgResult> r = db.query(
      "INSERT INTO targets(url, last_attempt_at, last_result, failing_since)"
      " VALUES($1, $2::bigint, $3, CASE WHEN $4::boolean THEN 0 ELSE $2::bigint END)"
      " ON CONFLICT(url) DO UPDATE SET last_attempt_at=excluded.last_attempt_at,"
      " last_result=excluded.last_result, failing_since=CASE WHEN $4::boolean THEN 0"
      " WHEN targets.failing_since=0 THEN excluded.last_attempt_at"
      " ELSE targets.failing_since END",
      {entry.url, record.atMs, record.result, record.delivered ? "true" : "false"}, deadline);
  if (!r) return fail(dbError("recording a delivery result", r.error()));
  queuedCount_ -= removed + expired;  // undone by the caller if the commit fails
  return expired;
}

Result<std::vector<std::int64_t>> PostgresStore::recordAttempts(
    const std::vector<AttemptRecord>& records) {
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  Result<Borrowed> c = borrow(deadline);
  if (!c) return fail(std::move(c.error()));
  const std::int64_t queuedBefore = queuedCount_.load();
  PgTransaction transaction(**c);
  if (Status s = transaction.begin(deadline); !s) {
    return fail(dbError("recording deliveries", s.error()));
  }
  // Still ours? Renewed and locked for this transaction, in URL order as everywhere, so that no
  // other relay takes them before the commit. A URL another relay took is that relay's to
  // deliver, its events here included.
  std::vector<std::string> urls;
  urls.reserve(records.size());
  for (const AttemptRecord& record : records) urls.push_back(record.entry.url);
  Result<PgResult> locked = (*c)->query(
      fmt::format("UPDATE leases SET expires_at = {} WHERE url IN (SELECT url FROM leases"
                  " WHERE url = ANY($1::text[]) AND owner=$2 ORDER BY url FOR UPDATE)"
                  " RETURNING url",
                  leaseUntil(3))
          .c_str(),
      {pgTextArray(urls), owner_, static_cast<std::int64_t>(lease_.count())}, deadline);
  if (!locked) return fail(dbError("checking a lease", locked.error()));
  std::vector<std::string> held;
  held.reserve(static_cast<std::size_t>(locked->rows()));
  for (int row = 0; row < locked->rows(); ++row) held.push_back(locked->text(row, 0));
  std::vector<std::int64_t> expired;
  expired.reserve(records.size());
  for (const AttemptRecord& record : records) {
    if (std::find(held.begin(), held.end(), record.entry.url) == held.end()) {
      expired.push_back(0);
      continue;
    }
    Result<std::int64_t> n = recordOne(**c, record);
    if (!n) {
      queuedCount_ = queuedBefore;
      return fail(std::move(n.error()));
    }
    expired.push_back(std::max<std::int64_t>(0, *n));
  }
  if (Status s = transaction.commit(deadline); !s) {
    queuedCount_ = queuedBefore;
    return fail(dbError("recording deliveries", s.error()));
  }
  return expired;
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
      fmt::format("UPDATE leases SET expires_at = {} WHERE url IN (SELECT url FROM leases"
                  " WHERE owner=$1 AND url IN (SELECT url FROM outbox)"
                  " ORDER BY url FOR UPDATE SKIP LOCKED)",
                  leaseUntil(2))
          .c_str(),
      {owner_, static_cast<std::int64_t>(lease_.count())}, deadline);
  if (!renewed) return fail(dbError("renewing leases", renewed.error()));
  if (Status s = refreshCounts(db, deadline); !s) return fail(std::move(s.error()));
  Result<PgResult> free = db.query(
      "SELECT EXISTS (SELECT 1 FROM outbox o WHERE NOT EXISTS"
      " (SELECT 1 FROM leases l WHERE l.url = o.url AND l.expires_at > clock_timestamp())),"
      " (SELECT ceil(extract(epoch FROM min(l.expires_at) - clock_timestamp()) * 1000)::bigint"
      " FROM leases l WHERE l.owner <> $1 AND l.expires_at > clock_timestamp()"
      " AND l.url IN (SELECT url FROM outbox))",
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
      if (free->freeUrls) callListener();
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
