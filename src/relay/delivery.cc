/*
 * Sends queued relay events to registered URLs through libcurl's multi interface. start loads
 * libcurl, reads the URLs that have pending events, and launches one loop thread plus kCheckers
 * threads that resolve host names. notify and the checkers hand work to the loop through queues
 * guarded by mu_, and wake it with multi_wakeup. Each pass of the loop takes that work, runs
 * transfers, concludes finished attempts, claims events ahead from the store and commits attempt
 * records in batches. After start, urls_, healthy_ and the per-URL states are used by the loop
 * thread alone.
 */
#include "src/relay/delivery.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "src/common/http/client_errors.h"
#include "src/common/quote.h"
#include "src/common/text.h"
#include "src/common/time_format.h"

namespace norvo::relay {
namespace {

// Delivery ids are remembered this long: far longer than any duplicate delivery takes to arrive.
constexpr std::chrono::hours kSeenRetention{24 * 7};
// Threads that look host names up, so that a slow name server holds up only lookups.
constexpr int kCheckers = 2;
// The loop wakes at least this often, to notice back-offs that ended and a stop.
constexpr std::chrono::milliseconds kLongestSleep{1000};
// Events of a URL claimed at once: the next ones go out without a round trip to the store.
constexpr std::size_t kClaimAhead = 8;
// How long a URL waits after the store failed on its behalf, unless the store is back sooner:
// a short outage costs a URL seconds, and the target, which did nothing wrong, no back-off.
constexpr std::chrono::milliseconds kStoreRetry{2000};

using http::lowerFirst;

// call_once runs libcurl's global init once per process. Every later caller, from any Deliverer,
// gets the first result, even if that result was a failure.
CURLcode globalInit(const CurlFunctions& curl) {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [&curl] { code = curl.global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

}  // namespace

AttemptOutcome classifyAttempt(const Result<http::ClientResponse>& result) {
  if (!result) {
    // A transport timeout drops the event, while other transport errors retry. sendChecked labels
    // a target that can never work as kTimeout, so that target lands here and is dropped.
    return result.error().kind() == ErrorKind::kTimeout ? AttemptOutcome::kDrop
                                                        : AttemptOutcome::kRetry;
  }
  const int status = result->status;
  // Everything under 300 counts as delivered. 408, 429 and 5xx retry; any other status, such as
  // 404, drops the event.
  if (status < 300) return AttemptOutcome::kDelivered;
  if (status == 408 || status == 429 || status >= 500) return AttemptOutcome::kRetry;
  return AttemptOutcome::kDrop;
}

Deliverer::Deliverer(RelayStore& store, Logger& logger, DeliveryOptions options)
    : store_(store), logger_(logger), options_(std::move(options)) {}

// Stopping here joins the loop and checker threads, which use this object, before its members go.
Deliverer::~Deliverer() { stop(); }

std::int64_t Deliverer::wallNow() const {
  return options_.wallClock ? options_.wallClock() : wallClockMs();
}

Status Deliverer::start() {
  {
    std::lock_guard lock(mu_);
    // A second start, or a start after stop, does nothing and reports success.
    if (started_ || stopping_) return {};
  }
  Result<const CurlFunctions*> loaded = loadCurl();
  if (!loaded) return fail(Error::wrap("relay delivery", std::move(loaded.error())));
  curl_ = *loaded;
  if (CURLcode code = globalInit(*curl_); code != CURLE_OK) {
    return fail(fmt::format("relay delivery: initialising libcurl: {}",
                            lowerFirst(curl_->easy_strerror(code))));
  }
  Result<std::vector<std::string>> pending = store_.pendingUrls();
  if (!pending) return fail(std::move(pending.error()));

  maxConnections_ = options_.maxConnections;
  if (maxConnections_ <= 0) {
    rlimit limit{};
    // If getrlimit fails, a limit of 1024 files is assumed.
    const rlim_t files = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    // Half the file limit, kept between 4 and 4096. For example, 1024 gives 512, 6 gives 4, and an
    // unlimited soft limit gives 4096.
    maxConnections_ = static_cast<int>(std::clamp<rlim_t>(files / 2, 4, 4096));
  }
  // This caps the attempts in flight to URLs not in healthy_, so those URLs cannot take every
  // connection. For example, 512 connections gives 384, and 4 gives 3.
  suspectCap_ = std::max(1, maxConnections_ * 3 / 4);
  multi_ = curl_->multi_init();
  if (multi_ == nullptr) return fail("relay delivery: creating a libcurl multi handle failed");
  curl_->multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(maxConnections_));
  curl_->multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(maxConnections_));

