// `agent register` and `agent deregister`, run as a user runs them, against a stand-in relay.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/binary_runner.h"
#include "tests/support/stub_server.h"

namespace norvo {
namespace {

using test::runNorvo;
using test::RunResult;

// What the shell prints for a failing command: the message after "Error:" with the usage, then
// the message alone as the last line.
void expectFailure(const RunResult& result, const std::string& message) {
  // A failing command exits with 1, prints nothing on standard output, and shows the message twice
  // on standard error: once at the start after "Error: " and once as the last line, with the usage
  // text in between.
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: " + message + "\n")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n" + message + "\n")) << result.err;
}

// The two subcommands get identical flags, so any difference in the recorded requests comes from
// the subcommand alone: register sends POST, deregister sends DELETE, and both go to the same path
// with the same body.
TEST(RelayCommandsTest, RegisterAndDeregisterSendTheSameRecord) {
  StubServer relay;
  const std::vector<std::string> flags = {"--relay", relay.url(), "--issue",
                                          "144",     "--url",     "http://10.0.0.7:19999/wakeup"};
  std::vector<std::string> registerArgs = {"agent", "register"};
  registerArgs.insert(registerArgs.end(), flags.begin(), flags.end());
  std::vector<std::string> deregisterArgs = {"agent", "deregister"};
  deregisterArgs.insert(deregisterArgs.end(), flags.begin(), flags.end());

  RunResult registered = runNorvo(registerArgs);
  EXPECT_EQ(registered.exitStatus, 0) << registered.err;
  // The repo value in the output is not passed on the command line, so the command derives it by
  // itself; the same value appears in the JSON body below.
  EXPECT_EQ(registered.out, "registered: relay=" + relay.url() +
                                " repo=hollin/norvo url=http://10.0.0.7:19999/wakeup\n");
  RunResult deregistered = runNorvo(deregisterArgs);
  EXPECT_EQ(deregistered.exitStatus, 0) << deregistered.err;
  EXPECT_EQ(deregistered.out, "deregistered: relay=" + relay.url() +
                                  " repo=hollin/norvo url=http://10.0.0.7:19999/wakeup\n");

  // The relay records requests in arrival order, so index 0 is the register call and index 1 is
  // the deregister call.
  std::vector<http::Request> requests = relay.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[1].method, "DELETE");
  for (const http::Request& request : requests) {
    SCOPED_TRACE(request.method);
    EXPECT_EQ(request.target, "/register");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "");
    // Key order is fixed as repo, issue, url, and issue is sent as a JSON number rather than a
    // string.
    EXPECT_EQ(request.body,
              R"({"repo":"hollin/norvo","issue":144,"url":"http://10.0.0.7:19999/wakeup"})");
  }
}

// Keys appear in the order repo, issue, branch, url, and issue or branch is left out when it is
// not given. A negative issue such as -3 is still sent, while issue 0 counts as unset in the
// validation test below. An empty --repo overrides the derived repo and is sent as "".
TEST(RelayCommandsTest, RecordCarriesIssueAndBranchOnlyWhenGiven) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"branch only", {"--branch", "main"}, R"({"repo":"hollin/norvo","branch":"main","url":"u"})"},
      {"issue and branch",
       {"--issue", "7", "--branch", "main"},
       R"({"repo":"hollin/norvo","issue":7,"branch":"main","url":"u"})"},
      {"negative issue counts as set",
       {"--issue", "-3"},
       R"({"repo":"hollin/norvo","issue":-3,"url":"u"})"},
      {"empty repo is still sent",
       {"--repo", "", "--issue", "1"},
       R"({"repo":"","issue":1,"url":"u"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own relay so that its recording holds exactly the one request from that
    // run.
    StubServer relay;
    std::vector<std::string> args = {"agent", "register", "--relay", relay.url(), "--url", "u"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult result = runNorvo(args);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::vector<http::Request> requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.body);
  }
}

