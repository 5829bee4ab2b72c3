// What became of the forge events the dispatcher received: the ring of recent events shown by
// GET /events and the status page, and the dispatcher's Prometheus metrics.
//
// The Dispatcher owns one EventRecorder and calls it where an outcome is decided (a dispatch, a
// follow-up, no slot, a stop, an ignored event, a failed comment). The metrics are updated at the
// same points, and the slot gauges whenever the slot table changes, so GET /metrics and GET /events
// read only this object and never wait for the Dispatcher's mutex, which a dispatch may hold for
// a long time.
//
// Thread-safety: every operation may be called from any thread. The ring has its own mutex, held
// only to add an event or to copy the ring out; the metrics are thread-safe on their own. Neither
// is ever taken before the Dispatcher's mutex, only (possibly) while it is held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/http/http_types.h"
#include "src/common/monitor/metrics.h"
#include "src/common/monitor/recent_ring.h"
#include "src/common/time_format.h"
#include "src/protocol/forge_event.h"

namespace norvo::dispatcher {

using protocol::wakeupEvent;

// Every outcome an event can have. Not every one is reached by every build of the rules: an
// outcome is recorded where the rule that decides it runs.
enum class Outcome {
  kDispatched,     // a free slot took the issue (slot set)
  kFollowUp,       // the issue's busy slot took a follow-up (slot set)
  kQueued,         // waiting for a slot
  kNoSlot,         // no slot took it; the requester was told
  kStopped,        // a stop, a closed pull request or issue (slot set when one was working on it)
  kRefused,        // the sender may not give this command (nothing is said on the issue)
  kIgnored,        // nothing to do: no command, an event kind without rules, or not allowed
  kCommentFailed,  // the action stands but its comment could not be posted (detail says which)
};

// The outcome's name in JSON and in the metrics' "outcome" label: "dispatched", "follow_up",
// "queued", "no_slot", "stopped", "refused", "ignored", "comment_failed".
std::string_view outcomeName(Outcome outcome);

// One row of the ring. Texts from the event are kept up to kMaxFieldBytes each.
struct RecordedEvent {
  WallTime time;
  std::string kind;  // the event name as sent
  std::string repo;
  std::int64_t issue = 0;
  std::string user;
  std::string command;  // "/claude <intent>", "/claude stop", or "" when there was none
  Outcome outcome = Outcome::kIgnored;
  std::string slot;    // the slot concerned, "" when none
  std::string detail;  // a short explanation, e.g. the failed comment's error
};

class EventRecorder {
 public:
  static constexpr std::size_t kCapacity = 100;
  static constexpr std::size_t kMaxFieldBytes = 1024;

  EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Adds the event to the ring (dropping the oldest beyond kCapacity) and counts it in
  // norvo_dispatcher_events_total{kind,outcome}. The kind label is the event name when it is one
  // the dispatcher knows, "other" otherwise, so no sender can grow the number of series.
  void record(const wakeupEvent& event, std::string_view command, Outcome outcome,
              std::string_view slot = {}, std::string_view detail = {});

  // Counters and timings of the actions behind the outcomes.
  void countDispatch(bool followUp);
  void countNoSlot();
  metrics::Histogram& slotCallDuration(std::string_view call);  // "healthz" or "wakeup"
  void countSlotCallFailure(std::string_view call);
  metrics::Histogram& commentPostDuration() { return commentDuration_; }
  void countCommentFailure();
  // Called with the table's figures whenever it changes (and once when it is filled).
  void setSlotCounts(std::size_t total, std::size_t busy);
  // Called with the queue's length whenever it changes.
  void setQueueLength(std::size_t length) { queueLength_.set(static_cast<double>(length)); }

  // The ring, newest first, as {"now":"<RFC 3339>","events":[...]}.
  std::string eventsJson() const;
  // GET /events: eventsJson() and a line feed; other methods get the plain-text 405.
  http::Response handleEvents(const http::Request& request) const;
  // GET /metrics.
  http::Response handleMetrics(const http::Request& request) const {
    return metrics_.handle(request);
  }
  const metrics::Metrics& metrics() const { return metrics_; }

 private:
  // Constant after construction: the registry and its families (their values change, the
  // references do not).
  metrics::Metrics metrics_;
  metrics::Family<metrics::Counter>& events_;
  // events_'s series by kind label and outcome, found once: counting an event then takes no
  // lock and builds no label list.
  static constexpr std::size_t kKindCount = 5;
  static constexpr std::size_t kOutcomeCount = 8;
  std::array<std::array<metrics::Counter*, kOutcomeCount>, kKindCount> eventCounts_{};
  metrics::Family<metrics::Counter>& dispatches_;
  metrics::Counter& noSlot_;
  metrics::Gauge& slots_;
  metrics::Gauge& busySlots_;
  metrics::Gauge& queueLength_;
  metrics::Family<metrics::Histogram>& slotCalls_;
  metrics::Family<metrics::Counter>& slotCallFailures_;
  metrics::Histogram& commentDuration_;
  metrics::Counter& commentFailures_;

  mutable std::mutex mu_;  // guards rows_ and oldest_
  // The ring, guarded by mu_: filled up to kCapacity rows, then each new event overwrites the
  // oldest in place, so its texts reuse the buffers they had and recording allocates nothing.
  std::vector<RecordedEvent> rows_;
  std::size_t oldest_ = 0;  // guarded by mu_: the next row to overwrite once rows_ is full
};

}  // namespace norvo::dispatcher
