/*
 * Checks notifyDispatcherDone and the `agent done` command built on it. notifyDispatcherDone POSTs
 * a JSON object with the slot name to the base URL followed by "/slot/free". Any 2xx status counts
 * as success; other statuses give "HTTP <code>: <body>", and transport failures give the client's
 * error. The command takes the slot from --slot, or else detects it from the working directory as
 * slot_identity does, prints a line on success and prefixes dispatcher errors with "notifying
 * dispatcher: ". FakeDispatcher is a StubServer with one fixed answer that records every request,
 * which is how the tests see what was sent.
 */
#include "src/agent/slot_release.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/binary_runner.h"
#include "tests/support/stub_server.h"

namespace norvo::agent {
namespace {

namespace fs = std::filesystem;

// A dispatcher stand-in answering every request with status and body.
class FakeDispatcher : public StubServer {
 public:
  // Every request gets this status and body, whatever its path or method.
  FakeDispatcher(int status, std::string body) { setResponse(status, std::move(body)); }
};

TEST(NotifyDispatcherDone, PostsTheSlotFreeRequest) {
  FakeDispatcher dispatcher(200, "");
  ASSERT_TRUE(notifyDispatcherDone(dispatcher.url(), "norvo-slot-2").has_value());
  ASSERT_TRUE(notifyDispatcherDone(dispatcher.url() + "/", "<a&\"b>").has_value());

  const std::vector<http::Request> requests = dispatcher.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/slot/free");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"slot":"norvo-slot-2"})");
  // The base URL is used as given: a trailing slash doubles the one before the path.
  EXPECT_EQ(requests[1].target, "//slot/free");
  EXPECT_EQ(requests[1].body, R"({"slot":"\u003ca\u0026\"b\u003e"})");
}

// 200, 204 and 299 succeed and 300 fails, so success is the 2xx range. The body goes into the
// error untrimmed, including leading spaces and trailing newlines.
TEST(NotifyDispatcherDone, StatusDecidesAndTheBodyIsKeptAsReceived) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {200, "", ""},
      {204, "", ""},
      {299, "whatever", ""},
      {300, "", "HTTP 300: "},
      {404, "unknown slot\n", "HTTP 404: unknown slot\n"},
      {500, "  boom \n", "HTTP 500:   boom \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeDispatcher dispatcher(c.status, c.body);
    const Status sent = notifyDispatcherDone(dispatcher.url(), "norvo-slot-1");
    if (c.error.empty()) {
      EXPECT_TRUE(sent.has_value()) << sent.error().text();
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().text(), c.error);
    }
  }
}

TEST(NotifyDispatcherDone, UnreachableDispatcherGivesTheClientError) {
  const int port = test::freeLoopbackPort();
  // The slot name does not matter here, since no server answers.
  const Status sent = notifyDispatcherDone(fmt::format("http://127.0.0.1:{}", port), "s");
  ASSERT_FALSE(sent.has_value());
  // Only the prefix is checked, because the tail is the HTTP client's own wording for the refused
  // connection.
  EXPECT_TRUE(sent.error().text().starts_with(
      fmt::format("Post \"http://127.0.0.1:{}/slot/free\": ", port)))
      << sent.error().text();
}

class DoneCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "slot-release-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Each test has one slot worktree with a subdirectory, so detection can be tried from inside a
    // slot and from the root outside it.
    fs::create_directories(root_ / "norvo-slot-2" / "src");
  }
  void TearDown() override { fs::remove_all(root_); }

  test::RunResult runDone(std::vector<std::string> flags, const std::string& dir) {
    std::vector<std::string> args = {"agent", "done"};
    args.insert(args.end(), flags.begin(), flags.end());
    test::RunOptions options;
    // An empty dir runs the command in root_ itself, which is outside any slot.
    options.workingDirectory = dir.empty() ? root_.string() : (root_ / dir).string();
    return test::runNorvo(std::move(args), std::move(options));
  }

  fs::path root_;
};

TEST_F(DoneCommandTest, FreesTheSlotNamedByTheWorktreeOrTheFlag) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string dir;  // relative to the test's root; "" for the root itself
    std::string sentSlot;
  };
  // --slot takes precedence over the detected worktree, is accepted in both the separate and the
  // "=" form, and its value is not checked against the slot name pattern.
  const Case cases[] = {
      {"auto-detected", {}, "norvo-slot-2/src", "norvo-slot-2"},
      {"flag wins inside a slot", {"--slot", "slot-9"}, "norvo-slot-2", "slot-9"},
      {"flag outside any slot", {"--slot=slot-2"}, "", "slot-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDispatcher dispatcher(200, "");
    std::vector<std::string> flags = c.flags;
    flags.push_back("--dispatcher-url");
    flags.push_back(dispatcher.url());
    const test::RunResult run = runDone(flags, c.dir);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "slot " + c.sentSlot + " marked free\n");
    EXPECT_EQ(run.err, "");
    const std::vector<http::Request> requests = dispatcher.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "{\"slot\":\"" + c.sentSlot + "\"}");
  }
}

TEST_F(DoneCommandTest, Failures) {
  // One dispatcher is shared by all cases, so its request count at the end shows which cases
  // reached it.
  FakeDispatcher unknownSlot(404, "unknown slot\n");
  const int closedPort = test::freeLoopbackPort();
  const std::string closedURL = fmt::format("http://127.0.0.1:{}", closedPort);
  struct Case {
    std::string name;
    std::string dispatcherURL;
    std::string dir;
    std::string error;  // the last line(s) of standard error
  };
  const Case cases[] = {
      {"outside any slot", unknownSlot.url(), "",
       "--slot not set and could not auto-detect from path: not inside a norvo-slot-N worktree "
       "(current path: " +
           root_.string() + ")\n"},
      {"dispatcher refuses", unknownSlot.url(), "norvo-slot-2",
       "notifying dispatcher: HTTP 404: unknown slot\n\n"},
      {"dispatcher unreachable", closedURL, "norvo-slot-2",
       "notifying dispatcher: Post \"" + closedURL + "/slot/free\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RunResult run = runDone({"--dispatcher-url", c.dispatcherURL}, c.dir);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: " + c.error)) << run.err;
    // The end of standard error is only checked for messages that are whole lines; the unreachable
    // case's message continues with the client's error text.
    if (c.error.ends_with("\n")) {
      EXPECT_TRUE(run.err.ends_with("\n" + c.error)) << run.err;
    }
  }
  // Only the one case that knew its slot reached the dispatcher.
  EXPECT_EQ(unknownSlot.requests().size(), 1u);
}

}  // namespace
}  // namespace norvo::agent
