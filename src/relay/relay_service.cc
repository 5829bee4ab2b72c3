#include "src/relay/relay_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "src/common/json/json_writer.h"
#include "src/common/quote.h"
#include "src/common/text.h"
#include "src/common/time_format.h"
#include "src/protocol/registration.h"
#include "src/relay/registration_check.h"
#include "src/relay/status_page.h"

namespace norvo::relay {
namespace {

// The first non-empty of the Forgejo header and its Gitea twin.
std::string_view eitherHeader(const http::Request& request, std::string_view forgejo,
                              std::string_view gitea) {
  std::string_view value = request.header(forgejo);
  return value.empty() ? request.header(gitea) : value;
}

// Outside text in a log line: quoted, and cut so that no client can make a line long.
std::string shown(std::string_view text) { return quote(cappedText(text, 256)); }

bool hasHeader(const http::Request& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [name](const auto& header) { return equalsIgnoreCase(header.first, name); });
}

// A browser marks what a page sends: with Origin (on every POST and DELETE, also to the page's
// own site) and with Sec-Fetch-Site. The relay's own callers send neither, so a request that
// carries them came from a web page, which may not register targets.
bool sentByWebPage(const http::Request& request) {
  return hasHeader(request, "Origin") ||
         equalsIgnoreCase(trimSpace(request.header("Sec-Fetch-Site")), "cross-site");
}

// What a deregistration is compared under: the normalised URL, or for one that does not
// normalise (stored before URLs were checked) the text as it is.
std::string urlKey(std::string_view url) {
  Result<std::string> normalized = normalizeTargetUrl(url);
  return normalized ? std::move(*normalized) : std::string(url);
}

// Whether two records name the same registration, compared as events are matched: the repository
// without regard to letter case, the URL normalised.
bool sameRegistration(const agentRegistration& a, const agentRegistration& b) {
  return a.Issue == b.Issue && a.Branch == b.Branch && repoKey(a.Repo) == repoKey(b.Repo) &&
         urlKey(a.URL) == urlKey(b.URL);
}

// An RFC 3339 time for milliseconds since the epoch; "" for 0 (never).
std::string timeOfMs(std::int64_t ms) {
  if (ms == 0) return "";
  return formatRfc3339(WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms))));
}

// Bodies up to this size are checked on the I/O thread that read them (a few microseconds for a
// real webhook); the checks of a larger one would hold up that thread's other connections.
constexpr std::size_t kInlineCheckBytes = 256 * 1024;

// Hands a responder's answer to a caller that waits for it.
class WaitingSink : public http::ResponseSink {
 public:
  void send(http::Response response) override { answer_.set_value(std::move(response)); }
  bool runBlocking(std::function<void()> task) override {
    task();
    return true;
  }
  http::Response wait() { return future_.get(); }

 private:
  std::promise<http::Response> answer_;
  std::future<http::Response> future_ = answer_.get_future();
};

std::vector<IpNetwork> parseAll(std::initializer_list<const char*> texts) {
  std::vector<IpNetwork> out;
  for (const char* text : texts) out.push_back(*IpNetwork::parse(text));
  return out;
}

}  // namespace

// The intake thread: commits the signed events handed to it, all that arrived while the last
// commit ran in one transaction, and writes the webhooks' log lines, each before its answer.
class RelayService::IntakeQueue {
 public:
  struct Job {
    http::Responder respond;
    std::optional<RelayStore::Intake> intake;  // a signed event to commit, then answer
    std::string eventName;
    std::string line;  // else: logged, then answer is sent
    http::Response answer;
  };

  explicit IntakeQueue(const RelayService& service)
      : service_(service), thread_([this] { run(); }) {}
  ~IntakeQueue() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

  void push(Job job) {
    bool wasEmpty = false;
    {
      std::lock_guard lock(mu_);
      wasEmpty = jobs_.empty();
      jobs_.push_back(std::move(job));
    }
    // The thread waits only on an empty queue; a busy one takes this job with the next batch.
    if (wasEmpty) changed_.notify_one();
  }

