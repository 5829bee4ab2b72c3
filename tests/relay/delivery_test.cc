/*
 * Drives a Deliverer over a RelayStore opened in a temporary directory. Its HTTP targets run on
 * loopback and answer, hang, break or stall as each test needs. The tests queue comment events
 * through the store, wake the deliverer with notify and the accepted URLs, and then poll the
 * targets' recorded requests and the store's per-URL state with eventually. Short back-offs and a
 * wall clock the test moves stand in for real time, so retry windows and forgetting run in
 * milliseconds. A store wrapper whose claims can fail, a run over each store kind, and a table for
 * classifyAttempt complete the checks.
 */
#include "src/relay/delivery.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/relay/relay_fixture.h"
#include "tests/relay/store_kinds.h"
#include "tests/support/eventually.h"
#include "tests/support/binary_runner.h"
#include "tests/support/stub_server.h"

namespace norvo::relay {
namespace {

using namespace std::chrono_literals;

// A target that takes each request whole, then does with its connection what the next action
// says; after the last action it answers 200.
class BreakingServer {
 public:
  // kReset closes with SO_LINGER at zero, so the client sees a reset. kClose closes without
  // writing anything. kAnswer writes a 200 before closing.
  enum class Action { kReset, kClose, kAnswer };
  // Binds loopback with port 0, so the kernel picks a free port, which getsockname reads back. The
  // thread starts last, after port_ is set.
  explicit BreakingServer(std::vector<Action> actions) : actions_(std::move(actions)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // serve checks stop_ between polls that last at most 50 ms, so join returns soon. The listener
  // is closed only after join, so serve never polls a closed descriptor.
  ~BreakingServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time. n counts accepted connections and picks the action, so
  // actions {kReset, kReset} break the first two connections and answer the third.
  void serve() {
    for (std::size_t n = 0; !stop_;) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      // Example: if the blank line starts at offset 200 and Content-Length is 120, reading stops
      // once the buffer holds at least 324 bytes.
      for (;;) {  // the head, then as much body as it announces
        const std::size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          const std::size_t at = request.find("Content-Length: ");
          // The match is case-sensitive, and 16 is the length of "Content-Length: ". A head
          // without that header means no body is awaited.
          const std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
          if (request.size() >= end + 4 + length) break;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A peer that closes or errors ends the read with whatever arrived, and that partial text
        // is still recorded.
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(mu_);
        // The request is recorded before the action runs, so a connection that is then reset still
        // counts as a request received.
        requests_.push_back(request);
      }
      const Action action = n < actions_.size() ? actions_[n] : Action::kAnswer;
      ++n;
      if (action == Action::kReset) {
        // A linger of {on, 0 seconds} makes the following close send a reset instead of an orderly
        // shutdown.
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else if (action == Action::kAnswer) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(fd, answer.data(), answer.size());
      }
      ::close(fd);
    }
  }

  const std::vector<Action> actions_;
  int listener_ = -1;
  int port_ = 0;
  // The destructor writes stop_ on the test thread while serve reads it on its own thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

// On Linux, /proc/self/task holds one entry per thread of the process, so this counts live
// threads.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

using norvo::test::eventually;

// Each test gets a fresh store file. The back-off starts at 10 ms and is capped at 40 ms, and the
// deliverer's wall clock reads now_, so a test ages events by changing now_ instead of sleeping.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<RelayStore>> store = openStore(dir_.file("relay.db"), {});
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    options_.backoffBase = 10ms;
    options_.backoffMax = 40ms;
    options_.timeout = 5s;
    // now_ is atomic because the deliverer's threads read it while the test thread moves it.
    options_.wallClock = [this] { return now_.load(); };
  }

  // Issue 0 and an empty branch make the registration match the comment events that accept queues
  // for hollin/norvo, whatever their issue.
  void registerWildcard(const std::string& url) {
    ASSERT_TRUE(store_->addRegistration(
        {.Repo = "hollin/norvo", .Issue = 0, .Branch = "", .URL = url}));
  }

  // Queues a comment event at the test's clock; returns the URLs it went to.
  std::vector<std::string> accept(const std::string& text, const std::string& deliveryId = "") {
    // Returns the URLs the event was queued for, which the tests pass to notify. An empty
    // deliveryId is the default, and the event is stamped with now_, which the retry window counts
    // from.
    Result<AcceptResult> accepted = store_->acceptEvent(
        deliveryId, {.Event = "issue_comment", .Repo = "hollin/norvo", .Issue = 1, .Comment = text},
        now_.load());
    EXPECT_TRUE(accepted) << accepted.error().text();
    return accepted ? accepted->urls : std::vector<std::string>{};
  }

