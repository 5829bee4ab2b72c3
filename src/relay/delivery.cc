#include "src/relay/delivery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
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

// "250ms", "1s", "1.5s", "1h".
std::string formatDuration(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 3'600'000 == 0) return fmt::format("{}h", ms / 3'600'000);
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

using http::lowerFirst;

// Whether a host is an address already, so that checking it needs no lookup.
bool isLiteralHost(const std::string& host) {
  if (IpAddress::parse(host)) return true;
  in_addr v4{};
  return inet_aton(host.c_str(), &v4) != 0;
}

CURLcode globalInit(const CurlFunctions& curl) {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [&curl] { code = curl.global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }


}  // namespace

// One attempt: the event, the libcurl handle that carries it, and what the handle points into.
struct Deliverer::Transfer {
  const CurlFunctions* curl = nullptr;
  OutboxEntry entry;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* pinned = nullptr;
  bool added = false;      // in the multi handle
  bool linkLocal = false;  // a new connection was about to go to a link-local address
  char error[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy != nullptr) curl->easy_cleanup(easy);
    if (headers != nullptr) curl->slist_free_all(headers);
    if (pinned != nullptr) curl->slist_free_all(pinned);
  }
};

namespace {

// Every new connection passes here: the address libcurl is about to connect to is checked once
// more, so nothing reaches a link-local address whatever the name resolved to.
curl_socket_t openSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
  bool linkLocal = false;
  if (address->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    linkLocal = isLinkLocal(IpAddress::v4(ntohl(in->sin_addr.s_addr)));
  } else if (address->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
    linkLocal = isLinkLocal(IpAddress::v6(bytes));
  }
  if (linkLocal) {
    *static_cast<bool*>(clientp) = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

AttemptOutcome classifyAttempt(const Result<http::ClientResponse>& result) {
  if (!result) {
    return result.error().kind() == ErrorKind::kTimeout ? AttemptOutcome::kDrop
                                                        : AttemptOutcome::kRetry;
  }
  const int status = result->status;
  if (status < 300) return AttemptOutcome::kDelivered;
  if (status == 408 || status == 429 || status >= 500) return AttemptOutcome::kRetry;
  return AttemptOutcome::kDrop;
}

Deliverer::Deliverer(RelayStore& store, Logger& logger, DeliveryOptions options)
    : store_(store), logger_(logger), options_(std::move(options)) {}

Deliverer::~Deliverer() { stop(); }

std::int64_t Deliverer::wallNow() const {
  return options_.wallClock ? options_.wallClock() : wallClockMs();
}

Status Deliverer::start() {
  {
    std::lock_guard lock(mu_);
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
    const rlim_t files = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    maxConnections_ = static_cast<int>(std::clamp<rlim_t>(files / 2, 4, 4096));
  }
  suspectCap_ = std::max(1, maxConnections_ * 3 / 4);
  multi_ = curl_->multi_init();
  if (multi_ == nullptr) return fail("relay delivery: creating a libcurl multi handle failed");
  curl_->multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(maxConnections_));
  curl_->multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(maxConnections_));

  for (const std::string& url : *pending) urls_.try_emplace(url);  // ready at once
  nextMaintenance_ = Clock::now();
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
  if (started_) curl_->multi_wakeup(multi_);
}

void Deliverer::stop() {
  {
    std::lock_guard lock(mu_);
    const bool running = started_ && !stopping_;
    stopping_ = true;
    if (!running) return;
    curl_->multi_wakeup(multi_);
    checksChanged_.notify_all();
  }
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
    lock.unlock();
    std::expected<IpAddress, TargetError> address = checkTarget(job.url, options_.resolver);
    lock.lock();
    checkResults_.push_back(CheckResult{std::move(job.url), std::move(address)});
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
    takeNotifications();
    takeCheckResults(records);
    int running = 0;
    curl_->multi_perform(multi_, &running);
    takeFinished(records);
    commit(records);
    claimReady(records);
    commit(records);
    if (Clock::now() >= nextMaintenance_) maintain();

    Clock::time_point wake = std::min(Clock::now() + kLongestSleep, nextMaintenance_);
    for (const auto& [url, state] : urls_) {
      if (state.phase == Phase::kWaiting) wake = std::min(wake, state.readyAt);
    }
    const auto sleep = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    curl_->multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<std::int64_t>(0, sleep.count())),
                      nullptr);
  }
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
    UrlState& state = urls_[std::move(url)];
    if (state.phase == Phase::kWaiting && state.storeWait) state.phase = Phase::kReady;
  }
}

