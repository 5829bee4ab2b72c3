#include "src/dispatcher/event_intake.h"

#include <algorithm>
#include <utility>

#include "src/common/json_reader.h"
#include "src/common/quote.h"
#include "src/common/text.h"
#include "src/dispatcher/dispatcher.h"

namespace norvo::dispatcher {
namespace {

constexpr std::string_view kCommandWord = "/claude";
constexpr std::string_view kNoIntent = "(no specific instructions)";

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of the first "/claude" in any letter case. The match is made on the text as written,
// so the command's remainder keeps its bytes and letter case.
std::size_t findCommandWord(std::string_view text) {
  auto it = std::search(text.begin(), text.end(), kCommandWord.begin(), kCommandWord.end(),
                        [](char a, char b) { return asciiLower(a) == b; });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

}  // namespace

Result<wakeupEvent> decodeWakeupEvent(std::string_view body) {
  Result<Json> json = parseJson(body, JsonMode::kExactlyOne);
  if (!json) {
    return fail(std::move(json.error()));
  }
  Result<JsonFields> fields = JsonFields::of(*json);
  if (!fields) {
    return fail(std::move(fields.error()));
  }
  wakeupEvent event;
  // Every field is read, so a value of the wrong type anywhere makes the record invalid.
  const std::pair<std::string_view, std::string*> stringFields[] = {
      {"event", &event.Event},  {"repo", &event.Repo},       {"title", &event.Title},
      {"user", &event.User},    {"comment", &event.Comment}, {"branch", &event.Branch},
      {"status", &event.Status}};
  for (const auto& [key, field] : stringFields) {
    Result<std::string> value = fields->string(key);
    if (!value) {
      return fail(std::move(value.error()));
    }
    *field = std::move(*value);
  }
  Result<std::int64_t> issue = fields->integer("issue");
  if (!issue) {
    return fail(std::move(issue.error()));
  }
  event.Issue = *issue;
  return event;
}

ClaudeCommand parseClaudeCommand(std::string_view comment) {
  std::size_t at = findCommandWord(comment);
  if (at == std::string_view::npos) {
    return {};
  }
  std::string_view rest = trimSpace(comment.substr(at + kCommandWord.size()));
  if (std::size_t lf = rest.find('\n'); lf != std::string_view::npos) {
    rest = trimSpace(rest.substr(0, lf));
  }
  if (equalFold(rest, "stop") || equalFold(rest, "cancel")) {
    return ClaudeCommand{.found = true, .stop = true, .intent = {}};
  }
  return ClaudeCommand{.found = true, .stop = false, .intent = std::string(rest)};
}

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
    recorder_.record(*event, "", Outcome::kIgnored, "",
                     "branch " + event->Branch + ": " + event->Status);
  } else {
    logger_.logf("dispatcher: ignoring event type {}", quote(event->Event));
    recorder_.record(*event, "", Outcome::kIgnored);
  }
  return http::Response{};
}

void Dispatcher::handleIssueComment(const wakeupEvent& event) {
  ClaudeCommand command = parseClaudeCommand(event.Comment);
  if (!command.found) {
    recorder_.record(event, "", Outcome::kIgnored, "", "no /claude command");
    return;
  }
  if (command.stop) {
    stopSlotForIssue(event.Repo, event.Issue);
    if (Status s = commenter_->PostComment(event.Repo, event.Issue, "Stopping work on this issue.");
        !s) {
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

}  // namespace norvo::dispatcher
