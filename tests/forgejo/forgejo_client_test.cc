// The Forgejo client driven in-process against the HTTPS stand-in, for what the commands do not
// show on their own.
#include "src/forgejo/forgejo_client.h"

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/forgejo/forge_stand_in.h"
#include "tests/support/recording_sender.h"

namespace norvo::forgejo {
namespace {

using test::ForgeStandIn;

// Each test points SSL_CERT_FILE at the CA that signed the TLS front's certificate, so the client
// trusts its HTTPS answers. The variable is cleared again afterwards.
class ForgejoClientTest : public testing::Test {
 protected:
  void SetUp() override { ::setenv("SSL_CERT_FILE", forge_.caFile().c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // fresh() hands out the one instance shared by the whole program, with its routes and its
  // recorded requests cleared.
  ForgeStandIn& forge_ = ForgeStandIn::fresh();
};

TEST_F(ForgejoClientTest, GetDropsOneLeadingSlash) {
  // The fallback answer, used for every path.
  forge_.setResponse(200, R"({"head":{"ref":"feat/x"}})");
  forgejoClient client(forge_.host(), "o/r", "tok");
  // Only one leading slash is dropped before the path goes after /api/v1/, so the third path's
  // extra slash survives as "/api/v1//repos".
  for (std::string path : {"repos/o/r/pulls/1", "/repos/o/r/pulls/1", "//repos/o/r/pulls/1"}) {
    SCOPED_TRACE(path);
    auto pr = client.get<prResponse>(path);
    ASSERT_TRUE(pr.has_value()) << pr.error().text();
    EXPECT_EQ(pr->Head.Ref, "feat/x");
  }
  EXPECT_EQ(forge_.targets(), (std::vector<std::string>{"/api/v1/repos/o/r/pulls/1",
                                                         "/api/v1/repos/o/r/pulls/1",
                                                         "/api/v1//repos/o/r/pulls/1"}));
}

TEST_F(ForgejoClientTest, RunByIndexTakesTheFirstRunListed) {
  forgejoClient client(forge_.host(), "o/r", "tok");
  // A server that ignores the run-number filter: the first run comes back as it is.
  forge_.setResponse(200, test::runList({test::runJson(5, 70, "main", "success", "push", "A"),
                                         test::runJson(6, 862, "main", "success", "push", "B")}));
  // Asked for run 862, the client returns the first run listed, id 5 with index 70, without
  // comparing indexes.
  auto run = client.runByIndex(862);
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->ID, 5);
  EXPECT_EQ(run->IndexInRepo, 70);

  forge_.setResponse(200, test::runList({}));
  // An empty list is reported as the run not being found, with the requested number in the text.
  auto missing = client.runByIndex(862);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "run 862 not found");
}

TEST_F(ForgejoClientTest, TransportErrorsPassUnchanged) {
  forgejoClient client("127.0.0.1:1", "o/r", "tok");
  auto pr = client.prBranch(3);
  ASSERT_FALSE(pr.has_value());
  EXPECT_EQ(pr.error().text(),
            R"(Get "https://127.0.0.1:1/api/v1/repos/o/r/pulls/3": connection refused)");
}

// In process, through a recording sender: the requests as built and the status threshold.
TEST(ForgejoClientRequestsTest, GetAndDispatchRequests) {
  auto sender = std::make_shared<norvo::test::RecordingSender>(
      norvo::test::RecordingSender::answer(204, ""));
  forgejoClient client("forge.example", "o/r", "tok", sender);

  // A 204 with no body is enough for a dispatch, which reads nothing back.
  ASSERT_TRUE(client.dispatchWorkflow("ci.yml", "main").has_value());
  EXPECT_FALSE(client.listWorkflows().has_value()) << "an empty 204 answer is no JSON";

  std::vector<http::ClientRequest> requests = sender->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url,
            "https://forge.example/api/v1/repos/o/r/actions/workflows/ci.yml/dispatches");
  // Both requests carry Authorization and Accept; only the POST, which has a body, adds
  // Content-Type.
  EXPECT_EQ(requests[0].headers, (http::Headers{{"Authorization", "token tok"},
                                                {"Content-Type", "application/json"},
                                                {"Accept", "application/json"}}));
  EXPECT_EQ(requests[0].body, R"({"ref":"main"})");
  EXPECT_EQ(requests[1].method, "GET");
  // Workflows are listed from the repository contents under .forgejo/workflows.
  EXPECT_EQ(requests[1].url, "https://forge.example/api/v1/repos/o/r/contents/.forgejo/workflows");
  EXPECT_EQ(requests[1].headers,
            (http::Headers{{"Authorization", "token tok"}, {"Accept", "application/json"}}));
  EXPECT_EQ(requests[1].body, "");
}

TEST(ForgejoClientRequestsTest, AnswersBelow400AreReadAndTheRestFailWithTheBodyAsReceived) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" when the answer is read
  };
  // The threshold is 400, so 399 is read like 200. From 400 on, the error is "HTTP <status>: "
  // followed by the body untrimmed, with its final line feed kept.
  const Case cases[] = {
      {200, R"({"head":{"ref":"feat/x"}})", ""},
      {399, R"({"head":{"ref":"feat/x"}})", ""},
      {400, "{\"message\":\"bad\"}\n", "HTTP 400: {\"message\":\"bad\"}\n"},
      {404, "", "HTTP 404: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    forgejoClient client("forge.example", "o/r", "tok",
                         std::make_shared<norvo::test::RecordingSender>(
                             norvo::test::RecordingSender::answer(c.status, c.body)));
    Result<std::string> branch = client.prBranch(1);
    // The dispatch keeps the same threshold and gives the same error text as the read.
    Status dispatched = client.dispatchWorkflow("ci.yml", "main");
    if (c.error.empty()) {
      ASSERT_TRUE(branch.has_value()) << branch.error().text();
      EXPECT_EQ(*branch, "feat/x");
      EXPECT_TRUE(dispatched.has_value()) << dispatched.error().text();
    } else {
      ASSERT_FALSE(branch.has_value());
      EXPECT_EQ(branch.error().text(), c.error);
      ASSERT_FALSE(dispatched.has_value());
      EXPECT_EQ(dispatched.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace norvo::forgejo
