// Handing issues to slots and taking them away again.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "src/common/json/json_reader.h"
#include "src/common/json/json_writer.h"
#include "src/common/quote.h"
#include "src/dispatcher/dispatcher.h"
#include "src/dispatcher/event_intake.h"

namespace norvo::dispatcher {
namespace {

constexpr std::string_view kNoSlotComment =
    "No agent slots are available right now. Please try again in a moment.";

// A slot's identity check passes only on exactly 200; its answer to a message on any status
// below 300. A listener's refusal is a short line of text, shown without its line feed.
constexpr http::StatusCheck kHealthzAnswer{.accepted = http::Accepted::kExactly200,
                                           .body = http::BodyInError::kNone,
                                           .wording = "healthz returned "};
constexpr http::StatusCheck kWakeupAnswer{.accepted = http::Accepted::kBelow300,
                                          .body = http::BodyInError::kTrimmed,
                                          .wording = "slot returned HTTP "};

// Keys are written in alphabetical order. The dispatcher's own URL is included so the slot can
// reach the dispatcher.
std::string dispatchMessage(std::string_view selfURL, const wakeupEvent& event,
                            std::string_view intent) {
  JsonWriter w;
  w.beginObject();
  w.key("dispatcher_url").string(selfURL);
  w.key("event").string("dispatch");
  w.key("intent").string(intent);
  w.key("issue").integer(event.Issue);
  w.key("repo").string(event.Repo);
  w.key("title").string(event.Title);
  w.key("user").string(event.User);
  w.endObject();
  return w.take();
}

std::string stopMessage(std::string_view repo, std::int64_t issue) {
  JsonWriter w;
  w.beginObject();
  w.key("event").string("stop");
  w.key("issue").integer(issue);
  w.key("repo").string(repo);
  w.endObject();
  return w.take();
}

}  // namespace

// The caller must hold mu_; both callers in this file do. Slots are tried in the iteration order
// of slots_. A slot that fails the identity check or the post is logged and stays free, and the
// search moves on. The first slot that accepts is marked busy for this repo and issue. stopping_
// is read before each slot, so a stop ends the search between slot calls. Returns nullptr when
// stopped or when no slot accepted.
Dispatcher::slotState* Dispatcher::tryFreeSlots(std::string_view message, std::string_view repo,
                                                std::int64_t issue) {
  for (auto& [name, slot] : slots_) {
    if (stopping_) return nullptr;
    if (slot->Status != SlotStatus::kFree) {
      continue;
    }
    if (Status identity = verifySlotIdentity(*slot); !identity) {
      logger_.logf("dispatcher: slot {} identity check failed: {}", slot->Config.Name,
                   identity.error().text());
      continue;
    }
    if (Status posted = postToSlot(*slot, message); !posted) {
      logger_.logf("dispatcher: slot {} unreachable: {}", slot->Config.Name,
                   posted.error().text());
      continue;
    }
    slot->Status = SlotStatus::kBusy;
    slot->AssignedIssue = issue;
    slot->AssignedRepo = std::string(repo);
    slot->AssignedAt = std::chrono::system_clock::now();
    tableChanged();
    return slot.get();
  }
  return nullptr;
}

void Dispatcher::dispatchIssue(const wakeupEvent& event, std::string_view intent) {
  const std::string message = dispatchMessage(selfURL_, event, intent);

  assignment result;
  std::optional<stateSnapshot> changed;
  {
    // Held across every identity check and message post on purpose: two events for one issue
    // must not both find no sticky slot and take two free slots.
    std::lock_guard<std::mutex> lock(mu_);
    // A busy slot already holding this repo and issue is sticky: later events for the issue go to
    // it as follow-ups.
    slotState* sticky = nullptr;
    for (auto& [name, slot] : slots_) {
      if (slot->Status == SlotStatus::kBusy && slot->AssignedRepo == event.Repo &&
          slot->AssignedIssue == event.Issue) {
        sticky = slot.get();
        break;
      }
    }
    auto queued = std::find_if(queue_.begin(), queue_.end(), [&event](const queuedRequest& r) {
      return r.Repo == event.Repo && r.Issue == event.Issue;
    });
    // The cases are checked in order: a sticky slot, then an existing queue entry, then the free
    // slots. At most one of them applies.
    if (sticky != nullptr) {
      // A sticky slot that does not answer keeps its assignment; no free slot stands in for it.
      if (Status posted = postToSlot(*sticky, message); posted) {
        result = {.outcome = Assigned::kFollowUp, .slot = sticky->Config.Name};
      } else {
        logger_.logf("dispatcher: sticky slot {} unreachable: {}", sticky->Config.Name,
                     posted.error().text());
        result = {.outcome = Assigned::kNoSlot};
      }
    } else if (queued != queue_.end()) {
      // Still waiting: the newest instructions replace the old ones, the place is kept.
      queued->Intent = std::string(intent);
      result = {.outcome = Assigned::kStillQueued,
                .position = static_cast<std::size_t>(queued - queue_.begin()) + 1};
      changed = snapshotLocked();
    } else if (queueLimit_ == 0 || queue_.empty()) {
      // With requests waiting, a new one goes behind them rather than overtaking them.
      if (slotState* chosen = tryFreeSlots(message, event.Repo, event.Issue); chosen != nullptr) {
        result = {.outcome = Assigned::kDispatched, .slot = chosen->Config.Name};
        changed = snapshotLocked();
      }
    }
    // This is reached when no free slot took the event, or when free slots were not tried because
    // others are already waiting. For example, with a limit of 3 and one request queued, the event
    // is added as #2 and the worker is kicked.
    if (result.outcome == Assigned::kNoSlot && sticky == nullptr && queueLimit_ > 0) {
      if (queue_.size() < queueLimit_) {
        const bool othersWaiting = !queue_.empty();
        queue_.push_back(queuedRequest{.Repo = event.Repo,
                                       .Issue = event.Issue,
                                       .Title = event.Title,
                                       .User = event.User,
                                       .Intent = std::string(intent),
                                       .QueuedAt = std::chrono::system_clock::now()});
        result = {.outcome = Assigned::kQueued, .position = queue_.size()};
        changed = snapshotLocked();
        // Free slots may be waiting for the worker to hand them the requests ahead.
        if (othersWaiting) kickDrainLocked();
      } else {
        // Only the flag is set. The outcome stays kNoSlot, so the requester gets the no-slot
        // comment, and the log line mentions the full queue.
        result.queueFull = true;
      }
    }
  }
  // Persisting and posting the comment both happen after mu_ is released, so the comment call does
  // not hold up other dispatches.
  persist(changed);
  acknowledge(event, intent, result);
}

// Turns one assignment result into a log line, a counter, a comment body and a recorded outcome.
// Queued and still-queued results touch neither the dispatch nor the no-slot counter. A failed
// comment is recorded as kCommentFailed, with the intended outcome's name and the error text in
// the detail.
void Dispatcher::acknowledge(const wakeupEvent& event, std::string_view intent,
                             const assignment& result) {
  const std::string_view repo = event.Repo;
  const std::int64_t issue = event.Issue;
  std::string body;
  std::string_view failure;
  Outcome outcome = Outcome::kNoSlot;
  switch (result.outcome) {
    case Assigned::kNoSlot:
      if (result.queueFull) {
        logger_.logf("dispatcher: no free slot for issue={} repo={} and the queue is full", issue,
                     repo);
      } else {
        logger_.logf("dispatcher: no free slot for issue={} repo={}", issue, repo);
      }
      recorder_.countNoSlot();
      body = std::string(kNoSlotComment);
      failure = "post no-slot comment";
      break;
    case Assigned::kFollowUp:
      logger_.logf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", issue,
                   repo, result.slot);
      recorder_.countDispatch(true);
      body = "**" + result.slot + "** received your follow-up: " + std::string(intent);
      failure = "post follow-up ack comment";
      outcome = Outcome::kFollowUp;
      break;
    case Assigned::kDispatched:
      logger_.logf("dispatcher: assigned issue={} repo={} to slot={}", issue, repo, result.slot);
      recorder_.countDispatch(false);
      body =
          "Picked up by **" + result.slot + "** \u2014 I'll get started on: " + std::string(intent);
      failure = "post ack comment";
      outcome = Outcome::kDispatched;
      break;
    case Assigned::kQueued:
      logger_.logf("dispatcher: queued issue={} repo={} as #{}", issue, repo, result.position);
      body = fmt::format(
          "All slots are busy \u2014 queued as #{}; I'll start as soon as a slot is free.",
          result.position);
      failure = "post queued comment";
      outcome = Outcome::kQueued;
      break;
    case Assigned::kStillQueued:
      logger_.logf("dispatcher: updated queued issue={} repo={} at #{}", issue, repo,
                   result.position);
      body = fmt::format("Still queued as #{}; I'll start with: {}", result.position, intent);
      failure = "post queued comment";
      outcome = Outcome::kQueued;
      break;
  }
  // The recorded command is rebuilt from the intent rather than taken from the event.
  const std::string command = "/claude " + std::string(intent);
  if (Status s = commenter_->PostComment(repo, issue, body); !s) {
    logger_.logf("dispatcher: {} failed: {}", failure, s.error().text());
    recorder_.record(event, command, Outcome::kCommentFailed, result.slot,
                     std::string(outcomeName(outcome)) + "; comment failed: " + s.error().text());
    return;
  }
  recorder_.record(event, command, outcome, result.slot);
}

