#include "src/relay/relay_service.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/http/http_client.h"
#include "src/common/http/http_server.h"
#include "tests/relay/forgejo_payloads.h"
#include "tests/relay/relay_fixture.h"
#include "tests/relay/store_kinds.h"
#include "tests/support/postgres_server.h"

namespace norvo::relay {
namespace {

constexpr const char* kSecret = "correct horse battery staple";

// Each case runs on SQLite and on PostgreSQL: the relay answers the same on both.
class RelayServiceTest : public test::StoreKindTest {
 protected:
  void SetUp() override {
    test::StoreKindTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = openTestStore();
    ASSERT_TRUE(store_);
    service_ = std::make_unique<RelayService>(
        *store_, log_.logger(),
        RelayServiceConfig{
            .secret = kSecret,
            .allowFrom = defaultAllowedNetworks(),
            .resolver =
                [](const std::string& host) -> Result<std::vector<IpAddress>> {
              if (host == "metadata.example") return std::vector{*IpAddress::parse("169.254.169.254")};
              if (host == "slot.example") return std::vector{*IpAddress::parse("10.0.0.7")};
              return fail("Name or service not known");
            },
            .onQueued = [this](const std::vector<std::string>& urls) {
              queued_.insert(queued_.end(), urls.begin(), urls.end());
            }});
    router_ = service_->Router();
  }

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

  http::Response call(const http::Request& request) { return router_.serve(request); }

  http::Response registerRecord(const std::string& body, const std::string& method = "POST",
                                const std::string& from = "127.0.0.1") {
    return call(makeRequest(method, "/register", body, {{"Content-Type", "application/json"}},
                            from));
  }

