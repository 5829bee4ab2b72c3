// What became of the webhooks the relay received and of the deliveries they caused: the ring of
// recent webhooks shown by GET /events and the status page, and the relay's Prometheus metrics.
//
// The relay service records each webhook where its answer is decided; the deliverer records each
// attempt's result. Both only touch memory here, so GET /events and GET /metrics never wait for
// the database or for a delivery in flight. The table sizes (registrations, queued events) come
// from the store's own counters, handed in by setCounts() just before the metrics are written.
//
// Webhooks that fail the signature check (or are too large to check) are counted, but are not
// kept in the ring: anyone can send them, and they must not push the real ones out.
//
// Thread-safety: every operation may be called from any thread. The ring has its own mutex, held
// only to change it or to copy it out; the metrics are thread-safe on their own. No other lock
// is ever taken while the ring's is held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/http/http_types.h"
#include "src/common/monitor/metrics.h"
#include "src/common/monitor/recent_ring.h"
#include "src/common/time_format.h"
#include "src/relay/store/relay_store.h"

namespace norvo::relay {

// What the relay answered to one webhook.
enum class WebhookResult {
  kAccepted,         // signed and queued (for as many URLs as registrations match, maybe none)
  kBadSignature,     // missing or wrong signature: 401
  kDuplicate,        // its delivery id was seen before: acknowledged, nothing queued
  kIgnored,          // an event kind or action the relay does not forward
  kInvalidPayload,   // signed, but not a payload the relay can read: 400
  kTooLarge,         // body over the limit: 413
  kUnsupportedType,  // neither JSON nor form content: 415
  kError,            // the database failed: 500
};

// The result's name in JSON and in the metrics' "result" label: "accepted", "bad_signature",
// "duplicate", "ignored", "invalid_payload", "too_large", "unsupported_type", "error".
std::string_view webhookResultName(WebhookResult result);

// What one delivery attempt came to, as the deliverer decided.
enum class DeliveryResult {
  kDelivered,  // the target took it
  kRetried,    // it failed and will be tried again after a back-off
  kDropped,    // given up: refused by the target, sent but unanswered, or retried too long
};

// "delivered", "retried", "dropped".
std::string_view deliveryResultName(DeliveryResult result);

// One row of the ring. Texts from outside are kept up to kMaxFieldBytes each.
struct RecordedWebhook {
  struct Target {
    std::int64_t outboxId = 0;
    std::string url;     // without user information
    std::string state;   // "queued", then "retrying", "delivered" or "dropped"
    std::string detail;  // the last failed attempt's result
  };
  WallTime time;
  std::string event;     // the event header as sent
  std::string delivery;  // the delivery id header as sent
  std::string repo;      // of the forwarded event; "" when none was made
  std::int64_t issue = 0;
  std::string user;
  WebhookResult result = WebhookResult::kIgnored;
  std::string detail;  // why a payload was refused
  std::vector<Target> targets;
};

class RelayRecorder {
 public:
  static constexpr std::size_t kCapacity = 100;
  static constexpr std::size_t kMaxFieldBytes = 1024;

  RelayRecorder();
  RelayRecorder(const RelayRecorder&) = delete;
  RelayRecorder& operator=(const RelayRecorder&) = delete;

  // A signed webhook and its answer. forwarded: the event made of it, nullptr when none was;
  // urls and ids: where it was queued (AcceptResult). Counted in norvo_relay_webhooks_total.
  void recordWebhook(std::string_view event, std::string_view delivery,
                     const wakeupEvent* forwarded, WebhookResult result,
                     std::string_view detail = {}, const std::vector<std::string>& urls = {},
                     const std::vector<std::int64_t>& ids = {});
  // A webhook refused before its signature was trusted (kBadSignature, kTooLarge,
  // kUnsupportedType): counted only.
  void countRefused(WebhookResult result);

  // One attempt's result for an outbox entry. detail: the attempt's result text when it failed.
  void recordDelivery(const OutboxEntry& entry, DeliveryResult result, std::string_view detail,
                      std::int64_t nowMs);

  // The store's table sizes, for the gauges.
  void setCounts(const StoreCounts& counts);
  // Target URLs failing for longer than the retry window, as the deliverer last counted them.
  void setFailingTargets(std::int64_t count);

  // {"now":"<RFC 3339>","refused":N,"last_refused":"<RFC 3339 or empty>","webhooks":[...]},
  // newest first.
  std::string eventsJson() const;
  // GET /events: eventsJson() and a line feed; other methods get the plain-text 405.
  http::Response handleEvents(const http::Request& request) const;
  // GET /metrics.
  http::Response handleMetrics(const http::Request& request) const {
    return metrics_.handle(request);
  }
  const metrics::Metrics& metrics() const { return metrics_; }

 private:
  struct EarlyResult {
    std::int64_t outboxId;
    std::string state;
    std::string detail;
  };
  static void apply(RecordedWebhook::Target& target, const EarlyResult& result);

  // Constant after construction: the registry and its families.
  metrics::Metrics metrics_;
  metrics::Family<metrics::Counter>& webhooks_;
  // webhooks_' series per WebhookResult, looked up once: finding one by its label costs a lock,
  // an allocation and a search.
  std::array<metrics::Counter*, 8> webhookCounters_{};
  metrics::Family<metrics::Counter>& deliveries_;
  metrics::Histogram& latency_;
  metrics::Gauge& queued_;
  metrics::Gauge& registrations_;
  metrics::Gauge& failing_;

  mutable std::mutex mu_;             // guards the four fields below
  monitor::RecentRing<RecordedWebhook> ring_{kCapacity};
  // Results that arrived before their webhook was in the ring (a worker already busy with the
  // URL can deliver an event before its intake is recorded), newest last, a few at most.
  std::deque<EarlyResult> early_;
  std::int64_t refused_ = 0;
  WallTime lastRefused_ = kZeroTime;
};

}  // namespace norvo::relay
