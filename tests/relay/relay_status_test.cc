// What the relay reports about itself: the recent webhooks at /events, the targets at /targets,
// the metrics at /metrics (checked by promtool), who may read them, and the memory-only paths
// answering while the database is locked.
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/http/http_client.h"
#include "src/common/http/http_server.h"
#include "src/relay/delivery.h"
#include "src/relay/relay_service.h"
#include "tests/relay/forgejo_payloads.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/promtool.h"
#include "tests/support/stub_server.h"

namespace norvo::relay {
namespace {

using namespace std::chrono_literals;
using norvo::test::metricSample;

constexpr const char* kSecret = "correct horse battery staple";

using norvo::test::eventually;

class RelayStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<RelayStore>> store = openStore(dir_.file("relay.db"), {});
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    service_ = std::make_unique<RelayService>(
        *store_, log_.logger(),
        RelayServiceConfig{.secret = kSecret,
                           .allowFrom = defaultAllowedNetworks(),
                           .resolver = systemResolve,
                           .onQueued = [this](const std::vector<std::string>& urls) {
                             if (deliverer_) deliverer_->notify(urls);
                           }},
        recorder_);
    router_ = service_->Router();
  }
  void TearDown() override {
    if (deliverer_) deliverer_->stop();
  }

  void startDeliverer() {
    DeliveryOptions options;
    options.backoffBase = 10ms;
    options.backoffMax = 20ms;
    options.timeout = 5s;
    options.recorder = recorder_;
    deliverer_ = std::make_unique<Deliverer>(*store_, log_.logger(), options);
    ASSERT_TRUE(deliverer_->start());
  }

  inline static const http::Headers kJson = {{"Content-Type", "application/json"}};

  static http::Request makeRequest(std::string method, std::string path, std::string body = "",
                                   http::Headers headers = {}, std::string from = "127.0.0.1") {
    http::Request request;
    request.method = std::move(method);
    request.target = request.path = std::move(path);
    request.body = std::move(body);
    request.headers = std::move(headers);
    request.remoteAddress = std::move(from);
    return request;
  }
  http::Response get(const std::string& path, const std::string& from = "127.0.0.1") {
    return router_.serve(makeRequest("GET", path, "", {}, from));
  }
  void registerUrl(const std::string& url) {
    const std::string record = fmt::format(R"({{"repo":"hollin/norvo","url":"{}"}})", url);
    ASSERT_EQ(router_.serve(makeRequest("POST", "/register", record, kJson)).status, 200) << url;
  }
  int webhook(const std::string& event, const std::string& payload, const std::string& delivery,
              const std::string& secret = kSecret) {
    http::Request request = makeRequest(
        "POST", "/webhook", payload,
        {{"Content-Type", "application/json"}, {"X-Forgejo-Event", event},
         {"X-Forgejo-Delivery", delivery},
         {"X-Forgejo-Signature", signPayload(secret, payload)}},
        "203.0.113.9");
    return router_.serve(request).status;
  }
  std::string metrics() {
    http::Response answer = get("/metrics");
    EXPECT_EQ(answer.status, 200);
    return answer.body;
  }

  test::TempDir dir_;
  test::RecordingLogger log_;
  std::shared_ptr<RelayRecorder> recorder_ = std::make_shared<RelayRecorder>();
  std::unique_ptr<RelayStore> store_;
  std::unique_ptr<RelayService> service_;
  http::Router router_;
  std::unique_ptr<Deliverer> deliverer_;
};