  std::unique_ptr<Deliverer> startDeliverer() {
    auto deliverer = std::make_unique<Deliverer>(*store_, log_.logger(), options_);
    EXPECT_TRUE(deliverer->start());
    return deliverer;
  }

  // A plain text search, not a JSON parse. 11 is the length of "comment":" and the value ends at
  // the next quote, which holds for the quote-free comments these tests send.
  static std::string commentOf(const http::Request& request) {
    const std::size_t at = request.body.find("\"comment\":\"");
    if (at == std::string::npos) return "";
    const std::size_t start = at + 11;
    return request.body.substr(start, request.body.find('"', start) - start);
  }

  // A missing URL or a failed store read gives a default TargetState. Callers then see queued 0
  // and an empty lastResult, so waits on those values keep polling.
  TargetState stateOf(const std::string& url) {
    Result<std::vector<TargetState>> states = store_->targetStates();
    if (states) {
      for (const TargetState& state : *states) {
        if (state.url == url) return state;
      }
    }
    return {};
  }
  std::size_t queuedFor(const std::string& url) {
    return static_cast<std::size_t>(stateOf(url).queued);
  }

  test::TempDir dir_;
  test::RecordingLogger log_;
  std::unique_ptr<RelayStore> store_;
  DeliveryOptions options_;
  // The deliverer's wall clock, moved by the tests.
  std::atomic<std::int64_t> now_{1'800'000'000'000};
};

// Sends 20 events one by one and checks that the target saw each exactly once, in the order they
// were accepted, as a JSON POST to the registered path.
TEST_F(DeliveryTest, EachUrlGetsItsEventsOnceInAcceptedOrder) {
  StubServer target;
  target.setHandler([](const http::Request&) {
    std::this_thread::sleep_for(2ms);  // room for a second attempt to overtake, were there one
    return http::Response{};
  });
  const std::string url = target.url() + "/wakeup";
  registerWildcard(url);
  auto deliverer = startDeliverer();
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back(std::to_string(i));
    // notify with the accepted URLs wakes the deliverer without waiting for a poll.
    deliverer->notify(accept(sent.back()));
  }
  ASSERT_TRUE(target.waitForRequests(20));
  ASSERT_TRUE(eventually([&] { return queuedFor(url) == 0; }));
  std::vector<std::string> received;
  for (const http::Request& r : target.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/wakeup");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    received.push_back(commentOf(r));
  }
  EXPECT_EQ(received, sent);
}

// The first two calls answer 503 and then 429, so "first" goes out three times before "second"
// goes out once. The logged back-off doubles from the 10 ms base: 10 ms, then 20 ms.
TEST_F(DeliveryTest, RetriesServerErrorsThenDelivers) {
  StubServer target;
  std::atomic<int> calls{0};
  target.setHandler([&](const http::Request&) {
    http::Response response;
    // ++calls runs first, so call 1 gives 503, call 2 gives 429 and every later call gives 200.
    response.status = ++calls <= 2 ? (calls == 1 ? 503 : 429) : 200;
    return response;
  });
  const std::string url = target.url() + "/wakeup";
  registerWildcard(url);
  accept("first");
  accept("second");
  auto deliverer = startDeliverer();  // the outbox from before the start is delivered
  ASSERT_TRUE(target.waitForRequests(4));
  ASSERT_TRUE(eventually([&] { return queuedFor(url) == 0; }));
  std::vector<std::string> order;
  for (const http::Request& r : target.requests()) order.push_back(commentOf(r));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "first", "first", "second"}));
  EXPECT_NE(log_.text().find("retrying in 10ms: HTTP 503"), std::string::npos) << log_.text();
  EXPECT_NE(log_.text().find("retrying in 20ms: HTTP 429"), std::string::npos) << log_.text();
}

