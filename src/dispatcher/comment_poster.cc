#include "src/dispatcher/comment_poster.h"

#include <fmt/format.h>

#include <utility>

#include "src/common/json_writer.h"
#include "src/common/quote.h"
#include "src/common/text.h"
#include "src/common/url.h"

namespace norvo::dispatcher {
namespace {

// The repository comes from a forge event, that is from outside, and lands in the path of a
// request that carries our token. Owner and name each become exactly one escaped path segment,
// so no "/", "..", "?", "#", "%" or control character in them can steer the request to another
// API path or break the request line. A plain owner/name comes out unchanged.
Result<std::string> repoPath(std::string_view repo) {
  std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) {
    return fail("invalid repository " + quote(repo) + ": expected owner/name");
  }
  return pathSegmentEscape(repo.substr(0, slash)) + "/" + pathSegmentEscape(repo.substr(slash + 1));
}

}  // namespace

HTTPCommenter::HTTPCommenter(std::string baseURL, std::string token,
                             std::shared_ptr<const http::Client> client)
    : BaseURL(std::move(baseURL)), Token(std::move(token)), Client(std::move(client)) {}

Status HTTPCommenter::PostComment(std::string_view repo, std::int64_t issue,
                                  std::string_view body) {
  Result<std::string> path = repoPath(repo);
  if (!path) {
    return fail(std::move(path.error()));
  }
  JsonWriter w;
  w.beginObject().key("body").string(body).endObject();

  http::ClientRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/api/v1/repos/{}/issues/{}/comments", BaseURL, *path, issue);
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "token " + Token}};
  request.body = w.take();
  // Client errors name only the method and URL, never the headers, so the token stays out.
  Result<http::ClientResponse> response = Client->send(request);
  if (!response) {
    return fail(std::move(response.error()));
  }
  if (response->status < 300) {
    return {};
  }
  return fail(
      fmt::format("Forgejo returned HTTP {}: {}", response->status, trimSpace(response->body)));
}

}  // namespace norvo::dispatcher
