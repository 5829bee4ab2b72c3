/*
 * Keeps a fixed ring of the last kCapacity event outcomes alongside the dispatcher's Prometheus
 * series. The constructor registers each family and creates every label series up front. It also
 * caches the events counter for each (kind, outcome) pair in eventCounts_, so record() only
 * indexes and increments. record() bumps that counter, then under mu_ writes one ring row: it
 * appends until the ring is full and afterwards overwrites at oldest_. eventsJson() copies the
 * ring under mu_ and serializes it newest first outside the lock.
 */
#include "src/dispatcher/event_recorder.h"

#include <array>
#include <chrono>
#include <utility>

#include "src/common/json/json_writer.h"
#include "src/common/text.h"
#include "src/dispatcher/event_intake.h"

namespace norvo::dispatcher {
namespace {

// Same order as the second dimension of eventCounts_; outcomeIndex maps an Outcome back to its
// position here.
constexpr std::array kOutcomes = {Outcome::kDispatched, Outcome::kFollowUp, Outcome::kQueued,
                                  Outcome::kNoSlot,     Outcome::kStopped,  Outcome::kRefused,
                                  Outcome::kIgnored,    Outcome::kCommentFailed};
// The last label, "other", collects every event name not listed before it, so the kind label never
// has more than five values.
constexpr std::array<std::string_view, 5> kKindLabels = {"issue_comment", "pull_request_closed",
                                                         "issue_closed", "action_run", "other"};
// Call labels whose histogram and failure series exist from construction.
constexpr std::array<std::string_view, 2> kSlotCalls = {"healthz", "wakeup"};

// The kind label's index in kKindLabels: the event name when the dispatcher knows it, "other"
// (the last) otherwise.
std::size_t kindIndex(std::string_view kind) {
  // The loop stops before the last entry, so an unlisted name such as "push" falls through to
  // index 4, "other".
  for (std::size_t i = 0; i + 1 < kKindLabels.size(); ++i) {
    if (kind == kKindLabels[i]) return i;
  }
  return kKindLabels.size() - 1;
}

// target set to text, cut as cappedText does; a short text reuses target's buffer.
void assignCapped(std::string& target, std::string_view text) {
  // Up to kMaxFieldBytes, assign copies into the existing string, so an overwritten ring row keeps
  // its capacity; only longer text goes through cappedText.
  if (text.size() <= EventRecorder::kMaxFieldBytes) {
    target.assign(text);
  } else {
    target = cappedText(text, EventRecorder::kMaxFieldBytes);
  }
}

// The outcome's index in kOutcomes.
std::size_t outcomeIndex(Outcome outcome) {
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    if (kOutcomes[i] == outcome) return i;
  }
  // A value missing from kOutcomes is counted under index 0.
  return 0;
}

}  // namespace

std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDispatched: return "dispatched";
    case Outcome::kFollowUp: return "follow_up";
    case Outcome::kQueued: return "queued";
    case Outcome::kNoSlot: return "no_slot";
    case Outcome::kStopped: return "stopped";
    case Outcome::kRefused: return "refused";
    case Outcome::kIgnored: return "ignored";
    case Outcome::kCommentFailed: return "comment_failed";
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  return "ignored";
}

EventRecorder::EventRecorder()
    : events_(metrics_.counter("norvo_dispatcher_events_total",
                               "Forge events received, by event kind and outcome.",
                               {"kind", "outcome"})),
      dispatches_(metrics_.counter("norvo_dispatcher_dispatches_total",
                                   "Dispatch messages accepted by a slot, new or follow-up.",
                                   {"type"})),
      noSlot_(metrics_
                  .counter("norvo_dispatcher_no_slot_total",
                           "Dispatches that found no slot to take them.")
                  .with(metrics::LabelValues{})),
      slots_(metrics_.gauge("norvo_dispatcher_slots", "Configured slots.")
                 .with(metrics::LabelValues{})),
      busySlots_(metrics_.gauge("norvo_dispatcher_busy_slots", "Slots working on an issue.")
                     .with(metrics::LabelValues{})),
      queueLength_(metrics_.gauge("norvo_dispatcher_queue_length",
                                  "Requests waiting for a free slot.")
                       .with(metrics::LabelValues{})),
      slotCalls_(metrics_.histogram("norvo_dispatcher_slot_call_duration_seconds",
                                    "Duration of calls to slots' listeners, by call.",
                                    metrics::networkSecondsBuckets(), {"call"})),
      slotCallFailures_(metrics_.counter("norvo_dispatcher_slot_call_failures_total",
                                         "Calls to slots that failed or were refused, by call.",
                                         {"call"})),
      commentDuration_(metrics_
                           .histogram("norvo_dispatcher_comment_post_duration_seconds",
                                      "Duration of comment posts to Forgejo.",
                                      metrics::networkSecondsBuckets())
                           .with(metrics::LabelValues{})),
      commentFailures_(metrics_
                           .counter("norvo_dispatcher_comment_failures_total",
                                    "Comments that could not be posted to Forgejo.")
                           .with(metrics::LabelValues{})) {
  // rows_ never grows past kCapacity, so this reservation means emplace_back in record() never
  // reallocates.
  rows_.reserve(kCapacity);
  // Every series exists from the start, so a rate over it is defined before the first event.
  static_assert(kKindLabels.size() == kKindCount && kOutcomes.size() == kOutcomeCount);
  // Fills all 5 × 8 = 40 pointers; record() dereferences its entry without a check, so every pair
  // must be set here.
  for (std::size_t k = 0; k < kKindLabels.size(); ++k) {
    for (std::size_t o = 0; o < kOutcomes.size(); ++o) {
      eventCounts_[k][o] = &events_.with({kKindLabels[k], outcomeName(kOutcomes[o])});
    }
  }
  // The only two labels countDispatch passes.
  dispatches_.with({"new"});
  dispatches_.with({"follow_up"});
  for (std::string_view call : kSlotCalls) {
    slotCalls_.with({call});
    slotCallFailures_.with({call});
  }
}

