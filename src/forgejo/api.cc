/*
 * Builds and sends Forgejo API requests. Api joins its base URL, "/api/v1/" and the call's path.
 * apiRequest attaches the token header plus the optional JSON content-type and accept headers. The
 * two send overloads pass the finished request to the shared sender; the second goes through
 * http::sendChecked with the caller's status check.
 */
#include "src/forgejo/api.h"

#include <utility>

#include "src/common/http/url.h"
#include "src/common/quote.h"

namespace norvo::forgejo {

http::ClientRequest apiRequest(std::string_view method, std::string url, std::string_view token,
                               std::optional<std::string> jsonBody, bool acceptJson) {
  http::ClientRequest request{
      .method = std::string(method),
      .url = std::move(url),
      .headers = {{"Authorization", "token " + std::string(token)}},
      .body = {},
  };
  if (jsonBody) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*jsonBody);
  }
  if (acceptJson) request.headers.emplace_back("Accept", "application/json");
  return request;
}

Result<std::string> repoPath(std::string_view repo) {
  std::size_t slash = repo.find('/');
  // Only the first slash splits: "a/b/c" passes with the name "b/c", whose slash is then escaped
  // inside the second segment. "/x", "x/" and "x" fail.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) {
    return fail("invalid repository " + quote(repo) + ": expected owner/name");
  }
  return pathSegmentEscape(repo.substr(0, slash)) + "/" + pathSegmentEscape(repo.substr(slash + 1));
}

Api::Api(std::string baseURL, std::string token, std::shared_ptr<const http::Sender> sender)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), sender_(std::move(sender)) {}

std::string Api::url(std::string_view path) const {
  return baseURL_ + "/api/v1/" + std::string(path);
}

http::ClientRequest Api::request(const ApiCall& call) const {
  return apiRequest(call.method, url(call.path), token_, call.jsonBody, call.acceptJson);
}

Result<http::ClientResponse> Api::send(const ApiCall& call) const {
  return sender_->send(request(call));
}

Result<http::ClientResponse> Api::send(const ApiCall& call, const http::StatusCheck& check) const {
  return http::sendChecked(*sender_, request(call), check);
}

}  // namespace norvo::forgejo