 private:
  void run() {
    // Swapped with the queue, so that both keep the room they grew to.
    std::vector<Job> jobs;
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and everything handed in is answered
      jobs.swap(jobs_);
      lock.unlock();
      try {
        handle(jobs);
      } catch (const std::exception& e) {
        // The jobs not answered yet get 500 as their responders go.
        service_.logger_.logf("relay: webhook intake failed: {}", e.what());
      }
      jobs.clear();
      lock.lock();
    }
  }

  void handle(std::vector<Job>& jobs) const {
    const RelayService& s = service_;
    std::vector<RelayStore::Intake> intakes;
    std::vector<Job*> committed;
    for (Job& job : jobs) {
      if (job.intake) {
        intakes.push_back(std::move(*job.intake));
        committed.push_back(&job);
        continue;
      }
      if (!job.line.empty()) s.logger_.log(job.line);
      job.respond(std::move(job.answer));
    }
    if (intakes.empty()) return;

    std::vector<Result<AcceptResult>> results = s.store_.acceptEvents(intakes);
    std::vector<std::string> queuedUrls;
    std::vector<http::Response> answers(committed.size());
    for (std::size_t i = 0; i < committed.size(); ++i) {
      const std::string& eventName = committed[i]->eventName;
      const RelayStore::Intake& intake = intakes[i];
      Result<AcceptResult>& accepted = results[i];
      if (!accepted) {
        s.logger_.logf("relay: {}", accepted.error().text());
        s.recorder_.recordWebhook(eventName, intake.deliveryId, &intake.event,
                                  WebhookResult::kError, "not stored: internal error");
        answers[i] = s.store_.healthy()
                         ? http::Response::plainError(500, "internal error")
                         : http::Response::plainError(503, "database unreachable");
        continue;
      }
      if (accepted->duplicate) {
        s.logger_.logf("relay: webhook delivery={} seen before, ignored", shown(intake.deliveryId));
        s.recorder_.recordWebhook(eventName, intake.deliveryId, &intake.event,
                                  WebhookResult::kDuplicate);
        continue;
      }
      s.logger_.logf("relay: webhook {} delivery={} repo={} queued for {} URL(s)", shown(eventName),
                     shown(intake.deliveryId), shown(intake.event.Repo), accepted->urls.size());
      s.recorder_.recordWebhook(eventName, intake.deliveryId, &intake.event,
                                WebhookResult::kAccepted, {}, accepted->urls, accepted->ids);
      queuedUrls.insert(queuedUrls.end(), accepted->urls.begin(), accepted->urls.end());
    }
    if (s.config_.onQueued) s.config_.onQueued(queuedUrls);
    for (std::size_t i = 0; i < committed.size(); ++i) {
      committed[i]->respond(std::move(answers[i]));
    }
  }

  const RelayService& service_;
  std::mutex mu_;  // guards the two fields below
  std::condition_variable changed_;
  std::vector<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything above is ready
};

std::vector<IpNetwork> defaultAllowedNetworks() {
  return parseAll({"127.0.0.0/8", "::1", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                   "fc00::/7"});
}

RelayService::RelayService(RelayStore& store, Logger& logger, RelayServiceConfig config,
                           std::shared_ptr<RelayRecorder> recorder)
    : store_(store),
      logger_(logger),
      config_(std::move(config)),
      recorderOwner_(recorder ? std::move(recorder) : std::make_shared<RelayRecorder>()),
      recorder_(*recorderOwner_),
      page_(relayStatusPage()),
      intake_(std::make_unique<IntakeQueue>(*this)) {}

RelayService::~RelayService() = default;