void Deliverer::claimReady(std::vector<AttemptRecord>& records) {
  const Clock::time_point now = Clock::now();
  // URLs whose next event must be asked for: all of them in one call.
  std::vector<std::string> wanted;
  int suspects = suspectInFlight_;
  for (auto& [url, state] : urls_) {
    if (state.phase == Phase::kWaiting && state.readyAt <= now) state.phase = Phase::kReady;
    const bool suspect = !healthy_.contains(url);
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
  Result<std::vector<std::vector<OutboxEntry>>> claimed = store_.claim(wanted, kClaimAhead);
  if (!claimed) {
    logger_.logf("relay: {}", claimed.error().text());
    for (const std::string& url : wanted) storeFailed(urls_[url]);
    return;
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    auto it = urls_.find(wanted[i]);
    std::vector<OutboxEntry>& events = (*claimed)[i];
    if (events.empty()) {
      urls_.erase(it);
      continue;
    }
    UrlState& state = it->second;
    state.claimed.assign(std::make_move_iterator(events.begin() + 1),
                         std::make_move_iterator(events.end()));
    beginAttempt(it->first, state, std::move(events.front()), !healthy_.contains(it->first),
                 records);
  }
}

void Deliverer::beginAttempt(const std::string& url, UrlState& state, OutboxEntry entry,
                             bool suspect, std::vector<AttemptRecord>& records) {
  state.transfer = std::make_unique<Transfer>();
  state.transfer->curl = curl_;
  state.transfer->entry = std::move(entry);
  state.suspect = suspect;
  if (suspect) ++suspectInFlight_;
  Result<TargetUrl> target = parseTargetUrl(url);
  if (target && !isLiteralHost(target->host)) {
    state.phase = Phase::kChecking;
    std::lock_guard lock(mu_);
    checkJobs_.push_back(CheckJob{url, target->host});
    checksChanged_.notify_one();
    return;
  }
  std::expected<IpAddress, TargetError> address = checkTarget(url, options_.resolver);
  if (!address) {
    const OutboxEntry entry = state.transfer->entry;
    endTransfer(state);
    conclude(state, entry,
             fail(Error(address.error().message, address.error().problem ==
                                                         TargetProblem::kUnresolved
                                                     ? ErrorKind::kNotSent
                                                     : ErrorKind::kTimeout)),
             records);
    return;
  }
  send(url, state, *address, records);
}

void Deliverer::takeCheckResults(std::vector<AttemptRecord>& records) {
  std::vector<CheckResult> results;
  {
    std::lock_guard lock(mu_);
    results.swap(checkResults_);
  }
  for (CheckResult& result : results) {
    auto it = urls_.find(result.url);
    if (it == urls_.end() || it->second.phase != Phase::kChecking) continue;
    UrlState& state = it->second;
    if (!result.address) {
      const OutboxEntry entry = state.transfer->entry;
      endTransfer(state);
      // A name that does not resolve may come back; a link-local or invalid target never will.
      conclude(state, entry,
               fail(Error(result.address.error().message,
                          result.address.error().problem == TargetProblem::kUnresolved
                              ? ErrorKind::kNotSent
                              : ErrorKind::kTimeout)),
               records);
      continue;
    }
    send(it->first, state, *result.address, records);
  }
}

void Deliverer::send(const std::string& url, UrlState& state, const IpAddress& address,
                     std::vector<AttemptRecord>& records) {
  Transfer& t = *state.transfer;
  const CurlFunctions& curl = *curl_;
  auto failed = [&](std::string reason) {
    const OutboxEntry entry = t.entry;
    endTransfer(state);
    conclude(state, entry, fail(Error("Post " + quote(displayUrl(url)) + ": " + reason,
                                      ErrorKind::kNotSent)),
             records);
  };
  t.easy = curl.easy_init();
  if (t.easy == nullptr) return failed("creating a libcurl handle failed");
  CURL* h = t.easy;
  curl.easy_setopt(h, CURLOPT_PRIVATE, &state);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_PROXY, "");  // straight to the checked address
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t.linkLocal);
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
    curl.easy_setopt(h, CURLOPT_CAINFO, caFile);
  }
  if (const char* caDir = std::getenv("SSL_CERT_DIR"); caDir != nullptr && *caDir != '\0') {
    curl.easy_setopt(h, CURLOPT_CAPATH, caDir);
  }
  if (Result<TargetUrl> target = parseTargetUrl(url); target && !isLiteralHost(target->host)) {
    // The name goes to the address that passed the check, not to a fresh lookup.
    const std::string text = address.text();
    const std::string entry = fmt::format("{}:{}:{}", target->host, target->port,
                                          address.isV4() ? text : "[" + text + "]");
    t.pinned = curl.slist_append(nullptr, entry.c_str());
    if (t.pinned == nullptr) return failed("out of memory");
    curl.easy_setopt(h, CURLOPT_RESOLVE, t.pinned);
  }
  curl.easy_setopt(h, CURLOPT_POST, 1L);
  curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.entry.body.size()));
  curl.easy_setopt(h, CURLOPT_POSTFIELDS, t.entry.body.data());
  std::vector<std::string> lines = {"Content-Type: application/json", "Expect:", "Accept:"};
  if (!t.entry.deliveryId.empty() && isFieldValue(t.entry.deliveryId)) {
    lines.push_back("X-Norvo-Delivery: " + t.entry.deliveryId);
  }
  for (const std::string& line : lines) {
    curl_slist* next = curl.slist_append(t.headers, line.c_str());
    if (next == nullptr) return failed("out of memory");
    t.headers = next;
  }
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, t.headers);
  if (CURLMcode code = curl.multi_add_handle(multi_, h); code != CURLM_OK) {
    return failed(lowerFirst(curl.multi_strerror(code)));
  }
  t.added = true;
  state.phase = Phase::kSending;
}

