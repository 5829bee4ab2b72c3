// What the relay keeps: the registrations, the outbox of events waiting to be delivered (one row
// per event and target URL, in the order they were accepted), the webhook delivery ids already
// seen, and the last delivery result of each target URL.
//
// RelayStore is cut at the relay's own operations, so the service and the delivery engine do not
// know which database holds them; SqliteStore (sqlite_store.h) is the embedded one, PostgresStore
// (postgres_store.h) the one several relays share. openStore() picks the implementation from the
// --db value.
//
// Thread-safety: every method of an implementation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/common/log/logger.h"
#include "src/relay/relay_client.h"
#include "src/relay/webhook.h"

namespace norvo::relay {

// One event waiting for one target URL.
struct OutboxEntry {
  std::int64_t id = 0;  // increases in the order events were accepted
  std::string url;
  std::string body;  // the forge event record as posted
  std::int64_t acceptedAtMs = 0;      // wall clock, milliseconds since the epoch
  std::int64_t attempts = 0;          // failed attempts so far
  std::int64_t firstFailureAtMs = 0;  // 0 before the first failed attempt
  std::string deliveryId;  // the webhook's delivery id; "" when it came without one
};

// What a target URL looks like from outside: for status pages and metrics.
struct TargetState {
  std::string url;
  std::int64_t queued = 0;          // events waiting
  std::int64_t oldestQueuedAtMs = 0;  // acceptance time of the oldest one; 0 when none
  std::int64_t lastAttemptAtMs = 0;   // 0 when never attempted
  std::string lastResult;             // "delivered", or why the last attempt failed
  std::int64_t failingSinceMs = 0;    // the first attempt that failed since the last delivery
};

// One attempt's outcome, as recordAttempts() stores it.
struct AttemptRecord {
  OutboxEntry entry;  // its attempts and firstFailureAtMs already counting this attempt
  bool done = false;       // the event leaves the outbox (delivered or dropped)
  bool delivered = false;  // the target took it
  std::string result;      // "delivered", or why it failed
  std::int64_t atMs = 0;
  // When set, the URL's other events accepted before this time leave the outbox too.
  std::int64_t expireBeforeMs = 0;
};

// What recordAttempts() did, one element per record in the order given.
struct RecordedAttempts {
  // How many other events left the outbox with the record's (expireBeforeMs).
  std::vector<std::int64_t> expired;
  // Where the store tells: the oldest event still queued for the record's URL once the outcomes
  // are in, 0 when there is none or the URL is no longer this relay's to deliver.
  std::vector<std::optional<std::int64_t>> nextIds;
};

struct AcceptResult {
  bool duplicate = false;         // the delivery id was seen before; nothing was queued
  std::vector<std::string> urls;  // the distinct URLs the event was queued for
  std::vector<std::int64_t> ids;  // the outbox entries made, one per URL in the same order
};

// Sizes of the tables, kept as they change, for gauges that must never wait for the database.
struct StoreCounts {
  std::int64_t registrations = 0;
  std::int64_t queued = 0;  // outbox entries: events waiting, counted once per target URL
};

class RelayStore {
 public:
  // The end of the error of opening a database another relay holds.
  static constexpr std::string_view kInUse = "is in use by another relay";

  virtual ~RelayStore() = default;

  // Stores the registration; storing an equal one again changes nothing.
  virtual Status addRegistration(const agentRegistration& registration) = 0;
  // Removes the equal registration, its repo compared in any letter case as events are matched
  // (false when there is none), and drops the events queued for its URL that no remaining
  // registration of that URL asks for.
  virtual Result<bool> removeRegistration(const agentRegistration& registration) = 0;
  // All registrations, sorted by repo, then url (then issue and branch).
  virtual Result<std::vector<agentRegistration>> registrations() = 0;

