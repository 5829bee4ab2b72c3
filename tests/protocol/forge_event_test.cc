// The forge event record between its one writer (the relay) and its one reader (the dispatcher).
#include "src/protocol/forge_event.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norvo::protocol
