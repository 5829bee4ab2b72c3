#include "src/forgejo/forgejo_client.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "src/common/http/http_client.h"
#include "src/common/http/url.h"
#include "src/common/json/json_writer.h"
#include "src/forgejo/token.h"

namespace norvo::forgejo {
namespace {

constexpr int kTaskPageSize = 50;
// Together with kTaskPageSize, this caps a task scan at 500 tasks (10 pages of 50).
constexpr int kMaxTaskPages = 10;
// Tasks are listed newest first: a page that reaches runs this far below the wanted one ends
// the scan.
constexpr std::int64_t kTaskRunWindow = 100;

// Every numeric kind (integer, unsigned, float) falls through to "number", so error texts name
// only these six type words.
const char* jsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

// Decodes the array under key with decodeItem; an absent or null member is an empty list.
template <typename T, typename DecodeItem>
Result<std::vector<T>> decodeArray(const JsonFields& fields, std::string_view key,
                                   DecodeItem decodeItem) {
  // One element that fails to decode fails the whole list with that element's error, and the error
  // does not say which index failed.
  std::vector<T> items;
  const Json* array = fields.find(key);
  if (array == nullptr) return items;
  if (!array->is_array()) {
    return fail(fmt::format("cannot unmarshal {} into field \"{}\" of type array",
                            jsonTypeName(*array), key));
  }
  items.reserve(array->size());
  for (const Json& element : *array) {
    Result<T> item = decodeItem(element);
    if (!item) return fail(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

// Reads each named field with its getter, stopping at the first error.
#define NORVO_READ(fields, target, kind, key)          \
  do {                                                 \
    auto value_ = (fields).kind(key);                  \
    if (!value_) return fail(value_.error());          \
    (target) = std::move(*value_);                     \
  } while (false)

// Fields are read in the order shown, and the first missing-type or wrong-type error is the one
// returned; later fields are never looked at.
Result<workflowRun> decodeRun(const Json& value) {
  Result<JsonFields> fields = JsonFields::of(value);
  if (!fields) return fail(fields.error());
  workflowRun run;
  NORVO_READ(*fields, run.ID, integer, "id");
  NORVO_READ(*fields, run.IndexInRepo, integer, "index_in_repo");
  NORVO_READ(*fields, run.PrettyRef, string, "prettyref");
  NORVO_READ(*fields, run.Title, string, "title");
  NORVO_READ(*fields, run.Status, string, "status");
  NORVO_READ(*fields, run.Event, string, "event");
  NORVO_READ(*fields, run.HTMLURL, string, "html_url");
  return run;
}

Result<ciTask> decodeTask(const Json& value) {
  Result<JsonFields> fields = JsonFields::of(value);
  if (!fields) return fail(fields.error());
  ciTask task;
  NORVO_READ(*fields, task.ID, integer, "id");
  NORVO_READ(*fields, task.Name, string, "name");
  NORVO_READ(*fields, task.RunNumber, integer, "run_number");
  NORVO_READ(*fields, task.HeadBranch, string, "head_branch");
  NORVO_READ(*fields, task.Status, string, "status");
  NORVO_READ(*fields, task.DisplayTitle, string, "display_title");
  return task;
}

Result<workflowFile> decodeWorkflowFile(const Json& value) {
  Result<JsonFields> fields = JsonFields::of(value);
  if (!fields) return fail(fields.error());
  workflowFile file;
  NORVO_READ(*fields, file.Name, string, "name");
  NORVO_READ(*fields, file.Path, string, "path");
  return file;
}

#undef NORVO_READ

// Forgejo applies "limit" only together with "page", so a listing without a page holds every
// run; before v15 it also ignores "ref" and lists the runs in no particular order (in practice
// oldest first). So the runs of one ref are picked out here, newest (highest id) first, and cut
// to the number asked for. A stable sort keeps duplicates of one run next to each other.
constexpr std::size_t kBranchRuns = 20;
constexpr std::size_t kLatestRuns = 50;

// Example: runs with refs and IDs (a,3) (b,9) (a,7) (a,7) (a,5), filtered to ref a with limit 2,
// become IDs 7,7,5 after the sort, and then 7,7 after the cut.
std::vector<workflowRun> newestOf(std::vector<workflowRun> runs, std::string_view prettyRef,
                                  std::size_t limit) {
  std::erase_if(runs, [prettyRef](const workflowRun& run) { return run.PrettyRef != prettyRef; });
  // Sorting by ID in descending order puts the newest run first, because a higher ID means a later
  // run.
  std::ranges::stable_sort(runs, std::ranges::greater{}, &workflowRun::ID);
  if (runs.size() > limit) runs.resize(limit);
  return runs;
}

// Forgejo's error bodies are JSON and are shown whole; redirects and other answers below 400
// are the JSON reader's to judge.
constexpr http::StatusCheck kActionsAnswer{.accepted = http::Accepted::kBelow400,
                                           .body = http::BodyInError::kAsReceived,
                                           .wording = "HTTP "};

}  // namespace

// A top-level value that is not an object fails in JsonFields::of before the array is looked at.
template <>
Result<runListResponse> decodeJson(const Json& value) {
  Result<JsonFields> fields = JsonFields::of(value);
  if (!fields) return fail(fields.error());
  auto runs = decodeArray<workflowRun>(*fields, "workflow_runs", decodeRun);
  if (!runs) return fail(runs.error());
  return runListResponse{.WorkflowRuns = std::move(*runs)};
}

template <>
Result<taskListResponse> decodeJson(const Json& value) {
  Result<JsonFields> fields = JsonFields::of(value);
  if (!fields) return fail(fields.error());
  // Task listings reuse the "workflow_runs" key, so each element there goes through decodeTask
  // instead of decodeRun.
  auto tasks = decodeArray<ciTask>(*fields, "workflow_runs", decodeTask);
  if (!tasks) return fail(tasks.error());
  return taskListResponse{.WorkflowRuns = std::move(*tasks)};
}

template <>
Result<prResponse> decodeJson(const Json& value) {
  Result<JsonFields> fields = JsonFields::of(value);
  if (!fields) return fail(fields.error());
  prResponse pr;
  const Json* head = fields->find("head");
  // With no "head" member the Ref stays empty, and prBranch then returns an empty branch name
  // without an error.
  if (head == nullptr) return pr;
  Result<JsonFields> headFields = JsonFields::of(*head);
  if (!headFields) return fail(headFields.error());
  Result<std::string> ref = headFields->string("ref");
  if (!ref) return fail(ref.error());
  pr.Head.Ref = std::move(*ref);
  return pr;
}

template <>
Result<std::vector<workflowFile>> decodeJson(const Json& value) {
  std::vector<workflowFile> files;
  // A JSON null answer is an empty listing, the same as an empty array.
  if (value.is_null()) return files;
  if (!value.is_array()) {
    return fail(fmt::format("cannot unmarshal {} into array", jsonTypeName(value)));
  }
  for (const Json& element : value) {
    Result<workflowFile> file = decodeWorkflowFile(element);
    if (!file) return fail(file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

http::ClientRequest newPostRequest(std::string url, std::string_view token, std::string body) {
  return apiRequest("POST", std::move(url), token, std::move(body), true);
}

// Delegates to the sender constructor, with an http::Client built from the optional time-out and
// shared as a const sender.
forgejoClient::forgejoClient(std::string host, std::string repo, std::string token,
                             std::optional<std::chrono::milliseconds> requestTimeout)
    : forgejoClient(std::move(host), std::move(repo), std::move(token),
                    std::make_shared<const http::Client>(requestTimeout)) {}

forgejoClient::forgejoClient(std::string host, std::string repo, std::string token,
                             std::shared_ptr<const http::Sender> sender)
    : host_(std::move(host)),
      repo_(std::move(repo)),
      api_("https://" + host_, std::move(token), std::move(sender)) {}

Result<forgejoClient> newForgejoClient(std::string_view host, std::string_view repo,
                                       std::optional<std::chrono::milliseconds> requestTimeout) {
  // The token is resolved before anything else is built, so a token error means no client exists
  // and no request is sent.
  Result<std::string> token = resolveToken(host);
  if (!token) return fail(token.error());
  return forgejoClient(std::string(host), std::string(repo), std::move(*token), requestTimeout);
}

Result<Json> forgejoClient::getJson(std::string_view path) const {
  // Only one slash is removed, so "//x" is sent as "/x".
  if (path.starts_with('/')) path.remove_prefix(1);
  Result<http::ClientResponse> response = api_.send(
      ApiCall{.method = "GET", .path = std::string(path), .acceptJson = true}, kActionsAnswer);
  if (!response) return fail(response.error());
  // kFirstValue parses the first JSON value and does not fail on anything that follows it.
  return parseJson(response->body, JsonMode::kFirstValue);
}

Result<std::vector<workflowRun>> forgejoClient::runsForBranch(std::string_view branch) const {
  // The whole ref is escaped as one query value, slashes included. Since the server may ignore it,
  // the result is filtered again by PrettyRef against the bare branch name.
  std::string ref = queryEscape("refs/heads/" + std::string(branch));
  auto list = get<runListResponse>(fmt::format("repos/{}/actions/runs?ref={}&limit=20", repo_, ref));
  if (!list) return fail(list.error());
  return newestOf(std::move(list->WorkflowRuns), branch, kBranchRuns);
}

Result<std::vector<workflowRun>> forgejoClient::runsForPR(std::int64_t pr,
                                                           std::string_view branch) const {
  // The branch listing is fetched first, and a failure of either request fails the whole call with
  // no partial result.
  auto branchRuns = runsForBranch(branch);
  if (!branchRuns) return fail(branchRuns.error());
  auto latest = get<runListResponse>(fmt::format("repos/{}/actions/runs?limit=50", repo_));
  if (!latest) return fail(latest.error());

  // Pull-request runs carry a PrettyRef like "#42", so that string is the filter key for newestOf.
  std::string key = fmt::format("#{}", pr);
  std::vector<workflowRun> prRuns = newestOf(std::move(latest->WorkflowRuns), key, kLatestRuns);
  // The result keeps the branch runs in their newest-first order, then adds the PR runs in theirs.
  // The seen set also drops a second copy of an ID inside prRuns.
  std::vector<workflowRun> result = std::move(*branchRuns);
  std::unordered_set<std::int64_t> seen;
  for (const workflowRun& run : result) seen.insert(run.ID);
  for (workflowRun& run : prRuns) {
    if (seen.insert(run.ID).second) result.push_back(std::move(run));
  }
  return result;
}

// With limit=1 only the first listed run is used; a run number that matches nothing is reported as
// "run <n> not found".
Result<workflowRun> forgejoClient::runByIndex(std::int64_t runNumber) const {
  auto list = get<runListResponse>(
      fmt::format("repos/{}/actions/runs?run_number={}&limit=1", repo_, runNumber));
  if (!list) return fail(list.error());
  if (list->WorkflowRuns.empty()) return fail(fmt::format("run {} not found", runNumber));
  return std::move(list->WorkflowRuns.front());
}

Result<std::vector<ciTask>> forgejoClient::tasksForRun(std::int64_t runNumber) const {
  // For the lowest run numbers the window reaches below the int64 range, so no page is ever
  // "too old".
  const bool windowFits = runNumber >= std::numeric_limits<std::int64_t>::min() + kTaskRunWindow;
  std::vector<ciTask> result;
  for (int page = 1; page <= kMaxTaskPages; ++page) {
    auto list = get<taskListResponse>(
        fmt::format("repos/{}/actions/tasks?limit={}&page={}", repo_, kTaskPageSize, page));
    if (!list) return fail(list.error());
    const std::vector<ciTask>& tasks = list->WorkflowRuns;
    for (const ciTask& task : tasks) {
      // Matches are collected before the stop tests, so matching tasks on the last page fetched
      // are kept.
      if (task.RunNumber == runNumber) result.push_back(task);
    }
    if (tasks.empty()) break;
    // The test relies on newest-first order: the page's last task is its oldest, so once it is far
    // below the wanted run, later pages can hold no matches.
    if (windowFits && tasks.back().RunNumber < runNumber - kTaskRunWindow) break;
    // A page shorter than kTaskPageSize is the final one, so no further request is made.
    if (tasks.size() < static_cast<std::size_t>(kTaskPageSize)) break;
  }
  return result;
}

Result<std::string> forgejoClient::prBranch(std::int64_t pr) const {
  auto answer = get<prResponse>(fmt::format("repos/{}/pulls/{}", repo_, pr));
  if (!answer) return fail(answer.error());
  return std::move(answer->Head.Ref);
}

Result<std::vector<workflowFile>> forgejoClient::listWorkflows() const {
  // Forgejo runs the workflows of the first of these directories that exists, so only an answer
  // that the directory is not there moves on to the next one.
  constexpr std::string_view kDirectories[] = {".forgejo/workflows", ".gitea/workflows",
                                               ".github/workflows"};
  // Holds only the first 404 error seen, which is the one for .forgejo/workflows, since that
  // directory is tried first.
  std::optional<Error> firstMissing;
  for (std::string_view directory : kDirectories) {
    // No status check is passed to send, so the status is checked below, where a 404 can be told
    // apart from other failures.
    Result<http::ClientResponse> response =
        api_.send(ApiCall{.method = "GET",
                          .path = fmt::format("repos/{}/contents/{}", repo_, directory),
                          .acceptJson = true});
    // A transport error ends the search at once, without trying the next directory.
    if (!response) return fail(response.error());
    Status accepted = http::checkStatus(*response, kActionsAnswer);
    // Any failing status other than 404 (a 403, for example) ends the search with that error
    // instead of moving on.
    if (!accepted && response->status == 404) {
      if (!firstMissing) firstMissing = accepted.error();
      continue;
    }
    if (!accepted) return fail(accepted.error());
    Result<Json> json = parseJson(response->body, JsonMode::kFirstValue);
    if (!json) return fail(json.error());
    return decodeJson<std::vector<workflowFile>>(*json);
  }
  // Reached only when all three directories answered 404, so firstMissing is always set at this
  // point.
  return fail(*firstMissing);
}

Status forgejoClient::dispatchWorkflow(std::string_view workflowFile, std::string_view ref,
                                       const std::map<std::string, std::string>& inputs) const {
  JsonWriter body;
  body.beginObject().key("ref").string(ref);
  // With no inputs the "inputs" key is left out entirely, not sent as an empty object. std::map
  // gives the byte-wise key order.
  if (!inputs.empty()) {
    body.key("inputs").beginObject();
    for (const auto& [key, value] : inputs) body.key(key).string(value);
    body.endObject();
  }
  body.endObject();
  Result<http::ClientResponse> response = api_.send(
      ApiCall{.method = "POST",
              .path = fmt::format("repos/{}/actions/workflows/{}/dispatches", repo_, workflowFile),
              .jsonBody = body.take(),
              .acceptJson = true},
      kActionsAnswer);
  // Statuses of 400 or above already fail inside send through kActionsAnswer; a successful
  // answer's body is not read.
  if (!response) return fail(response.error());
  return {};
}

}  // namespace norvo::forgejo