  for (const std::string& url : *pending) urls_.try_emplace(url);  // ready at once
  nextMaintenance_ = Clock::now();
  // started_ is set under mu_ only after multi_ exists. notify and stop check started_ before they
  // touch curl_ and multi_.
  std::lock_guard lock(mu_);
  started_ = true;
  loop_ = std::thread(&Deliverer::loop, this);
  for (int i = 0; i < kCheckers; ++i) checkers_.emplace_back(&Deliverer::checkerLoop, this);
  return {};
}

void Deliverer::notify(const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  std::lock_guard lock(mu_);
  if (stopping_) return;  // the outbox keeps them for the next start
  notified_.insert(notified_.end(), urls.begin(), urls.end());
  // Before start, the URLs just accumulate; the loop's first pass takes them.
  if (started_) curl_->multi_wakeup(multi_);
}

void Deliverer::stop() {
  {
    std::lock_guard lock(mu_);
    // For a deliverer that never started, or one already stopping, only the flag is set. A second
    // stop therefore returns here without joining again.
    const bool running = started_ && !stopping_;
    stopping_ = true;
    if (!running) return;
    // Both wakeups are needed: the loop sleeps in multi_poll, and the checkers wait on
    // checksChanged_. Each has to see stopping_.
    curl_->multi_wakeup(multi_);
    checksChanged_.notify_all();
  }
  // Joining happens outside the lock, because the loop and the checkers take mu_ themselves.
  loop_.join();
  for (std::thread& checker : checkers_) checker.join();
  // Attempts in flight were cut off by the loop on its way out; their events stay queued.
  curl_->multi_cleanup(multi_);
  multi_ = nullptr;
}

void Deliverer::checkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    checksChanged_.wait(lock, [&] { return stopping_ || !checkJobs_.empty(); });
    if (stopping_) return;
    CheckJob job = std::move(checkJobs_.front());
    checkJobs_.pop_front();
    // mu_ is released only around the lookup. A slow name server then holds up neither the loop
    // nor the other checker.
    lock.unlock();
    std::expected<IpAddress, TargetError> address = checkTarget(job.url, options_.resolver);
    lock.lock();
    checkResults_.push_back(CheckResult{std::move(job.url), std::move(address)});
    // This wakes the loop, so the result is handled now rather than after up to kLongestSleep.
    curl_->multi_wakeup(multi_);
  }
}

void Deliverer::loop() {
  std::vector<AttemptRecord> records;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    // Finished attempts are committed before claiming, and commit may clear the events claimed
    // ahead that claimReady would use. The second commit records attempts that beginAttempt
    // concluded at once, such as a refused target or a failed prepare.
    takeNotifications();
    takeCheckResults(records);
    int running = 0;
    curl_->multi_perform(multi_, &running);
    takeFinished(records);
    commit(records);
    claimReady(records);
    commit(records);
    if (Clock::now() >= nextMaintenance_) maintain();

    // The loop sleeps until the earliest of one second, the next maintenance, or the end of any
    // back-off. A URL due in 300 ms gives a 300 ms poll.
    Clock::time_point wake = std::min(Clock::now() + kLongestSleep, nextMaintenance_);
    for (const auto& [url, state] : urls_) {
      if (state.phase == Phase::kWaiting) wake = std::min(wake, state.readyAt);
    }
    const auto sleep = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    // A deadline already past gives a negative duration. Clamping it to 0 makes the poll return at
    // once.
    curl_->multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<std::int64_t>(0, sleep.count())),
                      nullptr);
  }
  // This cuts off every transfer still under way and removes its handle before stop calls
  // multi_cleanup.
  for (auto& [url, state] : urls_) endTransfer(state);
}

