// `norvo dispatcher run` with its opt-in flags, as a user runs it: bad values refused before the
// relay, the own login learned at start-up, and a state file that survives SIGKILL.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/common/http/http_client.h"
#include "src/common/net/lan_address.h"
#include "src/dispatcher/state_file.h"
#include "tests/support/binary_runner.h"
#include "tests/support/stub_server.h"

namespace norvo {
namespace {

using namespace std::chrono_literals;

// Drops one trailing newline and returns what follows the last remaining newline, or the whole
// text if there is none: "a\nb\n" becomes "a\nb", then "b". The start-up checks compare only this
// line, where the error is printed last.
std::string lastLine(const std::string& err) {
  std::string text = err;
  if (text.ends_with("\n")) text.pop_back();
  std::size_t at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

class OptInRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX part in place, so it needs the writable buffer from
    // pattern.data(). On success, pattern then names the created directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "norvo-optin-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    statePath_ = dir_ + "/state.json";
    // With HOME in the temporary directory and FORGEJO_TOKEN unset, the only token the dispatcher
    // can find is the --forgejo-token flag.
    options_.env["HOME"] = dir_;
    options_.unsetEnv = {"FORGEJO_TOKEN"};
    for (int i = 0; i < 2; ++i) {
      // Slot i answers as "slot-{i+1}", which matches "slot-1" and "slot-2" in args. The doubled
      // braces are literal braces for fmt.
      slots_[i].respond("/healthz", 200, fmt::format(R"({{"slot":"slot-{}"}})", i + 1));
    }
    forgejo_.setResponse(201, "{}");
  }
  void TearDown() override {
    // The error_code overload keeps remove_all from throwing during teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The extra flags are appended after the fixed ones. Callers that expect a refusal pass port 1,
  // since those runs never reach listening.
  std::vector<std::string> args(int port, std::vector<std::string> extra) const {
    std::vector<std::string> result = {
        "dispatcher",    "run",           "--relay",        relay_.url(),
        "--port",        std::to_string(port),
        "--slot",        "slot-1=" + slots_[0].url(),
        "--slot",        "slot-2=" + slots_[1].url(),
        "--forgejo-url", forgejo_.url(), "--forgejo-token", "flag-secret"};
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
  }

  // Starts a dispatcher on a fresh port and waits until it serves; the port, or 0.
  int start(test::NorvoProcess& process, std::vector<std::string> extra) {
    int port = test::freeLoopbackPort();
    // Returns 0 if the process cannot start, exits before serving, or gives no 200 from /healthz
    // within 400 polls 25 ms apart, plus each request's 2 s time-out.
    if (!process.start(args(port, std::move(extra)), options_)) return 0;
    http::Client client(2s);
    for (int i = 0; i < 400; ++i) {
      Result<http::ClientResponse> answer = client.send(
          {.method = "GET", .url = fmt::format("http://127.0.0.1:{}/healthz", port), .headers = {},
           .body = ""});
      if (answer && answer->status == 200) return port;
      // Stops polling as soon as the process has exited, so a start-up failure is reported at once
      // instead of after the whole loop.
      if (!process.running()) return 0;
      std::this_thread::sleep_for(25ms);
    }
    return 0;
  }

  // Uses a 30 s time-out. A transport failure is recorded as a non-fatal failure, and a default
  // ClientResponse is returned so the test can go on to its own checks.
  static http::ClientResponse call(int port, const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    http::Client client(30s);
    Result<http::ClientResponse> answer =
        client.send({.method = method,
                     .url = fmt::format("http://127.0.0.1:{}{}", port, path),
                     .headers = {{"Content-Type", "application/json"}},
                     .body = body});
    EXPECT_TRUE(answer) << answer.error().text();
    return answer.value_or(http::ClientResponse{});
  }
  // The comment is inserted without escaping, so it must not contain quotes or backslashes. Every
  // event comes from user dev1 on hollin/norvo.
  static std::string event(int issue, const std::string& comment) {
    return fmt::format(R"({{"event":"issue_comment","repo":"hollin/norvo","issue":{},)"
                       R"("user":"dev1","comment":"{}"}})",
                       issue, comment);
  }
  std::size_t wakeups(int slot) const {
    std::size_t n = 0;
    for (const http::Request& r : slots_[slot].requests()) n += r.path == "/wakeup" ? 1 : 0;
    return n;
  }
  // Returns the body of the most recent /wakeup request to the slot, or an empty string if there
  // was none.
  std::string lastWakeup(int slot) const {
    std::string body;
    for (const http::Request& r : slots_[slot].requests()) {
      if (r.path == "/wakeup") body = r.body;
    }
    return body;
  }
  // True when no LAN IPv4 address is found. The tests that start a serving dispatcher skip in that
  // case.
  bool needsLan() {
    return !lanIP().has_value();
  }

  std::string dir_;
  std::string statePath_;
  test::RunOptions options_;
  StubServer relay_;
  StubServer slots_[2];
  StubServer forgejo_;
};

TEST_F(OptInRunTest, BadValuesStopTheStartBeforeTheRelay) {
  // empty.json has zero bytes, and corrupt.json stops in the middle of an object. Each gives a
  // different load error.
  std::ofstream(dir_ + "/empty.json").close();
  std::ofstream(dir_ + "/corrupt.json") << R"({"version":1,"slots":{)";
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--min-permission", "root"},
       R"(invalid --min-permission "root": expected read, write, admin or owner)"},
      {{"--min-permission", "none"},
       R"(invalid --min-permission "none": expected read, write, admin or owner)"},
      {{"--wakeup-allow-from", "relay.example.com"},
       R"(invalid --wakeup-allow-from: invalid network "relay.example.com": not an IP address)"},
      {{"--queue", "-1"}, "invalid --queue -1: must not be negative"},
      {{"--allow-user", ""}, R"(invalid --allow-user "": empty user name)"},
      {{"--state-file", dir_ + "/empty.json"},
       "loading state file \"" + dir_ + "/empty.json\": the file is empty"},
      {{"--state-file", dir_ + "/corrupt.json"},
       "loading state file \"" + dir_ + "/corrupt.json\": unexpected end of JSON input"},
      {{"--state-file", dir_}, "loading state file \"" + dir_ + "\": reading \"" + dir_ +
                                   "\": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Port 1 is never bound, because each case must fail while checking its values. Only the last
    // stderr line is compared with the expected message.
    test::RunResult result = test::runNorvo(args(1, c.flags), options_);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lastLine(result.err), c.message) << result.err;
  }
  // Across all cases the relay is never contacted, so every value is checked before registration.
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(OptInRunTest, IgnoreSelfLearnsTheOwnLoginOrRefusesToStart) {
  if (needsLan()) GTEST_SKIP() << "this machine has no LAN address for the dispatcher";
  forgejo_.respond("/api/v1/user", 401, "bad token\n");
  test::RunResult failed = test::runNorvo(args(1, {"--ignore-self"}), options_);
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(lastLine(failed.err), "learning own login: Forgejo returned HTTP 401: bad token");
  EXPECT_TRUE(relay_.requests().empty());
  // The token passed on the command line must not leak into the error output.
  EXPECT_EQ(failed.err.find("flag-secret"), std::string::npos);

  forgejo_.respond("/api/v1/user", 403,
                   R"({"message":"token does not have at least one of required scope(s): )"
                   R"([read:user]","url":"https://forgejo.example.com/api/swagger"})"
                   "\n");
  test::RunResult scopeless = test::runNorvo(args(1, {"--ignore-self"}), options_);
  EXPECT_EQ(scopeless.exitStatus, 1);
  // From the 403 JSON body, only the "message" field appears in the expected error; the "url"
  // field does not.
  EXPECT_EQ(lastLine(scopeless.err),
            "learning own login: the token lacks a scope Forgejo requires: token does not have "
            "at least one of required scope(s): [read:user]");
  EXPECT_TRUE(relay_.requests().empty());

  forgejo_.respond("/api/v1/user", 200, R"({"login":"norvo-bot"})");
  test::NorvoProcess process;
  int port = start(process, {"--ignore-self"});
  ASSERT_NE(port, 0) << process.err();
  // Forgejo's requests accumulate over the three runs in this test. The last one comes from the
  // run that started, and it must carry the flag's token.
  std::vector<http::Request> calls = forgejo_.requests();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back().header("Authorization"), "token flag-secret");
  // The comment comes from "NORVO-BOT" while the learned login is "norvo-bot". The expected log
  // line shows the event is still ignored as the dispatcher's own, and the relay answers 200
  // without waking a slot.
  EXPECT_EQ(call(port, "POST", "/wakeup",
                 R"({"event":"issue_comment","repo":"hollin/norvo","issue":1,"user":"NORVO-BOT",)"
                 R"("comment":"/claude go"})")
                .status,
            200);
  EXPECT_EQ(wakeups(0) + wakeups(1), 0u);
  EXPECT_TRUE(process.waitForStderr(
      "dispatcher: ignoring /claude from \"NORVO-BOT\" on issue=1 repo=hollin/norvo: user is the "
      "dispatcher's own login (--ignore-self)\n",
      5s))
      << process.err();
}