  // One webhook's intake for acceptEvents().
  struct Intake {
    std::string deliveryId;
    wakeupEvent event;
    std::int64_t nowMs = 0;
  };
  // Records each intake's deliveryId as seen and queues its event once for each distinct URL
  // whose registrations match it, all in one transaction, durably, before returning: for a caller
  // that gathers webhooks itself and must not wait for a commit per webhook. An empty deliveryId
  // is not remembered; a deliveryId seen before queues nothing (duplicate). The results come in
  // the order of intakes; an intake that fails is left out of the commit and the others stay in
  // it (where the database allows: on PostgreSQL a failed statement fails the whole batch).
  virtual std::vector<Result<AcceptResult>> acceptEvents(const std::vector<Intake>& intakes) = 0;
  // acceptEvents() for one webhook.
  Result<AcceptResult> acceptEvent(const std::string& deliveryId, const wakeupEvent& event,
                                   std::int64_t nowMs);

  // The URLs with queued events that this relay may deliver now.
  virtual Result<std::vector<std::string>> pendingUrls() = 0;
  // For each of urls, in the order given: its oldest queued events, lowest id first, at most
  // limit of them (a store may give fewer, but at least one when there is one); none when it has
  // none or this relay may not deliver it. Events after the first are a look ahead: a deliverer
  // sends one only once recordAttempts() has said it is still the URL's oldest.
  virtual Result<std::vector<std::vector<OutboxEntry>>> claim(
      const std::vector<std::string>& urls, std::size_t limit) = 0;
  // The oldest queued event of url, nullopt when none (or when this relay may not deliver url).
  Result<std::optional<OutboxEntry>> nextFor(const std::string& url);
  // Many attempts' outcomes at once.
  virtual Result<RecordedAttempts> recordAttempts(const std::vector<AttemptRecord>& records) = 0;
  // One attempt's outcome: the event leaves the outbox (finish: delivered or dropped) or has its
  // failure counted (noteFailure), and the URL's last result is noted.
  Status finish(const OutboxEntry& entry, const std::string& result, std::int64_t nowMs) {
    return recordAttempt(entry, true, result, nowMs);
  }
  Status noteFailure(const OutboxEntry& entry, const std::string& result, std::int64_t nowMs) {
    return recordAttempt(entry, false, result, nowMs);
  }
  // Per-URL delivery state, sorted by URL.
  virtual Result<std::vector<TargetState>> targetStates() = 0;
  // Removes the registrations, queued events and state of every URL whose deliveries have failed
  // without a success since before cutoffMs; the URLs removed.
  virtual Result<std::vector<std::string>> forgetFailingSince(std::int64_t cutoffMs) = 0;
  // Gives freed space back to the file system where the database keeps it.
  virtual Status compact() = 0;
  // Forgets delivery ids seen before the given time, so the table stays bounded.
  virtual Status forgetSeenBefore(std::int64_t cutoffMs) = 0;

  // The table sizes as last known. Never waits: safe on any thread, at any time.
  virtual StoreCounts counts() const = 0;

  // A store that other relays share calls listener, from a thread of its own and without any of
  // its locks held, when there may be events this relay can deliver that it was not told of:
  // another relay queued some, or a URL another relay held is free again. The listener asks
  // pendingUrls(). A store only this relay writes to has nothing to tell.
  virtual void setChangeListener(std::function<void()> listener) { (void)listener; }
  // Whether the database answers; false while it is unreachable. Never waits.
  virtual bool healthy() const { return true; }

 private:
  Status recordAttempt(const OutboxEntry& entry, bool done, const std::string& result,
                       std::int64_t nowMs);
};

struct StoreOptions {
  bool fsync = false;  // SQLite: synchronous=FULL, so a commit also survives a power loss
  Logger* logger = nullptr;  // lines about upgrades of the database go here when given
  // PostgreSQL: the password, overriding the URI's (from --db-password-file).
  std::optional<std::string> password;
};

// Whether a --db value names a PostgreSQL database (a postgres:// or postgresql:// URI) rather
// than an SQLite file.
bool isPostgresUri(std::string_view db);
// The --db value as it may be shown: a URI's password (in its user part or as a password=
// parameter) replaced by "***". Every message naming the database shows it so.
std::string maskDbPassword(std::string_view db);

// Opens the store named by a --db value: a PostgreSQL database or an SQLite file.
Result<std::unique_ptr<RelayStore>> openStore(const std::string& db, const StoreOptions& options);

}  // namespace norvo::relay
