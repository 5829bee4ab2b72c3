// The relay's HTTP interface: registrations in, Forgejo webhooks in, forge events queued out.
//
//   /register       POST stores a registration record, DELETE removes the equal one
//   /registrations  GET lists them, sorted by repo then url
//   /webhook        POST takes a signed Forgejo (or Gitea) webhook delivery
//   /healthz        any method: 200
//
// /register and /registrations answer only callers from the allowed networks, and never a
// request that came through a proxy (it carries Forwarded, X-Forwarded-For or X-Real-IP):
// behind a proxy every caller would look local. /webhook trusts nothing but the signature.
// A webhook is answered only once its events are durable in the outbox, and never waits for a
// delivery.
//
// Thread-safety: handlers run concurrently; the service holds only constant state, and the store
// and the deliverer synchronise themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/common/http_types.h"
#include "src/common/logger.h"
#include "src/relay/cidr.h"
#include "src/relay/delivery.h"
#include "src/relay/relay_store.h"
#include "src/relay/target.h"

namespace norvo::relay {

// Webhook bodies up to this size are taken; larger ones get 413.
inline constexpr std::size_t kMaxWebhookBytes = 10 * 1024 * 1024;

// Loopback and the private ranges: who may register when no --allow-from is given.
std::vector<IpNetwork> defaultAllowedNetworks();

struct RelayServiceConfig {
  std::string secret;  // the webhook secret; never logged
  std::vector<IpNetwork> allowFrom;
  Resolver resolver = systemResolve;  // for checking registration targets
  // Called with the URLs that got new events (the deliverer's notify); may be empty.
  std::function<void(const std::vector<std::string>&)> onQueued;
};

class RelayService {
 public:
  RelayService(RelayStore& store, Logger& logger, RelayServiceConfig config);

  http::Router Router() const;

  http::Response HandleRegister(const http::Request& request) const;
  http::Response HandleRegistrations(const http::Request& request) const;
  http::Response HandleWebhook(const http::Request& request) const;

 private:
  // nullopt when the caller may use the registration paths, else the answer.
  std::optional<http::Response> refuseCaller(const http::Request& request) const;

  // Constant after construction.
  RelayStore& store_;
  Logger& logger_;
  const RelayServiceConfig config_;
};

}  // namespace norvo::relay
