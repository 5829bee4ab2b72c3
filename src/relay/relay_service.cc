#include "src/relay/relay_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "src/common/json_reader.h"
#include "src/common/json_writer.h"
#include "src/common/quote.h"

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

bool validRepo(std::string_view repo) {
  const std::size_t slash = repo.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < repo.size() &&
         repo.find('/', slash + 1) == std::string_view::npos;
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

RelayService::RelayService(RelayStore& store, Logger& logger, RelayServiceConfig config)
    : store_(store), logger_(logger), config_(std::move(config)) {}

http::Router RelayService::Router() const {
  http::Router router;
  router.handle("/register", [this](const http::Request& r) { return HandleRegister(r); });
  router.handle("/registrations",
                [this](const http::Request& r) { return HandleRegistrations(r); });
  router.handle("/webhook", [this](const http::Request& r) { return HandleWebhook(r); });
  router.handle("/healthz", [](const http::Request&) { return http::Response{}; });
  return router;
}

std::optional<http::Response> RelayService::refuseCaller(const http::Request& request) const {
  for (std::string_view proxyHeader : {"Forwarded", "X-Forwarded-For", "X-Real-IP"}) {
    bool present = false;
    for (const auto& [name, value] : request.headers) {
      if (name.size() == proxyHeader.size() &&
          std::equal(name.begin(), name.end(), proxyHeader.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        present = true;
      }
    }
    if (present) return http::Response::plainError(403, "forbidden");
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
  if (request.bodyTruncated) return http::Response::plainError(413, "request body too large");
  Result<agentRegistration> record = readRegistration(request.body);
  if (!record) return http::Response::plainError(400, record.error().text());

  if (request.method == "DELETE") {
    Result<bool> removed = store_.removeRegistration(*record);
    if (!removed) {
      logger_.logf("relay: {}", removed.error().text());
      return http::Response::plainError(500, "internal error");
    }
    if (!*removed) return http::Response::plainError(404, "registration not found");
    logger_.logf("relay: deregistered repo={} issue={} branch={} url={}", record->Repo,
                 record->Issue, quote(record->Branch), displayUrl(record->URL));
    return http::Response{};
  }

  if (!validRepo(record->Repo)) {
    return http::Response::plainError(400, "repo must be in owner/name form");
  }
  std::expected<IpAddress, TargetError> target = checkTarget(record->URL, config_.resolver);
  if (!target) return http::Response::plainError(400, target.error().message);
  if (Status stored = store_.addRegistration(*record); !stored) {
    logger_.logf("relay: {}", stored.error().text());
    return http::Response::plainError(500, "internal error");
  }
  logger_.logf("relay: registered repo={} issue={} branch={} url={}", record->Repo, record->Issue,
               quote(record->Branch), displayUrl(record->URL));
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
    body += registrationJson((*all)[i]);
  }
  body += "]\n";
  return http::Response::json(std::move(body));
}

http::Response RelayService::HandleWebhook(const http::Request& request) const {
  if (request.method != "POST") return http::Response::plainError(405, "method not allowed");
  if (request.bodyTruncated) return http::Response::plainError(413, "request body too large");

  // The signature comes first: nothing about an unsigned body is looked at or stored.
  Result<std::string> payload = webhookPayload(request.header("Content-Type"), request.body);
  const std::string_view signature =
      eitherHeader(request, "X-Forgejo-Signature", "X-Gitea-Signature");
  if (!payload || !signatureValid(config_.secret, *payload, signature)) {
    return http::Response::plainError(401, "invalid signature");
  }

  const std::string eventName(eitherHeader(request, "X-Forgejo-Event", "X-Gitea-Event"));
  const std::string deliveryId(eitherHeader(request, "X-Forgejo-Delivery", "X-Gitea-Delivery"));
  Result<std::optional<wakeupEvent>> event = translateWebhook(eventName, *payload);
  if (!event) {
    logger_.logf("relay: webhook {} delivery={} refused: {}", quote(eventName), deliveryId,
                 event.error().text());
    return http::Response::plainError(400, "invalid payload: " + event.error().text());
  }
  if (!*event) {
    logger_.logf("relay: webhook {} delivery={} not forwarded", quote(eventName), deliveryId);
    return http::Response{};
  }
  Result<AcceptResult> accepted = store_.acceptEvent(deliveryId, **event, wallMs());
  if (!accepted) {
    logger_.logf("relay: {}", accepted.error().text());
    return http::Response::plainError(500, "internal error");
  }
  if (accepted->duplicate) {
    logger_.logf("relay: webhook delivery={} seen before, ignored", deliveryId);
    return http::Response{};
  }
  logger_.logf("relay: webhook {} delivery={} repo={} queued for {} URL(s)", quote(eventName),
               deliveryId, (*event)->Repo, accepted->urls.size());
  if (config_.onQueued) config_.onQueued(accepted->urls);
  return http::Response{};
}

}  // namespace norvo::relay
