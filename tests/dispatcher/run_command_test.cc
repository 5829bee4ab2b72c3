// `norvo dispatcher run` as a user runs it: stand-in relay, Forgejo and slots on 127.0.0.1, a
// temporary HOME and no FORGEJO_TOKEN unless a case sets one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/common/http/http_client.h"
#include "src/common/net/lan_address.h"
#include "tests/support/binary_runner.h"
#include "tests/support/build_paths.h"
#include "tests/support/slow_clients.h"
#include "tests/support/stub_server.h"

namespace norvo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kNoToken =
    "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --forgejo-token or "
    "FORGEJO_TOKEN, or configure tea)";

// The last line of standard error: the shell repeats the error there alone.
std::string lastLine(const std::string& err) {
  std::string text = err;
  if (text.ends_with("\n")) text.pop_back();
  std::size_t at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

// A log line without its "YYYY/MM/DD HH:MM:SS " stamp, or a note that the stamp is missing.
std::string logMessage(const std::string& line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  bool stamped = line.size() >= kShape.size();
  for (std::size_t i = 0; stamped && i < kShape.size(); ++i) {
    stamped = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                               : line[i] == kShape[i];
  }
  return stamped ? line.substr(kShape.size()) : "no time stamp: " + line;
}

class DispatcherRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "norvo-run-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    options_.env["HOME"] = home_;
    options_.unsetEnv = {"FORGEJO_TOKEN"};
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  void writeTeaConfig(const std::string& yaml) {
    std::filesystem::create_directories(home_ + "/.config/tea");
    std::ofstream(home_ + "/.config/tea/config.yml") << yaml;
  }

  // The address the dispatcher will detect; tests that serve skip without one.
  std::optional<std::string> lanAddress() {
    Result<std::string> ip = lanIP();
    if (!ip) return std::nullopt;
    return *ip;
  }

  std::string home_;
  test::RunOptions options_;
};