TEST_F(RelayStatusTest, EventsTargetsAndMetricsFollowWebhooksAndDeliveries) {
  StubServer target;
  target.respond("/ok", 200);
  target.respond("/gone", 404, "no such slot\n");
  target.respond("/busy", 503, "try later\n");
  startDeliverer();
  for (const char* path : {"/ok", "/gone", "/busy"}) registerUrl(target.url() + path);

  const std::string comment =
      test::issueCommentPayload("created", "hollin/norvo", 144, "/claude fix it");
  EXPECT_EQ(webhook("issue_comment", comment, "d-1"), 200);
  EXPECT_EQ(webhook("issue_comment", comment, "d-1"), 200);  // Forgejo's redelivery
  EXPECT_EQ(webhook("issue_comment", comment, "d-2", "wrong secret"), 401);
  EXPECT_EQ(webhook("push", test::pushPayload("hollin/norvo"), "d-3"), 200);
  EXPECT_EQ(webhook("issue_comment", R"({"action":"created","issue":{"number":"x"}})", "d-4"), 400);
  http::Request large = makeRequest("POST", "/webhook", "{", {}, "203.0.113.9");
  large.bodyTruncated = true;
  EXPECT_EQ(router_.serve(large).status, 413);

  // /ok delivers, /gone drops, /busy keeps failing and keeps its event.
  ASSERT_TRUE(eventually([&] {
    const std::string page = metrics();
    return metricSample(page, R"(norvo_relay_deliveries_total{result="delivered"})") == "1" &&
           metricSample(page, R"(norvo_relay_deliveries_total{result="dropped"})") == "1" &&
           metricSample(page, R"(norvo_relay_deliveries_total{result="retried"})") != "0";
  })) << metrics();
  deliverer_->stop();

  const std::string page = metrics();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"(norvo_relay_webhooks_total{result="accepted"})", "1"},
      {R"(norvo_relay_webhooks_total{result="duplicate"})", "1"},
      {R"(norvo_relay_webhooks_total{result="bad_signature"})", "1"},
      {R"(norvo_relay_webhooks_total{result="ignored"})", "1"},
      {R"(norvo_relay_webhooks_total{result="invalid_payload"})", "1"},
      {R"(norvo_relay_webhooks_total{result="too_large"})", "1"},
      {R"(norvo_relay_webhooks_total{result="error"})", "0"},
      {"norvo_relay_delivery_latency_seconds_count", "1"},
      {R"(norvo_relay_delivery_latency_seconds_bucket{le="+Inf"})", "1"},
      {"norvo_relay_outbox_events", "1"},
      {"norvo_relay_registrations", "3"},
      {"norvo_relay_failing_targets", "0"},  // not for an hour yet
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(metricSample(page, series), value) << series;
  if (norvo::test::havePromtool()) {
    norvo::test::PromtoolResult lint = norvo::test::promtoolCheck(page);
    EXPECT_EQ(lint.exitStatus, 0) << lint.output << "\n" << page;
  }

  // The ring: signed webhooks only, newest first, each with what became of it.
  http::Response events = get("/events");
  ASSERT_EQ(events.status, 200);
  nlohmann::json json = nlohmann::json::parse(events.body);
  EXPECT_EQ(json["refused"], 2);
  EXPECT_FALSE(json["last_refused"].get<std::string>().empty());
  ASSERT_EQ(json["webhooks"].size(), 4u) << events.body;
  std::vector<std::string> results;
  for (const auto& w : json["webhooks"]) results.push_back(w["result"].get<std::string>());
  EXPECT_EQ(results,
            (std::vector<std::string>{"invalid_payload", "ignored", "duplicate", "accepted"}));
  EXPECT_EQ(json["webhooks"][0]["detail"], "issue.number: not an integer");
  const nlohmann::json& accepted = json["webhooks"][3];
  EXPECT_EQ(accepted["event"], "issue_comment");
  EXPECT_EQ(accepted["delivery"], "d-1");
  EXPECT_EQ(accepted["repo"], "hollin/norvo");
  EXPECT_EQ(accepted["issue"], 144);
  EXPECT_EQ(accepted["user"], "dev1");
  ASSERT_EQ(accepted["targets"].size(), 3u) << events.body;
  std::map<std::string, std::pair<std::string, std::string>> fates;
  for (const auto& t : accepted["targets"]) {
    fates[t["url"].get<std::string>()] = {t["state"].get<std::string>(), t["detail"].get<std::string>()};
  }
  using Fate = std::pair<std::string, std::string>;
  EXPECT_EQ(fates[target.url() + "/ok"], Fate("delivered", ""));
  EXPECT_EQ(fates[target.url() + "/gone"], Fate("dropped", "HTTP 404"));
  EXPECT_EQ(fates[target.url() + "/busy"], Fate("retrying", "HTTP 503"));

  http::Response targets = get("/targets");
  ASSERT_EQ(targets.status, 200);
  nlohmann::json states = nlohmann::json::parse(targets.body);
  ASSERT_EQ(states["targets"].size(), 3u) << targets.body;
  for (const auto& t : states["targets"]) {
    const bool busy = t["url"] == target.url() + "/busy";
    EXPECT_EQ(t["queued"], busy ? 1 : 0) << t;
    EXPECT_EQ(t["oldest_queued_at"].get<std::string>().empty(), !busy) << t;
    EXPECT_FALSE(t["last_attempt_at"].get<std::string>().empty()) << t;
    // Every result but a delivery counts as failing, a drop too.
    EXPECT_EQ(t["failing_since"].get<std::string>().empty(), t["url"] == target.url() + "/ok") << t;
  }

  // Deregistering the failing target drops its event, and the gauges follow.
  const std::string busy =
      fmt::format(R"({{"repo":"hollin/norvo","url":"{}/busy"}})", target.url());
  ASSERT_EQ(router_.serve(makeRequest("DELETE", "/register", busy, kJson)).status, 200);
  const std::string after = metrics();
  EXPECT_EQ(metricSample(after, "norvo_relay_outbox_events"), "0");
  EXPECT_EQ(metricSample(after, "norvo_relay_registrations"), "2");
}

