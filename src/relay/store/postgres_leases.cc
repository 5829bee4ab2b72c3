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
  // Taken in URL order, as every relay takes them, so that two relays do not deadlock.
  Result<PgResult> r = (*c)->query(
      fmt::format("INSERT INTO leases(url, owner, expires_at)"
                  " SELECT url, $1, {} FROM (SELECT DISTINCT url FROM outbox) queued"
                  " ORDER BY url"
                  " ON CONFLICT (url) DO UPDATE SET owner=excluded.owner,"
                  " expires_at=excluded.expires_at"
                  " WHERE leases.owner=excluded.owner OR leases.expires_at < clock_timestamp()"
                  " RETURNING url",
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
  // higher one was seen.
  Result<PgResult> r = (*c)->query(
      fmt::format("WITH lease AS ("
                  " INSERT INTO leases(url, owner, expires_at) VALUES($1, $2, {})"
                  " ON CONFLICT (url) DO UPDATE SET owner=excluded.owner,"
                  " expires_at=excluded.expires_at"
                  " WHERE leases.owner=excluded.owner OR leases.expires_at < clock_timestamp()"
                  " RETURNING url)"
                  " SELECT o.id, o.url, o.body, o.accepted_at, o.attempts, o.first_failure_at,"
                  " o.delivery_id FROM outbox o JOIN lease ON o.url = lease.url"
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
  // Still ours? Renewed and locked for this transaction, so no other relay takes it before the
  // commit. A URL another relay took is that relay's to deliver, this event included.
  Result<PgResult> held = db.query(
      fmt::format("UPDATE leases SET expires_at = {} WHERE url=$1 AND owner=$2 RETURNING 1",
                  leaseUntil(3))
          .c_str(),
      {entry.url, owner_, static_cast<std::int64_t>(lease_.count())}, deadline);
  if (!held) return fail(dbError("checking a lease", held.error()));
  if (held->rows() == 0) return std::int64_t{-1};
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
  std::vector<std::int64_t> expired;
  expired.reserve(records.size());
  for (const AttemptRecord& record : records) {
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

Result<bool> PostgresStore::tick(PgConnection& db) {
  const PgDeadline deadline = pgDeadlineIn(kOperationTime);
  // Leases of URLs with queued events are renewed, being delivered or waiting for a retry; the
  // others run out, so that the next event of such a URL goes to whichever relay is there.
  Result<PgResult> renewed = db.query(
      fmt::format("UPDATE leases SET expires_at = {} WHERE owner=$1"
                  " AND url IN (SELECT url FROM outbox)",
                  leaseUntil(2))
          .c_str(),
      {owner_, static_cast<std::int64_t>(lease_.count())}, deadline);
  if (!renewed) return fail(dbError("renewing leases", renewed.error()));
  if (Status s = refreshCounts(db, deadline); !s) return fail(std::move(s.error()));
  Result<PgResult> free = db.query(
      "SELECT EXISTS (SELECT 1 FROM outbox o WHERE NOT EXISTS"
      " (SELECT 1 FROM leases l WHERE l.url = o.url AND l.expires_at > clock_timestamp()))",
      {}, deadline);
  if (!free) return fail(dbError("looking for free URLs", free.error()));
  return free->integer(0, 0) != 0;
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
      Result<bool> free = tick(*db);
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
      if (*free) callListener();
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