// For each action, the server breaks the first two connections after reading the whole request and
// answers the third. That gives exactly three requests, each carrying the same X-Norvo-Delivery id
// and body.
TEST_F(DeliveryTest, ConnectionsBrokenAfterTheRequestAreRetriedWithTheSameDeliveryId) {
  using Action = BreakingServer::Action;
  int n = 0;
  for (Action action : {Action::kReset, Action::kClose}) {
    SCOPED_TRACE(action == Action::kReset ? "reset" : "closed without an answer");
    BreakingServer target({action, action});
    const std::string url = target.url() + "/wakeup";
    registerWildcard(url);
    // Each round accepts its event under its own id, which differs only in the last digit.
    const std::string id = fmt::format("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f{}", n++);
    auto deliverer = startDeliverer();
    deliverer->notify(accept("/claude go", id));
    ASSERT_TRUE(eventually([&] { return stateOf(url).lastResult == "delivered"; })) << log_.text();
    EXPECT_EQ(queuedFor(url), 0u);
    const std::vector<std::string> requests = target.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const std::string& request : requests) {
      EXPECT_NE(request.find("\r\nX-Norvo-Delivery: " + id + "\r\n"), std::string::npos)
          << request;
      EXPECT_NE(request.find("\"comment\":\"/claude go\""), std::string::npos);
    }
    EXPECT_NE(log_.text().find("failed, retrying in 10ms: Post \"" + url + "\": "),
              std::string::npos)
        << log_.text();
    // The round's registration is removed, so the next round's event is not queued for this
    // round's URL, whose server is gone once the loop body ends.
    deliverer->stop();
    ASSERT_TRUE(store_->removeRegistration(
        {.Repo = "hollin/norvo", .Issue = 0, .Branch = "", .URL = url}));
  }
}

// One event fans out to 1000 hanging URLs and one healthy URL. The healthy URL must keep getting
// each new event within 2 s, and the thread count must not grow with the number of URLs.
TEST_F(DeliveryTest, AThousandHangingUrlsNeitherDelayAHealthyOneNorAddThreads) {
  test::HangingServer hanging;
  StubServer healthy;
  for (int i = 0; i < 1000; ++i) registerWildcard(fmt::format("{}/hang/{}", hanging.url(), i));
  const std::string url = healthy.url() + "/wakeup";
  registerWildcard(url);
  // Counted before start, so the deliverer's own threads fall within the allowed growth of 10.
  const std::size_t threadsBefore = threadCount();
  auto deliverer = startDeliverer();
  deliverer->notify(accept("0"));
  // Waits until all 1000 connections are held open at once, up to 30 s, so the later events go out
  // while every hanging attempt is still in flight.
  ASSERT_TRUE(eventually([&] { return hanging.held() >= 1000; }, 30s)) << hanging.held();
  ASSERT_TRUE(healthy.waitForRequests(1));
  for (std::size_t i = 1; i <= 10; ++i) {
    deliverer->notify(accept(std::to_string(i)));
    // Generous for a loaded machine; one hanging URL in the way would take the 5 s time-out.
    EXPECT_TRUE(healthy.waitForRequests(i + 1, 2s)) << "event " << i;
  }
  // The deliverer's few, and the stub server's workers.
  EXPECT_LE(threadCount(), threadsBefore + 10) << "threads grow with the URLs";
}

// The stubbed resolver gives agent.test loopback only, gives metadata.test loopback plus a
// link-local address, and fails for any other name. One link-local answer is enough to drop the
// metadata URL without sending anything, while a failed lookup leaves the event queued.
TEST_F(DeliveryTest, NamesAreLookedUpAndCheckedBeforeTheConnectionIsMade) {
  StubServer target;
  const std::string good = fmt::format("http://agent.test:{}/wakeup", target.port());
  const std::string metadata = fmt::format("http://metadata.test:{}/wakeup", target.port());
  const std::string unknown = fmt::format("http://nowhere.test:{}/wakeup", target.port());
  options_.resolver = [](const std::string& host) -> Result<std::vector<IpAddress>> {
    if (host == "agent.test") return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
    if (host == "metadata.test") {
      return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1"),
                                    *IpAddress::parse("169.254.169.254")};
    }
    return fail("no such host");
  };
  for (const std::string& url : {good, metadata, unknown}) registerWildcard(url);
  auto deliverer = startDeliverer();
  deliverer->notify(accept("x"));
  ASSERT_TRUE(eventually([&] { return stateOf(good).lastResult == "delivered"; })) << log_.text();
  ASSERT_TRUE(target.waitForRequests(1));
  // The Host header keeps the registered name and port, not the resolved address.
  EXPECT_EQ(target.requests()[0].header("Host"), fmt::format("agent.test:{}", target.port()));
  ASSERT_TRUE(eventually([&] { return queuedFor(metadata) == 0; }));
  EXPECT_EQ(stateOf(metadata).lastResult, "dropped: link-local target refused");
  ASSERT_TRUE(eventually([&] { return stateOf(unknown).lastResult != ""; }));
  EXPECT_EQ(queuedFor(unknown), 1u) << "a name that does not resolve may come back";
  EXPECT_EQ(target.requests().size(), 1u);
}

