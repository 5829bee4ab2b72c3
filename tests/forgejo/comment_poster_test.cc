// Posting comments through Forgejo's issue-comment endpoint, against a stand-in Forgejo.

#include "src/forgejo/comment_poster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/common/http/http_client.h"
#include "tests/support/binary_runner.h"
#include "tests/support/recording_sender.h"
#include "tests/support/stub_server.h"

namespace norvo::forgejo::test {
namespace {

// Checked in the Authorization header of each request built, and searched for in every error text,
// which must never contain it.
constexpr char kToken[] = "s3cr3t-t0ken";

// A stand-in Forgejo answering every request with one status and body.
struct StandInForgejo {
  // Every request gets this one answer, and the defaults (201 with a small JSON body) make a post
  // succeed.
  explicit StandInForgejo(int status = 201, std::string body = "{\"id\":1}") {
    server.setResponse(status, std::move(body));
  }

  // Builds a new commenter on each call, aimed at the server's URL through a real HTTP client with
  // a 10-second timeout, so requests cross the loopback and the server records them.
  HTTPCommenter commenter() const {
    return HTTPCommenter(server.url(), kToken,
                         std::make_shared<const http::Client>(std::chrono::seconds(10)));
  }

  StubServer server;
};

TEST(HTTPCommenterTest, PostsTheCommentWithTokenAndJSONBody) {
  StandInForgejo forgejo;

  // The comment holds <, >, &, a double quote and a line feed, so the JSON encoding of each one is
  // checked.
  Status posted = forgejo.commenter().PostComment("hollin/norvo", 144, "a <b> & \"c\"\n");

  ASSERT_TRUE(posted.has_value()) << posted.error().text();
  std::vector<http::Request> requests = forgejo.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const http::Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/repos/hollin/norvo/issues/144/comments");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), std::string("token ") + kToken);
  // The commenter adds no Accept header of its own, unlike forgejoClient, whose requests carry
  // Accept: application/json.
  EXPECT_EQ(r.header("Accept"), "") << "no Accept header of our own";
  EXPECT_EQ(r.body, R"({"body":"a \u003cb\u003e \u0026 \"c\"\n"})");
}

TEST(HTTPCommenterTest, RepositoryCannotMoveTheRequestToAnotherPath) {
  struct Case {
    const char* name;
    std::string repo;
    std::int64_t issue;
    std::string target;
  };
  // The repository splits at its first slash into an owner and a name, and each is percent-encoded
  // as one path segment. In "a/b/../../admin" the name "b/../../admin" keeps its dots and only its
  // slashes become %2F. A segment that is exactly "." or ".." has its dots encoded as %2E. Line
  // feeds, blanks, ?, # and % itself are encoded too. The issue number is written in decimal as
  // given, zero and negatives included.
  const Case cases[] = {
      {"plain", "hollin/norvo", 144, "/api/v1/repos/hollin/norvo/issues/144/comments"},
      {"plain with - _ .", "my-org_1/repo.name", 0,
       "/api/v1/repos/my-org_1/repo.name/issues/0/comments"},
      {"negative issue", "hollin/norvo", -3, "/api/v1/repos/hollin/norvo/issues/-3/comments"},
      {"dot segments after the name", "a/b/../../admin", 1,
       "/api/v1/repos/a/b%2F..%2F..%2Fadmin/issues/1/comments"},
      {"dot-dot owner", "../users/x", 1, "/api/v1/repos/%2E%2E/users%2Fx/issues/1/comments"},
      {"dot name", "a/.", 1, "/api/v1/repos/a/%2E/issues/1/comments"},
      {"line feed", "a/b\nPOST /x HTTP/1.1", 1,
       "/api/v1/repos/a/b%0APOST%20%2Fx%20HTTP%2F1.1/issues/1/comments"},
      {"query and fragment", "a/b?sudo=admin#x", 1,
       "/api/v1/repos/a/b%3Fsudo%3Dadmin%23x/issues/1/comments"},
      {"percent and blank", "o w/n%2F", 1, "/api/v1/repos/o%20w/n%252F/issues/1/comments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that each case sees only its own request.
    StandInForgejo forgejo;

    Status posted = forgejo.commenter().PostComment(c.repo, c.issue, "hi");

    ASSERT_TRUE(posted.has_value()) << posted.error().text();
    std::vector<http::Request> requests = forgejo.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.target);
  }
}

TEST(HTTPCommenterTest, RepositoryWithoutOwnerAndNameIsRefusedWithoutARequest) {
  // Each is refused: no slash, an empty string, an empty owner and an empty name.
  for (std::string repo : {"norvo", "", "/norvo", "hollin/"}) {
    SCOPED_TRACE(repo);
    StandInForgejo forgejo;

    Status posted = forgejo.commenter().PostComment(repo, 1, "hi");

    ASSERT_FALSE(posted.has_value());
    EXPECT_EQ(posted.error().text(), "invalid repository \"" + repo + "\": expected owner/name");
    // The repository is checked before anything is sent, so the server records no request.
    EXPECT_TRUE((forgejo.server.requests()).empty());
  }
}

TEST(HTTPCommenterTest, AnswerStatus) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" for success
  };
  // Any 2xx answer succeeds whatever its body, even one that is not JSON. From 300 on the post
  // fails, with the body trimmed of surrounding whitespace. So the 404 body loses its final line
  // feed, and the 403 body of blanks becomes empty.
  const Case cases[] = {
      {200, "", ""},
      {201, "not even JSON", ""},
      {204, "", ""},
      {299, "", ""},
      {300, "moved", "Forgejo returned HTTP 300: moved"},
      {404, "{\"message\":\"not found\"}\n",
       "Forgejo returned HTTP 404: {\"message\":\"not found\"}"},
      {403, " \n\t", "Forgejo returned HTTP 403: "},
      {500, "", "Forgejo returned HTTP 500: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    StandInForgejo forgejo(c.status, c.body);

    Status posted = forgejo.commenter().PostComment("hollin/norvo", 1, "hi");

    if (c.error.empty()) {
      EXPECT_TRUE(posted.has_value()) << posted.error().text();
    } else {
      ASSERT_FALSE(posted.has_value());
      EXPECT_EQ(posted.error().text(), c.error);
    }
  }
}

