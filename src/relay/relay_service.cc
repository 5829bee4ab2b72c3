#include "src/relay/relay_service.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "src/common/json/json_reader.h"
#include "src/common/json/json_writer.h"
#include "src/common/quote.h"
#include "src/common/text.h"
#include "src/common/time_format.h"
#include "src/relay/registration_check.h"
#include "src/relay/status_page.h"

namespace norvo::relay {
namespace {

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

// The registration record of a body, read like every record: keys in any letter case, unknown
// keys ignored, null as absent.
Result<agentRegistration> readRegistration(std::string_view body) {
  Result<Json> json = parseJson(body, JsonMode::kExactlyOne);
  if (!json) return fail("invalid JSON");
  Result<JsonFields> fields = JsonFields::of(*json);
  if (!fields) return fail("invalid JSON");
  agentRegistration record;
  Result<std::string> repo = fields->string("repo");
  Result<std::int64_t> issue = fields->integer("issue");
  Result<std::string> branch = fields->string("branch");
  Result<std::string> url = fields->string("url");
  if (!repo || !issue || !branch || !url) return fail("invalid JSON");
  record.Repo = std::move(*repo);
  record.Issue = *issue;
  record.Branch = std::move(*branch);
  record.URL = std::move(*url);
  return record;
}

// An RFC 3339 time for milliseconds since the epoch; "" for 0 (never).
std::string timeOfMs(std::int64_t ms) {
  if (ms == 0) return "";
  return formatRfc3339(WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms))));
}

std::vector<IpNetwork> parseAll(std::initializer_list<const char*> texts) {
  std::vector<IpNetwork> out;
  for (const char* text : texts) out.push_back(*IpNetwork::parse(text));
  return out;
}

}  // namespace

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
      page_(relayStatusPage()) {}

http::Router RelayService::Router() const {
  http::Router router;
  router.handleBlocking("/register", [this](const http::Request& r) { return HandleRegister(r); });
  router.handleBlocking("/registrations",
                [this](const http::Request& r) { return HandleRegistrations(r); });
  router.handleBlocking("/webhook", [this](const http::Request& r) { return HandleWebhook(r); });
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
  Result<agentRegistration> record = readRegistration(request.body);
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
  if (request.method != "POST") return http::Response::plainError(405, "method not allowed");
  if (request.bodyTruncated || request.body.size() > kMaxWebhookBytes) {
    recorder_.countRefused(WebhookResult::kTooLarge);
    logRefused(request, 413, "request body too large");
    return http::Response::plainError(413, "request body too large");
  }
  const std::string_view contentType = request.header("Content-Type");
  if (!hasMediaType(contentType, "application/json") &&
      !hasMediaType(contentType, "application/x-www-form-urlencoded")) {
    recorder_.countRefused(WebhookResult::kUnsupportedType);
    logRefused(request, 415, "unsupported Content-Type");
    return http::Response::plainError(
        415, "Content-Type must be application/json or application/x-www-form-urlencoded");
  }

  // The signature comes first: nothing about an unsigned body is looked at or stored.
  Result<std::string> payload = webhookPayload(contentType, request.body);
  const std::string_view signature =
      eitherHeader(request, "X-Forgejo-Signature", "X-Gitea-Signature");
  if (!payload || !signatureValid(config_.secret, *payload, signature)) {
    recorder_.countRefused(WebhookResult::kBadSignature);
    logRefused(request, 401, "invalid signature");
    return http::Response::plainError(401, "invalid signature");
  }

  const std::string eventName(eitherHeader(request, "X-Forgejo-Event", "X-Gitea-Event"));
  const std::string deliveryId(eitherHeader(request, "X-Forgejo-Delivery", "X-Gitea-Delivery"));
  Result<std::optional<wakeupEvent>> event = translateWebhook(eventName, *payload);
  if (!event) {
    logRefused(request, 400, "invalid payload: " + event.error().text());
    recorder_.recordWebhook(eventName, deliveryId, nullptr, WebhookResult::kInvalidPayload,
                            event.error().text());
    return http::Response::plainError(400, "invalid payload: " + event.error().text());
  }
  if (!*event) {
    logger_.logf("relay: webhook {} delivery={} not forwarded", shown(eventName),
                 shown(deliveryId));
    recorder_.recordWebhook(eventName, deliveryId, nullptr, WebhookResult::kIgnored);
    return http::Response{};
  }
  Result<AcceptResult> accepted = store_.acceptEvent(deliveryId, **event, wallMs());
  if (!accepted) {
    logger_.logf("relay: {}", accepted.error().text());
    recorder_.recordWebhook(eventName, deliveryId, &**event, WebhookResult::kError,
                            "not stored: internal error");
    if (!store_.healthy()) return http::Response::plainError(503, "database unreachable");
    return http::Response::plainError(500, "internal error");
  }
  if (accepted->duplicate) {
    logger_.logf("relay: webhook delivery={} seen before, ignored", shown(deliveryId));
    recorder_.recordWebhook(eventName, deliveryId, &**event, WebhookResult::kDuplicate);
    return http::Response{};
  }
  logger_.logf("relay: webhook {} delivery={} repo={} queued for {} URL(s)", shown(eventName),
               shown(deliveryId), shown((*event)->Repo), accepted->urls.size());
  recorder_.recordWebhook(eventName, deliveryId, &**event, WebhookResult::kAccepted, {},
                          accepted->urls, accepted->ids);
  if (config_.onQueued) config_.onQueued(accepted->urls);
  return http::Response{};
}

void RelayService::logRefused(const http::Request& request, int status,
                              std::string_view reason) const {
  std::optional<std::uint64_t> leftOut = refusalLog_.admit(LogThrottle::Clock::now());
  if (!leftOut) return;
  std::string line = fmt::format(
      "relay: webhook refused with {} from {}: {}; event={} delivery={}", status,
      request.remoteAddress.empty() ? "unknown address" : request.remoteAddress, shown(reason),
      shown(eitherHeader(request, "X-Forgejo-Event", "X-Gitea-Event")),
      shown(eitherHeader(request, "X-Forgejo-Delivery", "X-Gitea-Delivery")));
  if (*leftOut > 0) line += fmt::format(" ({} more refused, not logged)", *leftOut);
  logger_.log(line);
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