// The allow-list rule as the binary applies it: an IPv6 network, however wide, admits no IPv4
// peer, and every peer of the dispatcher is IPv4, so a rule that reads as if it took them is
// named in a warning at start. An IPv4 network admits them and needs no warning.
TEST_F(OptInRunTest, WakeupAllowFromIpv6NetworkRefusesIpv4PeersWithAWarning) {
  if (needsLan()) GTEST_SKIP() << "this machine has no LAN address for the dispatcher";
  const std::string warning =
      "dispatcher: warning: --wakeup-allow-from \"::/0\" admits IPv6 peers only (no longer IPv4 "
      "ones); add an IPv4 network such as 0.0.0.0/0 to admit those\n";
  {
    test::NorvoProcess process;
    // fc00::/7 never took IPv4 peers: no warning for it.
    int port = start(process, {"--wakeup-allow-from", "::/0", "--wakeup-allow-from", "fc00::/7"});
    ASSERT_NE(port, 0) << process.err();
    http::ClientResponse refused = call(port, "POST", "/wakeup", event(1, "/claude go"));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "forbidden\n");
    EXPECT_TRUE(process.waitForStderr(warning, 5s)) << process.err();
    const std::string err = process.err();
    // find equals rfind only when "warning" appears at most once. waitForStderr has already
    // required it once, so exactly one warning line was printed.
    EXPECT_EQ(err.find("warning"), err.rfind("warning")) << err;  // one line
  }
  {
    test::NorvoProcess process;
    int port = start(process, {"--wakeup-allow-from", "0.0.0.0/0"});
    ASSERT_NE(port, 0) << process.err();
    // The IPv4 network admits the peer. A comment with no /claude command is answered 200 and
    // dispatches nothing.
    EXPECT_EQ(call(port, "POST", "/wakeup", event(1, "no command here")).status, 200);
    EXPECT_EQ(process.err().find("warning"), std::string::npos) << process.err();
  }
  EXPECT_EQ(wakeups(0) + wakeups(1), 0u);
}