void Deliverer::takeFinished(std::vector<AttemptRecord>& records) {
  const CurlFunctions& curl = *curl_;
  int left = 0;
  while (CURLMsg* message = curl.multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* h = message->easy_handle;
    const CURLcode code = message->data.result;
    char* privateData = nullptr;
    curl.easy_getinfo(h, CURLINFO_PRIVATE, &privateData);
    UrlState& state = *reinterpret_cast<UrlState*>(privateData);
    Transfer& t = *state.transfer;
    const std::string context = "Post " + quote(displayUrl(t.entry.url));
    Result<http::ClientResponse> result;
    if (code == CURLE_OK) {
      long status = 0;
      curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      result = http::ClientResponse{static_cast<int>(status), {}, {}};
    } else if (t.linkLocal) {
      result = fail(Error("link-local target refused", ErrorKind::kTimeout));  // never retried
    } else {
      // Whether the peer may have the whole request: only then is a time-out final.
      const bool unsent = !curlSentWholeRequest(curl, h, code, t.entry.body.size());
      std::string reason;
      ErrorKind kind = unsent ? ErrorKind::kNotSent : ErrorKind::kGeneric;
      if (code == CURLE_OPERATION_TIMEDOUT) {
        reason = "timeout after " + formatDuration(options_.timeout);
        if (!unsent) kind = ErrorKind::kTimeout;
      } else if (code == CURLE_COULDNT_CONNECT) {
        long osErrno = 0;
        curl.easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
        reason = osErrno == ECONNREFUSED ? "connection refused"
                                         : lowerFirst(t.error[0] != '\0' ? t.error
                                                                         : curl.easy_strerror(code));
      } else {
        reason = lowerFirst(t.error[0] != '\0' ? t.error : curl.easy_strerror(code));
      }
      result = fail(Error(context + ": " + reason, kind));
    }
    const OutboxEntry entry = std::move(t.entry);
    endTransfer(state);
    conclude(state, entry, result, records);
  }
}

