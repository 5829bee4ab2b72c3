// The relay's store in a PostgreSQL database that several relays share, so that they act as one:
// any of them accepts webhooks, and while one restarts the others take the traffic.
//
// - Webhook intake takes a batch in one statement, and so in one round trip and one commit; a
//   delivery id is queued once however many relays it reaches (a unique key: the second insert
//   of it does nothing; a batch takes its ids in sorted order, so two relays never wait for each
//   other in a circle). Outbox ids come from a sequence, so they follow the order of taking, not
//   of commit.
// - Each target URL is delivered by one relay at a time: a lease row (url, owner, expires_at, by
//   the database's clock) is taken when it is free, expired or already this relay's, by
//   pendingUrls() and claim(); a thread of the store renews this relay's leases of URLs with
//   queued events every third of the lease time, and looks again as soon as another relay's
//   lease on such a URL runs out, so that a takeover follows the expiry closely.
//   recordAttempts() checks each outcome's lease again, in its statement, and does not record an
//   outcome whose lease another relay took meanwhile (that relay delivers the event again: at
//   least once, never lost). A relay whose machine vanishes loses its URLs when the lease time
//   runs out, however long its database session lingers. claim() always answers the lowest
//   undelivered ids of the URL, and recordAttempts() the lowest left, so that events claimed
//   ahead go out only while they are still the oldest.
// - Claims and outcomes, for many URLs at once, are one statement each. Their commits do not
//   wait for the server's disk: one lost in a crash of the server means an event delivered again
//   or a lease that ends sooner, as a crash of the relay would.
// - Intake and registration changes are announced with NOTIFY; the same thread LISTENs and calls
//   the change listener for other relays' announcements, and when a URL with queued events has
//   no live lease (a relay stopped, or its lease ran out).
// - The database unreachable: every call fails within kOperationTime (a webhook's 5 seconds are
//   never exceeded), connections are made again on the next call, healthy() is false meanwhile.
//
// The schema carries a version and the oldest version whose relays can still use it; migrations
// run at open in one transaction under an advisory lock, so relays starting together do not race,
// and they only add, so a relay of the previous release keeps running during a rolling upgrade.
//
// The lease time is 10 seconds; NORVO_RELAY_LEASE_MS sets another (for tests).
//
// Thread-safety: every method may be called from any thread; a few pooled connections serve
// them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/common/error.h"
#include "src/common/log/logger.h"
#include "src/relay/store/pg_connection.h"
#include "src/relay/store/relay_store.h"
#include "src/relay/store/store_snapshot.h"

namespace norvo::relay {

class PostgresStore final : public RelayStore {
 public:
  // The longest any call waits for the database.
  static constexpr std::chrono::milliseconds kOperationTime{4000};

  // Connects to the database named by uri (a postgres:// or postgresql:// URI; password, when
  // given, overrides the URI's), creates or upgrades its schema and starts the lease thread.
  static Result<std::unique_ptr<PostgresStore>> open(const std::string& uri,
                                                    const std::optional<std::string>& password,
                                                    Logger* logger = nullptr);
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  Status addRegistration(const agentRegistration& registration) override;
  Result<bool> removeRegistration(const agentRegistration& registration) override;
  Result<std::vector<agentRegistration>> registrations() override;
  std::vector<Result<AcceptResult>> acceptEvents(const std::vector<Intake>& intakes) override;
  // The URLs with queued events whose lease this relay holds or has just taken.
  Result<std::vector<std::string>> pendingUrls() override;
  // The lowest undelivered events of each URL, taking or renewing its lease, in one statement;
  // none for a URL another relay holds.
  Result<std::vector<std::vector<OutboxEntry>>> claim(const std::vector<std::string>& urls,
                                                      std::size_t limit) override;
  // The outcomes whose URL this relay still holds, in one transaction (one statement when no URL
  // comes twice); the others are left out, their nextIds 0.
  Result<RecordedAttempts> recordAttempts(const std::vector<AttemptRecord>& records) override;
  Result<std::vector<TargetState>> targetStates() override;
  Result<std::vector<std::string>> forgetFailingSince(std::int64_t cutoffMs) override;
  // The server's autovacuum gives space back: nothing to do.
  Status compact() override { return {}; }
  Status forgetSeenBefore(std::int64_t cutoffMs) override;
  StoreCounts counts() const override;
  void setChangeListener(std::function<void()> listener) override;
  bool healthy() const override { return healthy_.load(); }

