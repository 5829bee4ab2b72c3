#include "src/dispatcher/event_intake.h"

#include <algorithm>
#include <utility>

#include "src/common/json_reader.h"
#include "src/common/quote.h"
#include "src/common/text.h"
#include "src/dispatcher/dispatcher.h"

namespace norvo::dispatcher {
namespace {

constexpr std::string_view kNoIntent = "(no specific instructions)";

}  // namespace

http::Response Dispatcher::HandleWakeup(const http::Request& request) {
  if (request.method != "POST") {
    return http::Response::plainError(405, "method not allowed");
  }
  // The server is meant to cut the body at kMaxEventBytes already (Request::bodyTruncated);
  // cutting here too keeps the cap when the router is served without that limit.
  std::string_view body = request.body;
  body = body.substr(0, std::min(body.size(), kMaxEventBytes));
  Result<wakeupEvent> event = decodeWakeupEvent(body);
  if (!event) {
    return http::Response::plainError(400, "invalid JSON");
  }

  if (event->Event == "issue_comment") {
    handleIssueComment(*event);
  } else if (event->Event == "pull_request_closed") {
    handlePullRequestClosed(*event);
  } else if (event->Event == "action_run") {
    logger_.logf("dispatcher: action_run event repo={} branch={} status={} (no action)",
                 event->Repo, event->Branch, event->Status);
  } else {
    logger_.logf("dispatcher: ignoring event type {}", quote(event->Event));
  }
  return http::Response{};
}

void Dispatcher::handleIssueComment(const wakeupEvent& event) {
  ClaudeCommand command = parseClaudeCommand(event.Comment);
  if (!command.found) {
    return;
  }
  if (command.stop) {
    stopSlotForIssue(event.Repo, event.Issue);
    if (Status s = commenter_->PostComment(event.Repo, event.Issue, "Stopping work on this issue.");
        !s) {
      logger_.logf("dispatcher: post stop-ack comment failed: {}", s.error().text());
    }
    return;
  }
  dispatchIssue(event, command.intent.empty() ? kNoIntent : std::string_view(command.intent));
}

void Dispatcher::handlePullRequestClosed(const wakeupEvent& event) {
  logger_.logf("dispatcher: PR#{} {} in repo={} \u2014 stopping any assigned slot", event.Issue,
               event.Status, event.Repo);
  stopSlotForIssue(event.Repo, event.Issue);
}

}  // namespace norvo::dispatcher
