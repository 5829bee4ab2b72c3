// SqliteStore: delivery: the next event of a URL and the outcomes of attempts.
#include "src/relay/store/sqlite_store.h"

#include <utility>

#include "src/relay/store/sqlite/transaction.h"

namespace norvo::relay {

// Lists the URLs that selectPendingUrls_ returns. A read that fails partway answers the error and
// drops the rows already read.
Result<std::vector<std::string>> SqliteStore::pendingUrls() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  sqlite::Use use(selectPendingUrls_);
  if (!use.rows([&](sqlite::Use& row) { out.push_back(row.columnText(0)); })) {
    return fail(db_.error("reading the outbox"));
  }
  return out;
}

// Gives each URL at most one entry, its next event as selectNext_ picks it, placed in the slot of
// the same index. A URL with nothing queued keeps an empty vector, so out always has urls.size()
// slots.
Result<std::vector<std::vector<OutboxEntry>>> SqliteStore::claim(
    const std::vector<std::string>& urls, std::size_t limit) {
  (void)limit;
  std::lock_guard lock(mu_);
  std::vector<std::vector<OutboxEntry>> out(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    sqlite::Use use(selectNext_);
    use.text(1, urls[i]);
    const int rc = use.step();
    if (rc == SQLITE_DONE) continue;
    // Any step result other than a row or the end fails the whole claim, including URLs already
    // read.
    if (rc != SQLITE_ROW) return fail(db_.error("reading the outbox"));
    out[i].push_back(OutboxEntry{.id = use.columnInt(0),
                                 .url = use.columnText(1),
                                 .body = use.columnText(2),
                                 .acceptedAtMs = use.columnInt(3),
                                 .attempts = use.columnInt(4),
                                 .firstFailureAtMs = use.columnInt(5),
                                 .deliveryId = use.columnText(6)});
  }
  return out;
}

// Applies one attempt's outcome inside the caller's transaction: a delivered entry is deleted, and
// a failed one gets its attempts and first failure time written back. left counts the outbox rows
// this removed, for queuedCount_.
Result<SqliteStore::Recorded> SqliteStore::recordLocked(const AttemptRecord& record) {
  const OutboxEntry& entry = record.entry;
  Recorded recorded;
  if (record.done) {
    sqlite::Use use(deleteOutbox_);
    use.integer(1, entry.id);
    if (!use.run()) return fail(db_.error("removing a delivered event"));
    // 0 when a deregistration dropped the entry while it was being delivered.
    recorded.left = db_.changes();
  } else {
    sqlite::Use use(updateFailure_);
    use.integer(1, entry.id).integer(2, entry.attempts).integer(3, entry.firstFailureAtMs);
    if (!use.run()) return fail(db_.error("recording a failed delivery"));
  }
  // A nonzero expireBeforeMs also drops this URL's events older than it, with the entry's own id
  // bound as well. Those rows add to left: for example, a delivered entry plus 2 expired rows
  // gives left 3.
  if (record.expireBeforeMs != 0) {
    sqlite::Use use(expireOutbox_);
    use.text(1, entry.url).integer(2, record.expireBeforeMs).integer(3, entry.id);
    if (!use.run()) return fail(db_.error("dropping expired events"));
    recorded.expired = db_.changes();
    recorded.left += recorded.expired;
  }
  {
    // Every attempt, delivered or not, writes the URL's target row with its time, its result text
    // and whether it delivered.
    sqlite::Use use(upsertTarget_);
    use.text(1, entry.url).integer(2, record.atMs).text(3, record.result).integer(
        4, record.delivered ? 1 : 0);
    if (!use.run()) return fail(db_.error("recording a delivery result"));
  }
  return recorded;
}

Result<RecordedAttempts> SqliteStore::recordAttempts(
    const std::vector<AttemptRecord>& records) {
  std::lock_guard lock(mu_);
  // Runs before begin, so the log restart happens between two transactions, as the checkpointer
  // requires.
  restartLogIfDueLocked();
  Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(std::move(transaction.error()));
  std::vector<std::int64_t> expired;
  expired.reserve(records.size());
  std::int64_t left = 0;
  for (const AttemptRecord& record : records) {
    Result<Recorded> recorded = recordLocked(record);
    // A failing record returns before the commit, so none of the batch's changes are committed and
    // queuedCount_ stays as it was.
    if (!recorded) return fail(std::move(recorded.error()));
    expired.push_back(recorded->expired);
    left += recorded->left;
  }
  if (Status s = transaction->commit(); !s) return fail(std::move(s.error()));
  // Adjusted only after a successful commit, so the counter keeps following the table.
  queuedCount_ -= left;
  // The next event is claimed afresh, which costs no round trip here.
  return RecordedAttempts{.expired = std::move(expired),
                          .nextIds = std::vector<std::optional<std::int64_t>>(records.size())};
}

}  // namespace norvo::relay