void Deliverer::takeNotifications() {
  std::vector<std::string> urls;
  {
    std::lock_guard lock(mu_);
    urls.swap(notified_);
  }
  // A URL with an attempt under way looks at its queue again when the attempt ends, and one
  // waiting out a back-off keeps waiting: the new event queues behind the failed one. One that
  // waits only because the store failed goes now: the store answers again (the store's own
  // announcement when it reconnects comes this way too).
  for (std::string& url : urls) {
    // operator[] adds a URL not yet known, with a default state like the ones start creates.
    UrlState& state = urls_[std::move(url)];
    if (state.phase == Phase::kWaiting && state.storeWait) state.phase = Phase::kReady;
  }
}

void Deliverer::claimReady(std::vector<AttemptRecord>& records) {
  const Clock::time_point now = Clock::now();
  // URLs whose next event must be asked for: all of them in one call.
  std::vector<std::string> wanted;
  // The count starts from the suspect attempts already in flight, so the cap holds across passes.
  int suspects = suspectInFlight_;
  for (auto& [url, state] : urls_) {
    if (state.phase == Phase::kWaiting && state.readyAt <= now) state.phase = Phase::kReady;
    const bool suspect = !healthy_.contains(url);
    // A suspect URL over the cap is skipped this pass and stays ready for a later one.
    if (state.phase != Phase::kReady || (suspect && suspects >= suspectCap_)) continue;
    if (!state.claimed.empty()) {
      OutboxEntry entry = std::move(state.claimed.front());
      state.claimed.pop_front();
      beginAttempt(url, state, std::move(entry), suspect, records);
    } else {
      wanted.push_back(url);
    }
    if (suspect) ++suspects;
  }
  if (wanted.empty()) return;
  // There is one store call for every wanted URL. claimed[i] belongs to wanted[i].
  Result<std::vector<std::vector<OutboxEntry>>> claimed = store_.claim(wanted, kClaimAhead);
  if (!claimed) {
    logger_.logf("relay: {}", claimed.error().text());
    // Every wanted URL waits kStoreRetry, or backoffMax if that is shorter. A notify for it ends
    // the wait early.
    for (const std::string& url : wanted) storeFailed(urls_[url]);
    return;
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    auto it = urls_.find(wanted[i]);
    std::vector<OutboxEntry>& events = (*claimed)[i];
    if (events.empty()) {
      // With no events left, the URL is dropped; a later notify brings it back.
      urls_.erase(it);
      continue;
    }
    UrlState& state = it->second;
    // The first event goes out now, and the rest wait in claimed for this URL's next turn.
    state.claimed.assign(std::make_move_iterator(events.begin() + 1),
                         std::make_move_iterator(events.end()));
    beginAttempt(it->first, state, std::move(events.front()), !healthy_.contains(it->first),
                 records);
  }
}

void Deliverer::beginAttempt(const std::string& url, UrlState& state, OutboxEntry entry,
                             bool suspect, std::vector<AttemptRecord>& records) {
  state.attempt = std::make_unique<DeliveryAttempt>(*curl_, std::move(entry));
  state.suspect = suspect;
  if (suspect) ++suspectInFlight_;
  Result<TargetUrl> target = parseTargetUrl(url);
  // A literal host, or a URL that does not parse, is checked right here. A host name goes to a
  // checker thread, and the URL stays in kChecking until the result comes back.
  if (target && !isLiteralHost(target->host)) {
    state.phase = Phase::kChecking;
    std::lock_guard lock(mu_);
    checkJobs_.push_back(CheckJob{url, target->host});
    checksChanged_.notify_one();
    return;
  }
  sendChecked(url, state, checkTarget(url, options_.resolver), records);
}