// The relay URL is used as given: with a trailing slash, appending "/register" gives the target
// "//register". The printed relay also keeps the slash.
TEST(RelayCommandsTest, TrailingSlashOnRelayGivesDoubledSlash) {
  StubServer relay;
  RunResult result = runNorvo(
      {"agent", "deregister", "--relay", relay.url() + "/", "--branch", "main", "--url", "u"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "deregistered: relay=" + relay.url() + "/ repo=hollin/norvo url=u\n");
  std::vector<http::Request> requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "//register");
}

TEST(RelayCommandsTest, ValidationsComeFirstAndInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"nothing given", {"agent", "register"}, "one of --issue or --branch is required"},
      {"issue 0 and empty branch",
       {"agent", "deregister", "--issue", "0", "--branch", ""},
       "one of --issue or --branch is required"},
      {"register without url",
       {"agent", "register", "--issue", "5"},
       "--url is required for register"},
      {"deregister without url",
       {"agent", "deregister", "--branch", "main", "--url", ""},
       "--url is required for deregister"},
  };
  StubServer relay;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // --relay is appended after the case's own arguments, so every case points at the shared relay
    // and none could reach a real one.
    args.insert(args.end(), {"--relay", relay.url()});
    expectFailure(runNorvo(args), c.message);
  }
  EXPECT_TRUE(relay.requests().empty());
}

// Any 2xx status counts as success, and 300 already fails. The error copies the relay's body
// verbatim, including a trailing newline or surrounding spaces, after a prefix that names the
// action ("registering" or "deregistering") and the status.
TEST(RelayCommandsTest, RelayAnswers) {
  struct Case {
    const char* name;
    const char* command;
    int status;
    const char* body;
    const char* error;  // nullptr: success
  };
  const std::vector<Case> cases = {
      {"201 is success", "register", 201, "created", nullptr},
      {"204 is success", "deregister", 204, "", nullptr},
      {"404 keeps the body untrimmed", "register", 404, "no such route\n",
       "registering: relay returned HTTP 404: no such route\n"},
      {"300 fails", "deregister", 300, " x ", "deregistering: relay returned HTTP 300:  x "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer relay;
    relay.setResponse(c.status, c.body);
    RunResult result =
        runNorvo({"agent", c.command, "--relay", relay.url(), "--issue", "1", "--url", "u"});
    if (c.error == nullptr) {
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      // On success the output is built by appending "ed" to the subcommand, giving "registered" or
      // "deregistered".
      EXPECT_EQ(result.out,
                std::string(c.command) + "ed: relay=" + relay.url() + " repo=hollin/norvo url=u\n");
    } else {
      expectFailure(result, c.error);
    }
  }
}

TEST(RelayCommandsTest, UnreachableRelayReportsTheClientError) {
  // Nothing is expected to listen on this port, so the connection is refused and the error repeats
  // the HTTP client's message with the method and the full URL.
  const std::string relay = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  expectFailure(runNorvo({"agent", "register", "--relay", relay, "--issue", "1", "--url", "u"}),
                "registering: Post \"" + relay + "/register\": connection refused");
}

// A relay that accepts the connection and never answers must not hold the command forever.
TEST(RelayCommandsTest, SilentRelayTimesOut) {
  // A loopback listener that is never accepted from: bind with port 0 lets the kernel choose a
  // port, and getsockname reads the chosen port back into address.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 8), 0);  // the kernel completes connections; nobody reads
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string relay = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  RunResult result =
      runNorvo({"agent", "register", "--relay", relay, "--issue", "1", "--url", "u"});
  // The listener may only be closed after the run; closing it earlier would turn this into a
  // refused connection instead of a silent relay.
  close(listener);
  // timedOut is false together with exit status 1, so the command ended by itself with an error
  // instead of being stopped by the runner.
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  // Only the prefix up to the URL is checked, so the wording of the client's timeout error is left
  // open.
  EXPECT_TRUE(result.err.starts_with("Error: registering: Post \"" + relay + "/register\": "))
      << result.err;
}

}  // namespace
}  // namespace norvo
