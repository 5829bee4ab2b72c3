// Requests to one Forgejo's REST API v1, the one way every Forgejo call of the program is made:
// the Actions client (forgejo_client.h), the comment poster (comment_poster.h) and the account
// look-ups of the dispatcher's trigger policy.
//
// A request goes to "<base URL>/api/v1/<path>" and carries "Authorization: token <token>"; a
// JSON body adds "Content-Type: application/json", and a caller that reads the answer as JSON
// asks for it with "Accept: application/json". The token goes only into that header: never into
// a URL, an error text or a log line (the HTTP client's errors name only the method and URL).
//
// An Api is read-only after construction and safe to use from several threads at once as long
// as its Sender is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/error.h"
#include "src/common/http/http_sender.h"

namespace norvo::forgejo {

// One call: the method, the path below "/api/v1/" (without a leading "/"), the JSON body if
// any, and whether the answer is asked for as JSON.
struct ApiCall {
  std::string_view method = "GET";
  std::string path;
  std::optional<std::string> jsonBody = std::nullopt;
  bool acceptJson = false;
};

// The request for url with the token and, as above, the JSON body and Accept header.
http::ClientRequest apiRequest(std::string_view method, std::string url, std::string_view token,
                               std::optional<std::string> jsonBody, bool acceptJson);

// "<owner>/<name>" with owner and name each escaped as one path segment. A repository named by
// a forge event comes from outside and lands in the path of a request that carries our token:
// this way no "/", "..", "?", "#", "%" or control character in it can steer the request to
// another API path or break the request line. A plain owner/name comes out unchanged.
// Fails with `invalid repository "<repo>": expected owner/name` when repo has no "/" or an
// empty owner or name.
Result<std::string> repoPath(std::string_view repo);

class Api {
 public:
  Api(std::string baseURL, std::string token, std::shared_ptr<const http::Sender> sender);

  // "<base URL>/api/v1/<path>": plain concatenation, so a base URL ending in "/" gives "//api".
  std::string url(std::string_view path) const;

  // Sends the call; an error only when no answer arrived (the sender's error, unchanged).
  Result<http::ClientResponse> send(const ApiCall& call) const;
  // Sends the call and checks the answer's status with check.
  Result<http::ClientResponse> send(const ApiCall& call, const http::StatusCheck& check) const;

 private:
  http::ClientRequest request(const ApiCall& call) const;

  const std::string baseURL_;
  const std::string token_;
  const std::shared_ptr<const http::Sender> sender_;
};

}  // namespace norvo::forgejo