void Deliverer::sendChecked(const std::string& url, UrlState& state,
                            const std::expected<IpAddress, TargetError>& address,
                            std::vector<AttemptRecord>& records) {
  if (address) return send(url, state, *address, records);
  // The entry is copied first, because endTransfer destroys the attempt that owns it.
  const OutboxEntry entry = state.attempt->entry();
  endTransfer(state);
  // A name that does not resolve may come back; a link-local or invalid target never will.
  const ErrorKind kind = address.error().problem == TargetProblem::kUnresolved
                             ? ErrorKind::kNotSent
                             : ErrorKind::kTimeout;
  conclude(state, entry, fail(Error(address.error().message, kind)), records);
}

void Deliverer::takeCheckResults(std::vector<AttemptRecord>& records) {
  std::vector<CheckResult> results;
  {
    std::lock_guard lock(mu_);
    results.swap(checkResults_);
  }
  for (CheckResult& result : results) {
    auto it = urls_.find(result.url);
    // A result is ignored if its URL has been erased or is no longer waiting on a check.
    if (it == urls_.end() || it->second.phase != Phase::kChecking) continue;
    sendChecked(it->first, it->second, result.address, records);
  }
}

void Deliverer::send(const std::string& url, UrlState& state, const IpAddress& address,
                     std::vector<AttemptRecord>& records) {
  DeliveryAttempt& attempt = *state.attempt;
  // &state becomes the handle's private data, which takeFinished reads back. The state must
  // therefore keep its address while the URL is in kSending; commit and maintain skip erasing such
  // URLs.
  Status prepared = attempt.prepare(address, options_.timeout, &state);
  if (prepared) {
    if (CURLMcode code = curl_->multi_add_handle(multi_, attempt.easy()); code != CURLM_OK) {
      prepared = fail(lowerFirst(curl_->multi_strerror(code)));
    }
  }
  if (!prepared) {
    const OutboxEntry entry = attempt.entry();
    endTransfer(state);
    conclude(state, entry,
             fail(Error("Post " + quote(displayUrl(url)) + ": " + prepared.error().text(),
                        ErrorKind::kNotSent)),
             records);
    return;
  }
  // inMulti tells endTransfer to take the handle out of the multi before the attempt is freed.
  state.inMulti = true;
  state.phase = Phase::kSending;
}

void Deliverer::takeFinished(std::vector<AttemptRecord>& records) {
  int left = 0;
  while (CURLMsg* message = curl_->multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* privateData = nullptr;
    curl_->easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
    UrlState& state = *reinterpret_cast<UrlState*>(privateData);
    const Result<http::ClientResponse> result =
        state.attempt->result(message->data.result, options_.timeout);
    // The entry is taken before endTransfer destroys the attempt.
    const OutboxEntry entry = state.attempt->takeEntry();
    endTransfer(state);
    conclude(state, entry, result, records);
  }
}

