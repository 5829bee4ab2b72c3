// The relay's HTTP interface: registrations in, Forgejo webhooks in, forge events queued out.
//
//   /register       POST stores a registration record, DELETE removes the equal one; only
//                   application/json, and never from a web page (Origin, Sec-Fetch-Site)
//   /registrations  GET lists them, sorted by repo then url
//   /webhook        POST takes a signed Forgejo (or Gitea) webhook delivery
//   /healthz        any method: 200
//   /               GET: the status page (targets, registrations, recent webhooks)
//   /targets        GET: per target URL its queue and last delivery result, as JSON
//   /events         GET: the ring of recent webhooks and what became of them, as JSON
//   /metrics        GET: Prometheus metrics
//
// Every path but /webhook and /healthz answers only callers from the allowed networks, and never
// a request that came through a proxy (it carries Forwarded, X-Forwarded-For or X-Real-IP):
// behind a proxy every caller would look local. /webhook trusts nothing but the signature.
// /healthz, /, /events and /metrics read only memory and run on the server's I/O threads, so
// they answer even while every worker waits for the database.
// A webhook is answered only once its events are durable in the outbox, and never waits for a
// delivery. Its checks (signature, payload) run on the I/O thread that read it, or on a worker for
// a large body; a signed event then goes to the service's intake thread, which commits every event
// that arrived meanwhile in one transaction and answers each after the commit. So no thread waits
// per webhook, and the intake thread alone writes the webhook log lines.
//
// Refused webhooks are logged at most once a second, with a count of those left out: anyone who
// can reach /webhook can send them at any rate.
//
// Thread-safety: handlers run concurrently; the service holds constant state, a log throttle that
// synchronises itself and the intake thread's queue (with its own lock), and the store and the
// deliverer synchronise themselves. The destructor commits and answers what is queued, then ends
// the intake thread: destroy the server first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/http/http_types.h"
#include "src/common/log/log_throttle.h"
#include "src/common/log/logger.h"
#include "src/common/monitor/status_page.h"
#include "src/common/net/ip.h"
#include "src/relay/delivery.h"
#include "src/relay/relay_recorder.h"
#include "src/relay/store/relay_store.h"
#include "src/relay/target.h"

namespace norvo::relay {

// Webhook bodies up to this size (inclusive) are taken; larger ones get 413.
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
  // recorder: where webhooks are recorded for /events and /metrics (the deliverer records into
  // the same one); a fresh one when empty.
  RelayService(RelayStore& store, Logger& logger, RelayServiceConfig config,
               std::shared_ptr<RelayRecorder> recorder = nullptr);
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  http::Router Router() const;

  http::Response HandleRegister(const http::Request& request) const;
  http::Response HandleRegistrations(const http::Request& request) const;
  // Waits for the answer: for a caller on a thread that may block.
  http::Response HandleWebhook(const http::Request& request) const;
  // Answers through respond once the event is committed; never waits for the database itself.
  void HandleWebhookAsync(http::Request& request, http::Responder respond) const;
  http::Response HandleStatusPage(const http::Request& request) const;
  http::Response HandleTargets(const http::Request& request) const;
  http::Response HandleEvents(const http::Request& request) const;
  http::Response HandleMetrics(const http::Request& request) const;

 private:
  // nullopt when the caller may use the registration paths, else the answer.
  std::optional<http::Response> refuseCaller(const http::Request& request) const;
  // DELETE /register: removes every stored registration that names the same one as record.
  http::Response deregister(const agentRegistration& record) const;
  class IntakeQueue;

  // The checks of a webhook; a signed event goes to the intake thread, which answers it.
  void screenWebhook(const http::Request& request, const http::Responder& respond) const;
  // Answers now, or once line is logged (by the intake thread) when there is one.
  void answer(const http::Responder& respond, http::Response response, std::string line) const;
  // The log line for a refused webhook, "" when one was written less than a second ago.
  std::string refusedLine(const http::Request& request, int status, std::string_view reason) const;

  // Constant after construction.
  RelayStore& store_;
  Logger& logger_;
  const RelayServiceConfig config_;
  const std::shared_ptr<RelayRecorder> recorderOwner_;
  RelayRecorder& recorder_;  // *recorderOwner_
  const status::PageSpec page_;

  mutable LogThrottle refusalLog_{std::chrono::seconds(1)};
  // Declared last: its thread, which uses everything above, ends first.
  const std::unique_ptr<IntakeQueue> intake_;
};

}  // namespace norvo::relay