// A cap of 8 with 50 hanging URLs registered after the healthy one has delivered. Hanging attempts
// stop at 6 connections, leaving room for the healthy URL to get each new event within 2 s.
TEST_F(DeliveryTest, UnderTheConnectionCapUrlsThatDeliverKeepTheirShare) {
  options_.maxConnections = 8;  // 6 for URLs that hang, fail or are new
  StubServer healthy;
  const std::string url = healthy.url() + "/wakeup";
  registerWildcard(url);
  auto deliverer = startDeliverer();
  deliverer->notify(accept("warm"));  // it delivers: from now on it has its share
  ASSERT_TRUE(healthy.waitForRequests(1));
  test::HangingServer hanging;
  for (int i = 0; i < 50; ++i) registerWildcard(fmt::format("{}/hang/{}", hanging.url(), i));
  deliverer->notify(accept("0"));
  ASSERT_TRUE(eventually([&] { return hanging.held() >= 6; })) << hanging.held();
  for (std::size_t i = 1; i <= 5; ++i) {
    deliverer->notify(accept(std::to_string(i)));
    // i + 2 counts "warm" and "0" as well as the events sent so far.
    EXPECT_TRUE(healthy.waitForRequests(i + 2, 2s)) << "event " << i;
  }
  // Still 6 after five more events, so new events for hanging URLs did not take the healthy URL's
  // connections.
  EXPECT_EQ(hanging.held(), 6u);
}

// A 404 and a 302 are dropped after one request, and so is a request that passes the 200 ms
// time-out while the handler sleeps 600 ms. The redirect's Location is never fetched.
TEST_F(DeliveryTest, DropsClientErrorsRedirectsAndTimeoutsAfterSending) {
  StubServer elsewhere;
  StubServer target;
  target.respond("/gone", 404, "no such slot\n");
  target.respond("/moved", 302, "", {{"Location", elsewhere.url() + "/wakeup"}});
  target.handle("/slow", [](const http::Request&) {
    std::this_thread::sleep_for(600ms);
    return http::Response{};
  });
  options_.timeout = 200ms;
  for (const char* path : {"/gone", "/moved", "/slow"}) registerWildcard(target.url() + path);
  accept("once");
  auto deliverer = startDeliverer();
  ASSERT_TRUE(target.waitForRequests(3));
  ASSERT_TRUE(eventually([&] {
    return queuedFor(target.url() + "/gone") + queuedFor(target.url() + "/moved") +
               queuedFor(target.url() + "/slow") ==
           0;
  }));
  // Gives a late resend 100 ms to show up before the request count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(target.requests().size(), 3u) << "nothing is sent twice";
  EXPECT_TRUE(elsewhere.requests().empty()) << "no redirect is followed";
  const std::string log = log_.text();
  EXPECT_NE(log.find("/gone\": HTTP 404"), std::string::npos) << log;
  EXPECT_NE(log.find("/moved\": HTTP 302"), std::string::npos) << log;
  EXPECT_NE(log.find("/slow\": Post \"" + target.url() + "/slow\": timeout after 200ms"),
            std::string::npos)
      << log;
}