  http::Response webhook(const std::string& event, const std::string& body, http::Headers extra,
                         const std::string& contentType = "application/json") {
    http::Headers headers = {{"Content-Type", contentType}, {"X-Forgejo-Event", event}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return call(makeRequest("POST", "/webhook", body, std::move(headers), "203.0.113.9"));
  }

  test::RecordingLogger log_;
  std::unique_ptr<RelayStore> store_;
  std::unique_ptr<RelayService> service_;
  http::Router router_;
  std::vector<std::string> queued_;
};

TEST_P(RelayServiceTest, SignatureIsCheckedBeforeAnythingElse) {
  ASSERT_EQ(registerRecord(R"({"repo":"hollin/norvo","url":"http://10.0.0.7:18081/wakeup"})")
                .status,
            200);
  const std::string payload = test::issueCommentPayload("created", "hollin/norvo", 144, "/claude go");
  const std::string good = signPayload(kSecret, payload);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string form = "payload=" + [&] {
    std::string out;
    for (unsigned char c : payload) {
      if (std::isalnum(c)) out += static_cast<char>(c);
      else out += fmt::format("%{:02X}", c);
    }
    return out;
  }();
  struct Case {
    const char* name;
    http::Headers headers;
    std::string body;
    std::string contentType;
    int status;
  };
  const std::vector<Case> cases = {
      {"good", {{"X-Forgejo-Signature", good}, {"X-Forgejo-Delivery", "1"}}, payload,
       "application/json", 200},
      {"upper-case hex", {{"X-Forgejo-Signature", upper}, {"X-Forgejo-Delivery", "2"}}, payload,
       "application/json", 200},
      {"Gitea header", {{"X-Gitea-Signature", good}, {"X-Gitea-Delivery", "3"}}, payload,
       "application/json", 200},
      {"form content type",
       {{"X-Forgejo-Signature", good}, {"X-Forgejo-Delivery", "4"}}, form,
       "application/x-www-form-urlencoded", 200},
      {"bad", {{"X-Forgejo-Signature", signPayload("wrong", payload)}}, payload,
       "application/json", 401},
      {"body changed", {{"X-Forgejo-Signature", good}}, payload + " ", "application/json", 401},
      {"missing", {}, payload, "application/json", 401},
      {"empty (Forgejo without a secret)", {{"X-Forgejo-Signature", ""}, {"X-Gitea-Signature", ""}},
       payload, "application/json", 401},
      {"GitHub-style header only", {{"X-Hub-Signature-256", "sha256=" + good}}, payload,
       "application/json", 401},
      {"truncated hex", {{"X-Forgejo-Signature", good.substr(0, 63)}}, payload,
       "application/json", 401},
  };
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    http::Response answer = webhook("issue_comment", c.body, c.headers, c.contentType);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (c.status == 401) {
      EXPECT_EQ(answer.body, "invalid signature\n") << c.name;
    }
    if (c.status == 200) ++accepted;
    EXPECT_EQ(queued_.size(), accepted) << c.name;
  }
  EXPECT_EQ(log_.text().find(kSecret), std::string::npos);
}

TEST_P(RelayServiceTest, DuplicateDeliveriesAreAcknowledgedAndQueuedOnce) {
  ASSERT_EQ(registerRecord(R"({"repo":"hollin/norvo","url":"http://10.0.0.7:18081/wakeup"})")
                .status,
            200);
  const std::string payload = test::pullRequestPayload("closed", "hollin/norvo", 151, true);
  const http::Headers headers = {{"X-Forgejo-Signature", signPayload(kSecret, payload)},
                                 {"X-Forgejo-Delivery", "7c6f1a2e-0d1b-4a5c-9e3f-112233445566"}};
  EXPECT_EQ(webhook("pull_request", payload, headers).status, 200);
  EXPECT_EQ(webhook("pull_request", payload, headers).status, 200);
  EXPECT_EQ(queued_.size(), 1u);
  // Not-forwarded events and bad payloads store nothing.
  const std::string push = test::pushPayload("hollin/norvo");
  EXPECT_EQ(webhook("push", push, {{"X-Forgejo-Signature", signPayload(kSecret, push)}}).status,
            200);
  const std::string broken = R"({"action":"created","issue":{"number":"x"}})";
  http::Response refused =
      webhook("issue_comment", broken, {{"X-Forgejo-Signature", signPayload(kSecret, broken)}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "invalid payload: issue.number: not an integer\n");
  EXPECT_EQ(queued_.size(), 1u);
}

// Webhooks as Forgejo sends them for the agent's work on a pull request and on an issue: headers
// (X-Forgejo-Event beside X-Forgejo-Event-Type) and payloads as its notifier builds them.
TEST_P(RelayServiceTest, ForgejoEventsReachTheAgentsWorkingOnThem) {
  const std::string dispatcher = "http://10.0.0.7:18081/wakeup";
  const std::string onPull = "http://10.0.0.8:19999/wakeup";
  const std::string onIssue = "http://10.0.0.9:19999/wakeup";
  for (const std::string& record :
       {R"({"repo":"hollin/norvo","url":")" + dispatcher + R"("})",
        // The agent on pull request 151 registered for its number and for its CI ref: one URL.
        R"({"repo":"hollin/norvo","issue":151,"url":")" + onPull + R"("})",
        R"({"repo":"hollin/norvo","branch":"#151","url":")" + onPull + R"("})",
        R"({"repo":"hollin/norvo","issue":144,"url":")" + onIssue + R"("})"}) {
    ASSERT_EQ(registerRecord(record).status, 200) << record;
  }

  struct Delivery {
    const char* name;
    std::string event, eventType, payload;
    std::vector<std::string> queuedFor;
  };
  const std::vector<Delivery> deliveries = {
      {"a pull request's run", "action_run_success", "action_run_success",
       test::actionRunPayload("hollin/norvo", "#151", "success"), {dispatcher, onPull}},
      {"its recover twin", "action_run_recover", "action_run_recover",
       test::actionRunPayload("hollin/norvo", "#151", "success", "recover"), {}},
      {"a review asking for changes", "pull_request_rejected", "pull_request_review_rejected",
       test::reviewPayload("pull_request_review_rejected", "hollin/norvo", 151,
                           "/claude address these comments"),
       {dispatcher, onPull}},
      {"an approval without text", "pull_request_approved", "pull_request_review_approved",
       test::reviewPayload("pull_request_review_approved", "hollin/norvo", 151, ""), {}},
      // An ordinary comment on a pull request: "pull_request_comment" is only its event type.
      {"a comment on the pull request", "issue_comment", "pull_request_comment",
       test::issueCommentPayload("created", "hollin/norvo", 151, "/claude rebase", true),
       {dispatcher, onPull}},
      {"the issue closed", "issues", "issues", test::issuesPayload("closed", "hollin/norvo", 144),
       {dispatcher, onIssue}},
  };
  int delivery = 0;
  for (const Delivery& d : deliveries) {
    queued_.clear();
    const http::Headers headers = {{"X-Forgejo-Event-Type", d.eventType},
                                   {"X-Forgejo-Signature", signPayload(kSecret, d.payload)},
                                   {"X-Forgejo-Delivery", fmt::format("d-{}", ++delivery)}};
    http::Response answer = webhook(d.event, d.payload, headers);
    EXPECT_EQ(answer.status, 200) << d.name << ": " << answer.body;
    EXPECT_EQ(queued_, d.queuedFor) << d.name;
  }

  auto bodiesFor = [&](const std::string& url) {
    std::vector<std::string> bodies;
    for (Result<std::optional<OutboxEntry>> next = store_->nextFor(url); next && *next;
         next = store_->nextFor(url)) {
      bodies.push_back((*next)->body);
      EXPECT_TRUE(store_->finish(**next, "delivered", 1));
    }
    return bodies;
  };
  EXPECT_EQ(bodiesFor(onPull),
            (std::vector<std::string>{
                R"({"event":"action_run","repo":"hollin/norvo","branch":"#151","status":"success"})",
                R"({"event":"issue_comment","repo":"hollin/norvo","issue":151,)"
                R"("title":"Fix the flaky test","user":"reviewer1",)"
                R"("comment":"/claude address these comments"})",
                R"({"event":"issue_comment","repo":"hollin/norvo","issue":151,)"
                R"("title":"Flaky test in CI","user":"dev1","comment":"/claude rebase"})"}));
  EXPECT_EQ(bodiesFor(onIssue),
            (std::vector<std::string>{
                R"({"event":"issue_closed","repo":"hollin/norvo","issue":144,"status":"closed"})"}));
}

TEST_P(RelayServiceTest, OversizedWebhooksAreRefusedUnread) {
  http::Request request = makeRequest("POST", "/webhook", std::string(100, 'x'));
  request.bodyTruncated = true;
  EXPECT_EQ(call(request).status, 413);
  request.method = "GET";
  request.bodyTruncated = false;
  EXPECT_EQ(call(request).status, 405);
  EXPECT_EQ(call(makeRequest("HEAD", "/healthz")).status, 200);
}

TEST_P(RelayServiceTest, RegistrationPathsAnswerOnlyAllowedNetworksWithoutProxies) {
  const std::string record = R"({"repo":"hollin/norvo","url":"http://10.0.0.7:18081/wakeup"})";
  struct Case {
    const char* from;
    http::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {}, 200},
      {"::1", {}, 200},
      {"10.20.30.40", {}, 200},
      {"172.31.0.1", {}, 200},
      {"192.168.178.20", {}, 200},
      {"fd00::1", {}, 200},
      {"203.0.113.9", {}, 403},
      {"172.32.0.1", {}, 403},
      {"2001:db8::1", {}, 403},
      {"", {}, 403},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}}, 403},
      {"127.0.0.1", {{"forwarded", "for=203.0.113.9"}}, 403},
      {"127.0.0.1", {{"X-Real-IP", "127.0.0.1"}}, 403},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/register", "/registrations"}) {
      const bool list = std::string(path) == "/registrations";
      http::Headers headers = c.headers;
      if (!list) headers.emplace_back("Content-Type", "application/json");
      http::Response answer =
          call(makeRequest(list ? "GET" : "POST", path, list ? "" : record, headers, c.from));
      EXPECT_EQ(answer.status, c.status) << c.from << " " << path;
      if (c.status == 403) {
        EXPECT_EQ(answer.body, "forbidden\n");
      }
    }
  }
}

