#include "src/relay/delivery.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace norvo::relay {
namespace {

// Delivery ids are remembered this long: far longer than any duplicate delivery takes to arrive.
constexpr std::chrono::hours kSeenRetention{24 * 7};
constexpr std::chrono::hours kPruneInterval{1};

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

}  // namespace

AttemptOutcome classifyAttempt(const Result<http::ClientResponse>& result) {
  if (!result) {
    return result.error().kind() == ErrorKind::kNotSent ? AttemptOutcome::kRetry
                                                        : AttemptOutcome::kDrop;
  }
  const int status = result->status;
  if (status < 300) return AttemptOutcome::kDelivered;
  if (status == 408 || status == 429 || status >= 500) return AttemptOutcome::kRetry;
  return AttemptOutcome::kDrop;
}

Deliverer::Deliverer(RelayStore& store, Logger& logger, DeliveryOptions options)
    : store_(store), logger_(logger), options_(std::move(options)), client_(options_.timeout) {}

Deliverer::~Deliverer() { stop(); }

Status Deliverer::start() {
  Result<std::vector<std::string>> pending = store_.pendingUrls();
  if (!pending) return fail(std::move(pending.error()));
  std::lock_guard lock(mu_);
  if (started_) return {};
  started_ = true;
  for (const std::string& url : *pending) urls_.try_emplace(url);  // ready at once
  scheduler_ = std::thread(&Deliverer::schedulerLoop, this);
  return {};
}

void Deliverer::notify(const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  std::lock_guard lock(mu_);
  if (stopping_) return;  // the outbox keeps them for the next start
  for (const std::string& url : urls) {
    auto [it, inserted] = urls_.try_emplace(url);
    if (inserted && started_) {
      startWorkerLocked(it->first, it->second);  // at once: no detour through the scheduler
    } else if (!inserted) {
      // A URL waiting out a back-off keeps waiting: the new event queues behind the failed one.
      it->second.dirty = true;
    }
  }
  changed_.notify_all();
}

void Deliverer::startWorkerLocked(const std::string& url, UrlState& state) {
  state.active = true;
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  self->thread = std::thread(&Deliverer::workerLoop, this, url, self);
}

void Deliverer::stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_) {
      stopping_ = true;
      return;
    }
    stopping_ = true;
    cancel_ = true;
    changed_.notify_all();
  }
  scheduler_.join();
  // Workers are no longer started; each ends once its cut-off attempt returns.
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) worker.thread.join();
}

void Deliverer::schedulerLoop() {
  std::unique_lock lock(mu_);
  Clock::time_point nextPrune = Clock::now();
  while (!stopping_) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished) {
        it->thread.join();  // it has left workerLoop; joining needs no lock of ours
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    Clock::time_point now = Clock::now();
    if (now >= nextPrune) {
      lock.unlock();
      const auto cutoff = wallMs() - std::chrono::duration_cast<std::chrono::milliseconds>(
                                         kSeenRetention).count();
      if (Status pruned = store_.forgetSeenBefore(cutoff); !pruned) {
        logger_.logf("relay: {}", pruned.error().text());
      }
      lock.lock();
      nextPrune = Clock::now() + kPruneInterval;
      continue;
    }
    Clock::time_point wake = nextPrune;
    for (auto& [url, state] : urls_) {
      if (state.active) continue;
      if (state.readyAt <= now) {
        startWorkerLocked(url, state);
      } else {
        wake = std::min(wake, state.readyAt);
      }
    }
    changed_.wait_until(lock, wake);
  }
}

