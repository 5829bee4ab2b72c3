#include "src/relay/delivery.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/relay/relay_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/binary_runner.h"
#include "tests/support/stub_server.h"

namespace norvo::relay {
namespace {

using namespace std::chrono_literals;

using norvo::test::eventually;

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<RelayStore>> store = RelayStore::open(dir_.file("relay.db"), false);
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    options_.backoffBase = 10ms;
    options_.backoffMax = 40ms;
    options_.timeout = 5s;
  }

  void registerWildcard(const std::string& url) {
    ASSERT_TRUE(store_->addRegistration(
        {.Repo = "hollin/norvo", .Issue = 0, .Branch = "", .URL = url}));
  }

  // Queues a comment event; returns the URLs it went to.
  std::vector<std::string> accept(const std::string& text) {
    Result<AcceptResult> accepted = store_->acceptEvent(
        "", {.Event = "issue_comment", .Repo = "hollin/norvo", .Issue = 1, .Comment = text}, 1);
    EXPECT_TRUE(accepted) << accepted.error().text();
    return accepted ? accepted->urls : std::vector<std::string>{};
  }

  std::unique_ptr<Deliverer> startDeliverer() {
    auto deliverer = std::make_unique<Deliverer>(*store_, log_.logger(), options_);
    EXPECT_TRUE(deliverer->start());
    return deliverer;
  }

  static std::string commentOf(const http::Request& request) {
    const std::size_t at = request.body.find("\"comment\":\"");
    if (at == std::string::npos) return "";
    const std::size_t start = at + 11;
    return request.body.substr(start, request.body.find('"', start) - start);
  }

  std::size_t queuedFor(const std::string& url) {
    Result<std::vector<TargetState>> states = store_->targetStates();
    if (!states) return 0;
    for (const TargetState& state : *states) {
      if (state.url == url) return static_cast<std::size_t>(state.queued);
    }
    return 0;
  }

  test::TempDir dir_;
  test::RecordingLogger log_;
  std::unique_ptr<RelayStore> store_;
  DeliveryOptions options_;
};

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

TEST_F(DeliveryTest, RetriesServerErrorsThenDelivers) {
  StubServer target;
  std::atomic<int> calls{0};
  target.setHandler([&](const http::Request&) {
    http::Response response;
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
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(target.requests().size(), 3u) << "nothing is sent twice";
  EXPECT_TRUE(elsewhere.requests().empty()) << "no redirect is followed";
  const std::string log = log_.text();
  EXPECT_NE(log.find("/gone: HTTP 404"), std::string::npos) << log;
  EXPECT_NE(log.find("/moved: HTTP 302"), std::string::npos) << log;
  EXPECT_NE(log.find("/slow: Post \"" + target.url() + "/slow\": timeout after 200ms"),
            std::string::npos)
      << log;
}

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
  deliverer->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << "stop cuts off what is in flight";
  release.set_value();
  EXPECT_EQ(queuedFor(slow.url() + "/wakeup"), 2u);
  EXPECT_EQ(queuedFor(dead), 2u);
}

TEST_F(DeliveryTest, GivesUpAfterTheRetryWindow) {
  StubServer target;
  target.setResponse(500, "down\n");
  options_.retryWindow = 60ms;
  registerWildcard(target.url() + "/wakeup");
  accept("x");
  auto deliverer = startDeliverer();
  ASSERT_TRUE(eventually([&] { return queuedFor(target.url() + "/wakeup") == 0; }));
  EXPECT_GE(target.requests().size(), 2u);
  EXPECT_NE(log_.text().find("attempts: HTTP 500"), std::string::npos) << log_.text();
}

Result<http::ClientResponse> status(int code) {
  http::ClientResponse response;
  response.status = code;
  return response;
}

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
      {fail(Error("empty reply from server")), AttemptOutcome::kDrop},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyAttempt(c.result), c.outcome)
        << (c.result ? std::to_string(c.result->status) : c.result.error().text());
  }
}

}  // namespace
}  // namespace norvo::relay