TEST(HTTPCommenterTest, TransportFailureIsTheClientsErrorWithoutTheToken) {
  // Nothing listens on a free loopback port, so the connection is refused. The error is the HTTP
  // client's own text, naming the method and the full URL, and it carries no token.
  const std::string base = "http://127.0.0.1:" + std::to_string(norvo::test::freeLoopbackPort());
  HTTPCommenter commenter(base, kToken,
                          std::make_shared<const http::Client>(std::chrono::seconds(10)));

  Status posted = commenter.PostComment("hollin/norvo", 144, "hi");

  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(
      posted.error().text(),
      "Post \"" + base + "/api/v1/repos/hollin/norvo/issues/144/comments\": connection refused");
}

// In process, through a recording sender: the request exactly as built, and error texts that
// never carry the token whatever goes wrong.
TEST(HTTPCommenterRequestTest, RequestAsBuilt) {
  // The RecordingSender replaces the HTTP client. It records each request exactly as the commenter
  // hands it over and answers through its script, here 201 with an empty JSON object.
  auto sender = std::make_shared<norvo::test::RecordingSender>(
      norvo::test::RecordingSender::answer(201, "{}"));
  HTTPCommenter commenter("https://forge.example/", kToken, sender);

  Status posted = commenter.PostComment("hollin/norvo", 144, "done & <ok>");

  ASSERT_TRUE(posted.has_value()) << posted.error().text();
  std::vector<http::ClientRequest> requests = sender->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // A base URL ending in "/" is taken as written.
  EXPECT_EQ(requests[0].url,
            "https://forge.example//api/v1/repos/hollin/norvo/issues/144/comments");
  // Exactly these two headers: the token goes only into Authorization, and nothing else is added.
  EXPECT_EQ(requests[0].headers,
            (http::Headers{{"Authorization", std::string("token ") + kToken},
                           {"Content-Type", "application/json"}}));
  EXPECT_EQ(requests[0].body, R"({"body":"done \u0026 \u003cok\u003e"})");
}

TEST(HTTPCommenterRequestTest, NoErrorCarriesTheToken) {
  struct Case {
    const char* name;
    std::string repo;
    norvo::test::RecordingSender::Script script;
    std::string error;
  };
  // One case for each way a post can fail: the repository refused before sending, a non-2xx
  // answer, and the sender itself failing.
  const Case cases[] = {
      {"invalid repository", "norvo", norvo::test::RecordingSender::answer(201),
       R"(invalid repository "norvo": expected owner/name)"},
      {"refused", "hollin/norvo", norvo::test::RecordingSender::answer(401, "bad token\n"),
       "Forgejo returned HTTP 401: bad token"},
      {"no answer", "hollin/norvo",
       [](const http::ClientRequest& r) -> Result<http::ClientResponse> {
         // This error is built from the request URL and must come back unchanged as the post's
         // error.
         return fail("Post \"" + r.url + "\": timeout after 10s");
       },
       R"(Post "http://forge/api/v1/repos/hollin/norvo/issues/1/comments": timeout after 10s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPCommenter commenter("http://forge", kToken,
                            std::make_shared<norvo::test::RecordingSender>(c.script));

    Status posted = commenter.PostComment(c.repo, 1, "hi");

    ASSERT_FALSE(posted.has_value());
    EXPECT_EQ(posted.error().text(), c.error);
    EXPECT_EQ(posted.error().text().find(kToken), std::string::npos);
  }
}

}  // namespace
}  // namespace norvo::forgejo::test