// Frees at most one busy slot for the issue, because the loop stops at the first match. Only when
// no busy slot matches does it remove the issue's queue entry instead. The state is persisted only
// when something changed.
Dispatcher::StopOutcome Dispatcher::stopSlotForIssue(std::string_view repo, std::int64_t issue) {
  const std::string message = stopMessage(repo, issue);

  std::optional<stateSnapshot> changed;
  StopOutcome outcome = StopOutcome::kNothing;
  std::string freed;
  {
    // Held across the one stop message, so the slot cannot be handed out again before it is
    // told.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, slot] : slots_) {
      if (slot->Status != SlotStatus::kBusy || slot->AssignedRepo != repo || slot->AssignedIssue != issue) {
        continue;
      }
      if (Status posted = postToSlot(*slot, message); !posted) {
        logger_.logf("dispatcher: stop signal to slot {} failed: {}", slot->Config.Name,
                     posted.error().text());
      }
      // Freed even when the slot did not take the message; AssignedAt keeps the last assignment.
      slot->Status = SlotStatus::kFree;
      slot->AssignedIssue = 0;
      slot->AssignedRepo.clear();
      freed = slot->Config.Name;
      tableChanged();
      outcome = StopOutcome::kStopped;
      // The freed slot may serve the head of the queue, so the worker is woken while the lock is
      // still held.
      kickDrainLocked();
      break;
    }
    if (outcome == StopOutcome::kNothing) {
      auto queued = std::find_if(queue_.begin(), queue_.end(), [&](const queuedRequest& r) {
        return r.Repo == repo && r.Issue == issue;
      });
      if (queued != queue_.end()) {
        queue_.erase(queued);
        outcome = StopOutcome::kUnqueued;
      }
    }
    if (outcome != StopOutcome::kNothing) changed = snapshotLocked();
  }
  persist(changed);
  switch (outcome) {
    case StopOutcome::kStopped:
      logger_.logf("dispatcher: slot {} marked free after stop", freed);
      break;
    case StopOutcome::kUnqueued:
      logger_.logf("dispatcher: removed issue={} repo={} from the queue", issue, repo);
      break;
    case StopOutcome::kNothing:
      logger_.logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
      break;
  }
  return outcome;
}