// The slow handler blocks until release or 30 s, and dead is a free loopback port with nothing
// listening. The live URL must still get both events.
TEST_F(DeliveryTest, DeadAndSlowUrlsDoNotHoldUpALiveOneAndStopLeavesThemQueued) {
  StubServer slow;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  slow.setHandler([released](const http::Request&) {
    released.wait_for(30s);
    return http::Response{};
  });
  StubServer live;
  const std::string dead = fmt::format("http://127.0.0.1:{}/wakeup", norvo::test::freeLoopbackPort());
  registerWildcard(slow.url() + "/wakeup");
  registerWildcard(dead);
  registerWildcard(live.url() + "/wakeup");
  auto deliverer = startDeliverer();
  deliverer->notify(accept("a"));
  deliverer->notify(accept("b"));
  ASSERT_TRUE(live.waitForRequests(2, 5s));
  ASSERT_TRUE(slow.waitForRequests(1));
  EXPECT_TRUE(eventually([&] { return queuedFor(live.url() + "/wakeup") == 0; }));

  const auto before = std::chrono::steady_clock::now();
  // stop must return within 3 s while the slow request is still blocked in its handler.
  deliverer->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << "stop cuts off what is in flight";
  // Releasing after stop lets the slow handler return, so the stub server can shut down without
  // waiting out its 30 s.
  release.set_value();
  // Both events stay queued for the slow and dead URLs, since stop ended their attempts without a
  // result.
  EXPECT_EQ(queuedFor(slow.url() + "/wakeup"), 2u);
  EXPECT_EQ(queuedFor(dead), 2u);
}

// Events are accepted at 0, 3 and 50 minutes, and the deliverer starts at 65. One attempt on the
// head ("oldest") fails with 500, then that event and "old", also over an hour old, are dropped
// together. Only "recent" is left, so it is the only event in every later request.
TEST_F(DeliveryTest, RetryWindowRunsFromAcceptanceAndTakesOlderEventsAlong) {
  constexpr std::int64_t kMinute = 60'000;
  StubServer target;
  target.setResponse(500, "down\n");
  const std::string url = target.url() + "/wakeup";
  registerWildcard(url);
  const std::int64_t start = now_;
  accept("oldest");
  now_ = start + 3 * kMinute;
  accept("old");
  now_ = start + 50 * kMinute;
  accept("recent");
  now_ = start + 65 * kMinute;  // the head is over an hour old, and so is "old"
  auto deliverer = startDeliverer();
  // One event, "recent", stays queued after the two expired ones are dropped.
  ASSERT_TRUE(eventually([&] { return queuedFor(url) == 1; })) << log_.text();
  EXPECT_TRUE(eventually([&] { return target.requests().size() >= 3; }));
  EXPECT_EQ(commentOf(target.requests()[0]), "oldest");
  for (std::size_t i = 1; i < target.requests().size(); ++i) {
    EXPECT_EQ(commentOf(target.requests()[i]), "recent") << "an expired event went out";
  }
  EXPECT_NE(log_.text().find("relay: dropped event 1 for \"" + url + "\"" +
                             " after 1 attempts, and 1 more of its queued event(s) older than "
                             "1h: HTTP 500\n"),
            std::string::npos)
      << log_.text();
  EXPECT_NE(log_.text().find("failed, retrying in"), std::string::npos);
  // Still registered, shown as failing since its first failure.
  EXPECT_EQ(stateOf(url).failingSinceMs, start + 65 * kMinute);

  // At 111 minutes, "recent", accepted at 50, is 61 minutes old, so it is dropped and the queue
  // empties. failingSinceMs keeps its first value until a delivery succeeds and resets it to 0.
  now_ = start + 111 * kMinute;  // "recent" passes its hour too
  ASSERT_TRUE(eventually([&] { return queuedFor(url) == 0; })) << log_.text();
  EXPECT_EQ(stateOf(url).failingSinceMs, start + 65 * kMinute);
  target.setResponse(200);
  deliverer->notify(accept("back"));
  ASSERT_TRUE(eventually([&] { return stateOf(url).lastResult == "delivered"; }));
  EXPECT_EQ(stateOf(url).failingSinceMs, 0);
}

