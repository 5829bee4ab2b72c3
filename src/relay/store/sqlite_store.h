// The relay's store in one SQLite database: the registrations, the outbox of events
// waiting to be delivered (one row per event and target URL, in the order they were accepted),
// the webhook delivery ids already seen, and the last delivery result of each target URL.
//
// The database runs in WAL mode with synchronous=NORMAL, so a change that returned success
// survives a SIGKILL of the process at any moment; with fsync set (synchronous=FULL) it also
// survives a power loss. The schema carries a version (table schema_version) checked at open; a
// version-1 file is upgraded in one transaction (target URLs normalised, queues that now share a
// URL merged). Every error names the database file; a file that is not a database, or a damaged
// one, is one of them.
//
// One relay per database: open() takes an exclusive flock on "<file>.lock", held until the store
// is destroyed, so a second relay on the same file fails at start-up instead of delivering
// everything twice. The database and its -wal and -shm files are readable by the owner only
// (they hold registration URLs, which may carry passwords). Space freed by delivered events goes
// back to the file system through compact() (incremental vacuum, WAL truncated).
//
// Thread-safety: every method may be called from any thread. One connection serves them all,
// guarded by mu_. Webhook intake is group-committed: calls of acceptEvent() that arrive while a
// commit runs are written together in the next transaction, so concurrent webhooks share one
// commit instead of queueing for one each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/common/error.h"
#include "src/common/log/logger.h"
#include "src/common/os/fd.h"
#include "src/relay/store/relay_store.h"
#include "src/relay/store/store_snapshot.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norvo::relay {

class SqliteStore final : public RelayStore {
 public:
  // Opens (creating when missing) the database file and locks it for this process. Lines about
  // an upgrade of the file go to logger when given.
  static Result<std::unique_ptr<SqliteStore>> open(const std::string& path, bool fsync,
                                                  Logger* logger = nullptr);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Stores the registration; storing an equal one again changes nothing.
  Status addRegistration(const agentRegistration& registration) override;
  // Removes the equal registration (false when there is none) and drops the events queued for
  // its URL that no remaining registration of that URL asks for.
  Result<bool> removeRegistration(const agentRegistration& registration) override;
  // All registrations, sorted by repo, then url (then issue and branch).
  Result<std::vector<agentRegistration>> registrations() override;

  // Records deliveryId as seen and queues the event once for each distinct URL whose
  // registrations match it, in one transaction. An empty deliveryId is not remembered. A
  // deliveryId seen before queues nothing (duplicate).
  Result<AcceptResult> acceptEvent(const std::string& deliveryId, const wakeupEvent& event,
                                   std::int64_t nowMs) override;

  // The URLs with queued events.
  Result<std::vector<std::string>> pendingUrls() override;
  // The oldest queued event of url, nullopt when none.
  Result<std::optional<OutboxEntry>> nextFor(const std::string& url) override;
  // Many attempts' outcomes in one transaction. For each record, how many other events left the
  // outbox with it (expireBeforeMs).
  Result<std::vector<std::int64_t>> recordAttempts(
      const std::vector<AttemptRecord>& records) override;
  // Per-URL delivery state, sorted by URL.
  Result<std::vector<TargetState>> targetStates() override;
  // Removes the registrations, queued events and state of every URL whose deliveries have failed
  // without a success since before cutoffMs; the URLs removed.
  Result<std::vector<std::string>> forgetFailingSince(std::int64_t cutoffMs) override;
  // Gives the pages freed since the last call back to the file system and truncates the WAL.
  Status compact() override;

  // Forgets delivery ids seen before the given time, so the table stays bounded.
  Status forgetSeenBefore(std::int64_t cutoffMs) override;

  // The table sizes as of the last commit. Never takes a lock: safe on any thread, at any time.
  StoreCounts counts() const override;

  // The registrations, the undelivered events in acceptance order and the delivery ids seen,
  // read in one transaction: what another store takes over.
  Result<StoreSnapshot> snapshot();

 private:
  struct Statement;
  struct PendingAccept;
  SqliteStore() = default;
  Status prepareAll();
  Result<AcceptResult> acceptLocked(const PendingAccept& job);
  void commitBatch(std::vector<std::shared_ptr<PendingAccept>>& batch);
  Error dbError(std::string_view context) const;
  Status exec(const char* sql);
  // The first column of the first row of sql; nullopt when there is no row.
  Result<std::optional<std::int64_t>> queryInt(const char* sql, std::string_view context);
  // One record inside an open transaction; the events expired with it.
  Result<std::int64_t> recordLocked(const AttemptRecord& record);
  // The upgrade from schema version 1, inside the open()'s transaction.
  Status migrateFrom1(Logger* logger);
  Status loadCounts();

  // Constant after construction.
  std::string path_;
  UniqueFd lock_;  // holds the flock on "<path>.lock"

  // Guards the connection and every statement: one SQL conversation at a time.
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> insertRegistration_, deleteRegistration_, selectRegistrations_,
      selectRegistrationsByRepo_, selectRegistrationsByUrl_, selectSeen_, insertSeen_,
      insertOutbox_, selectOutboxKeysByUrl_, deleteOutbox_, selectPendingUrls_, selectNext_,
      updateFailure_, upsertTarget_, selectTargetStates_, deleteSeenBefore_, expireOutbox_;

  // Written under mu_ right after each commit that changes the tables; read without a lock.
  std::atomic<std::int64_t> registrationCount_{0};
  std::atomic<std::int64_t> queuedCount_{0};

  // Group commit: webhook intakes waiting for the next transaction.
  std::mutex queueMu_;  // guards queue_ and committing_
  std::condition_variable queueChanged_;
  std::vector<std::shared_ptr<PendingAccept>> queue_;
  bool committing_ = false;  // a caller is running a batch
};

}  // namespace norvo::relay