http::Router RelayService::Router() const {
  http::Router router;
  router.handleBlocking("/register", [this](const http::Request& r) { return HandleRegister(r); });
  router.handleBlocking("/registrations",
                [this](const http::Request& r) { return HandleRegistrations(r); });
  router.handleAsync("/webhook", [this](http::Request& r, http::Responder respond) {
    HandleWebhookAsync(r, std::move(respond));
  });
  // 503 while the database does not answer: a balancer sends webhooks to another relay.
  router.handle("/healthz", [this](const http::Request&) {
    return store_.healthy() ? http::Response{}
                            : http::Response::plainError(503, "database unreachable");
  });
  router.handle("/", [this](const http::Request& r) { return HandleStatusPage(r); });
  router.handle("/events", [this](const http::Request& r) { return HandleEvents(r); });
  router.handle("/metrics", [this](const http::Request& r) { return HandleMetrics(r); });
  // Reads the database: a worker's job.
  router.handleBlocking("/targets", [this](const http::Request& r) { return HandleTargets(r); });
  return router;
}

std::optional<http::Response> RelayService::refuseCaller(const http::Request& request) const {
  for (std::string_view proxyHeader : {"Forwarded", "X-Forwarded-For", "X-Real-IP"}) {
    if (hasHeader(request, proxyHeader)) return http::Response::plainError(403, "forbidden");
  }
  Result<IpAddress> peer = IpAddress::parse(request.remoteAddress);
  if (!peer || !containsAny(config_.allowFrom, *peer)) {
    return http::Response::plainError(403, "forbidden");
  }
  return std::nullopt;
}

http::Response RelayService::HandleRegister(const http::Request& request) const {
  if (std::optional<http::Response> refused = refuseCaller(request)) return *refused;
  if (request.method != "POST" && request.method != "DELETE") {
    return http::Response::plainError(405, "method not allowed");
  }
  if (sentByWebPage(request)) return http::Response::plainError(403, "forbidden");
  // A page can send text/plain (or a form) to any address without asking first; only
  // application/json needs a preflight, which nothing here answers.
  if (!hasMediaType(request.header("Content-Type"), "application/json")) {
    return http::Response::plainError(415, "Content-Type must be application/json");
  }
  if (request.bodyTruncated) return http::Response::plainError(413, "request body too large");
  Result<agentRegistration> record = protocol::decodeRegistration(request.body);
  if (!record) return http::Response::plainError(400, record.error().text());
  if (request.method == "DELETE") return deregister(*record);

  if (Status repo = checkRepo(record->Repo); !repo) {
    return http::Response::plainError(400, repo.error().text());
  }
  if (Status branch = checkBranch(record->Branch); !branch) {
    return http::Response::plainError(400, branch.error().text());
  }
  Result<std::string> url = normalizeTargetUrl(record->URL);
  if (!url) return http::Response::plainError(400, url.error().text());
  record->URL = std::move(*url);
  std::expected<IpAddress, TargetError> target = checkTarget(record->URL, config_.resolver);
  if (!target) return http::Response::plainError(400, target.error().message);

  // A registration that differs only in the repository's letter case is the same one: it stays
  // as first written, so that a deregistration in either spelling removes it.
  Result<std::vector<agentRegistration>> all = store_.registrations();
  if (!all) {
    logger_.logf("relay: {}", all.error().text());
    return http::Response::plainError(500, "internal error");
  }
  const bool known = std::any_of(all->begin(), all->end(), [&](const agentRegistration& r) {
    return sameRegistration(r, *record);
  });
  if (!known) {
    if (Status stored = store_.addRegistration(*record); !stored) {
      logger_.logf("relay: {}", stored.error().text());
      return http::Response::plainError(500, "internal error");
    }
  }
  logger_.logf("relay: registered repo={} issue={} branch={} url={}", shown(record->Repo),
               record->Issue, shown(record->Branch), shown(displayUrl(record->URL)));
  return http::Response{};
}