// A delivery can finish before its webhook's intake is recorded (the URL's worker was already
// running): the result must still reach the webhook's row.
TEST(RelayRecorderTest, ResultsArrivingBeforeTheirWebhookAreKept) {
  RelayRecorder recorder;
  recorder.recordDelivery({.id = 7, .url = "http://a/", .body = "{}", .acceptedAtMs = 1000, .attempts = 0,
                           .firstFailureAtMs = 0, .deliveryId = "d"}, DeliveryResult::kDelivered,
                          {}, 1500);
  const wakeupEvent event{.Event = "issue_comment", .Repo = "a/b", .Issue = 1};
  recorder.recordWebhook("issue_comment", "d", &event, WebhookResult::kAccepted, {},
                         {"http://user:pw@a/", "http://b/"}, {7, 8});
  nlohmann::json json = nlohmann::json::parse(recorder.eventsJson());
  const nlohmann::json& targets = json["webhooks"][0]["targets"];
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0]["url"], "http://a/") << "no user information";
  EXPECT_EQ(targets[0]["state"], "delivered");
  EXPECT_EQ(targets[1]["state"], "queued");
  EXPECT_EQ(metricSample(recorder.metrics().render(), "norvo_relay_delivery_latency_seconds_sum"),
            "0.5");
}

TEST_F(RelayStatusTest, StatusPathsAnswerOnlyAllowedNetworksWithoutProxies) {
  struct Case {
    const char* from;
    http::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {}, 200},
      {"192.168.178.20", {}, 200},
      {"fd00::1", {}, 200},
      {"203.0.113.9", {}, 403},
      {"2001:db8::1", {}, 403},
      {"", {}, 403},
      {"127.0.0.1", {{"X-Forwarded-For", "127.0.0.1"}}, 403},
      {"127.0.0.1", {{"forwarded", "for=127.0.0.1"}}, 403},
      {"127.0.0.1", {{"x-real-ip", "127.0.0.1"}}, 403},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/", "/events", "/metrics", "/targets"}) {
      http::Response answer = router_.serve(makeRequest("GET", path, "", c.headers, c.from));
      EXPECT_EQ(answer.status, c.status) << c.from << " " << path;
      if (c.status == 403) {
        EXPECT_EQ(answer.body, "forbidden\n") << path;
      }
    }
  }
  // Still open to all.
  EXPECT_EQ(get("/healthz", "203.0.113.9").status, 200);
  EXPECT_EQ(webhook("issue_comment", "{}", "d", "wrong"), 401);

  // The page: its own script only, by a nonce new for every answer.
  http::Response first = get("/");
  http::Response second = get("/");
  const std::string policy(http::findHeader(first.headers, "Content-Security-Policy"));
  const std::size_t at = policy.find("'nonce-");
  ASSERT_NE(at, std::string::npos) << policy;
  const std::string nonce = policy.substr(at + 7, policy.find('\'', at + 7) - at - 7);
  EXPECT_NE(first.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_NE(http::findHeader(second.headers, "Content-Security-Policy"), policy);
  EXPECT_NE(first.body.find("<title>norvo relay</title>"), std::string::npos);
  EXPECT_EQ(router_.serve(makeRequest("POST", "/metrics")).status, 405);
  EXPECT_EQ(router_.serve(makeRequest("POST", "/events")).status, 405);
}

// The paths that read only memory run on the server's I/O threads and answer while a webhook
// waits for the database; the others wait with it.
TEST_F(RelayStatusTest, MemoryOnlyPathsAnswerWhileTheDatabaseIsLocked) {
  for (const char* path : {"/", "/events", "/metrics", "/healthz"}) {
    EXPECT_TRUE(router_.isNonBlocking(path)) << path;
  }
  for (const char* path : {"/targets", "/registrations", "/register"}) {
    EXPECT_FALSE(router_.isNonBlocking(path)) << path;
  }
  // Checked on the I/O thread, answered from the intake thread after the commit.
  EXPECT_TRUE(router_.find("/webhook").async);
  registerUrl("http://10.0.0.7:18081/wakeup");

  http::Server server(service_->Router());
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  std::thread serving([&server] { EXPECT_TRUE(server.serve()); });
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  http::Client client(30s);
  http::Client webhookClient(30s);

  // Another connection holds the database's write lock, as a slow commit would.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("relay.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string payload =
      test::issueCommentPayload("created", "hollin/norvo", 144, "/claude go");
  std::future<Result<http::ClientResponse>> stuck = std::async(std::launch::async, [&] {
    return webhookClient.send({"POST", base + "/webhook",
                        {{"Content-Type", "application/json"},
                         {"X-Forgejo-Event", "issue_comment"},
                         {"X-Forgejo-Signature", signPayload(kSecret, payload)}},
                        payload});
  });
  // The webhook is in its handler, waiting for the lock, before the others are asked.
  ASSERT_TRUE(eventually([&] { return server.connectionCount() >= 1; }));
  std::this_thread::sleep_for(100ms);
  for (const char* path : {"/", "/events", "/metrics", "/healthz"}) {
    Result<http::ClientResponse> answer = client.send({"GET", base + path, {}, ""});
    ASSERT_TRUE(answer) << path << ": " << answer.error().text();
    EXPECT_EQ(answer->status, 200) << path;
  }
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout) << "the lock did not hold it up";
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  Result<http::ClientResponse> done = stuck.get();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(metricSample(metrics(), R"(norvo_relay_webhooks_total{result="accepted"})"), "1");
  server.close();
  serving.join();
}

}  // namespace
}  // namespace norvo::relay
