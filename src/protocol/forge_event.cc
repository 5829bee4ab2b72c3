#include "src/protocol/forge_event.h"

#include <utility>

#include "src/common/json/json_reader.h"
#include "src/common/json/json_writer.h"

namespace norvo::protocol {

std::string wakeupEventJson(const wakeupEvent& event) {
  JsonWriter json;
  json.beginObject();
  json.key("event").string(event.Event);
  json.key("repo").string(event.Repo);
  if (event.Issue != 0) json.key("issue").integer(event.Issue);
  if (!event.Title.empty()) json.key("title").string(event.Title);
  if (!event.User.empty()) json.key("user").string(event.User);
  if (!event.Comment.empty()) json.key("comment").string(event.Comment);
  if (!event.Branch.empty()) json.key("branch").string(event.Branch);
  if (!event.Status.empty()) json.key("status").string(event.Status);
  json.endObject();
  return json.take();
}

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

}  // namespace norvo::protocol
