// An authenticated client for the Forgejo REST API v1 of one host and one repository: the
// Actions runs, tasks and workflows that the `ci` commands show, and the workflow dispatch.
//
// Requests always go to https://<host>/api/v1/ and carry "Authorization: token <token>" (built
// by the one Forgejo request helper, api.h); the token is never part of a URL or an error text.
// Answers with a status of 400 or above fail with "HTTP <status>: <body as received>"; transport
// and JSON errors are passed up unchanged. There are no retries and no time-outs.
//
// Thread-safety: a forgejoClient is built for one command and used by its thread; it holds no
// mutable state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/common/http/http_sender.h"
#include "src/common/json/json_reader.h"
#include "src/forgejo/api.h"

namespace norvo::forgejo {

// One Actions run.
struct workflowRun {
  std::int64_t ID = 0;           // "id": the identity used when merging lists
  std::int64_t IndexInRepo = 0;  // "index_in_repo": the number users see and pass as --run
  std::string PrettyRef;         // "prettyref": "#<n>" for a pull request's run
  std::string Title;             // "title"
  std::string Status;            // "status"
  std::string Event;             // "event"
  std::string HTMLURL;           // "html_url"
};

struct runListResponse {
  std::vector<workflowRun> WorkflowRuns;  // "workflow_runs"
};

// One task (job) of a run.
struct ciTask {
  std::int64_t ID = 0;         // "id": names the log file
  std::string Name;            // "name"
  std::int64_t RunNumber = 0;  // "run_number": compared with IndexInRepo values
  std::string HeadBranch;      // "head_branch"
  std::string Status;          // "status"
  std::string DisplayTitle;    // "display_title"
};

struct taskListResponse {
  std::vector<ciTask> WorkflowRuns;  // "workflow_runs", the key Forgejo uses for tasks too
};

struct prHead {
  std::string Ref;  // "ref": the head branch name
};

struct prResponse {
  prHead Head;  // "head"
};

// One entry of a repository contents listing.
struct workflowFile {
  std::string Name;  // "name", e.g. ci.yml
  std::string Path;  // "path", e.g. .forgejo/workflows/ci.yml
};

// Decoding of the answers above. Keys match without regard to letter case, unknown keys are
// ignored, null and missing keys leave the zero value; a value of the wrong type is an error.
template <typename T>
Result<T> decodeJson(const Json& value);
template <>
Result<runListResponse> decodeJson(const Json& value);
template <>
Result<taskListResponse> decodeJson(const Json& value);
template <>
Result<prResponse> decodeJson(const Json& value);
template <>
Result<std::vector<workflowFile>> decodeJson(const Json& value);

// The POST request for url with the JSON body: Authorization "token <token>", Content-Type and
// Accept "application/json". The URL is checked where every request's is, when it is sent: an
// unparsable one fails there with 'parse "<url>": <reason>'.
http::ClientRequest newPostRequest(std::string url, std::string_view token, std::string body);

class forgejoClient {
 public:
  // requestTimeout bounds each request as a whole; the `ci` commands use none, except a wait
  // that polls (a hung request would otherwise hold it past any Ctrl-C).
  forgejoClient(std::string host, std::string repo, std::string token,
                std::optional<std::chrono::milliseconds> requestTimeout = std::nullopt);
  // The same, sending through sender.
  forgejoClient(std::string host, std::string repo, std::string token,
                std::shared_ptr<const http::Sender> sender);

  // GETs https://<host>/api/v1/<path> (one leading "/" of path dropped) and decodes the first
  // JSON value of the answer into T. An empty answer is the JSON reader's end-of-input error.
  template <typename T>
  Result<T> get(std::string_view path) const {
    Result<Json> json = getJson(path);
    if (!json) return fail(json.error());
    return decodeJson<T>(*json);
  }

  // The newest 20 runs (by descending ID) whose ref reads <branch>, asked for as those of
  // refs/heads/<branch>; whatever else the server lists is left out.
  Result<std::vector<workflowRun>> runsForBranch(std::string_view branch) const;
  // The branch's runs, then the newest 50 whose ref reads "#<pr>" (by descending ID) that were
  // not among the branch's runs (by ID).
  Result<std::vector<workflowRun>> runsForPR(std::int64_t pr, std::string_view branch) const;
  // The first run listed for the run number; "run <n> not found" when none is.
  Result<workflowRun> runByIndex(std::int64_t runNumber) const;
  // The tasks of a run, from at most 10 pages of 50 of the newest tasks; possibly empty.
  Result<std::vector<ciTask>> tasksForRun(std::int64_t runNumber) const;
  // The head branch of a pull request.
  Result<std::string> prBranch(std::int64_t pr) const;
  // The entries of the first of .forgejo/workflows, .gitea/workflows and .github/workflows that
  // is not answered with 404, as listed; when all three are, the answer for .forgejo/workflows.
  Result<std::vector<workflowFile>> listWorkflows() const;
  // Sends a workflow_dispatch event for the workflow file on ref: the body is {"ref":<ref>}, and
  // with inputs {"ref":<ref>,"inputs":{<key>:<value>,...}}, the keys in byte-wise order.
  Status dispatchWorkflow(std::string_view workflowFile, std::string_view ref,
                          const std::map<std::string, std::string>& inputs = {}) const;

  const std::string& host() const { return host_; }
  const std::string& repo() const { return repo_; }

 private:
  Result<Json> getJson(std::string_view path) const;

  const std::string host_;
  const std::string repo_;
  const Api api_;  // https://<host>; no overall time-out unless one was asked for
};

// Resolves the token for host (FORGEJO_TOKEN or tea's configuration) and builds the client; the
// token error is returned unchanged.
Result<forgejoClient> newForgejoClient(
    std::string_view host, std::string_view repo,
    std::optional<std::chrono::milliseconds> requestTimeout = std::nullopt);

}  // namespace norvo::forgejo
