// SqliteStore: the registrations.
#include "src/relay/store/sqlite_store.h"

#include <utility>

#include "src/relay/registration_check.h"
#include "src/relay/store/sqlite/transaction.h"

namespace norvo::relay {

// Reads the columns in the order repository, issue, branch, URL. Every statement whose rows come
// here must select those columns first, in that order.
agentRegistration SqliteStore::registrationRow(sqlite::Use& use) {
  return agentRegistration{.Repo = use.columnText(0),
                           .Issue = use.columnInt(1),
                           .Branch = use.columnText(2),
                           .URL = use.columnText(3)};
}

// Stores the repository both as given and as its key; the key is what events and removals are
// matched on.
Status SqliteStore::addRegistration(const agentRegistration& registration) {
  std::lock_guard lock(mu_);
  sqlite::Use use(insertRegistration_);
  use.text(1, registration.Repo)
      .text(2, repoKey(registration.Repo))
      .integer(3, registration.Issue)
      .text(4, registration.Branch)
      .text(5, registration.URL);
  if (!use.run()) return fail(db_.error("storing a registration"));
  registrationCount_ += db_.changes();  // 0 when an equal one was there already
  return {};
}

// Returns false when no registration with an equal key, issue, branch and URL exists. Otherwise it
// removes that registration and drops every queued event of the URL that none of the URL's
// remaining registrations matches, all in one transaction.
Result<bool> SqliteStore::removeRegistration(const agentRegistration& registration) {
  std::lock_guard lock(mu_);
  Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return fail(std::move(transaction.error()));
  std::int64_t removed = 0;
  {
    // By the repository's key, as events are matched: a registration made as "Hollin/Norvo" is
    // the one "hollin/norvo" asks to remove.
    sqlite::Use use(deleteRegistration_);
    use.text(1, repoKey(registration.Repo))
        .integer(2, registration.Issue)
        .text(3, registration.Branch)
        .text(4, registration.URL);
    if (!use.run()) return fail(db_.error("removing a registration"));
    removed = db_.changes();
  }
  // Nothing was deleted, so the method returns without committing and there is nothing to undo.
  if (removed == 0) return false;
  // The URL's registrations after the delete. When none is left, no entry can be wanted, so every
  // queued event of the URL is dropped.
  std::vector<agentRegistration> remaining;
  {
    sqlite::Use use(selectRegistrationsByUrl_);
    use.text(1, registration.URL);
    if (!use.rows([&](sqlite::Use& row) { remaining.push_back(registrationRow(row)); })) {
      return fail(db_.error("reading registrations"));
    }
  }
  std::vector<std::int64_t> unwanted;
  {
    sqlite::Use use(selectOutboxKeysByUrl_);
    use.text(1, registration.URL);
    const bool read = use.rows([&](sqlite::Use& row) {
      const std::string key = row.columnText(1);
      const std::string event = row.columnText(2);
      const std::int64_t issue = row.columnInt(3);
      const std::string branch = row.columnText(4);
      bool wanted = false;
      // An entry is kept when any remaining registration matches its key, event, issue and branch.
      for (const agentRegistration& r : remaining) {
        wanted = wanted || registrationMatches(r, key, event, issue, branch);
      }
      if (!wanted) unwanted.push_back(row.columnInt(0));
    });
    if (!read) return fail(db_.error("reading the outbox"));
  }
  std::int64_t dropped = 0;
  for (std::int64_t id : unwanted) {
    sqlite::Use use(deleteOutbox_);
    use.integer(1, id);
    if (!use.run()) return fail(db_.error("dropping queued events"));
    dropped += db_.changes();
  }
  // Both counters change only after the commit, so a failure anywhere above leaves them matching
  // the tables.
  if (Status s = transaction->commit(); !s) return fail(std::move(s.error()));
  registrationCount_ -= removed;
  queuedCount_ -= dropped;
  return true;
}

Result<std::vector<agentRegistration>> SqliteStore::registrations() {
  std::lock_guard lock(mu_);
  std::vector<agentRegistration> out;
  sqlite::Use use(selectRegistrations_);
  if (!use.rows([&](sqlite::Use& row) { out.push_back(registrationRow(row)); })) {
    return fail(db_.error("reading registrations"));
  }
  return out;
}

}  // namespace norvo::relay