// Polls the dispatcher's /healthz until it answers (the listening line comes before the socket).
bool waitUntilServing(int port) {
  http::Client client(2000ms);
  for (int i = 0; i < 200; ++i) {
    Result<http::ClientResponse> answer =
        client.send({.method = "GET",
                     .url = fmt::format("http://127.0.0.1:{}/healthz", port),
                     .headers = {},
                     .body = ""});
    if (answer && answer->status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

Result<http::ClientResponse> postEvent(int port, const std::string& body) {
  http::Client client(30s);
  return client.send({.method = "POST",
                      .url = fmt::format("http://127.0.0.1:{}/wakeup", port),
                      .headers = {{"Content-Type", "application/json"}},
                      .body = body});
}

TEST_F(DispatcherRunTest, NoSlotPrintsTheErrorTheUsageAndTheErrorAgain) {
  test::RunResult result = test::runNorvo({"dispatcher", "run"}, options_);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: at least one --slot is required\n")) << result.err;
  EXPECT_NE(result.err.find("norvo dispatcher run [flags]"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("--forgejo-token"), std::string::npos) << result.err;
  EXPECT_TRUE(result.err.ends_with("\nat least one --slot is required\n")) << result.err;
}

// Each case would also fail at every later step; the first failing step decides the message, and
// nothing reaches the relay before the registration step.
TEST_F(DispatcherRunTest, StartupFailuresComeInOrderBeforeTheRelay) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string message;
    std::size_t relayRequests;
  };
  StubServer relay;
  relay.setResponse(500, "refused");
  const std::vector<Case> cases = {
      {"bad slot before missing slots and token",
       {"--slot", "a", "--slot", "ok=http://127.0.0.1:1"},
       R"(invalid --slot "a": expected name=URL)",
       0},
      {"empty slot name",
       {"--slot", "=http://127.0.0.1:1"},
       R"(invalid --slot "=http://127.0.0.1:1": expected name=URL)",
       0},
      {"no slot before the token", {}, "at least one --slot is required", 0},
      {"no token", {"--slot", "s=http://127.0.0.1:1"}, kNoToken, 0},
      {"relay refusal",
       {"--slot", "s=http://127.0.0.1:1", "--forgejo-token", "t0ken"},
       "registering with relay: relay returned HTTP 500: refused",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.clearRequests();
    std::vector<std::string> args = {"dispatcher", "run",           "--relay",
                                     relay.url(),  "--forgejo-url", "https://forge.test"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::RunResult result = test::runNorvo(args, options_);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lastLine(result.err), c.message) << result.err;
    EXPECT_EQ(relay.requests().size(), c.relayRequests);
    EXPECT_EQ(result.err.find("t0ken"), std::string::npos) << result.err;
  }
}

// Passing the token step shows as the relay's refusal; failing it as the missing-token error.
TEST_F(DispatcherRunTest, TokenLookupHostKeepsEverythingButAnExactScheme) {
  writeTeaConfig("logins:\n  - url: https://forge.test\n    token: tea-secret\n");
  StubServer relay;
  relay.setResponse(500, "refused");
  const std::string passed = "registering with relay: relay returned HTTP 500: refused";
  struct Case {
    const char* name;
    const char* forgejoURL;
    const char* envToken;  // nullptr: unset
    std::string message;
  };
  const std::vector<Case> cases = {
      {"https scheme removed", "https://forge.test", nullptr, passed},
      {"http scheme removed", "http://forge.test", nullptr, passed},
      {"capital scheme stays", "HTTPS://forge.test", nullptr, kNoToken},
      {"port stays", "https://forge.test:3000", nullptr, kNoToken},
      {"trailing slash stays", "https://forge.test/", nullptr, kNoToken},
      {"FORGEJO_TOKEN for any host", "https://other.test", "env-secret", passed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunOptions options = options_;
    if (c.envToken != nullptr) options.env["FORGEJO_TOKEN"] = c.envToken;
    test::RunResult result =
        test::runNorvo({"dispatcher", "run", "--relay", relay.url(), "--forgejo-url", c.forgejoURL,
                        "--slot", "s=http://127.0.0.1:1"},
                       options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lastLine(result.err), c.message) << result.err;
    EXPECT_EQ(result.err.find("secret"), std::string::npos) << result.err;
  }
}

TEST_F(DispatcherRunTest, NoLanAddressFailsBeforeTheRelay) {
  test::NorvoProcess probe;
  if (access(kUnshare, X_OK) != 0 || !probe.startProgram(kUnshare, {"-n", "true"}) ||
      probe.wait(60s).value_or(-1) != 0) {
    GTEST_SKIP() << "needs `unshare -n` (root or network namespaces): " << probe.err();
  }
  // The new namespace has only its loopback interface, and that is down.
  StubServer relay;
  test::NorvoProcess process;
  ASSERT_TRUE(process.startProgram(kUnshare,
                                   {"-n", ::norvo::test::norvoBinary(), "dispatcher", "run", "--relay", relay.url(),
                                    "--slot", "s=http://127.0.0.1:1", "--forgejo-token", "t"},
                                   options_));
  EXPECT_EQ(process.wait(60s), 1);
  EXPECT_EQ(lastLine(process.err()), "detecting LAN IP: no non-loopback IPv4 address found");
  EXPECT_TRUE(relay.requests().empty());
}

class ServingDispatcherTest : public DispatcherRunTest {
 protected:
  void SetUp() override {
    DispatcherRunTest::SetUp();
    std::optional<std::string> ip = lanAddress();
    if (!ip) GTEST_SKIP() << "this machine has no LAN address for the dispatcher to register";
    ip_ = *ip;
    port_ = test::freeLoopbackPort();
    slot_.respond("/healthz", 200, R"({"slot":"slot-1"})");
    forgejo_.setResponse(201, "{}");
  }

  void TearDown() override {
    release_ = true;
    DispatcherRunTest::TearDown();
  }

  bool start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"dispatcher",      "run",
                                     "--relay",         relay_.url(),
                                     "--port",          std::to_string(port_),
                                     "--slot",          "slot-1=" + slot_.url(),
                                     "--forgejo-url",   forgejo_.url(),
                                     "--forgejo-token", "flag-secret"};
    args.insert(args.end(), extra.begin(), extra.end());
    return process_.start(args, options_) &&
           process_.waitForStderr(fmt::format("dispatcher: listening on :{}\n", port_), 30s);
  }

  std::string wakeupURL() const { return fmt::format("http://{}:{}/wakeup", ip_, port_); }
  std::string registrationBody() const {
    return R"({"repo":"hollin/norvo","url":")" + wakeupURL() + R"("})";
  }

  std::string ip_;
  int port_ = 0;
  // Lets a blocking stand-in handler answer; outlives the stand-ins, which join their handlers.
  std::atomic<bool> release_{false};
  StubServer relay_;
  StubServer slot_;
  StubServer forgejo_;
  test::NorvoProcess process_;
};

TEST_F(ServingDispatcherTest, RegistersServesAndDeregistersOnSigterm) {
  options_.env["FORGEJO_TOKEN"] = "env-secret";  // the flag wins
  ASSERT_TRUE(start()) << process_.err();
  std::optional<std::string> registered = process_.readStderrLine(5s);
  std::optional<std::string> listening = process_.readStderrLine(5s);
  ASSERT_TRUE(registered && listening);
  EXPECT_EQ(logMessage(*registered), "dispatcher: registered wildcard with relay relay=" +
                                         relay_.url() + " repo=hollin/norvo url=" + wakeupURL());
  EXPECT_EQ(logMessage(*listening), fmt::format("dispatcher: listening on :{}", port_));

  ASSERT_TRUE(waitUntilServing(port_));
  Result<http::ClientResponse> answer =
      postEvent(port_, R"({"event":"issue_comment","repo":"hollin/norvo","issue":144,)"
                       R"("comment":"/claude fix it"})");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  // The dispatch names the dispatcher by its registered address; the comment carries the token.
  std::vector<http::Request> toSlot = slot_.requests();
  ASSERT_EQ(toSlot.size(), 2u);
  EXPECT_NE(toSlot[1].body.find(fmt::format(R"("dispatcher_url":"http://{}:{}")", ip_, port_)),
            std::string::npos)
      << toSlot[1].body;
  std::vector<http::Request> comments = forgejo_.requests();
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].path, "/api/v1/repos/hollin/norvo/issues/144/comments");
  EXPECT_EQ(comments[0].header("Authorization"), "token flag-secret");

  ASSERT_TRUE(process_.sendSignal(SIGTERM));
  EXPECT_EQ(process_.wait(30s), 0);
  EXPECT_NE(process_.err().find(" dispatcher: shutting down...\n"), std::string::npos);

  std::vector<http::Request> requests = relay_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[1].method, "DELETE");
  for (const http::Request& request : requests) {
    SCOPED_TRACE(request.method);
    EXPECT_EQ(request.target, "/register");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, registrationBody());
  }
  EXPECT_EQ(process_.err().find("secret"), std::string::npos) << process_.err();
}

