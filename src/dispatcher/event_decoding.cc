// The pure half of forge event intake: decoding an event and finding the "/claude" command.
// Kept apart from the handlers so that it builds without the server and the HTTP client.
#include "src/dispatcher/event_intake.h"

#include <algorithm>
#include <utility>

#include "src/common/json/json_reader.h"
#include "src/common/text.h"

namespace norvo::dispatcher {
namespace {

constexpr std::string_view kCommandWord = "/claude";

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

}  // namespace norvo::dispatcher