void Deliverer::conclude(UrlState& state, const OutboxEntry& done,
                         const Result<http::ClientResponse>& result,
                         std::vector<AttemptRecord>& records) {
  const std::int64_t now = wallNow();
  const std::string text = result ? fmt::format("HTTP {}", result->status) : result.error().text();
  // A URL counts as healthy only after a response under 300. Any other result makes its next
  // attempts suspect.
  if (result && result->status < 300) {
    healthy_.insert(done.url);
  } else {
    healthy_.erase(done.url);
  }
  AttemptRecord record;
  record.entry = done;
  record.atMs = now;
  state.phase = Phase::kReady;  // the next event, unless this one waits for a retry
  state.storeWait = false;
  switch (classifyAttempt(result)) {
    case AttemptOutcome::kDelivered:
      record.done = true;
      record.delivered = true;
      record.result = "delivered";
      break;
    case AttemptOutcome::kDrop:
      record.done = true;
      record.result = "dropped: " + text;
      break;
    case AttemptOutcome::kRetry: {
      OutboxEntry& entry = record.entry;
      entry.attempts += 1;
      // Only the first failure's time is kept; later failures leave it unchanged.
      if (entry.firstFailureAtMs == 0) entry.firstFailureAtMs = now;
      // For example, with a one-hour window, an event accepted 61 minutes ago is dropped instead
      // of retried.
      if (now - entry.acceptedAtMs >= options_.retryWindow.count()) {
        // Too old: it goes, and every event of the URL that is as old goes with it.
        record.done = true;
        record.result = "dropped: " + text;
        // This drops events accepted before now minus the window. The floor of 1 keeps the value
        // non-zero, because commit reads 0 as "no expiry".
        record.expireBeforeMs = std::max<std::int64_t>(1, now - options_.retryWindow.count());
        break;
      }
      record.result = text;
      state.claimed.clear();  // the failed one goes first again, as the store now has it
      state.phase = Phase::kWaiting;
      // attempts is already counted up here. The first failure waits backoffBase, the second waits
      // twice that, and so on.
      state.readyAt = Clock::now() + backoff(entry.attempts);
      break;
    }
  }
  records.push_back(std::move(record));
}

void Deliverer::storeFailed(UrlState& state) {
  state.claimed.clear();
  state.phase = Phase::kWaiting;
  // The shorter of the two is used, so a small backoffMax also bounds a store wait.
  state.readyAt = Clock::now() + std::min<std::chrono::milliseconds>(kStoreRetry, options_.backoffMax);
  // storeWait lets takeNotifications end this wait as soon as any notification names the URL.
  state.storeWait = true;
}

void Deliverer::commit(std::vector<AttemptRecord>& records) {
  if (records.empty()) return;
  Result<RecordedAttempts> recorded = store_.recordAttempts(records);
  if (!recorded) {
    // Nothing was recorded: the events go out again once the store answers, which is the safer
    // way to be wrong.
    logger_.logf("relay: {}", recorded.error().text());
    for (const AttemptRecord& record : records) {
      auto it = urls_.find(record.entry.url);
      // A URL with a transfer under way keeps its phase; its attempt concludes later and sets the
      // phase then.
      if (it == urls_.end() || it->second.phase == Phase::kSending ||
          it->second.phase == Phase::kChecking) {
        continue;
      }
      storeFailed(it->second);
    }
    // The store did not record these attempts, so the events are still queued there and go out
    // again.
    records.clear();
    return;
  }
  const std::vector<std::int64_t>& expired = recorded->expired;
  // The events claimed ahead go out only while they are the oldest the store has.
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto it = urls_.find(records[i].entry.url);
    if (it == urls_.end()) continue;
    UrlState& state = it->second;
    // nextIds[i] belongs to records[i]. Its value is compared with the id of the first event
    // claimed ahead.
    const std::optional<std::int64_t>& next = recorded->nextIds[i];
    // For example, if the first event claimed ahead has id 42 and the store names 42, that event
    // is kept. Otherwise the list is emptied and claimReady asks the store again.
    if (!next || state.claimed.empty() || state.claimed.front().id != *next) state.claimed.clear();
    // Nothing left, or another relay's now. Events queued since were announced before this
    // commit began, so the store's answer counts them.
    if (next && *next == 0 && state.phase == Phase::kReady) urls_.erase(it);
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const AttemptRecord& record = records[i];
    const OutboxEntry& entry = record.entry;
    const std::string shown = quote(displayUrl(entry.url));
    DeliveryResult result;
    std::string detail;
    if (record.delivered) {
      result = DeliveryResult::kDelivered;
      logger_.logf("relay: delivered event {} to {}", entry.id, shown);
    } else if (!record.done) {
      result = DeliveryResult::kRetried;
      detail = record.result;
      logger_.logf("relay: delivering event {} to {} failed, retrying in {}: {}", entry.id, shown,
                   formatDeliveryDuration(backoff(entry.attempts)), record.result);
    } else {
      result = DeliveryResult::kDropped;
      // Every finished record that was not delivered carries the "dropped: " prefix, from either
      // conclude path, so it is cut off here.
      detail = record.result.substr(std::string_view("dropped: ").size());
      if (record.expireBeforeMs != 0) {
        logger_.logf("relay: dropped event {} for {} after {} attempts{}: {}", entry.id, shown,
                     entry.attempts,
                     expired[i] > 0
                         ? fmt::format(", and {} more of its queued event(s) older than {}",
                                       expired[i], formatDeliveryDuration(options_.retryWindow))
                         : std::string(),
                     detail);
      } else {
        logger_.logf("relay: dropped event {} for {}: {}", entry.id, shown, detail);
      }
    }
    if (options_.recorder) options_.recorder->recordDelivery(entry, result, detail, record.atMs);
  }
  records.clear();
}

