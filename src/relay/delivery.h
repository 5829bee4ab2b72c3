// Delivery of queued forge events to their target URLs.
//
// Each target URL is one sequential queue: its events go out one at a time in the order they
// were accepted, so a stop never overtakes the dispatch it stops. Different URLs are independent:
// all attempts run on one event loop (libcurl's multi interface), so a slow or dead URL holds
// nothing but its own connection, and the cost of the relay does not grow with its URLs: one
// loop thread and a few threads that look host names up, whatever the number of URLs.
// Connections are kept alive between attempts; a new one goes to exactly the address that passed
// the link-local check before that attempt. Delivery never holds more connections than
// maxConnections, which by default leaves half the process's descriptors to the HTTP server and
// the database; attempts beyond it wait their turn. A quarter of those connections is kept for
// URLs whose last attempt was delivered, so that URLs that hang or fail (and new ones) can never
// take every connection from the ones that work.
//
// Outcomes of one attempt (POST, Content-Type application/json, the record as body,
// X-Norvo-Delivery: the webhook's delivery id, the same on every attempt of the event, no
// redirects followed):
// - a status below 300: delivered, removed from the outbox;
// - 408, 429, 5xx, and any failure but a time-out after the request was sent whole (refused,
//   reset, closed without an answer): retried after a back-off that starts at backoffBase and
//   doubles up to backoffMax. The target may have acted on a request whose connection broke, and
//   then sees it twice; the delivery id tells it so. When a failure comes once the event is
//   older than retryWindow (from its acceptance), it is dropped, and with it every event of the
//   URL older than that, in one log line;
// - a time-out after the request was sent whole: dropped with a log line (the target is working
//   on it; sending it again would have it work twice);
// - 3xx and other 4xx, a link-local target: dropped with a log line.
// The outcomes that come in together are committed in one transaction.
// A URL whose deliveries keep failing stays registered and is shown as failing since its first
// failure after the last success; with forgetAfter set, a URL failing for longer than that is
// deregistered with a log line.
// Stopping cuts off attempts in flight; their events stay queued and go out after a restart.
//
// Thread-safety: notify() may be called from any thread; start() and stop() from the owner's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/common/error.h"
#include "src/common/http/curl_library.h"
#include "src/common/http/http_types.h"
#include "src/common/log/logger.h"
#include "src/relay/delivery_attempt.h"
#include "src/relay/relay_recorder.h"
#include "src/relay/store/relay_store.h"
#include "src/relay/target.h"

namespace norvo::relay {

struct DeliveryOptions {
  std::chrono::milliseconds timeout = std::chrono::minutes(10);  // per attempt
  std::chrono::milliseconds backoffBase = std::chrono::seconds(1);
  std::chrono::milliseconds backoffMax = std::chrono::seconds(60);
  std::chrono::milliseconds retryWindow = std::chrono::hours(1);
  // Deregister URLs that have failed for this long; zero: never.
  std::chrono::milliseconds forgetAfter{0};
  // How often old delivery ids are forgotten, failing URLs counted (and forgotten) and the
  // database compacted.
  std::chrono::milliseconds maintenanceInterval = std::chrono::minutes(1);
  // Connections delivery may hold at once; zero: half the descriptor limit, at most 4096.
  int maxConnections = 0;
  Resolver resolver = systemResolve;
  // The wall clock in milliseconds since the epoch, for the retry window and the failing times.
  std::function<std::int64_t()> wallClock;
  // Where each attempt's result is recorded for /events and /metrics; none when empty.
  std::shared_ptr<RelayRecorder> recorder;
};

enum class AttemptOutcome { kDelivered, kRetry, kDrop };

// What one attempt's result means (see the header comment): an error of kind kTimeout is a
// time-out after the request was sent whole.
AttemptOutcome classifyAttempt(const Result<http::ClientResponse>& result);

class Deliverer {
 public:
  Deliverer(RelayStore& store, Logger& logger, DeliveryOptions options = {});
  ~Deliverer();  // stop()
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // Starts delivering, beginning with whatever the outbox holds from before.
  Status start();
  // New events were queued for these URLs.
  void notify(const std::vector<std::string>& urls);
  // Cuts off attempts in flight and waits for the threads to end. Idempotent.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { kReady, kChecking, kSending, kWaiting };
  struct UrlState {
    Phase phase = Phase::kReady;
    Clock::time_point readyAt;  // kWaiting: when the next attempt may start
    std::unique_ptr<DeliveryAttempt> attempt;  // kChecking, kSending
    bool inMulti = false;  // the attempt's handle is in the multi handle
    bool suspect = false;  // the attempt under way counts against the share of suspect URLs
    // Events claimed ahead, oldest first. The first goes out without asking the store again only
    // once the last outcome's commit said it is still the URL's oldest; otherwise they are
    // dropped and claimed afresh.
    std::deque<OutboxEntry> claimed;
    // kWaiting because the store failed, not the target: the store coming back ends the wait.
    bool storeWait = false;
  };
  struct CheckJob {
    std::string url;
    std::string host;
  };
  struct CheckResult {
    std::string url;
    std::expected<IpAddress, TargetError> address;
  };

  void loop();
  void checkerLoop();
  // Loop-thread steps.
  void takeNotifications();
  void claimReady(std::vector<AttemptRecord>& records);
  void beginAttempt(const std::string& url, UrlState& state, OutboxEntry entry, bool suspect,
                    std::vector<AttemptRecord>& records);
  // Sends the attempt to the address that passed the target check, or concludes it refused.
  void sendChecked(const std::string& url, UrlState& state,
                   const std::expected<IpAddress, TargetError>& address,
                   std::vector<AttemptRecord>& records);
  void send(const std::string& url, UrlState& state, const IpAddress& address,
            std::vector<AttemptRecord>& records);
  void takeCheckResults(std::vector<AttemptRecord>& records);
  void takeFinished(std::vector<AttemptRecord>& records);
  // Decides what an attempt's result means for the event and the URL's state.
  void conclude(UrlState& state, const OutboxEntry& entry, const Result<http::ClientResponse>& result,
                std::vector<AttemptRecord>& records);
  void commit(std::vector<AttemptRecord>& records);
  // The store failed on the URL's behalf: it waits a little, or until the store is back.
  void storeFailed(UrlState& state);
  void maintain();
  void endTransfer(UrlState& state);
  // The wait after a URL's attempts-th failed attempt in a row.
  std::chrono::milliseconds backoff(std::int64_t attempts) const;
  std::int64_t wallNow() const;

  // Constant after construction.
  RelayStore& store_;
  Logger& logger_;
  const DeliveryOptions options_;
  const CurlFunctions* curl_ = nullptr;  // set by start()
  CURLM* multi_ = nullptr;               // created by start(), used by the loop thread
  int maxConnections_ = 0;

  // Loop thread only.
  std::map<std::string, UrlState> urls_;  // URLs with queued events, or being looked at
  std::set<std::string> healthy_;  // URLs whose last attempt was delivered
  int suspectCap_ = 0;             // attempts at once for the other URLs
  int suspectInFlight_ = 0;
  Clock::time_point nextMaintenance_;

  std::mutex mu_;  // guards everything below
  std::condition_variable checksChanged_;
  std::vector<std::string> notified_;  // URLs named by notify() since the loop last looked
  std::deque<CheckJob> checkJobs_;
  std::vector<CheckResult> checkResults_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread loop_;
  std::vector<std::thread> checkers_;
};

}  // namespace norvo::relay