AttemptOutcome Deliverer::attempt(const OutboxEntry& entry, std::string& result) {
  std::expected<IpAddress, TargetError> address = checkTarget(entry.url, options_.resolver);
  if (!address) {
    result = address.error().message;
    return address.error().problem == TargetProblem::kUnresolved ? AttemptOutcome::kRetry
                                                                  : AttemptOutcome::kDrop;
  }
  const http::ClientRequest request{.method = "POST",
                                    .url = entry.url,
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = entry.body};
  const http::SendOptions send{
      .followRedirects = false, .connectAddress = address->text(), .cancel = &cancel_};
  Result<http::ClientResponse> response = client_.send(request, send);
  result = response ? fmt::format("HTTP {}", response->status) : response.error().text();
  return classifyAttempt(response);
}

void Deliverer::record(const OutboxEntry& entry, DeliveryResult result, std::string_view detail,
                       std::int64_t nowMs) {
  if (options_.recorder) options_.recorder->recordDelivery(entry, result, detail, nowMs);
}

void Deliverer::workerLoop(const std::string& url, std::list<Worker>::iterator self) {
  const std::string shown = displayUrl(url);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      urls_[url].dirty = false;
    }
    Result<std::optional<OutboxEntry>> next = store_.nextFor(url);
    if (!next || !*next) {
      std::lock_guard lock(mu_);
      if (!next) {
        // The database failed: look again after the longest back-off.
        logger_.logf("relay: {}", next.error().text());
        UrlState& state = urls_[url];
        state.active = false;
        state.readyAt = Clock::now() + options_.backoffMax;
        break;
      }
      if (urls_[url].dirty) continue;  // queued while we looked
      urls_.erase(url);
      break;
    }
    OutboxEntry entry = std::move(**next);
    std::string result;
    const AttemptOutcome outcome = attempt(entry, result);
    if (cancel_) break;  // stopping: the event stays queued as it was
    const std::int64_t now = wallMs();
    Status recorded;
    if (outcome == AttemptOutcome::kDelivered) {
      record(entry, DeliveryResult::kDelivered, {}, now);
      recorded = store_.finish(entry, "delivered", now);
      logger_.logf("relay: delivered event {} to {}", entry.id, shown);
    } else if (outcome == AttemptOutcome::kDrop) {
      record(entry, DeliveryResult::kDropped, result, now);
      recorded = store_.finish(entry, "dropped: " + result, now);
      logger_.logf("relay: dropped event {} for {}: {}", entry.id, shown, result);
    } else {
      entry.attempts += 1;
      if (entry.firstFailureAtMs == 0) entry.firstFailureAtMs = now;
      if (now - entry.firstFailureAtMs >= options_.retryWindow.count()) {
        record(entry, DeliveryResult::kDropped, result, now);
        recorded = store_.finish(entry, "dropped: " + result, now);
        logger_.logf("relay: dropped event {} for {} after {} attempts: {}", entry.id, shown,
                     entry.attempts, result);
      } else {
        record(entry, DeliveryResult::kRetried, result, now);
        recorded = store_.noteFailure(entry, result, now);
        // 1, 2, 4, ... times the base, at most the maximum.
        std::chrono::milliseconds delay = options_.backoffBase;
        for (std::int64_t i = 1; i < entry.attempts && delay < options_.backoffMax; ++i) delay *= 2;
        delay = std::min(delay, options_.backoffMax);
        logger_.logf("relay: delivering event {} to {} failed, retrying in {}: {}", entry.id,
                     shown, formatDelay(delay), result);
        if (!recorded) logger_.logf("relay: {}", recorded.error().text());
        std::lock_guard lock(mu_);
        UrlState& state = urls_[url];
        state.active = false;
        state.readyAt = Clock::now() + delay;
        break;
      }
    }
    if (!recorded) {
      // Not removed: the event goes out again later, which is the safer way to be wrong.
      logger_.logf("relay: {}", recorded.error().text());
      std::lock_guard lock(mu_);
      UrlState& state = urls_[url];
      state.active = false;
      state.readyAt = Clock::now() + options_.backoffMax;
      break;
    }
  }
  std::lock_guard lock(mu_);
  self->finished = true;
  changed_.notify_all();
}

}  // namespace norvo::relay
