// `norvo relay run` as a process: refusing to start without a secret, what was answered 200
// surviving a SIGKILL, and intake holding against slow clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/http/http_client.h"
#include "src/relay/relay_client.h"
#include "src/relay/relay_service.h"
#include "src/relay/webhook.h"
#include "tests/relay/forgejo_payloads.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/binary_runner.h"
#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/stub_server.h"

namespace norvo::relay {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "s3cret-value";

TEST(RelayCommandTest, RefusesToStartWithoutASecret) {
  test::TempDir dir;
  const std::string empty = dir.file("empty");
  std::ofstream(empty) << "\n";
  norvo::test::RunOptions options;
  options.unsetEnv = {"NORVO_WEBHOOK_SECRET"};
  const std::string db = dir.file("relay.db");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"relay", "run", "--db", db},
        std::vector<std::string>{"relay", "run", "--db", db, "--secret-file", empty}}) {
    norvo::test::RunResult result = norvo::test::runNorvo(args, options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(result.err.ends_with("\nno webhook secret: set --secret-file or "
                                     "NORVO_WEBHOOK_SECRET\n"))
        << result.err;
  }
  options.env = {{"NORVO_WEBHOOK_SECRET", ""}};
  EXPECT_EQ(norvo::test::runNorvo({"relay", "run", "--db", db}, options).exitStatus, 1);

  // A bad flag value is reported without the secret in sight.
  options.env = {{"NORVO_WEBHOOK_SECRET", kSecret}};
  norvo::test::RunResult bad =
      norvo::test::runNorvo({"relay", "run", "--db", db, "--allow-from", "10.0.0.0/99"}, options);
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_TRUE(bad.err.ends_with(
      "\n--allow-from: invalid network \"10.0.0.0/99\": prefix length above 32\n"))
      << bad.err;
  EXPECT_EQ(bad.err.find(kSecret), std::string::npos);
}

