// Handing issues to slots and taking them away again.

#include <chrono>
#include <string>
#include <utility>

#include "src/common/json_reader.h"
#include "src/common/json_writer.h"
#include "src/common/quote.h"
#include "src/common/text.h"
#include "src/dispatcher/dispatcher.h"
#include "src/dispatcher/event_intake.h"

namespace norvo::dispatcher {
namespace {

constexpr std::string_view kNoSlotComment =
    "No agent slots are available right now. Please try again in a moment.";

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

void Dispatcher::dispatchIssue(const wakeupEvent& event, std::string_view intent) {
  const std::string message = dispatchMessage(selfURL_, event, intent);

  // Only Config is read after the lock is released; it never changes.
  const slotState* chosen = nullptr;
  bool followUp = false;
  {
    // Held across every identity check and message post on purpose: two events for one issue
    // must not both find no sticky slot and take two free slots.
    std::lock_guard<std::mutex> lock(mu_);
    slotState* sticky = nullptr;
    for (auto& [name, slot] : slots_) {
      if (slot->Status == "busy" && slot->AssignedRepo == event.Repo &&
          slot->AssignedIssue == event.Issue) {
        sticky = slot.get();
        break;
      }
    }
    if (sticky != nullptr) {
      // A sticky slot that does not answer keeps its assignment; no free slot stands in for it.
      if (Status posted = postToSlot(*sticky, message); posted) {
        chosen = sticky;
        followUp = true;
        recorder_.countDispatch(true);
      } else {
        logger_.logf("dispatcher: sticky slot {} unreachable: {}", sticky->Config.Name,
                     posted.error().text());
      }
    } else {
      for (auto& [name, slot] : slots_) {
        if (slot->Status != "free") {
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
        slot->Status = "busy";
        slot->AssignedIssue = event.Issue;
        slot->AssignedRepo = event.Repo;
        slot->AssignedAt = std::chrono::system_clock::now();
        chosen = slot.get();
        tableChanged();
        recorder_.countDispatch(false);
        break;
      }
    }
  }

  const std::string command = "/claude " + std::string(intent);
  if (chosen == nullptr) {
    recorder_.countNoSlot();
    logger_.logf("dispatcher: no free slot for issue={} repo={}", event.Issue, event.Repo);
    if (Status s = commenter_->PostComment(event.Repo, event.Issue, kNoSlotComment); !s) {
      logger_.logf("dispatcher: post no-slot comment failed: {}", s.error().text());
      recorder_.record(event, command, Outcome::kCommentFailed, "",
                       "no slot; comment failed: " + s.error().text());
      return;
    }
    recorder_.record(event, command, Outcome::kNoSlot);
    return;
  }
  const std::string& name = chosen->Config.Name;
  if (followUp) {
    logger_.logf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}",
                 event.Issue, event.Repo, name);
    std::string body = "**" + name + "** received your follow-up: " + std::string(intent);
    if (Status s = commenter_->PostComment(event.Repo, event.Issue, body); !s) {
      logger_.logf("dispatcher: post follow-up ack comment failed: {}", s.error().text());
      recorder_.record(event, command, Outcome::kCommentFailed, name,
                       "follow-up sent; comment failed: " + s.error().text());
      return;
    }
    recorder_.record(event, command, Outcome::kFollowUp, name);
    return;
  }
  logger_.logf("dispatcher: assigned issue={} repo={} to slot={}", event.Issue, event.Repo, name);
  std::string body =
      "Picked up by **" + name + "** \u2014 I'll get started on: " + std::string(intent);
  if (Status s = commenter_->PostComment(event.Repo, event.Issue, body); !s) {
    logger_.logf("dispatcher: post ack comment failed: {}", s.error().text());
    recorder_.record(event, command, Outcome::kCommentFailed, name,
                     "dispatched; comment failed: " + s.error().text());
    return;
  }
  recorder_.record(event, command, Outcome::kDispatched, name);
}

void Dispatcher::stopSlotForIssue(std::string_view repo, std::int64_t issue) {
  const std::string message = stopMessage(repo, issue);

  // Held across the one stop message, so the slot cannot be handed out again before it is told.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [name, slot] : slots_) {
    if (slot->Status != "busy" || slot->AssignedRepo != repo || slot->AssignedIssue != issue) {
      continue;
    }
    if (Status posted = postToSlot(*slot, message); !posted) {
      logger_.logf("dispatcher: stop signal to slot {} failed: {}", slot->Config.Name,
                   posted.error().text());
    }
    // Freed even when the slot did not take the message; AssignedAt keeps the last assignment.
    slot->Status = "free";
    slot->AssignedIssue = 0;
    slot->AssignedRepo.clear();
    tableChanged();
    logger_.logf("dispatcher: slot {} marked free after stop", slot->Config.Name);
    return;
  }
  logger_.logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
}

Result<http::ClientResponse> Dispatcher::timedSend(const http::ClientRequest& request,
                                                   std::string_view call) const {
  Result<http::ClientResponse> response;
  {
    metrics::ScopedTimer timer(recorder_.slotCallDuration(call));
    response = client_.send(request);
  }
  if (!response) recorder_.countSlotCallFailure(call);
  return response;
}

Status Dispatcher::verifySlotIdentity(const slotState& slot) const {
  http::ClientRequest request;
  request.method = "GET";
  request.url = slot.Config.URL + "/healthz";
  Result<http::ClientResponse> response = timedSend(request, "healthz");
  if (!response) {
    return fail(Error::wrap("healthz unreachable", std::move(response.error())));
  }
  if (response->status != 200) {
    recorder_.countSlotCallFailure("healthz");
    return fail(fmt::format("healthz returned {}", response->status));
  }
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
  recorder_.countSlotCallFailure("healthz");
  return fail("identity mismatch: expected " + quote(slot.Config.Name) + ", got " +
              quote(*reported));
}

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
  if (response->status < 300) {
    return {};
  }
  recorder_.countSlotCallFailure("wakeup");
  return fail(
      fmt::format("slot returned HTTP {}: {}", response->status, trimSpace(response->body)));
}

}  // namespace norvo::dispatcher