void Deliverer::maintain() {
  // The next run is timed from the start of this one.
  nextMaintenance_ = Clock::now() + options_.maintenanceInterval;
  const std::int64_t now = wallNow();
  const std::int64_t seenCutoff =
      now - std::chrono::duration_cast<std::chrono::milliseconds>(kSeenRetention).count();
  if (Status pruned = store_.forgetSeenBefore(seenCutoff); !pruned) {
    logger_.logf("relay: {}", pruned.error().text());
  }
  // A zero or negative forgetAfter turns deregistration off.
  if (options_.forgetAfter.count() > 0) {
    Result<std::vector<std::string>> forgotten =
        store_.forgetFailingSince(now - options_.forgetAfter.count());
    if (!forgotten) {
      logger_.logf("relay: {}", forgotten.error().text());
    } else {
      for (const std::string& url : *forgotten) {
        logger_.logf("relay: deregistered {}: its deliveries have failed for over {}",
                     quote(displayUrl(url)), formatDeliveryDuration(options_.forgetAfter));
        auto it = urls_.find(url);
        healthy_.erase(url);
        // A URL with a transfer under way keeps its state until the attempt ends, because the
        // transfer still points at that state.
        if (it != urls_.end() && it->second.phase != Phase::kSending &&
            it->second.phase != Phase::kChecking) {
          urls_.erase(it);
        }
      }
    }
  }
  if (options_.recorder) {
    if (Result<std::vector<TargetState>> states = store_.targetStates(); states) {
      std::int64_t failing = 0;
      for (const TargetState& state : *states) {
        // Only targets that have been failing for at least the retry window are counted.
        if (state.failingSinceMs != 0 &&
            now - state.failingSinceMs >= options_.retryWindow.count()) {
          ++failing;
        }
      }
      options_.recorder->setFailingTargets(failing);
    }
  }
  if (Status compacted = store_.compact(); !compacted) {
    logger_.logf("relay: {}", compacted.error().text());
  }
}

std::chrono::milliseconds Deliverer::backoff(std::int64_t attempts) const {
  // 1, 2, 4, ... times the base, at most the maximum.
  std::chrono::milliseconds delay = options_.backoffBase;
  // For example, with a 1 s base and a 30 s maximum: 1 attempt gives 1 s, 2 give 2 s, 3 give 4 s,
  // and 6 give 32 s, which is capped to 30 s. The loop stops at the maximum, so a huge attempt
  // count cannot overflow the delay.
  for (std::int64_t i = 1; i < attempts && delay < options_.backoffMax; ++i) delay *= 2;
  return std::min(delay, options_.backoffMax);
}

void Deliverer::endTransfer(UrlState& state) {
  // Without an attempt there is nothing to undo, so a second call does nothing.
  if (!state.attempt) return;
  if (state.suspect) --suspectInFlight_;
  state.suspect = false;
  // The handle leaves the multi before the attempt, which owns the easy handle, is destroyed.
  if (state.inMulti) curl_->multi_remove_handle(multi_, state.attempt->easy());
  state.inMulti = false;
  state.attempt.reset();
}

}  // namespace norvo::relay
