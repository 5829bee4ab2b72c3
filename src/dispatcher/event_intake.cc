#include "src/dispatcher/event_intake.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "src/common/json/json_reader.h"
#include "src/common/quote.h"
#include "src/common/text.h"
#include "src/dispatcher/dispatcher.h"

namespace norvo::dispatcher {
namespace {

constexpr std::string_view kNoIntent = "(no specific instructions)";

}  // namespace

Dispatcher::wakeupIntake Dispatcher::readWakeup(const http::Request& request) const {
  // Every trigger rule trusts the event's user, so who may post events is the guard they stand
  // on. A peer whose address is unknown is refused too.
  if (!wakeupAllowFrom_.empty() && !containsAny(wakeupAllowFrom_, request.remoteAddress)) {
    return {.answer = http::Response::plainError(403, "forbidden"), .event = {}};
  }
  if (request.method != "POST") {
    return {.answer = http::Response::plainError(405, "method not allowed"), .event = {}};
  }
  if (request.bodyIncomplete) {
    return {.answer = http::Response::plainError(400, "failed to read body"), .event = {}};
  }
  // The server is meant to cut the body at kMaxEventBytes already (Request::bodyTruncated);
  // cutting here too keeps the cap when the router is served without that limit.
  std::string_view body = request.body;
  body = body.substr(0, std::min(body.size(), kMaxEventBytes));
  Result<wakeupEvent> event = decodeWakeupEvent(body);
  if (!event) return {.answer = http::Response::plainError(400, "invalid JSON"), .event = {}};
  return {.answer = std::nullopt, .event = std::move(*event)};
}

http::Response Dispatcher::HandleWakeup(const http::Request& request) {
  wakeupIntake intake = readWakeup(request);
  if (intake.answer) return std::move(*intake.answer);
  return handleEvent(intake.event);
}

http::Response Dispatcher::handleEvent(const wakeupEvent& event) {
  // Once the event is read, a failure is the dispatcher's own and is answered 200 like every
  // other: an error status would only make the relay post the same event again and again.
  try {
    if (event.Event == "issue_comment") {
      handleIssueComment(event);
    } else if (event.Event == "pull_request_closed") {
      handlePullRequestClosed(event);
    } else if (event.Event == "issue_closed") {
      handleIssueClosed(event);
    } else if (event.Event == "action_run") {
      logger_.logf("dispatcher: action_run event repo={} branch={} status={} (no action)",
                   event.Repo, event.Branch, event.Status);
      recorder_.record(event, "", Outcome::kIgnored, "",
                       "branch " + event.Branch + ": " + event.Status);
    } else {
      logger_.logf("dispatcher: ignoring event type {}", quote(event.Event));
      recorder_.record(event, "", Outcome::kIgnored);
    }
  } catch (const std::exception& e) {
    logger_.logf("dispatcher: handling {} event issue={} repo={} failed: {}", quote(event.Event),
                 event.Issue, event.Repo, e.what());
  } catch (...) {
    logger_.logf("dispatcher: handling {} event issue={} repo={} failed: unknown exception",
                 quote(event.Event), event.Issue, event.Repo);
  }
  return http::Response{};
}

bool Dispatcher::eventMayBlock(const wakeupEvent& event) {
  if (event.Event == "issue_comment") return parseClaudeCommand(event.Comment).found;
  // A closed pull request or issue stops a slot; a kind unknown here goes to the pool to be safe.
  return event.Event != "action_run";
}

void Dispatcher::handleIssueComment(const wakeupEvent& event) {
  ClaudeCommand command = parseClaudeCommand(event.Comment);
  if (!command.found) {
    recorder_.record(event, "", Outcome::kIgnored, "", "no /claude command");
    return;
  }
  // Asked before any lock is taken: the permission check may call Forgejo. A refused comment
  // gets no answer on the issue, which would only be a new way to make the bot talk.
  if (policy_ != nullptr) {
    if (std::optional<std::string> reason = policy_->refusal(event.Repo, event.User); reason) {
      logger_.logf("dispatcher: ignoring /claude from {} on issue={} repo={}: {}",
                   quote(event.User), event.Issue, event.Repo, *reason);
      recorder_.record(event, command.stop ? "/claude stop" : "/claude " + command.intent,
                       Outcome::kRefused, "", *reason);
      return;
    }
  }
  if (command.stop) {
    StopOutcome outcome = stopSlotForIssue(event.Repo, event.Issue);
    const std::string_view ack = outcome == StopOutcome::kUnqueued
                                     ? "Removed from the queue."
                                     : "Stopping work on this issue.";
    if (Status s = commenter_->PostComment(event.Repo, event.Issue, ack); !s) {
      logger_.logf("dispatcher: post stop-ack comment failed: {}", s.error().text());
      recorder_.record(event, "/claude stop", Outcome::kCommentFailed, "",
                       "stopped; comment failed: " + s.error().text());
      return;
    }
    recorder_.record(event, "/claude stop", Outcome::kStopped);
    return;
  }
  dispatchIssue(event, command.intent.empty() ? kNoIntent : std::string_view(command.intent));
}

void Dispatcher::handlePullRequestClosed(const wakeupEvent& event) {
  logger_.logf("dispatcher: PR#{} {} in repo={} \u2014 stopping any assigned slot", event.Issue,
               event.Status, event.Repo);
  stopSlotForIssue(event.Repo, event.Issue);
  recorder_.record(event, "", Outcome::kStopped, "", "pull request " + event.Status);
}

void Dispatcher::handleIssueClosed(const wakeupEvent& event) {
  logger_.logf("dispatcher: issue #{} closed in repo={} \u2014 stopping any assigned slot",
               event.Issue, event.Repo);
  stopSlotForIssue(event.Repo, event.Issue);
  recorder_.record(event, "", Outcome::kStopped, "", "issue closed");
}

}  // namespace norvo::dispatcher