// Assignments and queued requests outlive a SIGKILL: the restarted dispatcher routes follow-ups
// to the same slot, new issues to a free one, and starts the queued request when a slot frees.
TEST_F(OptInRunTest, StateSurvivesSigkill) {
  if (needsLan()) GTEST_SKIP() << "this machine has no LAN address for the dispatcher";
  // --queue 2 lets a request wait when both slots are busy, instead of being refused.
  const std::vector<std::string> flags = {"--state-file", statePath_, "--queue", "2"};

  test::NorvoProcess first;
  int port = start(first, flags);
  ASSERT_NE(port, 0) << first.err();
  ASSERT_EQ(call(port, "POST", "/wakeup", event(144, "/claude one")).status, 200);
  // Which slot takes the first issue is not fixed, so the holder is read from the wakeup counts.
  const int holder = wakeups(0) == 1 ? 0 : 1;
  const int other = 1 - holder;
  ASSERT_EQ(wakeups(holder), 1u);
  ASSERT_TRUE(first.sendSignal(SIGKILL));
  // A process ended by a signal is reported as the negative signal number.
  ASSERT_EQ(first.wait(10s), -SIGKILL);

  test::NorvoProcess second;
  port = start(second, flags);
  ASSERT_NE(port, 0) << second.err();
  std::string slots = call(port, "GET", "/slots").body;
  // The restarted process never saw issue 144 itself, so a busy holder in /slots can only come
  // from the state file.
  EXPECT_NE(slots.find(fmt::format(R"("slot-{}":{{"Config")", holder + 1)), std::string::npos);
  EXPECT_NE(slots.find(R"("status":"busy","assigned_issue":144,"assigned_repo":"hollin/norvo")"),
            std::string::npos)
      << slots;
  ASSERT_EQ(call(port, "POST", "/wakeup", event(144, "/claude two")).status, 200);
  EXPECT_EQ(wakeups(holder), 2u);
  ASSERT_EQ(call(port, "POST", "/wakeup", event(145, "/claude three")).status, 200);
  EXPECT_EQ(wakeups(other), 1u);
  EXPECT_NE(lastWakeup(other).find(R"("issue":145)"), std::string::npos);
  // Both slots busy: the next new issue waits.
  ASSERT_EQ(call(port, "POST", "/wakeup", event(146, "/claude four")).status, 200);
  // The last Forgejo request is the dispatcher's comment on issue 146, which reports its queue
  // position.
  EXPECT_NE(forgejo_.requests().back().body.find("queued as #1"), std::string::npos);
  ASSERT_TRUE(second.sendSignal(SIGKILL));
  ASSERT_EQ(second.wait(10s), -SIGKILL);

  test::NorvoProcess third;
  port = start(third, flags);
  ASSERT_NE(port, 0) << third.err();
  std::string queue = call(port, "GET", "/queue").body;
  EXPECT_NE(queue.find(R"({"repo":"hollin/norvo","issue":146,"user":"dev1","intent":"four")"),
            std::string::npos)
      << queue;
  // Freeing the holder starts queued issue 146 on it in the background, so the loop below waits up
  // to 400 × 10 ms for the third wakeup.
  ASSERT_EQ(call(port, "POST", "/slot/free", fmt::format(R"({{"slot":"slot-{}"}})", holder + 1))
                .status,
            200);
  for (int i = 0; i < 400 && wakeups(holder) < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(wakeups(holder), 3u);
  EXPECT_NE(lastWakeup(holder).find(R"("intent":"four","issue":146)"), std::string::npos);
  // After it starts, the queued request leaves the queue, which then reads as an empty JSON array.
  EXPECT_EQ(call(port, "GET", "/queue").body, "[]\n");
}

// Killed at random points during a burst of changes, the dispatcher always finds a whole file.
TEST_F(OptInRunTest, TheStateFileIsNeverSeenHalfWritten) {
  if (needsLan()) GTEST_SKIP() << "this machine has no LAN address for the dispatcher";
  const std::vector<std::string> flags = {"--state-file", statePath_, "--queue", "3"};
  // Seeding from random_device makes each run kill at different points, 50 to 299 ms after start.
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    test::NorvoProcess process;
    int port = start(process, flags);
    ASSERT_NE(port, 0) << process.err();
    std::atomic<bool> done{false};
    std::thread burst([&, port] {
      http::Client client(2s);
      for (int i = 0; !done; ++i) {
        // Every third request frees a slot, alternating between them: i=2 frees slot-1 and i=5
        // frees slot-2. The others wake issues round*1000 to round*1000+6, so the assignments keep
        // changing.
        std::string body = i % 3 == 2 ? fmt::format(R"({{"slot":"slot-{}"}})", i % 2 + 1)
                                      : event(round * 1000 + i % 7, "/claude burst");
        (void)client.send({.method = "POST",
                           .url = fmt::format("http://127.0.0.1:{}{}", port,
                                              i % 3 == 2 ? "/slot/free" : "/wakeup"),
                           .headers = {},
                           .body = body});
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 250));
    process.sendSignal(SIGKILL);
    process.wait(10s);
    // done is set only after the process is dead, so the burst keeps the state changing right up
    // to the kill. Its failed sends are ignored.
    done = true;
    burst.join();

    // A load that fails on any round means the kill caught a partly written file.
    Result<std::optional<dispatcher::savedState>> loaded = dispatcher::loadStateFile(statePath_);
    ASSERT_TRUE(loaded) << loaded.error().text();
  }
  // After the rounds, the file exists and a fresh dispatcher starts from it.
  EXPECT_TRUE(std::filesystem::exists(statePath_));
  test::NorvoProcess last;
  ASSERT_NE(start(last, flags), 0) << last.err();
}

}  // namespace
}  // namespace norvo
