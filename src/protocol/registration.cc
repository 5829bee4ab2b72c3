/*
 * Turns an agentRegistration into a compact JSON object and reads one back. Writing leaves out a
 * zero issue and an empty branch. Reading treats every failure, at any step, as the same "invalid
 * JSON" error.
 */
#include "src/protocol/registration.h"

#include <utility>

#include "src/common/json/json_reader.h"
#include "src/common/json/json_writer.h"

namespace norvo::protocol {

std::string registrationJson(const agentRegistration& record) {
  JsonWriter json;
  json.beginObject();
  json.key("repo").string(record.Repo);
  if (record.Issue != 0) json.key("issue").integer(record.Issue);
  if (!record.Branch.empty()) json.key("branch").string(record.Branch);
  json.key("url").string(record.URL);
  json.endObject();
  return json.take();
}

Result<agentRegistration> decodeRegistration(std::string_view body) {
  // kExactlyOne makes anything after the first value a failure, which is stricter than
  // decodeSlotFree.
  Result<Json> json = parseJson(body, JsonMode::kExactlyOne);
  if (!json) return fail("invalid JSON");
  Result<JsonFields> fields = JsonFields::of(*json);
  if (!fields) return fail("invalid JSON");
  agentRegistration record;
  Result<std::string> repo = fields->string("repo");
  Result<std::int64_t> issue = fields->integer("issue");
  Result<std::string> branch = fields->string("branch");
  Result<std::string> url = fields->string("url");
  // If any one of the four reads fails, the whole body is rejected with the parse error's message,
  // so a caller cannot tell which field was wrong and never gets a half-filled record.
  if (!repo || !issue || !branch || !url) return fail("invalid JSON");
  record.Repo = std::move(*repo);
  record.Issue = *issue;
  record.Branch = std::move(*branch);
  record.URL = std::move(*url);
  return record;
}

}  // namespace norvo::protocol