TEST(RelayCommandTest, AnsweredWebhooksSurviveSigkillAndAreDeliveredAfterRestart) {
  test::TempDir dir;
  const std::string secretFile = dir.file("secret");
  std::ofstream(secretFile) << kSecret << "\n";  // one trailing line feed is not part of it
  StubServer target;
  target.setResponse(503, "not yet\n");
  const int port = norvo::test::freeLoopbackPort();
  const std::string relay = fmt::format("http://127.0.0.1:{}", port);
  const std::vector<std::string> args = {"relay",        "run",  "--port", std::to_string(port),
                                         "--secret-file", secretFile, "--db", dir.file("relay.db")};
  const http::Client client(10s);
  auto serving = [&] {
    for (int i = 0; i < 200; ++i) {
      if (client.send({"GET", relay + "/healthz", {}, ""})) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };

  {
    norvo::test::NorvoProcess process;
    ASSERT_TRUE(process.start(args));
    ASSERT_TRUE(serving()) << process.err();
    Result<http::ClientResponse> registered = client.send(
        {"POST", relay + "/register", {{"Content-Type", "application/json"}},
         fmt::format(R"({{"repo":"hollin/norvo","issue":144,"url":"{}/wakeup"}})", target.url())});
    ASSERT_TRUE(registered && registered->status == 200);
    const std::string payload =
        test::issueCommentPayload("created", "hollin/norvo", 144, "/claude fix the build");
    Result<http::ClientResponse> accepted = client.send(
        {"POST", relay + "/webhook",
         {{"Content-Type", "application/json"}, {"X-Forgejo-Event", "issue_comment"},
          {"X-Forgejo-Delivery", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
          {"X-Forgejo-Signature", signPayload(kSecret, payload)}},
         payload});
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(accepted->status, 200) << accepted->body;
    ASSERT_TRUE(target.waitForRequests(1)) << process.err();  // tried, refused with 503
    ASSERT_TRUE(process.sendSignal(SIGKILL));
    process.wait(10s);
    EXPECT_EQ(process.err().find(kSecret), std::string::npos);
  }
  target.setResponse(200);
  target.clearRequests();
  norvo::test::NorvoProcess process;
  ASSERT_TRUE(process.start(args));
  ASSERT_TRUE(target.waitForRequests(1)) << process.err();
  EXPECT_EQ(target.requests()[0].body,
            R"({"event":"issue_comment","repo":"hollin/norvo","issue":144,)"
            R"("title":"Flaky test in CI","user":"dev1","comment":"/claude fix the build"})");
  ASSERT_TRUE(process.waitForStderr("relay: delivered event 1", 10s)) << process.err();

  // The registration survived too, and SIGTERM ends the relay with status 0.
  Result<http::ClientResponse> list = client.send({"GET", relay + "/registrations", {}, ""});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body,
            fmt::format(R"([{{"repo":"hollin/norvo","issue":144,"url":"{}/wakeup"}}])", target.url()) +
                "\n");
  ASSERT_TRUE(process.sendSignal(SIGTERM));
  EXPECT_EQ(process.wait(10s), 0) << process.err();
}

// The process as its callers meet it: one socket for IPv6 and IPv4 (the default allow-list names
// ::1), norvo's own registration client accepted, a secret file written on Windows (CRLF) read
// without its line end, and the body limit exact at the server.
TEST(RelayCommandTest, ServesIpv6AndIpv4WithTheSecretFileAndBodyLimitAsWritten) {
  test::TempDir dir;
  const std::string secretFile = dir.file("secret");
  std::ofstream(secretFile, std::ios::binary) << kSecret << "\r\n";
  const int port = norvo::test::freeLoopbackPort();
  norvo::test::NorvoProcess process;
  ASSERT_TRUE(process.start({"relay", "run", "--port", std::to_string(port), "--secret-file",
                             secretFile, "--db", dir.file("relay.db")}));
  const std::string v4 = fmt::format("http://127.0.0.1:{}", port);
  const std::string v6 = fmt::format("http://[::1]:{}", port);
  const http::Client client(30s);
  bool serving = false;
  for (int i = 0; i < 200 && !serving; ++i) {
    serving = client.send({"GET", v4 + "/healthz", {}, ""}).has_value();
    if (!serving) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(serving) << process.err();
  Result<http::ClientResponse> overV6 = client.send({"GET", v6 + "/healthz", {}, ""});
  ASSERT_TRUE(overV6) << overV6.error().text();
  EXPECT_EQ(overV6->status, 200);

  const agentRegistration record{
      .Repo = "hollin/norvo", .Issue = 0, .Branch = "", .URL = "http://[::1]:19999/wakeup"};
  Status registered = relayRegister(v6, record);
  EXPECT_TRUE(registered) << registered.error().text();
  Result<http::ClientResponse> list = client.send({"GET", v6 + "/registrations", {}, ""});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, "[" + registrationJson(record) + "]\n");
  Status deregistered = relayDeregister(v4, record);
  EXPECT_TRUE(deregistered) << deregistered.error().text();

  auto webhook = [&](std::string payload, const std::string& delivery) {
    Result<http::ClientResponse> answer = client.send(
        {"POST", v4 + "/webhook",
         {{"Content-Type", "application/json"}, {"X-Forgejo-Event", "issue_comment"},
          {"X-Forgejo-Delivery", delivery}, {"X-Forgejo-Signature", signPayload(kSecret, payload)}},
         std::move(payload)});
    return answer ? answer->status : 0;
  };
  std::string payload = test::issueCommentPayload("created", "hollin/norvo", 144, "/claude go");
  EXPECT_EQ(webhook(payload, "d-1"), 200) << process.err();
  payload.resize(kMaxWebhookBytes, ' ');
  EXPECT_EQ(webhook(payload, "d-2"), 200);
  payload.push_back(' ');
  EXPECT_EQ(webhook(payload, "d-3"), 413);
  EXPECT_TRUE(process.waitForStderr("relay: webhook refused with 413 from 127.0.0.1", 10s))
      << process.err();

  ASSERT_TRUE(process.sendSignal(SIGTERM));
  EXPECT_EQ(process.wait(10s), 0) << process.err();
  EXPECT_EQ(process.err().find(kSecret), std::string::npos);
}

// A relay on a fresh database in dir, started (optionally under a command such as prlimit, and
// with more flags).
class RelayUnderTest {
 public:
  RelayUnderTest(const test::TempDir& dir, std::vector<std::string> wrapper = {},
                 const std::vector<std::string>& flags = {})
      : port_(norvo::test::freeLoopbackPort()), base_(fmt::format("http://127.0.0.1:{}", port_)) {
    std::vector<std::string> args = {"relay", "run", "--port", std::to_string(port_), "--db",
                                     dir.file("relay.db")};
    args.insert(args.end(), flags.begin(), flags.end());
    norvo::test::RunOptions options;
    options.env = {{"NORVO_WEBHOOK_SECRET", kSecret}};
    if (wrapper.empty()) {
      started_ = process_.start(args, options);
    } else {
      std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
      all.push_back(::norvo::test::norvoBinary());
      all.insert(all.end(), args.begin(), args.end());
      started_ = process_.startProgram(wrapper.front(), all, options);
    }
  }
  bool serving() {
    for (int i = 0; started_ && i < 200; ++i) {
      if (Result<http::ClientResponse> r = get("/healthz"); r && r->status == 200) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  Result<http::ClientResponse> get(const std::string& path) {
    return client_.send({"GET", base_ + path, {}, ""});
  }
  Result<http::ClientResponse> registerUrl(const std::string& url) {
    return client_.send({"POST", base_ + "/register", {{"Content-Type", "application/json"}},
                         fmt::format(R"({{"repo":"hollin/norvo","url":"{}"}})", url)});
  }
  Result<http::ClientResponse> webhook(const std::string& deliveryId) {
    const std::string payload =
        test::issueCommentPayload("created", "hollin/norvo", 144, "/claude fix the build");
    return client_.send({"POST", base_ + "/webhook",
                         {{"Content-Type", "application/json"},
                          {"X-Forgejo-Event", "issue_comment"},
                          {"X-Forgejo-Delivery", deliveryId},
                          {"X-Forgejo-Signature", signPayload(kSecret, payload)}},
                         payload});
  }
  norvo::test::NorvoProcess& process() { return process_; }
  int port() const { return port_; }

 private:
  const int port_;
  const std::string base_;
  const http::Client client_{10s};
  norvo::test::NorvoProcess process_;
  bool started_ = false;
};

// The allow-list rule on the one dual-stack socket: families never mix, so "::/0" admits ::1 and
// refuses 127.0.0.1 (though the socket sees it as ::ffff:127.0.0.1), "0.0.0.0/0" the other way
// round. Neither rule meant more before, so neither is warned about.
TEST(RelayCommandTest, AllowFromNetworksAdmitTheirOwnFamilyOnly) {
  struct Case {
    const char* rule;
    int fromV6;
    int fromV4;
  };
  for (const Case& c : {Case{"::/0", 200, 403}, Case{"0.0.0.0/0", 403, 200}}) {
    SCOPED_TRACE(c.rule);
    test::TempDir dir;
    RelayUnderTest relay(dir, {}, {"--allow-from", c.rule});
    ASSERT_TRUE(relay.serving()) << relay.process().err();
    const http::Client client(10s);
    for (const auto& [host, status] :
         {std::pair{"[::1]", c.fromV6}, std::pair{"127.0.0.1", c.fromV4}}) {
      Result<http::ClientResponse> answer = client.send(
          {"GET", fmt::format("http://{}:{}/registrations", host, relay.port()), {}, ""});
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(answer->status, status) << host;
    }
    EXPECT_EQ(relay.process().err().find("warning"), std::string::npos) << relay.process().err();
  }
}

TEST(RelayCommandTest, ASecondRelayOnTheSameDatabaseDoesNotStart) {
  test::TempDir dir;
  RelayUnderTest first(dir);
  ASSERT_TRUE(first.serving()) << first.process().err();
  norvo::test::RunOptions options;
  options.env = {{"NORVO_WEBHOOK_SECRET", kSecret}};
  const std::string db = dir.file("relay.db");
  norvo::test::RunResult second = norvo::test::runNorvo(
      {"relay", "run", "--port", std::to_string(norvo::test::freeLoopbackPort()), "--db", db},
      options);
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_TRUE(second.err.ends_with("database " + db + " is in use by another relay\n"))
      << second.err;
  EXPECT_TRUE(first.get("/healthz")) << "the first one is unharmed";
}

TEST(RelayCommandTest, HangingTargetsLeaveDescriptorsForTheServer) {
  test::TempDir dir;
  test::HangingServer hanging;
  RelayUnderTest relay(dir, {"/usr/bin/prlimit", "--nofile=1024:1024"});
  ASSERT_TRUE(relay.serving()) << relay.process().err();
  for (int i = 0; i < 1000; ++i) {
    Result<http::ClientResponse> r = relay.registerUrl(fmt::format("{}/hang/{}", hanging.url(), i));
    ASSERT_TRUE(r && r->status == 200) << i;
  }
  Result<http::ClientResponse> first = relay.webhook("d-1");
  ASSERT_TRUE(first && first->status == 200);
  // Delivery takes what it may; the rest of its attempts wait.
  ASSERT_TRUE(norvo::test::eventually([&] { return hanging.held() >= 300; }, 30s))
      << hanging.held();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(hanging.held(), 1000u);
  Result<http::ClientResponse> health = relay.get("/healthz");
  EXPECT_TRUE(health && health->status == 200) << (health ? "" : health.error().text());
  Result<http::ClientResponse> second = relay.webhook("d-2");
  EXPECT_TRUE(second && second->status == 200) << (second ? "" : second.error().text());
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator(
           fmt::format("/proc/{}/task", relay.process().pid()))) {
    ++threads;
  }
  EXPECT_LT(threads, 32u) << "threads grow with the URLs";
  EXPECT_EQ(relay.process().err().find("Too many open files"), std::string::npos)
      << relay.process().err();
}

// A socket to the relay from a given loopback address, its request head and first body bytes
// sent; -1 when the connection failed.
int slowClient(const std::string& from, int port, const std::string& head) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Intake that no client can stall: while 1,000 clients from 20 addresses trickle webhook bodies,
// signed webhooks from another address are answered 200 within a second and delivered; bodies
// that break off are refused, and the memory they took goes back.
TEST(RelayCommandTest, SlowClientsCannotStallIntake) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2600) {
    GTEST_SKIP() << "open-file limit " << files.rlim_max << " is too low for 1,000 clients";
  }
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);  // the relay inherits it

  test::TempDir dir;
  StubServer target;
  const int port = norvo::test::freeLoopbackPort();
  const std::string relay = fmt::format("http://127.0.0.1:{}", port);
  norvo::test::RunOptions runOptions;
  runOptions.env = {{"NORVO_WEBHOOK_SECRET", kSecret}};
  norvo::test::NorvoProcess process;
  ASSERT_TRUE(process.start({"relay", "run", "--port", std::to_string(port), "--db",
                             dir.file("relay.db")},
                            runOptions));
  const http::Client client(10s);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = static_cast<bool>(client.send({"GET", relay + "/healthz", {}, ""}));
    if (!up) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(up) << process.err();
  Result<http::ClientResponse> registered = client.send(
      {"POST", relay + "/register", {{"Content-Type", "application/json"}},
       fmt::format(R"({{"repo":"hollin/norvo","issue":144,"url":"{}/wakeup"}})", target.url())});
  ASSERT_TRUE(registered && registered->status == 200);

  const std::string slowHead =
      "POST /webhook HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
      "X-Forgejo-Event: issue_comment\r\nContent-Length: 1000\r\n\r\n{";
  std::vector<int> slow;
  for (int i = 0; i < 1000; ++i) {
    int fd = slowClient(fmt::format("127.0.0.{}", 2 + i % 20), port, slowHead);
    ASSERT_GE(fd, 0) << "slow client " << i << ": " << std::strerror(errno);
    slow.push_back(fd);
  }
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow) ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(100ms);
    }
  });
  // Ends the trickle however the test leaves.
  struct Stopper {
    std::atomic<bool>& stop;
    std::thread& thread;
    std::vector<int>& fds;
    ~Stopper() { end(); }
    void end() {
      stop = true;
      if (thread.joinable()) thread.join();
      for (int fd : fds) ::close(fd);
      fds.clear();
    }
  } stopper{stop, trickle, slow};

  const std::string payload =
      test::issueCommentPayload("created", "hollin/norvo", 144, "/claude fix the build");
  constexpr int kWebhooks = 20;
  for (int i = 0; i < kWebhooks; ++i) {
    auto start = std::chrono::steady_clock::now();
    Result<http::ClientResponse> accepted = client.send(
        {"POST", relay + "/webhook",
         {{"Content-Type", "application/json"}, {"X-Forgejo-Event", "issue_comment"},
          {"X-Forgejo-Delivery", fmt::format("delivery-{}", i)},
          {"X-Forgejo-Signature", signPayload(kSecret, payload)}},
         payload});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(accepted->status, 200) << accepted->body;
    EXPECT_LT(took, 1s) << "webhook " << i;
  }
  EXPECT_TRUE(target.waitForRequests(kWebhooks, 30s)) << process.err();
  stopper.end();

  // Bodies of 8 MiB that break off half-way: refused, and their memory goes back (64 MiB arrive;
  // about 12 MiB stay for threads and caches, near 48 MiB when the allocator keeps the bodies).
  const long before = norvo::test::residentKiB(process.pid());
  std::vector<std::thread> large;
  std::atomic<int> refused = 0;
  for (int i = 0; i < 16; ++i) {
    large.emplace_back([&] {
      RawConnection c(static_cast<std::uint16_t>(port));
      std::string head =
          "POST /webhook HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
          "X-Forgejo-Event: issue_comment\r\nContent-Length: 8388608\r\n\r\n";
      if (!c.send(head + std::string(4 * 1024 * 1024, ' '))) return;
      c.shutdownWrite();
      if (auto r = c.readResponse(); r && r->status == 401) ++refused;
    });
  }
  for (auto& t : large) t.join();
  EXPECT_EQ(refused, 16);
  const long after = norvo::test::residentKiB(process.pid());
  if (norvo::test::kResidentShowsFreeing) {
    EXPECT_LT(after - before, 24 * 1024) << "resident KiB before " << before << ", after " << after;
  }
  EXPECT_EQ(target.requests().size(), static_cast<std::size_t>(kWebhooks));

  ASSERT_TRUE(process.sendSignal(SIGTERM));
  EXPECT_EQ(process.wait(10s), 0) << process.err();
}

}  // namespace
}  // namespace norvo::relay
