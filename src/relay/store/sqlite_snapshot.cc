// SqliteStore: the whole content read at once, for moving it into another store.
#include "src/relay/store/sqlite_store.h"

#include <utility>

#include "src/relay/store/sqlite/transaction.h"

namespace norvo::relay {

// Takes mu_ for the whole read, so no other store operation on this connection runs between the
// three tables.
Result<StoreSnapshot> SqliteStore::snapshot() {
  std::lock_guard lock(mu_);
  // One transaction, so the three tables are read as of one moment.
  Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(std::move(transaction.error()));
  StoreSnapshot out;
  // Runs sql, handing each row to take; false when preparing or reading failed.
  auto each = [&](const char* sql, auto&& take) {
    Result<sqlite::Statement> statement = db_.prepare(sql, "reading for a snapshot");
    if (!statement) return false;
    sqlite::Use use(*statement);
    return use.rows(take);
  };
  // Uses the same ordering as registrations(), so both return the registrations in the same order.
  if (!each("SELECT repo, issue, branch, url FROM registrations ORDER BY repo, url, issue, branch",
            [&](sqlite::Use& use) { out.registrations.push_back(registrationRow(use)); })) {
    return fail(db_.error("reading registrations"));
  }
  // ORDER BY id gives the acceptance order that StoreSnapshot::outbox promises. The columns after
  // delivery_id carry what the event was matched on, for the store that takes it over.
  if (!each("SELECT id, url, body, accepted_at, attempts, first_failure_at, delivery_id,"
            " repo_key, event, issue, branch FROM outbox ORDER BY id",
            [&](sqlite::Use& use) {
              out.outbox.push_back(StoredEvent{
                  .entry = OutboxEntry{.id = use.columnInt(0),
                                       .url = use.columnText(1),
                                       .body = use.columnText(2),
                                       .acceptedAtMs = use.columnInt(3),
                                       .attempts = use.columnInt(4),
                                       .firstFailureAtMs = use.columnInt(5),
                                       .deliveryId = use.columnText(6)},
                  .repoKey = use.columnText(7),
                  .event = use.columnText(8),
                  .issue = use.columnInt(9),
                  .branch = use.columnText(10)});
            })) {
    return fail(db_.error("reading the outbox"));
  }
  // Ordered by time, and by id within one time, which makes the output deterministic.
  if (!each("SELECT id, seen_at FROM seen_deliveries ORDER BY seen_at, id", [&](sqlite::Use& use) {
        out.seen.push_back(SeenDelivery{.id = use.columnText(0), .seenAtMs = use.columnInt(1)});
      })) {
    return fail(db_.error("reading seen deliveries"));
  }
  // The transaction only reads, so committing just ends it; a failure is still reported.
  if (Status committed = transaction->commit(); !committed) {
    return fail(std::move(committed.error()));
  }
  return out;
}

}  // namespace norvo::relay