void EventRecorder::record(const wakeupEvent& event, std::string_view command, Outcome outcome,
                           std::string_view slot, std::string_view detail) {
  // Incremented before mu_ is taken; the counter does not need the ring's lock.
  eventCounts_[kindIndex(event.Event)][outcomeIndex(outcome)]->inc();
  // Read before the lock, so the row's time is when record was called rather than when mu_ was
  // obtained.
  const WallTime now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  RecordedEvent* row = nullptr;
  // While filling, oldest_ stays 0, which is the oldest row; once full, the row at oldest_ is
  // overwritten and oldest_ advances, wrapping from 99 back to 0.
  if (rows_.size() < kCapacity) {
    row = &rows_.emplace_back();
  } else {
    row = &rows_[oldest_];
    oldest_ = (oldest_ + 1) % kCapacity;
  }
  // Every field is set, so nothing of the row it replaces is left.
  row->time = now;
  assignCapped(row->kind, event.Event);
  assignCapped(row->repo, event.Repo);
  row->issue = event.Issue;
  assignCapped(row->user, event.User);
  assignCapped(row->command, command);
  row->outcome = outcome;
  row->slot.assign(slot);
  assignCapped(row->detail, detail);
}

void EventRecorder::countDispatch(bool followUp) {
  dispatches_.with({followUp ? "follow_up" : "new"}).inc();
}

void EventRecorder::countNoSlot() { noSlot_.inc(); }

metrics::Histogram& EventRecorder::slotCallDuration(std::string_view call) {
  return slotCalls_.with({call});
}

void EventRecorder::countSlotCallFailure(std::string_view call) {
  slotCallFailures_.with({call}).inc();
}

void EventRecorder::countCommentFailure() { commentFailures_.inc(); }

void EventRecorder::setSlotCounts(std::size_t total, std::size_t busy) {
  slots_.set(static_cast<double>(total));
  busySlots_.set(static_cast<double>(busy));
}

std::string EventRecorder::eventsJson() const {
  // The ring is copied under mu_ and formatted after the lock is released, so record() waits only
  // for the copy.
  std::vector<RecordedEvent> copy;
  std::size_t oldest = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    copy = rows_;
    oldest = oldest_;
  }
  // Newest first: the row before the oldest, going back round the ring.
  std::vector<const RecordedEvent*> newestFirst;
  newestFirst.reserve(copy.size());
  for (std::size_t i = 0; i < copy.size(); ++i) {
    // With a full ring and oldest 3, i=0 gives (3+100-1)%100 = 2, the last row written; a partial
    // ring of 5 has oldest 0, giving 4. An empty ring skips the loop, so the modulo never divides
    // by zero.
    newestFirst.push_back(&copy[(oldest + copy.size() - 1 - i) % copy.size()]);
  }
  JsonWriter w;
  w.beginObject();
  // Serialization time, so a reader can compare it with each row's time.
  w.key("now").string(formatRfc3339(std::chrono::system_clock::now()));
  w.key("events").beginArray();
  for (const RecordedEvent* newest : newestFirst) {
    const RecordedEvent& row = *newest;
    w.beginObject();
    w.key("time").string(formatRfc3339(row.time));
    w.key("kind").string(row.kind);
    w.key("repo").string(row.repo);
    w.key("issue").integer(row.issue);
    w.key("user").string(row.user);
    w.key("command").string(row.command);
    w.key("outcome").string(outcomeName(row.outcome));
    w.key("slot").string(row.slot);
    w.key("detail").string(row.detail);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

http::Response EventRecorder::handleEvents(const http::Request& request) const {
  // The JSON is handed over as a callback rather than built here.
  return monitor::eventsResponse(request, [this] { return eventsJson(); });
}

}  // namespace norvo::dispatcher
