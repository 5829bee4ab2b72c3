// SqliteStore: reports and housekeeping: the table sizes, per-URL delivery state, forgetting
// failing targets and old delivery ids, and giving freed space back.
#include "src/relay/store/sqlite_store.h"

#include <utility>

#include "src/relay/store/sqlite/transaction.h"

namespace norvo::relay {

// Sets both counters from the tables themselves. From then on the store's other methods keep them
// current by adding or subtracting the rows they change.
Status SqliteStore::loadCounts() {
  std::lock_guard lock(mu_);
  Result<sqlite::Statement> count = db_.prepare(
      "SELECT (SELECT count(*) FROM registrations), (SELECT count(*) FROM outbox)",
      "counting rows");
  if (!count) return fail(std::move(count.error()));
  sqlite::Use use(*count);
  if (use.step() != SQLITE_ROW) return fail(db_.error("counting rows"));
  registrationCount_ = use.columnInt(0);
  queuedCount_ = use.columnInt(1);
  return {};
}

// Takes no lock: these are two separate atomic loads, so under concurrent changes the pair may
// come from different moments.
StoreCounts SqliteStore::counts() const {
  return StoreCounts{.registrations = registrationCount_.load(), .queued = queuedCount_.load()};
}

Result<std::vector<TargetState>> SqliteStore::targetStates() {
  std::lock_guard lock(mu_);
  std::vector<TargetState> out;
  sqlite::Use use(selectTargetStates_);
  const bool read = use.rows([&](sqlite::Use& row) {
    out.push_back(TargetState{.url = row.columnText(0),
                              .queued = row.columnInt(1),
                              .oldestQueuedAtMs = row.columnInt(2),
                              .lastAttemptAtMs = row.columnInt(3),
                              .lastResult = row.columnText(4),
                              .failingSinceMs = row.columnInt(5)});
  });
  if (!read) return fail(db_.error("reading delivery state"));
  return out;
}

// Forgets each target whose failures began before cutoffMs and that is still registered, deleting
// its registrations, its queued events and its target row in one transaction. A failing_since of 0
// marks a target that is not failing, so it stays. The forgotten URLs are returned sorted.
Result<std::vector<std::string>> SqliteStore::forgetFailingSince(std::int64_t cutoffMs) {
  std::lock_guard lock(mu_);
  Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(std::move(transaction.error()));
  std::vector<std::string> urls;
  {
    Result<sqlite::Statement> select =
        db_.prepare("SELECT url FROM targets WHERE failing_since != 0 AND failing_since < ?1"
                    " AND url IN (SELECT url FROM registrations) ORDER BY url",
                    "reading failing targets");
    if (!select) return fail(std::move(select.error()));
    sqlite::Use use(*select);
    use.integer(1, cutoffMs);
    if (!use.rows([&](sqlite::Use& row) { urls.push_back(row.columnText(0)); })) {
      return fail(db_.error("reading failing targets"));
    }
  }
  std::int64_t registrations = 0, queued = 0;
  for (const std::string& url : urls) {
    // Three deletes per URL. The targets delete has no counter because the store keeps no count of
    // targets.
    for (const auto& [sql, counter] :
         {std::pair<const char*, std::int64_t*>{"DELETE FROM registrations WHERE url=?1",
                                                &registrations},
          {"DELETE FROM outbox WHERE url=?1", &queued},
          {"DELETE FROM targets WHERE url=?1", nullptr}}) {
      Result<sqlite::Statement> statement = db_.prepare(sql, "forgetting a failing target");
      if (!statement) return fail(std::move(statement.error()));
      sqlite::Use use(*statement);
      use.text(1, url);
      if (!use.run()) return fail(db_.error("forgetting a failing target"));
      if (counter != nullptr) *counter += db_.changes();
    }
  }
  if (Status s = transaction->commit(); !s) return fail(std::move(s.error()));
  // Applied only after the commit, so a failed step leaves the counters as they were.
  registrationCount_ -= registrations;
  queuedCount_ -= queued;
  return urls;
}

// Once an id is forgotten, intake's insert of the same delivery id succeeds again, so that webhook
// is accepted as new rather than reported as a duplicate.
Status SqliteStore::forgetSeenBefore(std::int64_t cutoffMs) {
  std::lock_guard lock(mu_);
  sqlite::Use use(deleteSeenBefore_);
  use.integer(1, cutoffMs);
  if (!use.run()) return fail(db_.error("forgetting old delivery ids"));
  return {};
}

// Runs an incremental vacuum first, then checkpoints the whole log and truncates it. With a
// checkpointer, the truncate goes through it, which waits for its pass in progress instead of
// meeting a concurrent checkpoint.
Status SqliteStore::compact() {
  std::lock_guard lock(mu_);
  if (Status s = db_.exec("PRAGMA incremental_vacuum"); !s) return s;
  // Busy readers only make the checkpoint partial; that is no error.
  if (checkpointer_) {
    checkpointer_->truncate();
    return {};
  }
  return db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace norvo::relay
