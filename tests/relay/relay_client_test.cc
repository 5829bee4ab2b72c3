#include "src/relay/relay_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/recording_sender.h"

namespace norvo::relay {
namespace {

TEST(RegistrationJsonTest, KeysInFieldOrderWithIssueAndBranchOnlyWhenSet) {
  struct Case {
    const char* name;
    agentRegistration record;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"wildcard",
       {.Repo = "hollin/norvo", .Issue = 0, .Branch = "", .URL = "http://10.0.0.5:18081/wakeup"},
       R"({"repo":"hollin/norvo","url":"http://10.0.0.5:18081/wakeup"})"},
      {"issue",
       {.Repo = "hollin/norvo", .Issue = 144, .Branch = "", .URL = "http://h:19999/wakeup"},
       R"({"repo":"hollin/norvo","issue":144,"url":"http://h:19999/wakeup"})"},
      {"branch",
       {.Repo = "hollin/norvo", .Issue = 0, .Branch = "main", .URL = "u"},
       R"({"repo":"hollin/norvo","branch":"main","url":"u"})"},
      {"issue and branch",
       {.Repo = "o/r", .Issue = 7, .Branch = "fix/x", .URL = "u"},
       R"({"repo":"o/r","issue":7,"branch":"fix/x","url":"u"})"},
      {"negative issue",
       {.Repo = "o/r", .Issue = -3, .Branch = "", .URL = "u"},
       R"({"repo":"o/r","issue":-3,"url":"u"})"},
      {"empty repo and url are still written",
       {.Repo = "", .Issue = 0, .Branch = "", .URL = ""},
       R"({"repo":"","url":""})"},
      {"escaping",
       {.Repo = "a\"b", .Issue = 0, .Branch = "<x&y>", .URL = "http://h/?a=1&b=2"},
       R"({"repo":"a\"b","branch":"\u003cx\u0026y\u003e","url":"http://h/?a=1\u0026b=2"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registrationJson(c.record), c.expected);
  }
}

// In process, through a recording sender: the request as built, success below 300, and the
// refusal with the body exactly as received.
TEST(RelayCallTest, RequestAndAnswers) {
  const agentRegistration record{.Repo = "o/r", .Issue = 7, .Branch = "", .URL = "http://h/w"};
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {201, "", ""},
      {299, "x", ""},
      {300, " moved \n", "relay returned HTTP 300:  moved \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    test::RecordingSender sender(test::RecordingSender::answer(c.status, c.body));

    Status sent = relayCall(sender, "DELETE", "http://relay/register", record);

    if (c.error.empty()) {
      EXPECT_TRUE(sent.has_value()) << sent.error().text();
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().text(), c.error);
    }
    std::vector<http::ClientRequest> requests = sender.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].url, "http://relay/register");
    EXPECT_EQ(requests[0].headers, (http::Headers{{"Content-Type", "application/json"}}));
    EXPECT_EQ(requests[0].body, registrationJson(record));
  }
}

}  // namespace
}  // namespace norvo::relay
