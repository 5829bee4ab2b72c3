/*
 * Posts one comment by wrapping the text in a {"body": ...} JSON object and sending it as a POST
 * through the shared Api helper. The repository path is checked first, so a bad repo fails before
 * any request is made. A successful answer's body is never read.
 */
#include "src/forgejo/comment_poster.h"

#include <fmt/format.h>

#include <utility>

#include "src/common/json/json_writer.h"

namespace norvo::forgejo {
namespace {

// Only statuses below 300 are accepted, so a 3xx answer counts as a failure, and its trimmed body
// goes into the error text.
constexpr http::StatusCheck kCommentAccepted{.accepted = http::Accepted::kBelow300,
                                             .body = http::BodyInError::kTrimmed,
                                             .wording = "Forgejo returned HTTP "};

}  // namespace

HTTPCommenter::HTTPCommenter(std::string baseURL, std::string token,
                             std::shared_ptr<const http::Sender> sender)
    : api_(std::move(baseURL), std::move(token), std::move(sender)) {}

Status HTTPCommenter::PostComment(std::string_view repo, std::int64_t issue,
                                  std::string_view body) {
  Result<std::string> path = repoPath(repo);
  if (!path) return fail(std::move(path.error()));
  JsonWriter w;
  w.beginObject().key("body").string(body).endObject();
  // acceptJson is false because the answer is never decoded; on success PostComment returns an
  // empty Status whatever the body holds.
  Result<http::ClientResponse> posted =
      api_.send(ApiCall{.method = "POST",
                        .path = fmt::format("repos/{}/issues/{}/comments", *path, issue),
                        .jsonBody = w.take(),
                        .acceptJson = false},
                kCommentAccepted);
  if (!posted) return fail(std::move(posted.error()));
  return {};
}

}  // namespace norvo::forgejo
