// The forge event record between its one writer (the relay) and its one reader (the dispatcher).
#include "src/protocol/forge_event.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/json/json_reader.h"

namespace norvo::protocol {
namespace {

// Members in field order, the optional ones only when set, strings escaped as every record's;
// and whatever is written reads back as the same record.
TEST(ForgeEventTest, WrittenInFieldOrderAndReadBackWhole) {
  struct Case {
    const char* name;
    wakeupEvent event;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"only the required members", {.Event = "", .Repo = ""}, R"({"event":"","repo":""})"},
      {"every member",
       {.Event = "issue_comment",
        .Repo = "hollin/norvo",
        .Issue = 144,
        .Title = "Flaky",
        .User = "dev1",
        .Comment = "/claude fix\nit",
        .Branch = "main",
        .Status = "failure"},
       R"({"event":"issue_comment","repo":"hollin/norvo","issue":144,"title":"Flaky",)"
       R"("user":"dev1","comment":"/claude fix\nit","branch":"main","status":"failure"})"},
      {"a run: branch and status, no issue",
       {.Event = "action_run", .Repo = "o/r", .Branch = "#12", .Status = "success"},
       R"({"event":"action_run","repo":"o/r","branch":"#12","status":"success"})"},
      {"negative issue and escapes",
       {.Event = "x", .Repo = "a\"b", .Issue = -9, .Comment = "<&>\u2028\t\x01"},
       R"({"event":"x","repo":"a\"b","issue":-9,"comment":"\u003c\u0026\u003e\u2028\t\u0001"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = wakeupEventJson(c.event);
    EXPECT_EQ(json, c.json);
    Result<wakeupEvent> read = decodeWakeupEvent(json);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->Event, c.event.Event);
    EXPECT_EQ(read->Repo, c.event.Repo);
    EXPECT_EQ(read->Issue, c.event.Issue);
    EXPECT_EQ(read->Title, c.event.Title);
    EXPECT_EQ(read->User, c.event.User);
    EXPECT_EQ(read->Comment, c.event.Comment);
    EXPECT_EQ(read->Branch, c.event.Branch);
    EXPECT_EQ(read->Status, c.event.Status);
  }
}

// The record as the document reader reads it: the whole body parsed, then each field looked up.
// decodeWakeupEvent walks the tokens instead and must agree with this on every body, errors
// included.
Result<wakeupEvent> decodeThroughDocument(std::string_view body) {
  Result<Json> json = parseJson(body, JsonMode::kExactlyOne);
  if (!json) return fail(std::move(json.error()));
  Result<JsonFields> fields = JsonFields::of(*json);
  if (!fields) return fail(std::move(fields.error()));
  wakeupEvent event;
  const std::pair<std::string_view, std::string*> strings[] = {
      {"event", &event.Event},  {"repo", &event.Repo},       {"title", &event.Title},
      {"user", &event.User},    {"comment", &event.Comment}, {"branch", &event.Branch},
      {"status", &event.Status}};
  for (const auto& [key, field] : strings) {
    Result<std::string> value = fields->string(key);
    if (!value) return fail(std::move(value.error()));
    *field = std::move(*value);
  }
  Result<std::int64_t> issue = fields->integer("issue");
  if (!issue) return fail(std::move(issue.error()));
  event.Issue = *issue;
  return event;
}

TEST(ForgeEventTest, ReadsEveryBodyAsTheDocumentReaderDoes) {
  const std::vector<std::string> bodies = {
      // Repeated keys in any letter case: the last wins, a later null empties, a later string
      // mends an earlier wrong type and a later wrong type spoils an earlier string.
      R"({"event":"a","EVENT":"b","Event":"c"})",
      R"({"event":"a","Event":null})",
      R"({"event":1,"event":"x"})",
      R"({"event":"x","event":1})",
      R"({"issue":"7","ISSUE":7})",
      // Values nested deeper never count, whatever their keys.
      R"({"x":{"event":1,"issue":"s"},"event":"e","y":[{"repo":2}],"issue":3})",
      R"({"comment":[{"event":1}]})",
      R"({"title":{}})",
      R"({"user":true})",
      // Several wrong types: the first field in the record's order is named.
      R"({"status":1,"user":2,"repo":3})",
      R"({"issue":"1","event":2})",
      // Issue numbers.
      R"({"issue":-5})",
      R"({"issue":-0})",
      R"({"issue":1.0})",
      R"({"issue":1e2})",
      R"({"issue":9223372036854775807})",
      R"({"issue":9223372036854775808})",
      R"({"issue":-9223372036854775808})",
      R"({"issue":-9223372036854775809})",
      R"({"issue":null})",
      R"({"issue":[1]})",
      R"({"issue":false})",
      // Bodies that are not an object, and bodies that are not one JSON value.
      "null", " null ", "{}", "[]", "[{\"event\":\"x\"}]", "\"event\"", "1", "true", "",
      "   ", "{", R"({"event":"x"} {})", R"({"event":"x"}x)", R"({"event":"x",})",
      R"({"event" "x"})", "{}\n\t ",
      // Keys and values that need decoding: escapes, invalid UTF-8, characters that fold to
      // ASCII letters, and keys that only look like fields.
      R"({"\u0065vent":"z","r\u0065po":"\u00e9\ud83d\ude00\ud800"})",
      "{\"comment\":\"a\xff\xfe" "b\",\"title\":\"\xe2\x80\xa8\"}",
      "{\"\xc5\xbftatus\":\"folded\",\"i\xc5\xbf\xc5\xbfue\":4}",
      R"({"event ":"x","even":"y","eventt":"z","":"w"})",
      R"({"branch":"main","status":"success","event":"action_run","repo":"o/r"})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Result<wakeupEvent> walked = decodeWakeupEvent(body);
    Result<wakeupEvent> parsed = decodeThroughDocument(body);
    ASSERT_EQ(static_cast<bool>(walked), static_cast<bool>(parsed))
        << (walked ? parsed.error().text() : walked.error().text());
    if (!walked) {
      EXPECT_EQ(walked.error().text(), parsed.error().text());
      continue;
    }
    EXPECT_EQ(walked->Event, parsed->Event);
    EXPECT_EQ(walked->Repo, parsed->Repo);
    EXPECT_EQ(walked->Issue, parsed->Issue);
    EXPECT_EQ(walked->Title, parsed->Title);
    EXPECT_EQ(walked->User, parsed->User);
    EXPECT_EQ(walked->Comment, parsed->Comment);
    EXPECT_EQ(walked->Branch, parsed->Branch);
    EXPECT_EQ(walked->Status, parsed->Status);
  }
}

}  // namespace
}  // namespace norvo::protocol
