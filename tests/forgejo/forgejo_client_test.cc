// The Forgejo client driven in-process against the HTTPS stand-in, for what the commands do not
// show on their own.
#include "src/forgejo/forgejo_client.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/forgejo/forge_stand_in.h"

namespace norvo::forgejo {
namespace {

using test::ForgeStandIn;

class ForgejoClientTest : public testing::Test {
 protected:
  void SetUp() override { ::setenv("SSL_CERT_FILE", forge_.caFile().c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  ForgeStandIn& forge_ = ForgeStandIn::fresh();
};

TEST_F(ForgejoClientTest, GetDropsOneLeadingSlash) {
  forge_.setResponse(200, R"({"head":{"ref":"feat/x"}})");
  forgejoClient client(forge_.host(), "o/r", "tok");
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
  auto run = client.runByIndex(862);
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->ID, 5);
  EXPECT_EQ(run->IndexInRepo, 70);

  forge_.setResponse(200, test::runList({}));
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

}  // namespace
}  // namespace norvo::forgejo
