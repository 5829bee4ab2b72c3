/*
 * Implements the relay's recorder: Prometheus counters, a histogram and gauges, plus a ring of
 * recent webhooks whose per-target states follow their deliveries. recordWebhook adds a row whose
 * targets start as "queued"; recordDelivery later finds the target by outbox id and updates its
 * state. A delivery result that arrives before its row exists is parked in early_ and applied when
 * recordWebhook adds that row. The ring, early_ and the refusal count change only under mu_, and
 * eventsJson copies them out under the lock and formats outside it.
 */
#include "src/relay/relay_recorder.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "src/common/json/json_writer.h"
#include "src/common/text.h"
#include "src/relay/target.h"

namespace norvo::relay {
namespace {

// Lists every WebhookResult so the constructor can create each labelled series up front; the
// static_assert ties its length to webhookCounters_.
constexpr std::array kWebhookResults = {
    WebhookResult::kAccepted,       WebhookResult::kBadSignature, WebhookResult::kDuplicate,
    WebhookResult::kIgnored,        WebhookResult::kInvalidPayload, WebhookResult::kTooLarge,
    WebhookResult::kUnsupportedType, WebhookResult::kError};
constexpr std::array kDeliveryResults = {DeliveryResult::kDelivered, DeliveryResult::kRetried,
                                         DeliveryResult::kDropped};
// Bounds early_: beyond this, the oldest parked results are dropped, so results whose rows never
// appear cannot grow the deque without limit.
constexpr std::size_t kMaxEarlyResults = 64;

// From a few milliseconds on a quiet LAN to an hour of retries.
const std::vector<double>& latencyBuckets() {
  // Histogram upper bounds in seconds, ascending.
  static const std::vector<double> buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,  2.5,
                                              5,     10,   30,    60,   300, 900,  1800, 3600};
  return buckets;
}

// The target state shown in the ring; it differs from the metric label for kRetried, "retrying"
// here against "retried" there.
std::string_view stateOf(DeliveryResult result) {
  switch (result) {
    case DeliveryResult::kDelivered: return "delivered";
    case DeliveryResult::kRetried: return "retrying";
    case DeliveryResult::kDropped: return "dropped";
  }
  return "dropped";
}

}  // namespace

std::string_view webhookResultName(WebhookResult result) {
  switch (result) {
    case WebhookResult::kAccepted: return "accepted";
    case WebhookResult::kBadSignature: return "bad_signature";
    case WebhookResult::kDuplicate: return "duplicate";
    case WebhookResult::kIgnored: return "ignored";
    case WebhookResult::kInvalidPayload: return "invalid_payload";
    case WebhookResult::kTooLarge: return "too_large";
    case WebhookResult::kUnsupportedType: return "unsupported_type";
    case WebhookResult::kError: return "error";
  }
  // Reached only for a value outside the enumerators.
  return "error";
}

std::string_view deliveryResultName(DeliveryResult result) {
  switch (result) {
    case DeliveryResult::kDelivered: return "delivered";
    case DeliveryResult::kRetried: return "retried";
    case DeliveryResult::kDropped: return "dropped";
  }
  return "dropped";
}

// metrics_ is declared before the families, so it exists when they are registered. The unlabelled
// histogram and gauges have their single series fetched once here.
RelayRecorder::RelayRecorder()
    : webhooks_(metrics_.counter("norvo_relay_webhooks_total",
                                 "Webhooks received, by what the relay answered.", {"result"})),
      deliveries_(metrics_.counter(
          "norvo_relay_deliveries_total",
          "Delivery attempts, by result: delivered, retried (failed, tried again later) or "
          "dropped (given up).",
          {"result"})),
      latency_(metrics_
                   .histogram("norvo_relay_delivery_latency_seconds",
                              "Time from a webhook's acceptance to its event's delivery.",
                              latencyBuckets())
                   .with(metrics::LabelValues{})),
      queued_(metrics_
                  .gauge("norvo_relay_outbox_events",
                         "Events waiting for delivery, counted once per target URL.")
                  .with(metrics::LabelValues{})),
      registrations_(metrics_.gauge("norvo_relay_registrations", "Stored registrations.")
                         .with(metrics::LabelValues{})),
      failing_(metrics_
                   .gauge("norvo_relay_failing_targets",
                          "Target URLs whose deliveries have failed, without a success since, "
                          "for longer than the retry window.")
                   .with(metrics::LabelValues{})) {
  // Every series exists from the start, so a rate over it is defined before the first webhook.
  static_assert(kWebhookResults.size() == std::tuple_size_v<decltype(webhookCounters_)>);
  // Indexes by the enumerator's value, which works because the enumerators run 0 to 7 in the order
  // kWebhookResults lists them.
  for (WebhookResult result : kWebhookResults) {
    webhookCounters_[static_cast<std::size_t>(result)] =
        &webhooks_.with({webhookResultName(result)});
  }
  // Creates each delivery series at zero; recordDelivery looks it up by label again each time.
  for (DeliveryResult result : kDeliveryResults) deliveries_.with({deliveryResultName(result)});
}

// Overwrites the detail only when the result carries one, so a target that is finally delivered
// keeps the text of its last failed attempt.
void RelayRecorder::apply(RecordedWebhook::Target& target, const EarlyResult& result) {
  target.state = result.state;
  if (!result.detail.empty()) target.detail = result.detail;
}

