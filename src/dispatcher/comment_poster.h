// Posting comments on Forgejo issues and pull requests.
//
// ForgejoCommenter is what the Dispatcher holds, so tests can hand it a recording fake.
// HTTPCommenter posts through Forgejo's issue-comment endpoint; it is read-only after
// construction and safe to call from several handlers at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/common/error.h"
#include "src/common/http_client.h"

namespace norvo::dispatcher {

class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  // Synchronous: on return the comment was accepted or the attempt failed.
  virtual Status PostComment(std::string_view repo, std::int64_t issue, std::string_view body) = 0;
};

class HTTPCommenter : public ForgejoCommenter {
 public:
  HTTPCommenter(std::string baseURL, std::string token, std::shared_ptr<const http::Client> client);

  // POST <BaseURL>/api/v1/repos/<owner>/<name>/issues/<issue>/comments with {"body":...}.
  // repo is split at its first "/" and owner and name each go in as one percent-encoded path
  // segment, so a repository named by an event cannot move the request to another path.
  // Fails with `invalid repository "<repo>": expected owner/name` (nothing sent) when repo has
  // no "/" or an empty owner or name; with the client's error; or with
  // "Forgejo returned HTTP %d: %s" (trimmed body) for a status of 300 or above. The token never
  // appears in an error.
  Status PostComment(std::string_view repo, std::int64_t issue, std::string_view body) override;

 private:
  const std::string BaseURL;
  const std::string Token;
  const std::shared_ptr<const http::Client> Client;
};

}  // namespace norvo::dispatcher