// Must be called with mu_ held, since drainRequested_ is read under mu_ by drainLoop. It does
// nothing when queueing is off (a limit of 0).
void Dispatcher::kickDrainLocked() {
  if (queueLimit_ == 0) return;
  drainRequested_ = true;
  drainCv_.notify_one();
}

// Holds mu_ except while drainQueue runs, which takes the lock for itself. Clearing
// drainRequested_ before unlocking means a kick that arrives during a drain sets the flag again,
// so another pass follows straight away. With an empty queue the loop sleeps until it is kicked or
// stopped.
void Dispatcher::drainLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (!drainRequested_) {
      // With requests waiting, look again after the retry period even without a kick: a slot
      // that failed its identity check may have come back.
      auto woken = [this] { return stopping_ || drainRequested_; };
      if (queue_.empty()) {
        drainCv_.wait(lock, woken);
      } else {
        drainCv_.wait_for(lock, queueRetry_, woken);
      }
      if (stopping_) break;
    }
    drainRequested_ = false;
    lock.unlock();
    drainQueue();
    lock.lock();
  }
}

// Serves the queue strictly in order, one head at a time. It stops when the queue is empty, when
// no slot is free, or when the head finds no slot that accepts. Each dispatched head is persisted
// and acknowledged outside the lock before the next one is tried.
void Dispatcher::drainQueue() {
  for (;;) {
    queuedRequest head;
    wakeupEvent event;
    std::string slot;
    std::optional<stateSnapshot> changed;
    {
      // Held across the slot calls, as for any dispatch: the head's issue cannot meanwhile get
      // a slot by another path, since a new event for it finds it queued.
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_ || queue_.empty()) return;
      // A cheap check, so that no identity calls are made while every slot is busy.
      bool anyFree = std::any_of(slots_.begin(), slots_.end(),
                                 [](const auto& entry) { return entry.second->Status == SlotStatus::kFree; });
      if (!anyFree) return;
      head = queue_.front();
      // The event is rebuilt from the stored fields; comment, branch and status are left empty.
      event = wakeupEvent{.Event = "issue_comment",
                          .Repo = head.Repo,
                          .Issue = head.Issue,
                          .Title = head.Title,
                          .User = head.User,
                          .Comment = {},
                          .Branch = {},
                          .Status = {}};
      slotState* chosen = tryFreeSlots(dispatchMessage(selfURL_, event, head.Intent), head.Repo,
                                       head.Issue);
      if (chosen == nullptr) {
        // The head keeps its place; the next freed slot or the retry period tries again.
        logger_.logf("dispatcher: queued issue={} repo={} found no slot yet", head.Issue,
                     head.Repo);
        return;
      }
      // The head is removed only after a slot has accepted it, so a failed attempt leaves it first
      // in line.
      queue_.pop_front();
      slot = chosen->Config.Name;
      changed = snapshotLocked();
    }
    persist(changed);
    // A queued request that gets a slot is acknowledged and counted like a direct dispatch.
    acknowledge(event, head.Intent, assignment{.outcome = Assigned::kDispatched, .slot = slot});
  }
}

