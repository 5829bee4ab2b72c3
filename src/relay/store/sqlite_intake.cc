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
  // record its targets receive. The record is left out while nothing is registered (nothing can
  // receive it), and made under mu_ should a registration have come meanwhile.
  std::string key;
  std::string body;
  std::int64_t nowMs;
  std::optional<Result<AcceptResult>> result;  // set by commitBatch
};

Result<AcceptResult> SqliteStore::acceptLocked(PendingAccept& job) {
  const std::string& deliveryId = job.deliveryId;
  const wakeupEvent& event = job.event;
  const std::string& key = job.key;
  const std::int64_t nowMs = job.nowMs;
  AcceptResult result;
  if (!deliveryId.empty()) {
    // One statement both looks the id up and records it: nothing inserted means seen before.
    sqlite::Use insert(insertSeen_);
    insert.textKept(1, deliveryId).integer(2, nowMs);
    if (!insert.run()) return fail(db_.error("recording the delivery id"));
    if (db_.changes() == 0) {
      result.duplicate = true;
      return result;
    }
  }
  {
    sqlite::Use use(selectRegistrationsByRepo_);
    use.textKept(1, key);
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
  if (!result.urls.empty() && job.body.empty()) job.body = wakeupEventJson(event);
  for (const std::string& url : result.urls) {
    sqlite::Use use(insertOutbox_);
    use.textKept(1, url)
        .textKept(2, job.body)
        .textKept(3, key)
        .textKept(4, event.Event)
        .integer(5, event.Issue)
        .textKept(6, event.Branch)
        .integer(7, nowMs)
        .textKept(8, deliveryId);
    if (!use.run()) return fail(db_.error("queueing an event"));
    result.ids.push_back(db_.lastInsertRowid());
  }
  return result;
}

void SqliteStore::commitBatch(std::vector<PendingAccept>& batch) {
  std::lock_guard lock(mu_);
  restartLogIfDueLocked();
  auto failAll = [&](const Error& error) {
    for (PendingAccept& job : batch) job.result = std::unexpected(error);
  };
  // First without savepoints, which cost three statements per webhook and are needed only when
  // one fails. If one does, the batch is rolled back and done again, each intake in its own
  // savepoint, so that one that fails leaves the others in the commit.
  for (const bool savepoints : {false, true}) {
    Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(db_);
    if (!transaction) return failAll(transaction.error());
    bool allAccepted = true;
    for (PendingAccept& job : batch) {
      if (savepoints && !sqlite::Use(savepointAccept_).run()) {
        job.result = fail(db_.error("opening a savepoint"));
        continue;
      }
      job.result = acceptLocked(job);
      allAccepted = allAccepted && job.result->has_value();
      if (!savepoints) {
        if (!allAccepted) break;
        continue;
      }
      if (!*job.result) sqlite::Use(rollbackToAccept_).run();
      sqlite::Use(releaseAccept_).run();
    }
    if (!savepoints && !allAccepted) continue;  // the transaction rolls back as it goes
    if (Status s = transaction->commit(); !s) return failAll(s.error());
    break;
  }
  for (const PendingAccept& job : batch) {
    if (*job.result) queuedCount_ += static_cast<std::int64_t>((*job.result)->ids.size());
  }
}

std::vector<Result<AcceptResult>> SqliteStore::acceptEvents(const std::vector<Intake>& intakes) {
  std::vector<PendingAccept> batch;
  batch.reserve(intakes.size());
  const bool anyRegistered = registrationCount_.load() > 0;
  for (const Intake& intake : intakes) {
    batch.push_back(PendingAccept{intake.deliveryId, intake.event, repoKey(intake.event.Repo),
                                  anyRegistered ? wakeupEventJson(intake.event) : std::string(),
                                  intake.nowMs, {}});
  }
  if (!batch.empty()) commitBatch(batch);
  std::vector<Result<AcceptResult>> results;
  results.reserve(batch.size());
  for (PendingAccept& job : batch) results.push_back(std::move(*job.result));
  return results;
}

}  // namespace norvo::relay