http::Response RelayService::deregister(const agentRegistration& record) const {
  Result<std::vector<agentRegistration>> all = store_.registrations();
  if (!all) {
    logger_.logf("relay: {}", all.error().text());
    return http::Response::plainError(500, "internal error");
  }
  bool removedAny = false;
  for (const agentRegistration& stored : *all) {
    if (!sameRegistration(stored, record)) continue;
    Result<bool> removed = store_.removeRegistration(stored);
    if (!removed) {
      logger_.logf("relay: {}", removed.error().text());
      return http::Response::plainError(500, "internal error");
    }
    removedAny = removedAny || *removed;
  }
  if (!removedAny) return http::Response::plainError(404, "registration not found");
  logger_.logf("relay: deregistered repo={} issue={} branch={} url={}", shown(record.Repo),
               record.Issue, shown(record.Branch), shown(displayUrl(urlKey(record.URL))));
  return http::Response{};
}

http::Response RelayService::HandleRegistrations(const http::Request& request) const {
  if (std::optional<http::Response> refused = refuseCaller(request)) return *refused;
  if (request.method != "GET" && request.method != "HEAD") {
    return http::Response::plainError(405, "method not allowed");
  }
  Result<std::vector<agentRegistration>> all = store_.registrations();
  if (!all) {
    logger_.logf("relay: {}", all.error().text());
    return http::Response::plainError(500, "internal error");
  }
  std::string body = "[";
  for (std::size_t i = 0; i < all->size(); ++i) {
    if (i > 0) body += ',';
    // User information may hold a password or a token: shown nowhere, as on the status page.
    agentRegistration shownRecord = (*all)[i];
    shownRecord.URL = displayUrl(shownRecord.URL);
    body += registrationJson(shownRecord);
  }
  body += "]\n";
  return http::Response::json(std::move(body));
}

http::Response RelayService::HandleWebhook(const http::Request& request) const {
  auto sink = std::make_shared<WaitingSink>();
  screenWebhook(request, http::Responder(sink));
  return sink->wait();
}

void RelayService::HandleWebhookAsync(http::Request& request, http::Responder respond) const {
  if (request.body.size() > kInlineCheckBytes) {
    auto kept = std::make_shared<http::Request>(std::move(request));
    respond.block([this, kept] { return HandleWebhook(*kept); });
    return;
  }
  screenWebhook(request, respond);
}

void RelayService::screenWebhook(const http::Request& request,
                                 const http::Responder& respond) const {
  if (request.method != "POST") {
    return answer(respond, http::Response::plainError(405, "method not allowed"), {});
  }
  if (request.bodyTruncated || request.body.size() > kMaxWebhookBytes) {
    recorder_.countRefused(WebhookResult::kTooLarge);
    return answer(respond, http::Response::plainError(413, "request body too large"),
                  refusedLine(request, 413, "request body too large"));
  }
  const std::string_view contentType = request.header("Content-Type");
  if (!hasMediaType(contentType, "application/json") &&
      !hasMediaType(contentType, "application/x-www-form-urlencoded")) {
    recorder_.countRefused(WebhookResult::kUnsupportedType);
    return answer(respond,
                  http::Response::plainError(415,
                                             "Content-Type must be application/json or "
                                             "application/x-www-form-urlencoded"),
                  refusedLine(request, 415, "unsupported Content-Type"));
  }

  // The signature comes first: nothing about an unsigned body is looked at or stored. A JSON
  // body is its own payload, read where it lies; only a form body is decoded into a copy.
  Result<std::string> decoded;  // a form's payload
  std::string_view payload = request.body;
  if (!hasMediaType(contentType, "application/json")) {
    decoded = webhookPayload(contentType, request.body);
    payload = decoded ? std::string_view(*decoded) : std::string_view();
  }
  const std::string_view signature =
      eitherHeader(request, "X-Forgejo-Signature", "X-Gitea-Signature");
  if (!decoded || !signatureValid(config_.secret, payload, signature)) {
    recorder_.countRefused(WebhookResult::kBadSignature);
    return answer(respond, http::Response::plainError(401, "invalid signature"),
                  refusedLine(request, 401, "invalid signature"));
  }

  std::string eventName(eitherHeader(request, "X-Forgejo-Event", "X-Gitea-Event"));
  std::string deliveryId(eitherHeader(request, "X-Forgejo-Delivery", "X-Gitea-Delivery"));
  Result<std::optional<wakeupEvent>> event = translateWebhook(eventName, payload);
  if (!event) {
    std::string line = refusedLine(request, 400, "invalid payload: " + event.error().text());
    recorder_.recordWebhook(eventName, deliveryId, nullptr, WebhookResult::kInvalidPayload,
                            event.error().text());
    return answer(respond,
                  http::Response::plainError(400, "invalid payload: " + event.error().text()),
                  std::move(line));
  }
  if (!*event) {
    std::string line = fmt::format("relay: webhook {} delivery={} not forwarded", shown(eventName),
                                   shown(deliveryId));
    recorder_.recordWebhook(eventName, deliveryId, nullptr, WebhookResult::kIgnored);
    return answer(respond, http::Response{}, std::move(line));
  }
  intake_->push(IntakeQueue::Job{
      .respond = respond,
      .intake = RelayStore::Intake{.deliveryId = std::move(deliveryId),
                                   .event = std::move(**event),
                                   .nowMs = wallClockMs()},
      .eventName = std::move(eventName),
      .line = {},
      .answer = {}});
}