  // Copies a snapshot into the database in one transaction; refuses a database that holds any
  // registration, event, delivery id or target already.
  Status importSnapshot(const StoreSnapshot& snapshot);

 private:
  // A connection taken from the pool, given back when it goes out of scope.
  class Borrowed {
   public:
    Borrowed(PostgresStore* store, std::unique_ptr<PgConnection> connection)
        : store_(store), connection_(std::move(connection)) {}
    Borrowed(Borrowed&& other) noexcept = default;
    Borrowed& operator=(Borrowed&&) = delete;
    ~Borrowed() {
      if (connection_) store_->giveBack(std::move(connection_));
    }
    PgConnection& operator*() { return *connection_; }
    PgConnection* operator->() { return connection_.get(); }

   private:
    PostgresStore* store_;
    std::unique_ptr<PgConnection> connection_;
  };
  PostgresStore() = default;

  // A pooled connection, connecting when none is free.
  Result<Borrowed> borrow(PgDeadline deadline);
  void giveBack(std::unique_ptr<PgConnection> connection);
  Error dbError(std::string_view context, const Error& cause) const;
  // A step on a pooled connection, given the deadline of the whole call.
  using Step = std::function<Status(PgConnection& connection, PgDeadline deadline)>;
  // Runs step on a pooled connection, within kOperationTime.
  Status withConnection(const Step& step);
  // Runs step in one transaction on a pooled connection, within kOperationTime: committed when
  // it succeeds, rolled back when it fails. context names the work in the errors of beginning
  // and committing; step words its own.
  Status withTransaction(std::string_view context, const Step& step);
  Status refreshCounts(PgConnection& connection, PgDeadline deadline);
  // A change to the counts, from before its statement to after its commit: the amounts set once
  // committed are added when it ends.
  class CountChange {
   public:
    explicit CountChange(PostgresStore& store);
    ~CountChange();
    CountChange(const CountChange&) = delete;
    CountChange& operator=(const CountChange&) = delete;
    std::int64_t registrations = 0;
    std::int64_t queued = 0;

   private:
    PostgresStore& store_;
  };
  void watch();
  struct TickOutcome {
    bool freeUrls = false;  // URLs with queued events and no live lease
    // Until the first of the other relays' leases on URLs with queued events runs out.
    std::optional<std::chrono::milliseconds> nextExpiry;
  };
  // One round of the lease thread: renews, counts, and what there is to take and when.
  Result<TickOutcome> tick(PgConnection& connection);
  void callListener();

  // Constant after open().
  PgSettings settings_;
  std::string shown_;  // the URI with its password masked
  std::string owner_;  // this relay's name in the lease table
  std::chrono::milliseconds lease_{10000};

  std::mutex poolMu_;  // guards the pool
  std::condition_variable poolChanged_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  int connections_ = 0;  // idle and borrowed
  std::optional<PgClock::time_point> lastConnectFailure_;
  std::optional<Error> lastConnectError_;

  std::atomic<bool> healthy_{true};
  std::atomic<std::int64_t> registrationCount_{0};
  std::atomic<std::int64_t> queuedCount_{0};
  // This relay's changes to the counts are made as they commit; a recount from the database
  // (other relays change them too) is kept only when none of ours ran meanwhile, as it would
  // otherwise count one twice or not at all.
  std::mutex countsMu_;  // guards the two below, and the recount's store into the counts
  int countChanges_ = 0;          // under way
  std::uint64_t countEpoch_ = 0;  // ended so far

  std::mutex callMu_;  // held while the listener runs
  std::mutex listenerMu_;  // guards listener_ and stopping_
  std::condition_variable stopped_;
  std::function<void()> listener_;
  bool stopping_ = false;
  std::thread watcher_;
};

// Creates or upgrades the schema in one transaction under an advisory lock. Fails with
// "database schema version N is newer than this relay (M)" for a schema this relay cannot use.
Status migratePostgres(PgConnection& connection, Logger* logger, const std::string& shown,
                       PgDeadline deadline);

}  // namespace norvo::relay
