// The status page in a real browser: headless chromium loads the page of a running
// `norvo dispatcher run` (stand-in relay, Forgejo and slots on 127.0.0.1) after a few events and
// the test reads the document it built. An event carrying HTML and script in its intent and user
// must show as text and run nothing. A screenshot is kept in the build directory.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/common/http/http_client.h"
#include "src/common/json/json_writer.h"
#include "src/common/net/lan_address.h"
#include "tests/dispatcher/dispatcher_fixture.h"
#include "tests/support/binary_runner.h"
#include "tests/support/build_paths.h"
#include "tests/support/chromium.h"
#include "tests/support/stub_server.h"

namespace norvo::dispatcher::test {
namespace {

using namespace std::chrono_literals;

// Would retitle the page if it ever ran.
constexpr const char* kScriptPayload = "<script>document.title='pwned'</script>";
constexpr const char* kImagePayload = "<img src=x onerror=\"document.title='pwned'\">";

std::string commentBy(std::int64_t issue, const std::string& user, const std::string& comment) {
  JsonWriter w;
  w.beginObject();
  w.key("event").string("issue_comment").key("repo").string("hollin/norvo");
  w.key("issue").integer(issue).key("title").string("t").key("user").string(user);
  w.key("comment").string(comment).endObject();
  return w.take();
}

class StatusPageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!norvo::test::haveChromium()) {
      GTEST_SKIP() << "chromium not installed (Debian package chromium); browser test skipped";
    }
    if (!lanIP()) GTEST_SKIP() << "no LAN address for `dispatcher run` to detect";
    std::string pattern = (std::filesystem::temp_directory_path() / "norvo-page-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

  // Runs headless chromium on url with extra flags, in a fresh profile.
  norvo::test::RunResult chromium(std::vector<std::string> flags, const std::string& url) {
    return norvo::test::runHeadlessChromium(home_, home_ + "/profile-" + std::to_string(++runs_),
                                            flags, url);
  }

  std::string home_;
  int runs_ = 0;
};

TEST_F(StatusPageBrowserTest, ShowsBusySlotsLinksAndEventsAsTextAndRunsNoInjectedScript) {
  StubServer relay;
  StubServer forgejo;
  forgejo.setResponse(201, "{}");
  StandInSlot slot1("slot-1");
  StandInSlot slot2("slot-2");
  const int port = norvo::test::freeLoopbackPort();
  norvo::test::NorvoProcess dispatcher;
  norvo::test::RunOptions options;
  options.env["HOME"] = home_;
  ASSERT_TRUE(dispatcher.start({"dispatcher", "run", "--relay", relay.url(), "--forgejo-url",
                                forgejo.url(), "--forgejo-token", "t0ken", "--port",
                                std::to_string(port), "--slot", "slot-1=" + slot1.url(),
                                "--slot", "slot-2=" + slot2.url()},
                               options));
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  http::Client client(30s);
  auto get = [&](const std::string& path) {
    return client.send({.method = "GET", .url = base + path, .headers = {}, .body = ""});
  };
  bool serving = false;
  for (int i = 0; i < 200 && !serving; ++i) {
    Result<http::ClientResponse> r = get("/healthz");
    serving = r && r->status == 200;
    if (!serving) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(serving) << dispatcher.err();

  const std::string hostile = std::string("/claude ") + kScriptPayload + " fix <b>it</b>";
  for (const std::string& body :
       {commentBy(144, "dev1", "/claude fix the flaky test"),
        commentBy(145, kImagePayload, hostile), commentBy(146, "dev2", "/claude update the docs"),
        commentBy(147, "dev1", "looks good to me")}) {
    Result<http::ClientResponse> r =
        client.send({.method = "POST", .url = base + "/wakeup", .headers = {}, .body = body});
    ASSERT_TRUE(r && r->status == 200) << body;
  }

  // One browser run both prints the document and takes the screenshot, kept in the build
  // directory (the CI's artefact): look at it.
  const std::string shot =
      (std::filesystem::path(::norvo::test::norvoBinary()).parent_path() / "status-page.png").string();
  std::filesystem::remove(shot);
  norvo::test::RunResult dump = chromium(
      {"--dump-dom", "--hide-scrollbars", "--window-size=1100,760", "--screenshot=" + shot},
      base + "/");
  ASSERT_EQ(dump.exitStatus, 0) << dump.err;
  const std::string& dom = dump.out;
  auto contains = [&dom](const std::string& text) { return dom.find(text) != std::string::npos; };

  // Nothing ran: the title is the page's own and no element came out of the payloads.
  EXPECT_TRUE(contains("<title>norvo dispatcher</title>")) << dom;
  EXPECT_FALSE(contains("pwned</title>"));
  EXPECT_FALSE(contains("<img")) << dom;
  EXPECT_FALSE(contains("<b>it")) << dom;
  // The payloads show as the characters they are.
  EXPECT_TRUE(contains("&lt;img src=x onerror=\"document.title='pwned'\"&gt;")) << dom;
  EXPECT_TRUE(contains("/claude &lt;script&gt;document.title='pwned'&lt;/script&gt; fix "
                       "&lt;b&gt;it&lt;/b&gt;"))
      << dom;
  // Both slots busy, each issue linked on the Forgejo given by --forgejo-url.
  EXPECT_TRUE(contains("2 of 2 busy")) << dom;
  for (const char* issue : {"144", "145"}) {
    EXPECT_TRUE(contains(fmt::format("<a href=\"{}/hollin/norvo/issues/{}\" rel=\"noopener "
                                     "noreferrer\">hollin/norvo#{}</a>",
                                     forgejo.url(), issue, issue)))
        << issue << "\n"
        << dom;
  }
  EXPECT_TRUE(contains("dispatched to slot slot-1")) << dom;
  EXPECT_TRUE(contains("dispatched to slot slot-2")) << dom;
  EXPECT_TRUE(contains("<span class=\"badge bad\">no slot</span>")) << dom;
  EXPECT_TRUE(contains("<span class=\"badge plain\">ignored</span>")) << dom;
  EXPECT_TRUE(contains("<section id=\"queue-section\" hidden")) << "no /queue, no queue shown";
  EXPECT_TRUE(contains("<span id=\"state\" class=\"\">updated ")) << "the last refresh worked";

  EXPECT_TRUE(std::filesystem::exists(shot)) << dump.err;
  if (std::filesystem::exists(shot)) {
    EXPECT_GT(std::filesystem::file_size(shot), 10000u);
  }

  EXPECT_TRUE(dispatcher.sendSignal(SIGTERM));
  EXPECT_EQ(dispatcher.wait(30s), 0);
  EXPECT_EQ(dispatcher.err().find("t0ken"), std::string::npos);
}

}  // namespace
}  // namespace norvo::dispatcher::test