// The server keeps serving while the relay is told, a second signal changes nothing, and a
// failed deregistration is only logged.
TEST_F(ServingDispatcherTest, DeregistersWhileServingAndEndsWithZeroWhenItFails) {
  relay_.handle("/register", [this](const http::Request& request) {
    if (request.method == "DELETE") {
      for (int i = 0; i < 800 && !release_; ++i) std::this_thread::sleep_for(10ms);
      return http::Response{.status = 500, .headers = {}, .body = "gone"};
    }
    return http::Response{};
  });
  ASSERT_TRUE(start()) << process_.err();
  ASSERT_TRUE(waitUntilServing(port_));

  ASSERT_TRUE(process_.sendSignal(SIGTERM));
  ASSERT_TRUE(relay_.waitForRequests(2));
  ASSERT_TRUE(process_.sendSignal(SIGINT));
  EXPECT_TRUE(waitUntilServing(port_));
  EXPECT_TRUE(process_.running());
  release_ = true;

  EXPECT_EQ(process_.wait(30s), 0);
  const std::string err = process_.err();
  EXPECT_NE(err.find(" dispatcher: deregister failed: relay returned HTTP 500: gone\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("shutting down..."), err.rfind("shutting down...")) << err;
  EXPECT_EQ(relay_.requests().size(), 2u);
}

TEST_F(ServingDispatcherTest, PortInUseFailsAndLeavesTheRegistration) {
  StubServer occupant;
  port_ = occupant.port();
  test::RunResult result =
      test::runNorvo({"dispatcher", "run", "--relay", relay_.url(), "--port", std::to_string(port_),
                      "--slot", "slot-1=" + slot_.url(), "--forgejo-token", "t"},
                     options_);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find(fmt::format(" dispatcher: listening on :{}\n", port_)),
            std::string::npos)
      << result.err;
  EXPECT_EQ(lastLine(result.err),
            fmt::format("listen tcp 0.0.0.0:{}: bind: address already in use", port_));
  std::vector<http::Request> requests = relay_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, registrationBody());
}

