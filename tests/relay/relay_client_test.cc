#include "src/relay/relay_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/recording_sender.h"

namespace norvo::relay {
namespace {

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
