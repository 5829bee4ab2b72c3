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
// back to the file system through compact() (incremental vacuum, WAL truncated). The log is
// copied back into the file by a thread of its own (sqlite_checkpointer.h), never inside a commit.
//
// The class's operations are grouped in files of their own: registrations
// (sqlite_registrations.cc), intake in batches (sqlite_intake.cc), delivery
// (sqlite_delivery.cc) and reports (sqlite_reports.cc); the schema is sqlite_schema.h's.
//
// Thread-safety: every method may be called from any thread. One connection serves them all,
// guarded by mu_. Webhook intake takes a batch of webhooks in one transaction (acceptEvents), so
// a caller that gathers concurrent webhooks pays one commit for all of them.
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
#include "src/relay/store/sqlite/database.h"
#include "src/relay/store/sqlite/statement.h"
#include "src/relay/store/sqlite_checkpointer.h"
#include "src/relay/store/store_snapshot.h"

namespace norvo::relay {

class SqliteStore final : public RelayStore {
 public:
  // Opens (creating when missing) the database file and locks it for this process. Lines about
  // an upgrade of the file go to logger when given.
  static Result<std::unique_ptr<SqliteStore>> open(const std::string& path, bool fsync,
                                                  Logger* logger = nullptr);
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Stores the registration; storing an equal one again changes nothing.
  Status addRegistration(const agentRegistration& registration) override;
  // Removes the equal registration, its repo compared in any letter case as events are matched
  // (false when there is none), and drops the events queued for its URL that no remaining
  // registration of that URL asks for.
  Result<bool> removeRegistration(const agentRegistration& registration) override;
  // All registrations, sorted by repo, then url (then issue and branch).
  Result<std::vector<agentRegistration>> registrations() override;
  std::vector<Result<AcceptResult>> acceptEvents(const std::vector<Intake>& intakes) override;

  // The URLs with queued events.
  Result<std::vector<std::string>> pendingUrls() override;
  // The oldest queued event of url, nullopt when none.
  // One event per URL: with one relay on the database, the next one costs no round trip.
  Result<std::vector<std::vector<OutboxEntry>>> claim(const std::vector<std::string>& urls,
                                                      std::size_t limit) override;
  // Many attempts' outcomes in one transaction. For each record, how many other events left the
  // outbox with it (expireBeforeMs).
  Result<RecordedAttempts> recordAttempts(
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
  struct PendingAccept;
  // What one recorded attempt took out of the outbox.
  struct Recorded {
    std::int64_t left = 0;     // entries that left, the expired ones included
    std::int64_t expired = 0;  // the URL's other events that expired with it
  };
  SqliteStore() = default;
  Status prepareAll();
  Status loadCounts();
  // A row of repo, issue, branch and url.
  static agentRegistration registrationRow(sqlite::Use& use);
  // Intake (sqlite_intake.cc): one webhook inside the batch's transaction, and a whole batch.
  Result<AcceptResult> acceptLocked(PendingAccept& job);
  void commitBatch(std::vector<PendingAccept>& batch);
  // One attempt's outcome inside an open transaction.
  Result<Recorded> recordLocked(const AttemptRecord& record);
  // Between two transactions: starts the log over when the checkpointer says it has grown too
  // long to wait for.
  void restartLogIfDueLocked();

  // Constant after construction.
  UniqueFd lock_;  // holds the flock on "<path>.lock"

  // Guards the connection and every statement: one SQL conversation at a time.
  std::mutex mu_;
  // Declared before the statements, so that they are finalised before it closes.
  sqlite::Database db_;
  sqlite::Statement insertRegistration_, deleteRegistration_, selectRegistrations_,
      selectRegistrationsByRepo_, selectRegistrationsByUrl_, insertSeen_,
      insertOutbox_, selectOutboxKeysByUrl_, deleteOutbox_, selectPendingUrls_, selectNext_,
      updateFailure_, upsertTarget_, selectTargetStates_, deleteSeenBefore_, expireOutbox_,
      savepointAccept_, releaseAccept_, rollbackToAccept_;
  // Copies the log back into the file off the threads that commit; after db_, so it ends first.
  std::unique_ptr<SqliteCheckpointer> checkpointer_;

  // Written under mu_ right after each commit that changes the tables; read without a lock.
  std::atomic<std::int64_t> registrationCount_{0};
  std::atomic<std::int64_t> queuedCount_{0};
};

}  // namespace norvo::relay