// With forgetAfter at 2 h and maintenance every 20 ms, only the URL whose failures began more than
// 2 h ago on the test clock is deregistered, and its queue goes with it. The healthy URL stays.
TEST_F(DeliveryTest, ForgetAfterDeregistersLongFailingUrlsOnly) {
  StubServer target;
  target.setResponse(503);
  StubServer healthy;
  const std::string failing = target.url() + "/wakeup";
  registerWildcard(failing);
  registerWildcard(healthy.url() + "/wakeup");
  options_.forgetAfter = 2h;
  options_.maintenanceInterval = 20ms;
  auto deliverer = startDeliverer();
  deliverer->notify(accept("x"));
  ASSERT_TRUE(eventually([&] { return stateOf(failing).failingSinceMs != 0; }));
  // About five maintenance runs pass with the clock unmoved, and neither registration is removed.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(store_->registrations()->size(), 2u) << "failing, but not for long enough";
  // Moves the clock 2 h 1 min past the first failure, so the failing URL crosses the cutoff at the
  // next maintenance run.
  now_ += std::chrono::duration_cast<std::chrono::milliseconds>(2h + 1min).count();
  ASSERT_TRUE(eventually([&] { return store_->registrations()->size() == 1; })) << log_.text();
  EXPECT_EQ(store_->registrations()->front().URL, healthy.url() + "/wakeup");
  EXPECT_EQ(queuedFor(failing), 0u);
  EXPECT_TRUE(eventually([&] {  // written once the store is done
    return log_.text().find("relay: deregistered \"" + failing +
                            "\": its deliveries have failed for over 2h") != std::string::npos;
  })) << log_.text();
}

// A response with only its status set, which is all classifyAttempt looks at in the table below.
Result<http::ClientResponse> status(int code) {
  http::ClientResponse response;
  response.status = code;
  return response;
}

// A store whose claims fail while it is down, as a database that cannot be reached does.
class FlakyStore final : public RelayStore {
 public:
  // Forwards every call to inner_ except claim, which fails while down is set. inner_ is a
  // reference, so the wrapped store must outlive this one.
  explicit FlakyStore(RelayStore& inner) : inner_(inner) {}
  // Atomic, because the test thread sets it while the deliverer's threads read it in claim.
  std::atomic<bool> down{false};
  std::atomic<int> failedClaims{0};

  Status addRegistration(const agentRegistration& r) override { return inner_.addRegistration(r); }
  Result<bool> removeRegistration(const agentRegistration& r) override {
    return inner_.removeRegistration(r);
  }
  Result<std::vector<agentRegistration>> registrations() override {
    return inner_.registrations();
  }
  std::vector<Result<AcceptResult>> acceptEvents(const std::vector<Intake>& intakes) override {
    return inner_.acceptEvents(intakes);
  }
  Result<std::vector<std::string>> pendingUrls() override { return inner_.pendingUrls(); }
  Result<std::vector<std::vector<OutboxEntry>>> claim(const std::vector<std::string>& urls,
                                                      std::size_t limit) override {
    // Each refused claim is counted, so a test can wait until the deliverer has actually hit the
    // failure before it brings the store back.
    if (down) {
      ++failedClaims;
      return fail("relay database: unreachable");
    }
    return inner_.claim(urls, limit);
  }
  Result<RecordedAttempts> recordAttempts(const std::vector<AttemptRecord>& records) override {
    return inner_.recordAttempts(records);
  }
  Result<std::vector<TargetState>> targetStates() override { return inner_.targetStates(); }
  Result<std::vector<std::string>> forgetFailingSince(std::int64_t cutoffMs) override {
    return inner_.forgetFailingSince(cutoffMs);
  }
  Status compact() override { return inner_.compact(); }
  Status forgetSeenBefore(std::int64_t cutoffMs) override {
    return inner_.forgetSeenBefore(cutoffMs);
  }
  StoreCounts counts() const override { return inner_.counts(); }

 private:
  RelayStore& inner_;
};

// The store failing is no fault of the target: the URL is not held for the longest back-off, but
// tried again in seconds, and at once when the store announces it is back.
TEST_F(DeliveryTest, AUrlTheStoreFailedIsTriedAgainInSecondsNotAfterTheLongestBackoff) {
  StubServer target;
  const std::string url = target.url() + "/wakeup";
  registerWildcard(url);
  // A 10-minute back-off cap means that treating the store's failure like a target's failure would
  // push the retry far past the test's waits.
  options_.backoffMax = 10min;
  FlakyStore flaky(*store_);
  Deliverer deliverer(flaky, log_.logger(), options_);
  ASSERT_TRUE(deliverer.start());
  // The store goes down after start, so the claim for "while down" fails.
  flaky.down = true;
  deliverer.notify(accept("while down"));
  ASSERT_TRUE(eventually([&] { return flaky.failedClaims > 0; }));
  flaky.down = false;
  ASSERT_TRUE(target.waitForRequests(1));  // by its own retry, within seconds

  flaky.down = true;
  const int failed = flaky.failedClaims;
  deliverer.notify(accept("announced"));
  ASSERT_TRUE(eventually([&] { return flaky.failedClaims > failed; }));
  flaky.down = false;
  // No event is accepted here; a notify with only the URL, standing for the store's announcement,
  // is what must trigger the retry.
  deliverer.notify({url});  // the store's word that it is back
  ASSERT_TRUE(target.waitForRequests(2));
  std::vector<std::string> order;
  for (const http::Request& r : target.requests()) order.push_back(commentOf(r));
  EXPECT_EQ(order, (std::vector<std::string>{"while down", "announced"}));
}

