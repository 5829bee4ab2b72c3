// The status page frame: the policy's nonce matches the page's own script and style, changes
// with every answer, and server-side values are escaped.
#include "src/common/monitor/status_page.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace norvo::status {
namespace {

// Path and target are both "/".
http::Request request(std::string method) {
  http::Request r;
  r.method = std::move(method);
  r.path = r.target = "/";
  return r;
}

// Every nonce="..." value in the document.
std::set<std::string> noncesIn(const std::string& html) {
  std::set<std::string> found;
  // The search resumes one character past each match, so every occurrence is found once; the set
  // then merges repeats of one value.
  for (std::size_t at = html.find("nonce=\""); at != std::string::npos;
       at = html.find("nonce=\"", at + 1)) {
    // The value starts 7 characters after the match, the length of nonce=".
    const std::size_t start = at + 7;
    found.insert(html.substr(start, html.find('"', start) - start));
  }
  return found;
}

TEST(StatusPage, PolicyAllowsOnlyThePagesOwnNonceAndOrigin) {
  const PageSpec spec{.title = "t", .meta = {}, .bodyHtml = "<p>x</p>", .script = "run();"};
  http::Response first = servePage(spec, request("GET"));
  http::Response second = servePage(spec, request("GET"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(http::findHeader(first.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(http::findHeader(first.headers, "X-Content-Type-Options"), "nosniff");

  const std::set<std::string> nonces = noncesIn(first.body);
  ASSERT_EQ(nonces.size(), 1u) << first.body;  // one nonce on both the style and the script
  const std::string nonce = *nonces.begin();
  EXPECT_GE(nonce.size(), 22u);  // at least 16 random bytes in base64
  // The policy blocks everything by default; only script and style carrying this answer's nonce
  // may run, and fetches and images may come only from the page's own origin.
  EXPECT_EQ(http::findHeader(first.headers, "Content-Security-Policy"),
            "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
                "'; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                "frame-ancestors 'none'");
  // A second answer carries a different nonce, so a nonce seen once cannot be reused.
  EXPECT_NE(noncesIn(second.body), nonces);
  EXPECT_NE(first.body.find("run();</script>"), std::string::npos);
  EXPECT_EQ(first.body.find("://"), std::string::npos) << "no outside address in the page";

  EXPECT_EQ(servePage(spec, request("POST")).status, 405);
}

TEST(StatusPage, TitleAndMetaValuesAreEscaped) {
  const PageSpec spec{.title = "a<b>&\"c'",
                      .meta = {{"norvo-x", "\"><script>alert(1)</script>"}},
                      .bodyHtml = "",
                      .script = ""};
  // renderPage takes the nonce as an argument, so the markup can be checked without the random
  // nonce that servePage adds.
  const std::string html = renderPage(spec, "n0nce");
  // All five HTML-special characters are escaped: < > & " and '.
  EXPECT_NE(html.find("<title>a&lt;b&gt;&amp;&quot;c&#39;</title>"), std::string::npos) << html;
  EXPECT_NE(html.find("<meta name=\"norvo-x\" content=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/"
                      "script&gt;\">"),
            std::string::npos)
      << html;
  // The injected script tag must not survive as live markup anywhere in the page.
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
}

}  // namespace
}  // namespace norvo::status