TEST_P(RelayServiceTest, BadRecordsAreRefusedWithTheReason) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "invalid JSON"},
      {"[]", "invalid JSON"},
      {R"({"repo":"a/b","url":"http://10.0.0.7/"} {})", "invalid JSON"},
      {R"({"repo":"a/b","issue":"144","url":"http://10.0.0.7/"})", "invalid JSON"},
      {"null", "repo must be in owner/name form"},
      {R"({"repo":"norvo","url":"http://10.0.0.7/"})", "repo must be in owner/name form"},
      {R"({"repo":"/norvo","url":"http://10.0.0.7/"})", "repo must be in owner/name form"},
      {R"({"repo":"hollin/","url":"http://10.0.0.7/"})", "repo must be in owner/name form"},
      {R"({"repo":"a/b/c","url":"http://10.0.0.7/"})", "repo must be in owner/name form"},
      {R"({"repo":"hollin/norvo\nrelay: forged","url":"http://10.0.0.7/"})",
       "repo must be in owner/name form"},
      {fmt::format(R"({{"repo":"a/{}","url":"http://10.0.0.7/"}})", std::string(254, 'b')),
       "repo must be at most 255 bytes"},
      {R"({"repo":"a/b","branch":"main\n","url":"http://10.0.0.7/"})",
       "branch must not contain control characters"},
      {fmt::format(R"({{"repo":"a/b","url":"http://10.0.0.7/{}"}})", std::string(2048, 'x')),
       "url must be at most 2048 bytes"},
      {R"({"repo":"a/b","url":"http://10.0.0.7/wakeup#again"})", "url must not have a fragment"},
      {R"({"repo":"a/b"})", "url must be an absolute http or https URL"},
      {R"({"repo":"a/b","url":"10.0.0.7:19999/wakeup"})",
       "url must be an absolute http or https URL"},
      {R"({"repo":"a/b","url":"file:///etc/passwd"})", "url must be an absolute http or https URL"},
      {R"({"repo":"a/b","url":"http://169.254.169.254/latest"})", "link-local target refused"},
      {R"({"repo":"a/b","url":"http://2852039166/"})", "link-local target refused"},
      {R"({"repo":"a/b","url":"http://[::ffff:169.254.169.254]/"})", "link-local target refused"},
      {R"({"repo":"a/b","url":"http://metadata.example/"})", "link-local target refused"},
      {R"({"repo":"a/b","url":"http://nowhere.example/"})",
       R"(cannot resolve host "nowhere.example": Name or service not known)"},
  };
  for (const Case& c : cases) {
    http::Response answer = registerRecord(c.body);
    EXPECT_EQ(answer.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(answer.body, c.message + "\n") << c.body.substr(0, 80);
  }
  EXPECT_EQ(store_->registrations()->size(), 0u);
}

TEST_P(RelayServiceTest, RegisterDeregisterAndList) {
  const std::string a = R"({"repo":"hollin/norvo","issue":144,"url":"http://slot.example:19999/wakeup"})";
  const std::string b = R"({"REPO":"alpha/beta","Url":"http://10.0.0.7:18081/wakeup","extra":1})";
  EXPECT_EQ(registerRecord(a).status, 200);
  EXPECT_EQ(registerRecord(a).status, 200);
  EXPECT_EQ(registerRecord(b).status, 200);
  http::Response list = call(makeRequest("GET", "/registrations"));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            R"([{"repo":"alpha/beta","url":"http://10.0.0.7:18081/wakeup"},)"
            R"({"repo":"hollin/norvo","issue":144,"url":"http://slot.example:19999/wakeup"}])"
            "\n");
  http::Response missing = registerRecord(
      R"({"repo":"hollin/norvo","issue":145,"url":"http://slot.example:19999/wakeup"})", "DELETE");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "registration not found\n");
  EXPECT_EQ(registerRecord(a, "DELETE").status, 200);
  EXPECT_EQ(registerRecord(a, "DELETE").status, 404);
  EXPECT_EQ(registerRecord(a, "PUT").status, 405);
  EXPECT_EQ(store_->registrations()->size(), 1u);
}

// A web page can post to any address it can reach (no-cors, text/plain); the relay's own callers
// send JSON and never a browser's Origin or Sec-Fetch-Site.
TEST_P(RelayServiceTest, RegistrationTakesOnlyJsonAndNothingFromWebPages) {
  const std::string record = R"({"repo":"hollin/norvo","url":"http://10.0.0.7:18081/wakeup"})";
  struct Case {
    http::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"Content-Type", "application/json"}}, 200},
      {{{"content-type", "Application/JSON; charset=utf-8"}}, 200},
      {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{}, 415},
      {{{"Content-Type", "text/plain"}}, 415},
      {{{"Content-Type", "text/plain;charset=UTF-8"}}, 415},
      {{{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {{{"Content-Type", "multipart/form-data; boundary=x"}}, 415},
      {{{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, 403},
      {{{"Content-Type", "application/json"}, {"origin", "null"}}, 403},
      {{{"Content-Type", "application/json"}, {"Origin", ""}}, 403},
      {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Content-Type", "text/plain"}, {"Origin", "http://127.0.0.1:18080"}}, 403},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& [key, value] : c.headers) name += key + ": " + value + "; ";
    SCOPED_TRACE(name);
    EXPECT_EQ(call(makeRequest("POST", "/register", record, c.headers)).status, c.status);
    EXPECT_EQ(store_->registrations()->size(), c.status == 200 ? 1u : 0u);
    // Deregistration is held to the same rules, or a page could remove the dispatcher's.
    EXPECT_EQ(call(makeRequest("DELETE", "/register", record, c.headers)).status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(registerRecord(record).status, 200);
      EXPECT_EQ(call(makeRequest("DELETE", "/register", record, c.headers)).status, c.status);
      EXPECT_EQ(store_->registrations()->size(), 1u);
      EXPECT_EQ(registerRecord(record, "DELETE").status, 200);
    }
    EXPECT_EQ(store_->registrations()->size(), 0u);
  }
}

// Spellings of one URL, and of one repository, are one registration: registered once, delivered
// once, and removed by a deregistration in any of them. Passwords are shown nowhere.
TEST_P(RelayServiceTest, RegistrationsAreNormalisedAndMatchedAsEventsAre) {
  for (const char* record :
       {R"({"repo":"hollin/norvo","url":"HTTP://Slot.Example:80/wakeup"})",
        R"({"repo":"Hollin/Norvo","url":"http://slot.example/wakeup"})",
        R"({"repo":"hollin/norvo","url":"http://SLOT.example:80/wakeup"})",
        R"({"repo":"hollin/norvo","url":"http://bot:hunter2@10.0.0.7:18081/wakeup"})"}) {
    EXPECT_EQ(registerRecord(record).status, 200) << record;
  }
  http::Response list = call(makeRequest("GET", "/registrations"));
  EXPECT_EQ(list.body,
            R"([{"repo":"hollin/norvo","url":"http://10.0.0.7:18081/wakeup"},)"
            R"({"repo":"hollin/norvo","url":"http://slot.example/wakeup"}])"
            "\n");
  EXPECT_NE(log_.text().find(R"(relay: registered repo="Hollin/Norvo" issue=0 branch="" )"
                             R"(url="http://slot.example/wakeup")"),
            std::string::npos)
      << log_.text();
  EXPECT_EQ(log_.text().find("hunter2"), std::string::npos) << log_.text();

  const std::string payload = test::issueCommentPayload("created", "hollin/norvo", 1, "hi");
  EXPECT_EQ(webhook("issue_comment", payload, {{"X-Forgejo-Signature", signPayload(kSecret, payload)}})
                .status,
            200);
  EXPECT_EQ(queued_, (std::vector<std::string>{"http://bot:hunter2@10.0.0.7:18081/wakeup",
                                               "http://slot.example/wakeup"}));

  EXPECT_EQ(
      registerRecord(R"({"repo":"HOLLIN/norvo","url":"http://Slot.Example:80/wakeup"})", "DELETE")
          .status,
      200);
  EXPECT_EQ(
      registerRecord(R"({"repo":"hollin/norvo","url":"http://bot:other@10.0.0.7:18081/wakeup"})",
                     "DELETE")
          .status,
      404);
  EXPECT_EQ(
      registerRecord(R"({"repo":"hollin/norvo","url":"http://bot:hunter2@10.0.0.7:18081/wakeup"})",
                     "DELETE")
          .status,
      200);
  EXPECT_EQ(store_->registrations()->size(), 0u);
}

TEST_P(RelayServiceTest, RefusedWebhooksAreLoggedQuotedAtMostOnceASecond) {
  const std::string payload = test::issueCommentPayload("created", "hollin/norvo", 1, "hi");
  http::Response plain = webhook("issue_comment", payload,
                                 {{"X-Forgejo-Delivery", "d-1\nrelay: forged line"}}, "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body,
            "Content-Type must be application/json or application/x-www-form-urlencoded\n");
  EXPECT_EQ(webhook("issue_comment", payload, {}, "Application/JSON; charset=utf-8").status, 401);
  EXPECT_EQ(webhook("issue_comment", payload, {}).status, 401);
  const std::string log = log_.text();
  EXPECT_TRUE(log.ends_with(
            "relay: webhook refused with 415 from 203.0.113.9: \"unsupported Content-Type\"; "
            "event=\"issue_comment\" delivery=\"d-1\\nrelay: forged line\"\n"))
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// The limit is the size a body may have, not the first size refused; the service holds to it also
// when the server would hand it more.
TEST_P(RelayServiceTest, WebhookBodyLimitIsExact) {
  const std::string comment = test::issueCommentPayload("created", "hollin/norvo", 1, "hi");
  for (std::size_t size : {kMaxWebhookBytes, kMaxWebhookBytes + 1}) {
    std::string payload = comment;
    payload.resize(size, ' ');  // white space after the object: still one JSON value
    http::Response answer = webhook(
        "issue_comment", payload,
        {{"X-Forgejo-Signature", signPayload(kSecret, payload)}, {"X-Forgejo-Delivery", "big"}});
    EXPECT_EQ(answer.status, size == kMaxWebhookBytes ? 200 : 413) << size;
  }
}

// Through a server, with many webhooks at once (so that they share commits): each is answered
// 200 only once another connection can read its event, and one whose write fails gets 500 while
// the others stay committed.
TEST_P(RelayServiceTest, WebhooksAreAnsweredOnlyOnceCommitted) {
  // The failing write is an SQLite trigger; PostgreSQL's batches fail whole (its own tests).
  if (postgres()) GTEST_SKIP() << "an SQLite case";
  ASSERT_EQ(registerRecord(R"({"repo":"hollin/norvo","url":"http://10.0.0.7:18081/wakeup"})")
                .status,
            200);
  auto openReader = [this] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(dir_.file("relay.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    return std::unique_ptr<sqlite3, decltype(&sqlite3_close)>(db, sqlite3_close);
  };
  auto queuedWithId = [](sqlite3* db, const std::string& id) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM outbox WHERE delivery_id = ?", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    const int count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return count;
  };
  // A write that fails for one delivery, as a full disk would fail it.
  auto admin = openReader();
  ASSERT_EQ(sqlite3_exec(admin.get(),
                         "CREATE TRIGGER refuse BEFORE INSERT ON outbox "
                         "WHEN NEW.delivery_id = 'broken' "
                         "BEGIN SELECT RAISE(ABORT, 'no space'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  http::Server server(service_->Router());
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  std::thread serving([&server] { EXPECT_TRUE(server.serve()); });
  const std::string url = fmt::format("http://127.0.0.1:{}/webhook", server.port());
  const std::string payload = test::issueCommentPayload("created", "hollin/norvo", 1, "/claude go");
  constexpr int kClients = 8;
  constexpr int kEach = 15;
  std::vector<std::future<void>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&, c] {
      http::Client client(std::chrono::seconds(30));
      auto reader = openReader();
      for (int i = 0; i < kEach; ++i) {
        const std::string id = c == 3 && i == 7 ? "broken" : fmt::format("d-{}-{}", c, i);
        Result<http::ClientResponse> answer =
            client.send({"POST", url,
                         {{"Content-Type", "application/json"},
                          {"X-Forgejo-Event", "issue_comment"},
                          {"X-Forgejo-Delivery", id},
                          {"X-Forgejo-Signature", signPayload(kSecret, payload)}},
                         payload});
        ASSERT_TRUE(answer) << answer.error().text();
        if (id == "broken") {
          EXPECT_EQ(answer->status, 500);
          EXPECT_EQ(answer->body, "internal error\n");
          EXPECT_EQ(queuedWithId(reader.get(), id), 0);
        } else {
          EXPECT_EQ(answer->status, 200) << id;
          EXPECT_EQ(queuedWithId(reader.get(), id), 1) << id << " answered before its commit";
        }
      }
    }));
  }
  for (auto& client : clients) client.get();
  server.close();
  serving.join();
  EXPECT_EQ(queued_.size(), static_cast<std::size_t>(kClients * kEach - 1));
  EXPECT_NE(log_.text().find("no space"), std::string::npos) << log_.text();
}

INSTANTIATE_STORE_KINDS(RelayServiceTest);

// PostgreSQL goes away under a running relay: webhooks are refused with 503 at once (never 200,
// never after Forgejo's 5 seconds) and /healthz answers 503, so a balancer turns to another relay.
TEST(RelayServiceOutageTest, AnUnreachableDatabaseIsA503ForWebhooksAndHealth) {
  NORVO_REQUIRE_POSTGRES(server);
  Result<norvo::test::PostgresDatabase> db = server.createDatabase();
  ASSERT_TRUE(db) << db.error().text();
  Result<norvo::test::ForwardedDatabase> via = norvo::test::forwardTo(*db);
  ASSERT_TRUE(via) << via.error().text();
  Result<std::unique_ptr<RelayStore>> store = openStore(via->database.uri(), {});
  ASSERT_TRUE(store) << store.error().text();
  test::RecordingLogger log;
  const RelayService service(**store, log.logger(),
                             RelayServiceConfig{.secret = kSecret,
                                                .allowFrom = defaultAllowedNetworks(),
                                                .resolver = systemResolve,
                                                .onQueued = {}});
  const http::Router router = service.Router();
  auto post = [&](const std::string& deliveryId) {
    const std::string payload = test::pullRequestPayload("closed", "hollin/norvo", 151, true);
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/webhook";
    request.body = payload;
    request.headers = {{"Content-Type", "application/json"},
                       {"X-Forgejo-Event", "pull_request"},
                       {"X-Forgejo-Delivery", deliveryId},
                       {"X-Forgejo-Signature", signPayload(kSecret, payload)}};
    request.remoteAddress = "203.0.113.9";
    return router.serve(request).status;
  };
  auto health = [&] {
    http::Request request;
    request.method = "GET";
    request.target = request.path = "/healthz";
    request.remoteAddress = "203.0.113.9";
    return router.serve(request).status;
  };
  EXPECT_EQ(post("before"), 200);
  EXPECT_EQ(health(), 200);

  via->forwarder.reset();
  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(post("during-" + std::to_string(i)), 503);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
  }
  EXPECT_EQ(health(), 503);
  EXPECT_EQ(log.text().find(db->password), std::string::npos) << log.text();
}


}  // namespace
}  // namespace norvo::relay