void Deliverer::conclude(UrlState& state, const OutboxEntry& done,
                         const Result<http::ClientResponse>& result,
                         std::vector<AttemptRecord>& records) {
  const std::int64_t now = wallNow();
  const std::string text = result ? fmt::format("HTTP {}", result->status) : result.error().text();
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
      if (entry.firstFailureAtMs == 0) entry.firstFailureAtMs = now;
      if (now - entry.acceptedAtMs >= options_.retryWindow.count()) {
        // Too old: it goes, and every event of the URL that is as old goes with it.
        record.done = true;
        record.result = "dropped: " + text;
        record.expireBeforeMs = std::max<std::int64_t>(1, now - options_.retryWindow.count());
        break;
      }
      record.result = text;
      state.claimed.clear();  // the failed one goes first again, as the store now has it
      state.phase = Phase::kWaiting;
      state.readyAt = Clock::now() + backoff(entry.attempts);
      break;
    }
  }
  records.push_back(std::move(record));
}

void Deliverer::storeFailed(UrlState& state) {
  state.claimed.clear();
  state.phase = Phase::kWaiting;
  state.readyAt = Clock::now() + std::min<std::chrono::milliseconds>(kStoreRetry, options_.backoffMax);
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
      if (it == urls_.end() || it->second.phase == Phase::kSending ||
          it->second.phase == Phase::kChecking) {
        continue;
      }
      storeFailed(it->second);
    }
    records.clear();
    return;
  }
  const std::vector<std::int64_t>& expired = recorded->expired;
  // The events claimed ahead go out only while they are the oldest the store has.
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto it = urls_.find(records[i].entry.url);
    if (it == urls_.end()) continue;
    UrlState& state = it->second;
    const std::optional<std::int64_t>& next = recorded->nextIds[i];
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
                   formatDuration(backoff(entry.attempts)), record.result);
    } else {
      result = DeliveryResult::kDropped;
      detail = record.result.substr(std::string_view("dropped: ").size());
      if (record.expireBeforeMs != 0) {
        logger_.logf("relay: dropped event {} for {} after {} attempts{}: {}", entry.id, shown,
                     entry.attempts,
                     expired[i] > 0
                         ? fmt::format(", and {} more of its queued event(s) older than {}",
                                       expired[i], formatDuration(options_.retryWindow))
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
  nextMaintenance_ = Clock::now() + options_.maintenanceInterval;
  const std::int64_t now = wallNow();
  const std::int64_t seenCutoff =
      now - std::chrono::duration_cast<std::chrono::milliseconds>(kSeenRetention).count();
  if (Status pruned = store_.forgetSeenBefore(seenCutoff); !pruned) {
    logger_.logf("relay: {}", pruned.error().text());
  }
  if (options_.forgetAfter.count() > 0) {
    Result<std::vector<std::string>> forgotten =
        store_.forgetFailingSince(now - options_.forgetAfter.count());
    if (!forgotten) {
      logger_.logf("relay: {}", forgotten.error().text());
    } else {
      for (const std::string& url : *forgotten) {
        logger_.logf("relay: deregistered {}: its deliveries have failed for over {}",
                     quote(displayUrl(url)), formatDuration(options_.forgetAfter));
        auto it = urls_.find(url);
        healthy_.erase(url);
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
  for (std::int64_t i = 1; i < attempts && delay < options_.backoffMax; ++i) delay *= 2;
  return std::min(delay, options_.backoffMax);
}

void Deliverer::endTransfer(UrlState& state) {
  if (!state.transfer) return;
  if (state.suspect) --suspectInFlight_;
  state.suspect = false;
  if (state.transfer->added) curl_->multi_remove_handle(multi_, state.transfer->easy);
  state.transfer.reset();
}

}  // namespace norvo::relay
