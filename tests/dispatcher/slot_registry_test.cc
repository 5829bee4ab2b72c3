// The slot table: --slot parsing, the slot-free request, the /slots snapshot and the routes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/dispatcher/dispatcher.h"
#include "tests/dispatcher/dispatcher_fixture.h"

namespace norvo::dispatcher::test {
namespace {

// The cases show parseSlotFlags splits each value at its first '=' only, so "a=b=c" gives name "a"
// and URL "b=c". Spaces around either side are kept, and a comma inside the URL does not split the
// value. A repeated name ("slot-1" twice) is neither rejected nor merged: both entries come back
// in input order.
TEST(ParseSlotFlagsTest, SplitsAtTheFirstEqualsSignAndKeepsEverythingElse) {
  Result<std::vector<SlotConfig>> slots =
      parseSlotFlags({"slot-1=http://127.0.0.1:19999", "a=b=c", " s = u ", "x=http://h/?a,b",
                      "slot-1=http://127.0.0.1:20000"});
  ASSERT_TRUE(slots.has_value()) << slots.error().text();
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  Pairs pairs;
  for (const SlotConfig& s : *slots) pairs.emplace_back(s.Name, s.URL);
  EXPECT_EQ(pairs, (Pairs{{"slot-1", "http://127.0.0.1:19999"},
                          {"a", "b=c"},
                          {" s ", " u "},
                          {"x", "http://h/?a,b"},
                          {"slot-1", "http://127.0.0.1:20000"}}));

  // An empty flag list is not an error; it yields an empty table.
  Result<std::vector<SlotConfig>> none = parseSlotFlags({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE((*none).empty());
}

// A value with an empty name, an empty URL or no '=' at all is rejected, and the error quotes the
// value. In the last case "ok=u" parses, the tab value fails, and "=also bad" is never reached.
// The tab is a real tab in the input but shows as a backslash-t escape in the message.
TEST(ParseSlotFlagsTest, RejectsTheFirstMalformedValue) {
  struct Case {
    std::vector<std::string> values;
    std::string error;
  };
  const Case cases[] = {
      {{"=x"}, R"(invalid --slot "=x": expected name=URL)"},
      {{"a="}, R"(invalid --slot "a=": expected name=URL)"},
      {{"a"}, R"(invalid --slot "a": expected name=URL)"},
      {{""}, R"(invalid --slot "": expected name=URL)"},
      {{"ok=u", "tab\there", "=also bad"}, R"(invalid --slot "tab\there": expected name=URL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<std::vector<SlotConfig>> slots = parseSlotFlags(c.values);
    ASSERT_FALSE(slots.has_value());
    EXPECT_EQ(slots.error().text(), c.error);
  }
}

// Each test gets a fresh RecordingCommenter and log capture. The commenter is handed to the
// dispatchers so a test can check afterwards what was posted.
class SlotRegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingCommenter> commenter = std::make_shared<RecordingCommenter>();
  LogCapture log;
};

// The two slots named "B" show that a later entry replaces an earlier one: only the URL ending in
// :3 remains. Keys come out in byte order, so upper-case "B" sorts before "a" and "b".
TEST_F(SlotRegistryTest, SnapshotListsEverySlotInNameOrder) {
  ServedDispatcher d({{"b", "http://127.0.0.1:2"},
                      {"a", "http://127.0.0.1:1/?x=<1>&y"},
                      {"B", "http://old"},
                      {"B", "http://127.0.0.1:3"}},
                     commenter, log.logger());

  http::ClientResponse r = d.send("GET", "/slots");

  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(http::findHeader(r.headers, "Content-Type"), "application/json");
  EXPECT_EQ(
      r.body,
      "{\"B\":{\"Config\":{\"Name\":\"B\",\"URL\":\"http://127.0.0.1:3\"},\"status\":\"free\","
      "\"assigned_at\":\"0001-01-01T00:00:00Z\"},"
      "\"a\":{\"Config\":{\"Name\":\"a\",\"URL\":\"http://127.0.0.1:1/"
      "?x=\\u003c1\\u003e\\u0026y\"},"
      "\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\"},"
      "\"b\":{\"Config\":{\"Name\":\"b\",\"URL\":\"http://127.0.0.1:2\"},\"status\":\"free\","
      "\"assigned_at\":\"0001-01-01T00:00:00Z\"}}\n");
}

// With no slots the snapshot is "{}" plus a newline, not an empty body.
TEST_F(SlotRegistryTest, EmptyTableIsAnEmptyObject) {
  ServedDispatcher d({}, commenter, log.logger());
  EXPECT_EQ(d.snapshot(), "{}\n");
}

// Each case builds a fresh dispatcher and log, so one case's state and log lines cannot leak into
// the next. The "slot" key matches in any letter case, and other keys are ignored, as is text
// after the object; the slot name itself matches case-sensitively. A well-formed unknown name gets
// 404, and anything without a non-empty string slot gets 400. Freeing a slot that is already free
// still answers 200.
TEST_F(SlotRegistryTest, SlotFreeRequest) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"plain", R"({"slot":"slot-1"})", 200, ""},
      {"key in capitals", R"({"SLOT":"slot-1"})", 200, ""},
      {"other keys and trailing text", R"({"x":1,"slot":"slot-1"} and then {"slot":"nope"})", 200,
       ""},
      {"name differs in case", R"({"slot":"Slot-1"})", 404, "unknown slot\n"},
      {"unknown name", R"({"slot":"slot-9"})", 404, "unknown slot\n"},
      {"empty body", "", 400, "slot is required\n"},
      {"not JSON", "slot-1", 400, "slot is required\n"},
      {"not an object", R"(["slot-1"])", 400, "slot is required\n"},
      {"null", "null", 400, "slot is required\n"},
      {"slot not a string", R"({"slot":1})", 400, "slot is required\n"},
      {"slot empty", R"({"slot":""})", 400, "slot is required\n"},
      {"slot null", R"({"slot":null})", 400, "slot is required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog;
    ServedDispatcher d({{"slot-1", "http://127.0.0.1:1"}}, commenter, caseLog.logger());

    http::ClientResponse r = d.post("/slot/free", c.body);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // Only a success writes to the log; error answers are plain text with nosniff and leave the
    // log empty.
    if (c.status == 200) {
      EXPECT_EQ(caseLog.lines(), (Lines{"dispatcher: slot slot-1 marked free"}));
    } else {
      EXPECT_EQ(http::findHeader(r.headers, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(http::findHeader(r.headers, "X-Content-Type-Options"), "nosniff");
      EXPECT_TRUE((caseLog.lines()).empty());
    }
  }
  // None of the cases posts a comment.
  EXPECT_TRUE((commenter->comments()).empty());
}

// A 405 answer carries "method not allowed", except a HEAD answer, which has no body. /healthz
// accepts all three methods tried, while the near-miss paths /healthz/ and /health fall through to
// the 404 page.
TEST_F(SlotRegistryTest, RoutesAndMethods) {
  ServedDispatcher d({{"slot-1", "http://127.0.0.1:1"}}, commenter, log.logger());
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/slot/free", 405, "method not allowed\n"},
      {"HEAD", "/slots", 405, ""},  // a HEAD answer carries no body
      {"POST", "/slots", 405, "method not allowed\n"},
      {"GET", "/wakeup", 405, "method not allowed\n"},
      {"GET", "/healthz", 200, ""},
      {"POST", "/healthz", 200, ""},
      {"HEAD", "/healthz", 200, ""},
      {"GET", "/healthz/", 404, "404 page not found\n"},
      {"GET", "/health", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    http::ClientResponse r = d.send(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Neither the rejected routes nor the health checks write to the log.
  EXPECT_TRUE((log.lines()).empty());
}

}  // namespace
}  // namespace norvo::dispatcher::test