void RelayRecorder::recordWebhook(std::string_view event, std::string_view delivery,
                                  const wakeupEvent* forwarded, WebhookResult result,
                                  std::string_view detail, const std::vector<std::string>& urls,
                                  const std::vector<std::int64_t>& ids) {
  webhookCounters_[static_cast<std::size_t>(result)]->inc();
  // Built outside the lock, with each outside text capped. With no forwarded event, repo and user
  // are empty and issue is 0.
  RecordedWebhook row{.time = std::chrono::system_clock::now(),
                      .event = cappedText(event, kMaxFieldBytes),
                      .delivery = cappedText(delivery, kMaxFieldBytes),
                      .repo = forwarded ? cappedText(forwarded->Repo, kMaxFieldBytes) : "",
                      .issue = forwarded ? forwarded->Issue : 0,
                      .user = forwarded ? cappedText(forwarded->User, kMaxFieldBytes) : "",
                      .result = result,
                      .detail = cappedText(detail, kMaxFieldBytes),
                      .targets = {}};
  // Pairs urls and ids by index, and extra entries in the longer list are ignored: 3 URLs with 2
  // ids give 2 targets.
  for (std::size_t i = 0; i < urls.size() && i < ids.size(); ++i) {
    row.targets.push_back(
        {.outboxId = ids[i], .url = displayUrl(urls[i]), .state = "queued", .detail = {}});
  }
  // The match against early_ and the push happen under one lock, so a concurrent recordDelivery
  // either finds this row or has already parked its result.
  std::lock_guard<std::mutex> lock(mu_);
  for (RecordedWebhook::Target& target : row.targets) {
    // Applies every parked result for the id, oldest first, so the newest wins: "retrying" then
    // "delivered" ends as "delivered" with the retry's detail kept.
    for (auto it = early_.begin(); it != early_.end();) {
      if (it->outboxId == target.outboxId) {
        apply(target, *it);
        it = early_.erase(it);
      } else {
        ++it;
      }
    }
  }
  ring_.push(std::move(row));
}

// Refused webhooks add to the metric and the refusal count but never enter the ring.
void RelayRecorder::countRefused(WebhookResult result) {
  webhookCounters_[static_cast<std::size_t>(result)]->inc();
  std::lock_guard<std::mutex> lock(mu_);
  ++refused_;
  lastRefused_ = std::chrono::system_clock::now();
}

void RelayRecorder::recordDelivery(const OutboxEntry& entry, DeliveryResult result,
                                   std::string_view detail, std::int64_t nowMs) {
  deliveries_.with({deliveryResultName(result)}).inc();
  if (result == DeliveryResult::kDelivered) {
    // Seconds since acceptance, clamped at 0 if the clock went back. Accepted at 1000 ms and
    // delivered at 3500 ms gives 2.5, counted in the 2.5 bucket.
    latency_.observe(static_cast<double>(std::max<std::int64_t>(0, nowMs - entry.acceptedAtMs)) /
                     1000.0);
  }
  // Built before the lock. A delivered result has no detail, so apply leaves the earlier failure
  // text in place.
  EarlyResult update{.outboxId = entry.id,
                     .state = std::string(stateOf(result)),
                     .detail = result == DeliveryResult::kDelivered
                                   ? std::string()
                                   : cappedText(detail, kMaxFieldBytes)};
  std::lock_guard<std::mutex> lock(mu_);
  // Outbox ids only grow, so the entry is most likely in one of the newest rows.
  for (auto row = ring_.rbegin(); row != ring_.rend(); ++row) {
    for (RecordedWebhook::Target& target : row->targets) {
      if (target.outboxId == entry.id) {
        apply(target, update);
        return;
      }
    }
  }
  // Not in the ring: its intake is about to be recorded, or it is older than the ring (queued
  // before a restart, or pushed out), in which case it leaves early_ again soon.
  early_.push_back(std::move(update));
  while (early_.size() > kMaxEarlyResults) early_.pop_front();
}

// Sets the queue and registration gauges from the store's counts; the service calls it just before
// writing metrics.
void RelayRecorder::setCounts(const StoreCounts& counts) {
  queued_.set(static_cast<double>(counts.queued));
  registrations_.set(static_cast<double>(counts.registrations));
}

void RelayRecorder::setFailingTargets(std::int64_t count) {
  failing_.set(static_cast<double>(count));
}

std::string RelayRecorder::eventsJson() const {
  // Copied so the lock is held only for the copy, not while the JSON is written.
  monitor::RecentRing<RecordedWebhook> copy(kCapacity);
  std::int64_t refused = 0;
  WallTime lastRefused = kZeroTime;
  {
    std::lock_guard<std::mutex> lock(mu_);
    copy = ring_;
    refused = refused_;
    lastRefused = lastRefused_;
  }
  JsonWriter w;
  w.beginObject();
  w.key("now").string(formatRfc3339(std::chrono::system_clock::now()));
  w.key("refused").integer(refused);
  // Stays empty until the first refusal, so kZeroTime is never printed.
  w.key("last_refused").string(refused > 0 ? formatRfc3339(lastRefused) : "");
  w.key("webhooks").beginArray();
  // Walks from the end of the ring backwards, giving newest first.
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
    w.beginObject();
    w.key("time").string(formatRfc3339(it->time));
    w.key("event").string(it->event);
    w.key("delivery").string(it->delivery);
    w.key("repo").string(it->repo);
    w.key("issue").integer(it->issue);
    w.key("user").string(it->user);
    w.key("result").string(webhookResultName(it->result));
    w.key("detail").string(it->detail);
    w.key("targets").beginArray();
    // The outbox id is used only for matching and is not written.
    for (const RecordedWebhook::Target& target : it->targets) {
      w.beginObject();
      w.key("url").string(target.url);
      w.key("state").string(target.state);
      w.key("detail").string(target.detail);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

http::Response RelayRecorder::handleEvents(const http::Request& request) const {
  // Passes eventsJson as a callable, and eventsResponse decides the answer by method.
  return monitor::eventsResponse(request, [this] { return eventsJson(); });
}

}  // namespace norvo::relay