TEST_F(ServingDispatcherTest, ShutdownCutsOffARequestInFlight) {
  slot_.handle("/healthz", [this](const http::Request&) {
    for (int i = 0; i < 300 && !release_; ++i) std::this_thread::sleep_for(10ms);
    return http::Response{.status = 200, .headers = {}, .body = R"({"slot":"slot-1"})"};
  });
  ASSERT_TRUE(start()) << process_.err();
  ASSERT_TRUE(waitUntilServing(port_));

  std::future<Result<http::ClientResponse>> inFlight = std::async(std::launch::async, [this] {
    return postEvent(port_, R"({"event":"issue_comment","repo":"o/r","issue":1,)"
                            R"("comment":"/claude go"})");
  });
  ASSERT_TRUE(slot_.waitForRequests(1));  // the event's handler is now waiting on the slot
  ASSERT_TRUE(process_.sendSignal(SIGTERM));
  Result<http::ClientResponse> cutOff = inFlight.get();
  EXPECT_FALSE(cutOff) << "answered with status " << cutOff->status;
  release_ = true;
  EXPECT_EQ(process_.wait(30s), 0);
  EXPECT_EQ(relay_.requests().size(), 2u);
}

// Handlers blocked in outgoing calls with seconds left on their time-outs do not hold up the
// end: after the relay is told, the process ends at once.
TEST_F(ServingDispatcherTest, SigtermEndsAtOnceWhileADispatchWaitsOnASilentSlot) {
  // Accepts connections (through the backlog) and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::atomic<std::int64_t> deletedAt{0};
  relay_.handle("/register", [&deletedAt](const http::Request& request) {
    if (request.method == "DELETE") {
      deletedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    return http::Response{};
  });
  // A later --slot of the same name replaces the stand-in slot.
  ASSERT_TRUE(start({"--slot", fmt::format("slot-1=http://127.0.0.1:{}", ntohs(address.sin_port))}))
      << process_.err();
  ASSERT_TRUE(waitUntilServing(port_));

  std::future<Result<http::ClientResponse>> inFlight = std::async(std::launch::async, [this] {
    return postEvent(port_, R"({"event":"issue_comment","repo":"o/r","issue":1,)"
                            R"("comment":"/claude go"})");
  });
  std::this_thread::sleep_for(300ms);  // the dispatch is now waiting on the silent slot
  ASSERT_TRUE(process_.sendSignal(SIGTERM));
  EXPECT_EQ(process_.wait(30s), 0) << process_.err();
  auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
  ASSERT_NE(deletedAt.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::duration(ended - deletedAt.load()), 1s);
  EXPECT_FALSE(inFlight.get());
  ::close(silent);
}

TEST_F(ServingDispatcherTest, SlowClientsDoNotStallHealthz) {
  std::string why;
  if (!test::SlowClients::canOpen(1000, why)) GTEST_SKIP() << why;
  ASSERT_TRUE(start()) << process_.err();
  ASSERT_TRUE(waitUntilServing(port_));
  test::SlowClients slow;
  ASSERT_EQ(slow.open(static_cast<std::uint16_t>(port_), 1000), 1000u);
  EXPECT_EQ(test::healthzKeepsAnswering(static_cast<std::uint16_t>(port_), 3s, 100ms, 1s), "");
  ASSERT_TRUE(process_.sendSignal(SIGTERM));
  EXPECT_EQ(process_.wait(30s), 0);
}

// Standard error that nobody reads holds only the logger's writer: the routes that log on an I/O
// thread and /healthz still answer, and once it is read every line arrives whole, in order, with
// the lines of the orderly end after them.
TEST_F(ServingDispatcherTest, UnreadStandardErrorHoldsNoRequest) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // fills after a few dozen lines
  options_.stderrFd = fds[1];
  ASSERT_TRUE(process_.start({"dispatcher", "run", "--relay", relay_.url(), "--port",
                              std::to_string(port_), "--slot", "slot-1=" + slot_.url(),
                              "--forgejo-url", forgejo_.url(), "--forgejo-token", "t"},
                             options_));
  ::close(fds[1]);
  ASSERT_TRUE(waitUntilServing(port_));

  constexpr int kEvents = 300;  // each logs a line: several times what the pipe holds
  for (int i = 0; i < kEvents; ++i) {
    Result<http::ClientResponse> answer = postEvent(
        port_, fmt::format(R"({{"event":"action_run","repo":"hollin/norvo","branch":"b{}",)"
                           R"("status":"success"}})",
                           i));
    ASSERT_TRUE(answer) << i << ": " << answer.error().text();
    ASSERT_EQ(answer->status, 200) << i;
  }
  int unread = 0;
  ::ioctl(fds[0], FIONREAD, &unread);
  // The 300 lines are several times what the pipe holds, so the writer is held with the rest.
  // How full the pipe stopped is not fixed: the logger writes groups of lines up to PIPE_BUF
  // whole, and a group waits until the pipe has room for all of it.
  EXPECT_GT(unread, 0) << "nothing reached the pipe";
  EXPECT_TRUE(waitUntilServing(port_));

  std::string err;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, n);
  });
  ASSERT_TRUE(process_.sendSignal(SIGTERM));
  EXPECT_EQ(process_.wait(30s), 0);
  reader.join();
  ::close(fds[0]);

  ASSERT_TRUE(err.ends_with("\n")) << err;
  std::vector<std::string> messages;
  for (std::size_t start = 0, end; start < err.size(); start = end + 1) {
    end = err.find('\n', start);
    messages.push_back(logMessage(err.substr(start, end - start)));
  }
  std::vector<std::string> want;
  for (int i = 0; i < kEvents; ++i) {
    want.push_back(fmt::format(
        "dispatcher: action_run event repo=hollin/norvo branch=b{} status=success (no action)", i));
  }
  ASSERT_GE(messages.size(), want.size() + 3) << err;
  // Registered, listening, the events, then the end.
  EXPECT_TRUE(messages[0].starts_with("dispatcher: registered wildcard")) << messages[0];
  EXPECT_EQ(messages[1], fmt::format("dispatcher: listening on :{}", port_));
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 2, messages.begin() + 2 + kEvents), want);
  EXPECT_EQ(messages[2 + kEvents], "dispatcher: shutting down...");
}

}  // namespace
}  // namespace norvo