// The timer covers only the send. A transport failure is counted here, while a bad status is
// counted by checkSlotAnswer, so each failed call is counted once.
Result<http::ClientResponse> Dispatcher::timedSend(const http::ClientRequest& request,
                                                   std::string_view call) const {
  Result<http::ClientResponse> response;
  {
    metrics::ScopedTimer timer(recorder_.slotCallDuration(call));
    response = slotSender_->send(request);
  }
  if (!response) recorder_.countSlotCallFailure(call);
  return response;
}

Status Dispatcher::checkSlotAnswer(const http::ClientResponse& response, std::string_view call,
                                   const http::StatusCheck& check) const {
  Status accepted = http::checkStatus(response, check);
  if (!accepted) recorder_.countSlotCallFailure(call);
  return accepted;
}

// The slot must answer GET /healthz with exactly 200. If the body is a JSON object with a
// non-empty string "slot", that name must equal the configured one. For example, a configured
// slot-a that answers {"slot":"slot-b"} fails with: identity mismatch: expected "slot-a", got
// "slot-b". A body that is not JSON, not an object, or has no usable "slot" passes.
Status Dispatcher::verifySlotIdentity(const slotState& slot) const {
  http::ClientRequest request;
  request.method = "GET";
  request.url = slot.Config.URL + "/healthz";
  Result<http::ClientResponse> response = timedSend(request, "healthz");
  if (!response) {
    return fail(Error::wrap("healthz unreachable", std::move(response.error())));
  }
  if (Status up = checkSlotAnswer(*response, "healthz", kHealthzAnswer); !up) return up;
  // An answer that does not name a slot passes: older listeners may answer with anything.
  Result<Json> json = parseJson(response->body, JsonMode::kFirstValue);
  if (!json) {
    return {};
  }
  Result<JsonFields> fields = JsonFields::of(*json);
  if (!fields) {
    return {};
  }
  Result<std::string> reported = fields->string("slot");
  if (!reported || reported->empty() || *reported == slot.Config.Name) {
    return {};
  }
  // A mismatch is counted as a healthz failure even though the HTTP call itself succeeded.
  recorder_.countSlotCallFailure("healthz");
  return fail("identity mismatch: expected " + quote(slot.Config.Name) + ", got " +
              quote(*reported));
}

// Posts the JSON body to the slot's /wakeup. Any status below 300 counts as accepted. On other
// statuses the trimmed response body is included in the error.
Status Dispatcher::postToSlot(const slotState& slot, std::string_view body) const {
  http::ClientRequest request;
  request.method = "POST";
  request.url = slot.Config.URL + "/wakeup";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::string(body);
  Result<http::ClientResponse> response = timedSend(request, "wakeup");
  if (!response) {
    return fail(std::move(response.error()));
  }
  return checkSlotAnswer(*response, "wakeup", kWakeupAnswer);
}

}  // namespace norvo::dispatcher
