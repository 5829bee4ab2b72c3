// Delivery of queued forge events to their target URLs.
//
// Each target URL is one sequential queue: its events go out one at a time in the order they
// were accepted, so a stop never overtakes the dispatch it stops. Different URLs are independent:
// a URL with an attempt in flight has a worker thread of its own for as long as it has events
// ready, so a slow or dead URL never holds up another. A URL that is idle, or waiting out a
// back-off, has no thread; the number of threads is bounded by the number of URLs with an
// attempt in flight, and those are the URLs of registrations, which only allowed networks make.
//
// Outcomes of one attempt (POST, Content-Type application/json, the record as body, no redirects
// followed, connected to exactly the address that passed the link-local check):
// - a status below 300: delivered, removed from the outbox;
// - failure before the request was sent whole, 408, 429, 5xx: retried after a back-off that
//   starts at backoffBase and doubles up to backoffMax, until retryWindow has passed since the
//   first failure; then dropped with a log line;
// - a time-out or a broken connection after the request was sent whole: dropped with a log line
//   (the target may have acted on it; sending it again could dispatch twice);
// - 3xx and other 4xx, a link-local target: dropped with a log line.
// Stopping cuts off attempts in flight; their events stay queued and go out after a restart.
//
// Thread-safety: notify() may be called from any thread; start() and stop() from the owner's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/common/error.h"
#include "src/common/http_client.h"
#include "src/common/logger.h"
#include "src/relay/relay_recorder.h"
#include "src/relay/relay_store.h"
#include "src/relay/target.h"

namespace norvo::relay {

struct DeliveryOptions {
  std::chrono::milliseconds timeout = std::chrono::minutes(10);  // per attempt
  std::chrono::milliseconds backoffBase = std::chrono::seconds(1);
  std::chrono::milliseconds backoffMax = std::chrono::seconds(60);
  std::chrono::milliseconds retryWindow = std::chrono::hours(1);
  Resolver resolver = systemResolve;
  // Where each attempt's result is recorded for /events and /metrics; none when empty.
  std::shared_ptr<RelayRecorder> recorder;
};

enum class AttemptOutcome { kDelivered, kRetry, kDrop };

// What one attempt's result means (see the header comment).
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
  // Cuts off attempts in flight and waits for every thread to end. Idempotent.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct UrlState {
    bool active = false;  // a worker thread owns the URL
    bool dirty = false;   // events were queued since the worker last looked
    Clock::time_point readyAt;  // when inactive: when the next attempt may start
  };
  struct Worker {
    std::thread thread;
    bool finished = false;  // guarded by mu_
  };

  void schedulerLoop();
  void startWorkerLocked(const std::string& url, UrlState& state);  // mu_ held
  void workerLoop(const std::string& url, std::list<Worker>::iterator self);
  // One attempt; false when stopping cut it off (the entry is left as it was).
  AttemptOutcome attempt(const OutboxEntry& entry, std::string& result);
  void record(const OutboxEntry& entry, DeliveryResult result, std::string_view detail,
              std::int64_t nowMs);

  // Constant after construction.
  RelayStore& store_;
  Logger& logger_;
  const DeliveryOptions options_;
  const http::Client client_;

  std::atomic<bool> cancel_{false};  // set by stop(): cuts off attempts in flight

  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::map<std::string, UrlState> urls_;  // URLs with queued events (or being looked at)
  std::list<Worker> workers_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread scheduler_;
};

}  // namespace norvo::relay
