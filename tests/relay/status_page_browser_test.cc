// The relay's status page in a real browser: headless chromium loads the page of a running
// `norvo relay run` (stand-in targets on 127.0.0.1) after a few webhooks and deliveries, and the
// test reads the document it built. A registration and a webhook carrying HTML and script must
// show as text and run nothing. A screenshot is kept in the build directory.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/http/http_client.h"
#include "src/common/json/json_writer.h"
#include "src/relay/webhook.h"
#include "tests/relay/forgejo_payloads.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/binary_runner.h"
#include "tests/support/build_paths.h"
#include "tests/support/chromium.h"
#include "tests/support/promtool.h"
#include "tests/support/stub_server.h"

namespace norvo::relay {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "s3cret-value";
// Would retitle the page if it ever ran.
constexpr const char* kImagePayload = "<img src=x onerror=\"document.title='pwned'\">";
constexpr const char* kScriptPayload = "<script>document.title='pwned'</script>";

TEST(RelayStatusPageBrowserTest, ShowsTargetsRegistrationsAndWebhooksAsTextAndRunsNoInjectedScript) {
  if (!norvo::test::haveChromium()) {
    GTEST_SKIP() << "chromium not installed (Debian package chromium); browser test skipped";
  }
  test::TempDir dir;
  StubServer target;
  target.respond("/wakeup", 200);
  target.respond("/gone", 404);
  const int port = norvo::test::freeLoopbackPort();
  const std::string relay = fmt::format("http://127.0.0.1:{}", port);
  norvo::test::NorvoProcess process;
  norvo::test::RunOptions options;
  options.env["NORVO_WEBHOOK_SECRET"] = kSecret;
  ASSERT_TRUE(process.start(
      {"relay", "run", "--port", std::to_string(port), "--db", dir.file("relay.db")}, options));
  const http::Client client(30s);
  bool serving = false;
  for (int i = 0; i < 200 && !serving; ++i) {
    Result<http::ClientResponse> r = client.send({"GET", relay + "/healthz", {}, ""});
    serving = r && r->status == 200;
    if (!serving) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(serving) << process.err();

  auto registration = [](const std::string& branch, const std::string& url) {
    JsonWriter w;
    w.beginObject().key("repo").string("hollin/norvo");
    if (!branch.empty()) w.key("branch").string(branch);
    w.key("url").string(url).endObject();
    return w.take();
  };
  // The password in a URL's user information is never shown; the branch is hostile.
  const std::string secretUrl =
      fmt::format("http://agent:hunter2@127.0.0.1:{}/wakeup", target.port());
  for (const std::string& body :
       {registration("", target.url() + "/wakeup"), registration("", target.url() + "/gone"),
        registration(kImagePayload, secretUrl)}) {
    Result<http::ClientResponse> r = client.send(
        {"POST", relay + "/register", {{"Content-Type", "application/json"}}, body});
    ASSERT_TRUE(r && r->status == 200) << body << (r ? r->body : r.error().text());
  }

  // A comment whose author's name carries markup, sent twice, one unsigned and one not
  // forwarded.
  std::string comment =
      test::issueCommentPayload("created", "hollin/norvo", 144, "/claude fix the build");
  const std::string author = R"("login": "dev1")";
  comment.replace(comment.find(author), author.size(),
                  fmt::format(R"("login": {})", jsonString(kScriptPayload)));
  auto send = [&](const std::string& event, const std::string& payload, const std::string& id,
                  const std::string& secret) {
    Result<http::ClientResponse> r = client.send(
        {"POST", relay + "/webhook",
         {{"Content-Type", "application/json"}, {"X-Forgejo-Event", event},
          {"X-Forgejo-Delivery", id}, {"X-Forgejo-Signature", signPayload(secret, payload)}},
         payload});
    return r ? r->status : 0;
  };
  EXPECT_EQ(send("issue_comment", comment, "d-1", kSecret), 200);
  EXPECT_EQ(send("issue_comment", comment, "d-1", kSecret), 200);
  EXPECT_EQ(send("issue_comment", comment, "d-2", "wrong"), 401);
  EXPECT_EQ(send("push", test::pushPayload("hollin/norvo"), "d-3", kSecret), 200);
  ASSERT_TRUE(target.waitForRequests(2)) << process.err();
  ASSERT_TRUE(process.waitForStderr("relay: dropped event", 10s)) << process.err();

  Result<http::ClientResponse> metrics = client.send({"GET", relay + "/metrics", {}, ""});
  ASSERT_TRUE(metrics && metrics->status == 200);
  if (norvo::test::havePromtool()) {
    norvo::test::PromtoolResult lint = norvo::test::promtoolCheck(metrics->body);
    EXPECT_EQ(lint.exitStatus, 0) << lint.output;
  }

  const std::string home = dir.file("home");
  std::filesystem::create_directories(home);
  const std::string shot =
      (std::filesystem::path(::norvo::test::norvoBinary()).parent_path() / "relay-status-page.png").string();
  std::filesystem::remove(shot);
  norvo::test::RunResult dump = norvo::test::runHeadlessChromium(
      home, home + "/profile",
      {"--dump-dom", "--hide-scrollbars", "--window-size=1100,900", "--screenshot=" + shot},
      relay + "/");
  ASSERT_EQ(dump.exitStatus, 0) << dump.err;
  const std::string& dom = dump.out;
  auto contains = [&dom](const std::string& text) { return dom.find(text) != std::string::npos; };

  // Nothing ran: the title is the page's own and no element came out of the payloads.
  EXPECT_TRUE(contains("<title>norvo relay</title>")) << dom;
  EXPECT_FALSE(contains("pwned</title>"));
  EXPECT_FALSE(contains("<img")) << dom;
  EXPECT_EQ(dom.find("<script"), dom.rfind("<script")) << "only the page's own script";
  // The payloads show as the characters they are; the password does not show at all.
  EXPECT_TRUE(contains("&lt;img src=x onerror=\"document.title='pwned'\"&gt;")) << dom;
  EXPECT_TRUE(contains("&lt;script&gt;document.title='pwned'&lt;/script&gt;")) << dom;
  EXPECT_FALSE(contains("hunter2")) << dom;
  EXPECT_TRUE(contains(fmt::format("<code>http://127.0.0.1:{}/wakeup</code>", target.port())))
      << dom;
  // Targets, registrations and what became of the webhooks.
  EXPECT_TRUE(contains("<span id=\"registration-count\" class=\"badge plain\">3</span>")) << dom;
  EXPECT_TRUE(contains("<span class=\"badge free\">delivered</span>")) << dom;
  EXPECT_TRUE(contains("<span class=\"badge bad\">dropped: HTTP 404</span>")) << dom;
  EXPECT_TRUE(contains("<span class=\"badge free\">accepted</span>")) << dom;
  EXPECT_TRUE(contains("<span class=\"badge plain\">duplicate</span>")) << dom;
  EXPECT_TRUE(contains("<span class=\"badge plain\">not forwarded</span>")) << dom;
  EXPECT_TRUE(contains("1 refused unsigned")) << dom;
  EXPECT_TRUE(contains("hollin/norvo#144")) << dom;
  EXPECT_TRUE(contains("<span id=\"state\" class=\"\">updated ")) << "the last refresh worked";

  EXPECT_TRUE(std::filesystem::exists(shot)) << dump.err;
  if (std::filesystem::exists(shot)) {
    EXPECT_GT(std::filesystem::file_size(shot), 10000u);
  }
  ASSERT_TRUE(process.sendSignal(SIGTERM));
  EXPECT_EQ(process.wait(30s), 0) << process.err();
  EXPECT_EQ(process.err().find(kSecret), std::string::npos);
  EXPECT_EQ(process.err().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace norvo::relay