void RelayService::answer(const http::Responder& respond, http::Response response,
                          std::string line) const {
  // Log lines are the intake thread's: a stalled standard error never holds up an I/O thread.
  if (line.empty()) return respond(std::move(response));
  intake_->push(IntakeQueue::Job{.respond = respond,
                                 .intake = std::nullopt,
                                 .eventName = {},
                                 .line = std::move(line),
                                 .answer = std::move(response)});
}

std::string RelayService::refusedLine(const http::Request& request, int status,
                                      std::string_view reason) const {
  std::optional<std::uint64_t> leftOut = refusalLog_.admit(LogThrottle::Clock::now());
  if (!leftOut) return {};
  std::string line = fmt::format(
      "relay: webhook refused with {} from {}: {}; event={} delivery={}", status,
      request.remoteAddress.empty() ? "unknown address" : request.remoteAddress, shown(reason),
      shown(eitherHeader(request, "X-Forgejo-Event", "X-Gitea-Event")),
      shown(eitherHeader(request, "X-Forgejo-Delivery", "X-Gitea-Delivery")));
  if (*leftOut > 0) line += fmt::format(" ({} more refused, not logged)", *leftOut);
  return line;
}

http::Response RelayService::HandleStatusPage(const http::Request& request) const {
  if (std::optional<http::Response> refused = refuseCaller(request)) return *refused;
  return status::servePage(page_, request);
}

http::Response RelayService::HandleEvents(const http::Request& request) const {
  if (std::optional<http::Response> refused = refuseCaller(request)) return *refused;
  return recorder_.handleEvents(request);
}

http::Response RelayService::HandleMetrics(const http::Request& request) const {
  if (std::optional<http::Response> refused = refuseCaller(request)) return *refused;
  recorder_.setCounts(store_.counts());
  return recorder_.handleMetrics(request);
}

http::Response RelayService::HandleTargets(const http::Request& request) const {
  if (std::optional<http::Response> refused = refuseCaller(request)) return *refused;
  if (request.method != "GET") return http::Response::plainError(405, "method not allowed");
  Result<std::vector<TargetState>> states = store_.targetStates();
  if (!states) {
    logger_.logf("relay: {}", states.error().text());
    return http::Response::plainError(500, "internal error");
  }
  JsonWriter w;
  w.beginObject();
  w.key("now").string(formatRfc3339(std::chrono::system_clock::now()));
  w.key("targets").beginArray();
  for (const TargetState& state : *states) {
    w.beginObject();
    w.key("url").string(displayUrl(state.url));
    w.key("queued").integer(state.queued);
    w.key("oldest_queued_at").string(timeOfMs(state.oldestQueuedAtMs));
    w.key("last_attempt_at").string(timeOfMs(state.lastAttemptAtMs));
    w.key("last_result").string(state.lastResult);
    w.key("failing_since").string(timeOfMs(state.failingSinceMs));
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return http::Response::json(w.take() + "\n");
}

}  // namespace norvo::relay
