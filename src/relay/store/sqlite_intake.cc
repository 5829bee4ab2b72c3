// SqliteStore: webhook intake, a batch of webhooks in one transaction.
#include "src/relay/store/sqlite_store.h"

#include <utility>

#include "src/relay/registration_check.h"
#include "src/relay/store/sqlite/transaction.h"
#include "src/relay/webhook.h"

namespace norvo::relay {

struct SqliteStore::PendingAccept {
  const std::string& deliveryId;
  const wakeupEvent& event;
  // Worked out before mu_ is taken, which they do not need: the event's repository key and the
  // record its targets receive.
  std::string key;
  std::string body;
  std::int64_t nowMs;
  std::optional<Result<AcceptResult>> result;  // set by commitBatch
};

Result<AcceptResult> SqliteStore::acceptLocked(const PendingAccept& job) {
  const std::string& deliveryId = job.deliveryId;
  const wakeupEvent& event = job.event;
  const std::string& key = job.key;
  const std::int64_t nowMs = job.nowMs;
  AcceptResult result;
  if (!deliveryId.empty()) {
    sqlite::Use seen(selectSeen_);
    seen.text(1, deliveryId);
    const int rc = seen.step();
    if (rc == SQLITE_ROW) {
      result.duplicate = true;
      return result;
    }
    if (rc != SQLITE_DONE) return fail(db_.error("reading seen deliveries"));
    sqlite::Use insert(insertSeen_);
    insert.text(1, deliveryId).integer(2, nowMs);
    if (!insert.run()) return fail(db_.error("recording the delivery id"));
  }
  {
    sqlite::Use use(selectRegistrationsByRepo_);
    use.text(1, key);
    const bool read = use.rows([&](sqlite::Use& row) {
      const agentRegistration r = registrationRow(row);
      // Rows come sorted by URL: one entry per distinct URL, however many registrations match.
      if (registrationMatches(r, key, event.Event, event.Issue, event.Branch) &&
          (result.urls.empty() || result.urls.back() != r.URL)) {
        result.urls.push_back(r.URL);
      }
    });
    if (!read) return fail(db_.error("reading registrations"));
  }
  for (const std::string& url : result.urls) {
    sqlite::Use use(insertOutbox_);
    use.text(1, url)
        .text(2, job.body)
        .text(3, key)
        .text(4, event.Event)
        .integer(5, event.Issue)
        .text(6, event.Branch)
        .integer(7, nowMs)
        .text(8, deliveryId);
    if (!use.run()) return fail(db_.error("queueing an event"));
    result.ids.push_back(db_.lastInsertRowid());
  }
  return result;
}

void SqliteStore::commitBatch(std::vector<PendingAccept>& batch) {
  std::lock_guard lock(mu_);
  auto failAll = [&](const Error& error) {
    for (PendingAccept& job : batch) job.result = std::unexpected(error);
  };
  Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return failAll(transaction.error());
  // Each intake in its own savepoint: one that fails leaves the others in the commit.
  for (PendingAccept& job : batch) {
    if (!sqlite::Use(savepointAccept_).run()) {
      job.result = fail(db_.error("opening a savepoint"));
      continue;
    }
    job.result = acceptLocked(job);
    if (!*job.result) sqlite::Use(rollbackToAccept_).run();
    sqlite::Use(releaseAccept_).run();
  }
  if (Status s = transaction->commit(); !s) return failAll(s.error());
  for (const PendingAccept& job : batch) {
    if (*job.result) queuedCount_ += static_cast<std::int64_t>((*job.result)->ids.size());
  }
}

std::vector<Result<AcceptResult>> SqliteStore::acceptEvents(const std::vector<Intake>& intakes) {
  std::vector<PendingAccept> batch;
  batch.reserve(intakes.size());
  for (const Intake& intake : intakes) {
    batch.push_back(PendingAccept{intake.deliveryId, intake.event, repoKey(intake.event.Repo),
                                  wakeupEventJson(intake.event), intake.nowMs, {}});
  }
  if (!batch.empty()) commitBatch(batch);
  std::vector<Result<AcceptResult>> results;
  results.reserve(batch.size());
  for (PendingAccept& job : batch) results.push_back(std::move(*job.result));
  return results;
}

}  // namespace norvo::relay
