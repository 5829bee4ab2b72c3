// The whole system on this machine: Forgejo's signed webhooks go to the real `relay run`, which
// forwards them to the real `dispatcher run`, which hands issues to two real `agent wakeup`
// listeners in slot worktrees. Forgejo is the only stand-in.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/http/http_client.h"
#include "src/common/net/lan_address.h"
#include "src/relay/webhook.h"
#include "tests/relay/forgejo_payloads.h"
#include "tests/support/binary_runner.h"
#include "tests/support/stub_server.h"

namespace norvo::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRepo = "hollin/norvo";
constexpr const char* kSecret = "end-to-end webhook secret";

Result<http::ClientResponse> send(const std::string& method, const std::string& url,
                                  std::string body = "") {
  http::ClientRequest request;
  request.method = method;
  request.url = url;
  request.body = std::move(body);
  if (!request.body.empty()) request.headers = {{"Content-Type", "application/json"}};
  return http::Client(30s).send(request);
}

bool waitUntilServing(const std::string& url) {
  for (int i = 0; i < 300; ++i) {
    if (send("GET", url + "/healthz")) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> ip = lanIP();
    if (!ip) GTEST_SKIP() << "the dispatcher needs a LAN address: " << ip.error().text();
    lanAddress_ = *ip;
    if (lanAddress_.starts_with("169.254.")) {
      GTEST_SKIP() << "the relay refuses link-local targets such as the dispatcher's " << *ip;
    }

    std::string pattern = (fs::temp_directory_path() / "end-to-end-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    forgejo_.setResponse(201, R"({"id":1})");

    const int relayPort = test::freeLoopbackPort();
    relayURL_ = fmt::format("http://127.0.0.1:{}", relayPort);
    test::RunOptions relayOptions;
    relayOptions.env = {{"NORVO_WEBHOOK_SECRET", kSecret}};
    ASSERT_TRUE(relay_.start({"relay", "run", "--port", std::to_string(relayPort), "--db",
                              (root_ / "relay.db").string()},
                             relayOptions));
    ASSERT_TRUE(waitUntilServing(relayURL_)) << relay_.err();

    const int dispatcherPort = test::freeLoopbackPort();
    dispatcherURL_ = fmt::format("http://127.0.0.1:{}", dispatcherPort);
    selfURL_ = fmt::format("http://{}:{}", lanAddress_, dispatcherPort);
    for (int n = 1; n <= 2; ++n) {
      names_[n - 1] = fmt::format("norvo-slot-{}", n);
      listenerURLs_[n - 1] = fmt::format("http://127.0.0.1:{}", test::freeLoopbackPort());
      fs::create_directories(root_ / names_[n - 1] / "src");
    }

    // The token travels in the environment, never on a command line.
    test::RunOptions dispatcherOptions;
    dispatcherOptions.env = {{"FORGEJO_TOKEN", "x"}};
    ASSERT_TRUE(dispatcher_.start(
        {"dispatcher", "run", "--repo", kRepo, "--relay", relayURL_, "--port",
         std::to_string(dispatcherPort), "--slot", names_[0] + "=" + listenerURLs_[0], "--slot",
         names_[1] + "=" + listenerURLs_[1], "--forgejo-url", forgejo_.url()},
        dispatcherOptions));
    for (int i = 0; i < 2; ++i) {
      test::RunOptions options;
      options.workingDirectory = (root_ / names_[i]).string();
      const std::string port = listenerURLs_[i].substr(listenerURLs_[i].rfind(':') + 1);
      ASSERT_TRUE(listeners_[i].start({"agent", "wakeup", "--port", port, "--slot", names_[i],
                                       "--dispatcher-url", dispatcherURL_, "--relay", relayURL_,
                                       "--branch", "agent/" + names_[i], "--url",
                                       listenerURLs_[i] + "/wakeup"},
                                      options));
    }
    ASSERT_TRUE(waitUntilServing(dispatcherURL_)) << dispatcher_.err();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(waitUntilServing(listenerURLs_[i])) << listeners_[i].err();
  }

  void TearDown() override {
    for (test::NorvoProcess* p : {&listeners_[0], &listeners_[1], &dispatcher_, &relay_}) {
      if (p->running()) {
        p->sendSignal(SIGTERM);
        p->wait(30s);
      }
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  // A comment on an issue, as Forgejo's webhook sends it to the relay; returns once the relay
  // has delivered it to the dispatcher, which answers only after its whole handling.
  void comment(std::int64_t issue, const std::string& text) {
    const std::string quoted = nlohmann::json(text).dump();  // the body as JSON text, escaped
    const std::string payload = relay::test::issueCommentPayload(
        "created", kRepo, issue, quoted.substr(1, quoted.size() - 2));
    http::ClientRequest request;
    request.method = "POST";
    request.url = relayURL_ + "/webhook";
    request.headers = {{"Content-Type", "application/json"},
                       {"X-Forgejo-Event", "issue_comment"},
                       {"X-Forgejo-Event-Type", "issue_comment"},
                       {"X-Forgejo-Delivery", fmt::format("delivery-{}", ++webhooks_)},
                       {"X-Forgejo-Signature", relay::signPayload(kSecret, payload)}};
    request.body = payload;
    Result<http::ClientResponse> answer = http::Client(30s).send(request);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    ASSERT_EQ(answer->status, 200) << relay_.err();
    ASSERT_TRUE(relay_.waitForStderr(fmt::format("relay: delivered event {} to", webhooks_), 30s))
        << relay_.err() << dispatcher_.err();
  }

  nlohmann::json slots() {
    Result<http::ClientResponse> answer = send("GET", dispatcherURL_ + "/slots");
    if (!answer || answer->status != 200) return nullptr;
    return nlohmann::json::parse(answer->body);
  }

  // The index of the slot that is busy with the issue, or -1.
  int busyWith(std::int64_t issue) {
    const nlohmann::json table = slots();
    for (int i = 0; i < 2; ++i) {
      const nlohmann::json& row = table.at(names_[i]);
      if (row.at("status") == "busy" && row.value("assigned_issue", 0) == issue &&
          row.value("assigned_repo", "") == kRepo) {
        return i;
      }
    }
    return -1;
  }

  std::string dispatchMessage(std::int64_t issue, const std::string& intent) {
    return fmt::format(
        R"({{"dispatcher_url":"{}","event":"dispatch","intent":"{}","issue":{},"repo":"{}",)"
        R"("title":"Flaky test in CI","user":"dev1"}})",
        selfURL_, intent, issue, kRepo);
  }

  // The next comment the dispatcher posted, as (path, body of the comment).
  void expectComment(std::size_t index, std::int64_t issue, const std::string& text) {
    ASSERT_TRUE(forgejo_.waitForRequests(index + 1)) << dispatcher_.err();
    const http::Request request = forgejo_.requests().at(index);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, fmt::format("/api/v1/repos/{}/issues/{}/comments", kRepo, issue));
    EXPECT_EQ(request.header("Authorization"), "token x");
    EXPECT_EQ(nlohmann::json::parse(request.body).at("body"), text);
  }

  std::string lanAddress_;
  fs::path root_;
  test::NorvoProcess relay_;
  std::string relayURL_;
  int webhooks_ = 0;
  StubServer forgejo_;
  std::string dispatcherURL_;
  std::string selfURL_;
  std::array<std::string, 2> names_;
  std::array<std::string, 2> listenerURLs_;
  test::NorvoProcess dispatcher_;
  std::array<test::NorvoProcess, 2> listeners_;
};

TEST_F(EndToEndTest, CommentToSlotAndBack) {
  std::array<std::string, 2> printed;  // what each listener should have printed in the end

  // A /claude comment: one slot gets the dispatch message, the issue gets the acknowledgement.
  // The dispatcher's wildcard and each listener's branch registration are held by the relay.
  Result<http::ClientResponse> held = send("GET", relayURL_ + "/registrations");
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_NE(held->body.find(fmt::format(R"({{"repo":"{}","url":"{}/wakeup"}})", kRepo, selfURL_)),
            std::string::npos)
      << held->body;
  EXPECT_NE(held->body.find(R"("branch":"agent/norvo-slot-1")"), std::string::npos) << held->body;

  comment(144, "/claude fix the flaky test");
  const int first = busyWith(144);
  ASSERT_NE(first, -1) << slots().dump() << dispatcher_.err();
  const int other = 1 - first;
  EXPECT_EQ(slots().at(names_[other]).at("status"), "free");
  EXPECT_EQ(listeners_[first].readStdoutLine(10s), "WAKEUP " + dispatchMessage(144, "fix the flaky test"));
  printed[first] += "WAKEUP " + dispatchMessage(144, "fix the flaky test") + "\n";
  expectComment(0, 144, "Picked up by **" + names_[first] + "** — I'll get started on: fix the flaky test");

  // A follow-up sticks to the same slot.
  comment(144, "thanks!\n/claude also update the docs\nmore text");
  EXPECT_EQ(busyWith(144), first);
  EXPECT_EQ(listeners_[first].readStdoutLine(10s),
            "WAKEUP " + dispatchMessage(144, "also update the docs"));
  printed[first] += "WAKEUP " + dispatchMessage(144, "also update the docs") + "\n";
  expectComment(1, 144, "**" + names_[first] + "** received your follow-up: also update the docs");

  // `agent done` in the slot's worktree frees it under its directory name.
  test::RunOptions inSlot;
  inSlot.workingDirectory = (root_ / names_[first] / "src").string();
  const test::RunResult done =
      test::runNorvo({"agent", "done", "--dispatcher-url", dispatcherURL_}, inSlot);
  EXPECT_EQ(done.exitStatus, 0) << done.err;
  EXPECT_EQ(done.out, "slot " + names_[first] + " marked free\n");
  EXPECT_EQ(slots().at(names_[first]).at("status"), "free");
  EXPECT_EQ(slots().at(names_[first]).at("assigned_at"), "0001-01-01T00:00:00Z");

  // /claude stop: the working slot gets the stop message and is freed; the issue is told.
  comment(145, "/claude add a retry");
  const int second = busyWith(145);
  ASSERT_NE(second, -1) << slots().dump();
  EXPECT_EQ(listeners_[second].readStdoutLine(10s), "WAKEUP " + dispatchMessage(145, "add a retry"));
  printed[second] += "WAKEUP " + dispatchMessage(145, "add a retry") + "\n";
  expectComment(2, 145, "Picked up by **" + names_[second] + "** — I'll get started on: add a retry");
  comment(145, "/claude stop");
  const std::string stop = R"({"event":"stop","issue":145,"repo":"hollin/norvo"})";
  EXPECT_EQ(listeners_[second].readStdoutLine(10s), "WAKEUP " + stop);
  printed[second] += "WAKEUP " + stop + "\n";
  expectComment(3, 145, "Stopping work on this issue.");
  EXPECT_EQ(busyWith(145), -1);
  EXPECT_EQ(slots().at(names_[second]).at("status"), "free");

  // SIGTERM to a busy slot's listener frees the slot at the dispatcher.
  comment(146, "/claude bump the version");
  const int third = busyWith(146);
  ASSERT_NE(third, -1) << slots().dump();
  printed[third] += "WAKEUP " + dispatchMessage(146, "bump the version") + "\n";
  ASSERT_TRUE(listeners_[third].sendSignal(SIGTERM));
  EXPECT_EQ(listeners_[third].wait(30s), 0);
  EXPECT_TRUE(listeners_[third].err().ends_with(
      "shutting down...\nderegistered\nnotified dispatcher: slot=" + names_[third] + " free\n"))
      << listeners_[third].err();
  EXPECT_EQ(slots().at(names_[third]).at("status"), "free");

  // Everything stops cleanly; each listener printed nothing but its own WAKEUP lines.
  for (test::NorvoProcess* p : {&listeners_[1 - third], &dispatcher_}) {
    ASSERT_TRUE(p->sendSignal(SIGTERM));
    EXPECT_EQ(p->wait(30s), 0) << p->err();
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(listeners_[i].out(), printed[i]) << names_[i];

  // Each registration was removed with the same record it was made with: the relay holds none.
  Result<http::ClientResponse> left = send("GET", relayURL_ + "/registrations");
  ASSERT_TRUE(left.has_value()) << left.error().text();
  EXPECT_EQ(left->body, "[]\n");
  EXPECT_NE(relay_.err().find(fmt::format("relay: deregistered repo=\"{}\" issue=0 branch=\"\" url=\"{}/wakeup\"",
                                          kRepo, selfURL_)),
            std::string::npos)
      << relay_.err();
}

}  // namespace
}  // namespace norvo::agent
