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
#include "src/common/http/http_sender.h"
#include "src/forgejo/api.h"

namespace norvo::forgejo {

class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  // Synchronous: on return the comment was accepted or the attempt failed.
  virtual Status PostComment(std::string_view repo, std::int64_t issue, std::string_view body) = 0;
};

class HTTPCommenter : public ForgejoCommenter {
 public:
  HTTPCommenter(std::string baseURL, std::string token,
                std::shared_ptr<const http::Sender> sender);

  // POST <BaseURL>/api/v1/repos/<owner>/<name>/issues/<issue>/comments with {"body":...}, the
  // token and the JSON content type, and no Accept header. repo is split at its first "/" and
  // owner and name each go in as one percent-encoded path segment (repoPath).
  // Fails with `invalid repository "<repo>": expected owner/name` (nothing sent) when repo has
  // no "/" or an empty owner or name; with the sender's error; or with
  // "Forgejo returned HTTP %d: %s" (trimmed body) for a status of 300 or above. The token never
  // appears in an error.
  Status PostComment(std::string_view repo, std::int64_t issue, std::string_view body) override;

 private:
  const Api api_;
};

}  // namespace norvo::forgejo