// A backlog of one URL goes out once each, in order, on both stores (on PostgreSQL its events are
// claimed several at a time).
class DeliveryOnStoresTest : public test::StoreKindTest {};

// 25 events are queued before start and 15 more while those go out, each batch through one
// acceptEvents call, with distinct delivery ids and rising times. All 40 must arrive once, in the
// order queued.
TEST_P(DeliveryOnStoresTest, ABacklogOfOneUrlGoesOutOnceInOrder) {
  std::unique_ptr<RelayStore> store = openTestStore();
  ASSERT_TRUE(store);
  StubServer target;
  const std::string url = target.url() + "/wakeup";
  ASSERT_TRUE(store->addRegistration({.Repo = "hollin/norvo", .Issue = 0, .Branch = "", .URL = url}));
  std::vector<std::string> sent;
  auto queue = [&](int from, int to) {
    std::vector<RelayStore::Intake> intakes;
    for (int i = from; i < to; ++i) {
      sent.push_back(std::to_string(i));
      intakes.push_back({.deliveryId = "d-" + sent.back(),
                         .event = {.Event = "issue_comment", .Repo = "hollin/norvo", .Issue = 1,
                                   .Comment = sent.back()},
                         .nowMs = 1000 + i});
    }
    for (const Result<AcceptResult>& r : store->acceptEvents(intakes)) {
      ASSERT_TRUE(r) << r.error().text();
    }
  };
  queue(0, 25);
  test::RecordingLogger log;
  DeliveryOptions options;
  options.timeout = 5s;
  Deliverer deliverer(*store, log.logger(), options);
  ASSERT_TRUE(deliverer.start());
  // notify with just the URL wakes the deliverer for the second batch.
  queue(25, 40);  // while the first ones go out
  deliverer.notify({url});
  ASSERT_TRUE(target.waitForRequests(40));
  ASSERT_TRUE(eventually([&] { return store->counts().queued == 0; }));
  std::vector<std::string> received;
  for (const http::Request& r : target.requests()) {
    // Same extraction as commentOf, inline, because this test is not part of the fixture.
    received.push_back(r.body.substr(r.body.find("\"comment\":\"") + 11));
    received.back().resize(received.back().find('"'));
  }
  EXPECT_EQ(received, sent);
}

INSTANTIATE_STORE_KINDS(DeliveryOnStoresTest);

// 2xx is delivered. 3xx and 4xx are dropped, except 408 and 429, which are retried along with 5xx.
// An error marked kNotSent, an empty reply and a reset are retried, while a kTimeout error is
// dropped, as the time-out drop test above also expects.
TEST(ClassifyAttemptTest, StatusesAndErrors) {
  struct Case {
    Result<http::ClientResponse> result;
    AttemptOutcome outcome;
  };
  const std::vector<Case> cases = {
      {status(200), AttemptOutcome::kDelivered},
      {status(204), AttemptOutcome::kDelivered},
      {status(301), AttemptOutcome::kDrop},
      {status(400), AttemptOutcome::kDrop},
      {status(404), AttemptOutcome::kDrop},
      {status(408), AttemptOutcome::kRetry},
      {status(429), AttemptOutcome::kRetry},
      {status(500), AttemptOutcome::kRetry},
      {status(503), AttemptOutcome::kRetry},
      {fail(Error("connection refused", ErrorKind::kNotSent)), AttemptOutcome::kRetry},
      {fail(Error("timeout after 10m", ErrorKind::kTimeout)), AttemptOutcome::kDrop},
      {fail(Error("empty reply from server")), AttemptOutcome::kRetry},
      {fail(Error("recv failure: connection reset by peer")), AttemptOutcome::kRetry},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyAttempt(c.result), c.outcome)
        << (c.result ? std::to_string(c.result->status) : c.result.error().text());
  }
}

}  // namespace
}  // namespace norvo::relay
