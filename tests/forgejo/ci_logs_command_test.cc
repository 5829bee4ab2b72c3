// `norvo ci logs` run as a binary against a stand-in Forgejo over HTTPS.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/forgejo/ci_logs_command.h"
#include "src/forgejo/workflow_command.h"
#include "tests/forgejo/fake_pod.h"
#include "tests/forgejo/forge_stand_in.h"

namespace norvo::test {
namespace {

// These are the two listings the command asks for; the tests compare request targets against them
// with a query appended.
constexpr const char* kRunsPath = "/api/v1/repos/hollin/norvo/actions/runs";
constexpr const char* kTasksPath = "/api/v1/repos/hollin/norvo/actions/tasks";
// The error expected when neither the environment nor tea's configuration yields a token.
constexpr const char* kNoToken = "no token found; set FORGEJO_TOKEN or configure tea";
// The column headings and 90-character rule that open every runs table; the tables printed by the
// command also end with kRunsHint after their rows.
const std::string kRunsHeader =
    "INDEX  STATUS       REF            EVENT      TITLE\n" + std::string(90, '-') + "\n";
const std::string kRunsHint =
    "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
// The task table headings with a 60-character rule. When the run can be read, a "Run N:" line
// comes before them.
const std::string kTasksHeader = "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n";

// Returns everything after the first '?', or an empty string when the target has no query.
// Handlers use it to route on "ref=" or to read "page=".
std::string queryOf(const http::Request& request) {
  std::size_t q = request.target.find('?');
  return q == std::string::npos ? "" : request.target.substr(q + 1);
}

// Tasks answered page by page: pages[i] is the answer to page=i+1; later pages are empty.
http::Handler taskPages(std::vector<std::vector<std::string>> pages) {
  // The pages are copied into the handler. A request with no "page=" counts as page 0 and, like a
  // page past the end, gets an empty list: with two pages, page=3 answers empty.
  return [pages](const http::Request& request) {
    std::string query = queryOf(request);
    std::size_t at = query.find("page=");
    // stoul reads the digits after "page=" and stops at the next '&', so "limit=50&page=2" gives
    // 2.
    std::size_t page = at == std::string::npos ? 0 : std::stoul(query.substr(at + 5));
    std::vector<std::string> tasks = page >= 1 && page <= pages.size() ? pages[page - 1]
                                                                       : std::vector<std::string>{};
    return http::Response::json(runList(tasks) + "\n");
  };
}

// Returns count successful tasks of one run, all named "job", with ids counting up from firstID.
// Two calls with the same firstID give the same ids.
std::vector<std::string> tasksOf(std::int64_t runNumber, int count, std::int64_t firstID = 5000) {
  std::vector<std::string> tasks;
  for (int i = 0; i < count; ++i) tasks.push_back(taskJson(firstID + i, "job", runNumber, "success"));
  return tasks;
}

// The table's cuts and padding, in process: a listing of one branch no longer shows runs of
// several refs.
TEST(CiPrintersTest, RunsTableCutsRefsAndTitlesByBytesAndPadsByCharacters) {
  // ID and IndexInRepo get the same number, so the index column shows the value passed in.
  auto run = [](std::int64_t index, std::string ref, std::string status, std::string event,
                std::string title) {
    return forgejo::workflowRun{.ID = index, .IndexInRepo = index, .PrettyRef = std::move(ref),
                                .Title = std::move(title), .Status = std::move(status),
                                .Event = std::move(event), .HTMLURL = ""};
  };
  std::ostringstream out;
  forgejo::printRuns(
      out, {
               run(862, "main", "success", "push", "Fix the build"),
               // 14 bytes and 40 bytes: whole.
               run(861, "feat/abcdefghi", "failure", "push",
                   "0123456789012345678901234567890123456789"),
               // 15 bytes and 41 bytes: 13 and 39 bytes, then the ellipsis.
               run(860, "feat/abcdefghij", "running", "pull_request",
                   "01234567890123456789012345678901234567890"),
               // Non-ASCII text is padded by characters; a cut can split a character.
               run(9, "#42", "waiting", "push", "Überarbeitung"),
               run(1234567, "fix/ünïcødé-x", "success", "schedule", "ééééééééééééééééééééé"),
           });
  // The index column is 6 wide plus a space, so 1234567 pushes its row one column to the right.
  // fix/ünïcødé-x is 17 bytes: it is cut to 13 bytes plus the ellipsis, which is 11 characters,
  // then padded with 4 spaces to 15 columns. The é title is 42 bytes, and 39 bytes hold 19 é plus
  // the first byte of the 20th.
  EXPECT_EQ(out.str(), kRunsHeader +
                           "862    success      main           push       Fix the build\n"
                           "861    failure      feat/abcdefghi push       "
                           "0123456789012345678901234567890123456789\n"
                           "860    running      feat/abcdefgh… pull_request "
                           "012345678901234567890123456789012345678…\n"
                           "9      waiting      #42            push       Überarbeitung\n"
                           "1234567 success      fix/ünïcød…    schedule   "
                           "ééééééééééééééééééé\xc3…\n");
}

// The runs of a repository with several branches and pull requests, as both kinds of Forgejo
// list them: the same runs, newest first, whichever one answers.
TEST(CiLogsTest, RunListingsAreRightOnEveryForgejo) {
  std::vector<StoredRun> stored;
  std::int64_t id = 100;
  // Interleaved: 25 runs of main, 5 of feat/foo, 3 of feat/foo-2, 55 of pull request 42 and 4
  // of pull request 420, one of each in turn while there are any left.
  std::map<std::string, int> left = {{"main", 25}, {"feat/foo", 5}, {"feat/foo-2", 3},
                                     {"#42", 55}, {"#420", 4}};
  for (bool any = true; any;) {
    any = false;
    for (auto& [ref, count] : left) {
      if (count == 0) continue;
      --count;
      any = true;
      ++id;
      stored.push_back(StoredRun{.id = id, .index = id - 100, .prettyref = ref});
    }
  }
  // Walks stored from its end, the newest run, and keeps the indexes of ref until limit are found.
  // The result is newest first, like the listings the command prints.
  auto indexesOf = [&](const std::string& ref, std::size_t limit) {
    std::vector<std::int64_t> indexes;
    for (auto it = stored.rbegin(); it != stored.rend() && indexes.size() < limit; ++it) {
      if (it->prettyref == ref) indexes.push_back(it->index);
    }
    return indexes;
  };
  // main has 25 runs, so its listing keeps the newest 20. The pull-request listing is feat/foo's 5
  // runs followed by the newest 50 of #42's 55, 55 in all.
  std::vector<std::int64_t> wantMain = indexesOf("main", 20);
  std::vector<std::int64_t> wantPR = indexesOf("feat/foo", 20);
  for (std::int64_t index : indexesOf("#42", 50)) wantPR.push_back(index);
  ASSERT_EQ(wantMain.size(), 20u);
  ASSERT_EQ(wantPR.size(), 55u);

  // runsListing answers in the form of each Forgejo API range, and the command must read both the
  // same way.
  for (RunsApi version : {RunsApi::kV12ToV14, RunsApi::kV15On}) {
    SCOPED_TRACE(version == RunsApi::kV12ToV14 ? "v12 to v14" : "v15 on");
    // fresh() is called once per version, so the request list checked below holds only this
    // version's five requests.
    ForgeStandIn& forge = ForgeStandIn::fresh();
    forge.handle(kRunsPath, runsListing(stored, version));
    // PR 42's head branch is feat/foo, which is why --pr 42 first lists feat/foo's runs.
    forge.respond("/api/v1/repos/hollin/norvo/pulls/42", 200,
                  pretty(R"({"id":9,"number":42,"state":"open","title":"Fix the build",)"
                         R"("head":{"label":"feat/foo","ref":"feat/foo","sha":"6f1d2c0",)"
                         R"("repo_id":12},"base":{"label":"main","ref":"main","repo_id":12}})"));
    auto indexes = [](const std::string& json) {
      std::vector<std::int64_t> out;
      for (const auto& run : Json::parse(json)) out.push_back(run.at("index").get<std::int64_t>());
      return out;
    };

    RunResult main = forge.run({"ci", "logs", "--json"});
    ASSERT_EQ(main.exitStatus, 0) << main.err;
    EXPECT_EQ(indexes(main.out), wantMain);
    RunResult pr = forge.run({"ci", "logs", "--pr", "42", "--json"});
    ASSERT_EQ(pr.exitStatus, 0) << pr.err;
    EXPECT_EQ(indexes(pr.out), wantPR);

    // The table shows the same runs; the requests are the ones always made.
    RunResult table = forge.run({"ci", "logs", "--branch", "feat/foo-2"});
    ASSERT_EQ(table.exitStatus, 0) << table.err;
    std::string wantTable = kRunsHeader;
    for (std::int64_t index : indexesOf("feat/foo-2", 20)) {
      wantTable += fmt::format("{:<6} success      feat/foo-2     push       Fix the build\n", index);
    }
    EXPECT_EQ(table.out, wantTable + kRunsHint);
    std::vector<http::Request> requests = forge.server().requests();
    std::vector<std::string> targets;
    for (const http::Request& request : requests) targets.push_back(request.target);
    // These are the requests of the three commands, in order. First the default main listing;
    // then, for --pr 42, the pull-request lookup, its branch and an unfiltered listing of 50; then
    // the feat/foo-2 branch. Slashes in branch names are escaped inside the ref query.
    EXPECT_EQ(targets, (std::vector<std::string>{
                           std::string(kRunsPath) + "?ref=refs%2Fheads%2Fmain&limit=20",
                           "/api/v1/repos/hollin/norvo/pulls/42",
                           std::string(kRunsPath) + "?ref=refs%2Fheads%2Ffeat%2Ffoo&limit=20",
                           std::string(kRunsPath) + "?limit=50",
                           std::string(kRunsPath) + "?ref=refs%2Fheads%2Ffeat%2Ffoo-2&limit=20"}));
    EXPECT_EQ(requests.back().method, "GET");
    // The last request stands for all of them: a GET with the token in the Authorization header
    // and a JSON Accept header.
    EXPECT_EQ(requests.back().header("Authorization"), std::string("token ") + kToken);
    EXPECT_EQ(requests.back().header("Accept"), "application/json");
  }
}

// Which requests each choice of flags makes, in order.
TEST(CiLogsTest, FlagsSelectTheRequests) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const std::string runs = kRunsPath;
  // Without --branch or --pr the command lists main, and --branch replaces main. --pr adds a
  // lookup of the pull request's branch unless --branch already gives one, plus an unfiltered
  // listing of 50. --task without --logs, --logs without --run or --task, and a negative --pr all
  // count as not given. In the escaping case the space becomes '+', '~' stays, and ü goes out as
  // percent-encoded UTF-8 bytes.
  std::vector<Case> cases = {
      {"no flags: main", {}, {runs + "?ref=refs%2Fheads%2Fmain&limit=20"}},
      {"branch escaped in the query",
       {"--branch", "feat/foo bar~ü"},
       {runs + "?ref=refs%2Fheads%2Ffeat%2Ffoo+bar~%C3%BC&limit=20"}},
      {"repo in the path as given",
       {"--repo", "team/app", "--branch", "x"},
       {"/api/v1/repos/team/app/actions/runs?ref=refs%2Fheads%2Fx&limit=20"}},
      {"negative pr is no pr", {"--pr", "-5"}, {runs + "?ref=refs%2Fheads%2Fmain&limit=20"}},
      {"pr looks up its branch",
       {"--pr", "42"},
       {"/api/v1/repos/hollin/norvo/pulls/42", runs + "?ref=refs%2Fheads%2Ffeat%2Ffoo&limit=20",
        runs + "?limit=50"}},
      {"pr with branch skips the lookup",
       {"--pr", "0x2a", "--branch", "other"},
       {runs + "?ref=refs%2Fheads%2Fother&limit=20", runs + "?limit=50"}},
      {"task without logs changes nothing",
       {"--task", "1326"},
       {runs + "?ref=refs%2Fheads%2Fmain&limit=20"}},
      {"logs without run or task changes nothing",
       {"--logs"},
       {runs + "?ref=refs%2Fheads%2Fmain&limit=20"}},
      {"pr is looked up before the tasks",
       {"--pr", "42", "--run", "862"},
       {"/api/v1/repos/hollin/norvo/pulls/42", std::string(kTasksPath) + "?limit=50&page=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeStandIn& forge = ForgeStandIn::fresh();
    // Paths with no answer of their own get an empty run list, so every command here ends normally
    // and only the targets differ.
    forge.setResponse(200, runList({}) + "\n");
    // The pull request's head ref is feat/foo, the branch the --pr cases list.
    forge.respond("/api/v1/repos/hollin/norvo/pulls/42", 200,
                           R"({"id":9,"number":42,"state":"open","head":{"label":"feat/foo",)"
                           R"("ref":"feat/foo","sha":"6f1d2c0"},"base":{"ref":"main"}})");
    std::vector<std::string> args = {"ci", "logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = forge.run(args);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // The targets are compared in order, so each case also fixes the order of its requests.
    EXPECT_EQ(forge.targets(), c.want);
  }
}

TEST(CiLogsTest, PullRequestRunsFollowTheBranchRuns) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  forge.respond("/api/v1/repos/hollin/norvo/pulls/42", 200,
                         R"({"number":42,"head":{"ref":"feat/foo","sha":"6f1d2c0"}})");
  // Requests with a ref= query get the branch's list; the unfiltered listing gets runs of several
  // pull requests.
  forge.handle(kRunsPath, [](const http::Request& request) {
    if (queryOf(request).starts_with("ref=")) {
      // A duplicate within the branch's own list stays.
      return http::Response::json(runList({runJson(11, 70, "feat/foo", "success", "push", "A"),
                                           runJson(12, 71, "feat/foo", "success", "push", "B"),
                                           runJson(11, 70, "feat/foo", "success", "push", "A")}));
    }
    // Only #42 is kept: #41 and #420 are dropped, and #420 shows the match is exact rather than by
    // prefix. Id 12 is dropped as well, because the branch list already showed it, even though its
    // title here is B2.
    return http::Response::json(runList({runJson(13, 72, "#42", "failure", "pull_request", "C"),
                                         runJson(12, 71, "#42", "success", "pull_request", "B2"),
                                         runJson(14, 73, "#41", "success", "pull_request", "D"),
                                         runJson(15, 74, "#420", "success", "pull_request", "F"),
                                         runJson(16, 75, "#42", "success", "pull_request", "E")}));
  });

  // Each list newest first (by id); the pull request's runs follow the branch's, without the
  // ones already shown.
  RunResult result = forge.run({"ci", "logs", "--pr", "42"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The branch rows come first, sorted by id descending (12, then 11 twice), then #42's rows with
  // ids 16 and 13. Each row shows the run's index, not its id.
  EXPECT_EQ(result.out, "PR #42 → branch: feat/foo\n\n" + kRunsHeader +
                            "71     success      feat/foo       push       B\n"
                            "70     success      feat/foo       push       A\n"
                            "70     success      feat/foo       push       A\n"
                            "75     success      #42            pull_request E\n"
                            "72     failure      #42            pull_request C\n" +
                            kRunsHint);
}

TEST(CiLogsTest, EmptyListingsAreFindingsNotErrors) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  forge.setResponse(200, runList({}));
  // An empty head ref is still printed after "branch:" and still listed, here with no runs.
  forge.respond("/api/v1/repos/hollin/norvo/pulls/7", 200, R"({"head":{"ref":""}})");

  RunResult runs = forge.run({"ci", "logs", "--pr", "7"});
  EXPECT_EQ(runs.exitStatus, 0) << runs.err;
  EXPECT_EQ(runs.out, "PR #7 → branch: \n\nno runs found\n");

  // --logs for a run with no tasks reports that and still exits 0.
  RunResult tasks = forge.run({"ci", "logs", "--run", "862", "--logs"});
  EXPECT_EQ(tasks.exitStatus, 0) << tasks.err;
  EXPECT_EQ(tasks.out, "no tasks found for run 862\n");
}

TEST(CiLogsTest, TaskListWithRunHeader) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  // Page 1 holds tasks of runs 863, 862 and 861. Only the two of run 862 are listed, in the order
  // the page gives them. Four tasks are fewer than the page size of 50, so page 2 is never asked
  // for.
  forge.handle(kTasksPath, taskPages({{
                                        taskJson(1330, "deploy", 863, "waiting"),
                                        taskJson(1326, "build", 862, "success"),
                                        taskJson(1327, "lint and format check", 862, "failure"),
                                        taskJson(1325, "build", 861, "success"),
                                    }}));
  // The run_number lookup supplies the "Run 862: failure [main] Fix the build" line above the
  // table.
  forge.respond(kRunsPath, 200,
                         runList({runJson(901, 862, "main", "failure", "push", "Fix the build")}));

  RunResult result = forge.run({"ci", "logs", "--run", "862"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "Run 862: failure [main] Fix the build\n\n" + kTasksHeader +
                            "1326     success      build\n"
                            "1327     failure      lint and format check\n"
                            "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs "
                            "for one task.\n");
  // The run is looked up only after the task pages are read.
  EXPECT_EQ(forge.targets(), (std::vector<std::string>{std::string(kTasksPath) + "?limit=50&page=1",
                                                       std::string(kRunsPath) +
                                                           "?run_number=862&limit=1"}));
}

TEST(CiLogsTest, TaskListWithoutRunHeaderWhenTheRunCannotBeRead) {
  // Both a failed lookup and a lookup that finds no run leave out the "Run N:" line, and the
  // command still succeeds.
  for (auto [status, body] : {std::pair{500, std::string("boom")},
                              std::pair{200, runList({})}}) {
    SCOPED_TRACE(body);
    ForgeStandIn& forge = ForgeStandIn::fresh();
    forge.handle(kTasksPath, taskPages({{taskJson(1326, "build", 862, "success")}}));
    forge.respond(kRunsPath, status, body);
    RunResult result = forge.run({"ci", "logs", "--run", "862"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, kTasksHeader +
                              "1326     success      build\n"
                              "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> "
                              "--logs for one task.\n");
  }
}

TEST(CiLogsTest, TaskPagingStopsByItsRules) {
  constexpr std::int64_t n = 862;
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> pages;
    int wantPages;
    int wantTasks;  // tasks of run n listed
  };
  // Builds a page of size tasks: head first, then filler tasks of run n + 1 (which are never
  // listed), then one task of lastRun. The lastRun task comes last because paging decides on a
  // page's last task.
  auto page = [](std::vector<std::string> head, std::int64_t lastRun, int size) {
    std::vector<std::string> tasks = std::move(head);
    while (static_cast<int>(tasks.size()) < size - 1) tasks.push_back(taskJson(1, "x", n + 1, "ok"));
    tasks.push_back(taskJson(2, "last", lastRun, "ok"));
    return tasks;
  };
  // Paging ends on an empty page, on a page shorter than 50, after a page whose last task is more
  // than 100 runs below n, or after page 10. With n - 101 the first page ends it; with n - 100
  // page 2 is asked for and is empty. The 49-task page lists its 3 tasks plus the last one, which
  // belongs to run n. Eleven full pages of run n give 10 requests and 500 rows, repeated ids
  // included.
  std::vector<Case> cases = {
      {"empty first page", {}, 1, 0},
      {"last task more than 100 runs older", {page(tasksOf(n, 3), n - 101, 50)}, 1, 3},
      {"last task exactly 100 runs older", {page(tasksOf(n, 3), n - 100, 50)}, 2, 3},
      {"short page", {page(tasksOf(n, 3), n, 49)}, 1, 4},
      {"never a page 11", std::vector<std::vector<std::string>>(11, tasksOf(n, 50)), 10, 500},
      {"run beyond page 10",
       std::vector<std::vector<std::string>>(11, page({}, n + 1, 50)), 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeStandIn& forge = ForgeStandIn::fresh();
    forge.handle(kTasksPath, taskPages(c.pages));
    // The failing run lookup keeps the header line out, so the output is exactly the table and its
    // newlines can be counted.
    forge.respond(kRunsPath, 500, "no header");
    RunResult result = forge.run({"ci", "logs", "--run", std::to_string(n)});
    ASSERT_EQ(result.exitStatus, 0) << result.err;

    std::vector<std::string> want;
    for (int p = 1; p <= c.wantPages; ++p) {
      want.push_back(fmt::format("{}?limit=50&page={}", kTasksPath, p));
    }
    // The run is looked up once, after paging, and only when some task of run n was found.
    if (c.wantTasks > 0) want.push_back(fmt::format("{}?run_number={}&limit=1", kRunsPath, n));
    EXPECT_EQ(forge.targets(), want);
    if (c.wantTasks == 0) {
      EXPECT_EQ(result.out, "no tasks found for run 862\n");
    } else {
      // Header, rule, rows, blank line, hint.
      EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), c.wantTasks + 4);
    }
  }
}

TEST(CiLogsTest, FailuresNameTheirStep) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string body;
    std::string want;
  };
  const std::string notFound = R"({"errors":null,"message":"The target couldn't be found.","url":"https://forgejo.example.com/api/swagger"})";
  // Each failure names its step: runs, PR or tasks. With --pr and --run the PR lookup comes first,
  // so its failure ends the command before the tasks are asked for. An empty 200 body and a body
  // of the wrong shape are reported as JSON errors under the runs step.
  std::vector<Case> cases = {
      {"runs refused", {}, kRunsPath, 404, notFound, "fetching runs: HTTP 404: " + notFound},
      {"runs answer empty", {}, kRunsPath, 200, "", "fetching runs: unexpected end of JSON input"},
      {"runs of wrong shape", {}, kRunsPath, 200, R"({"workflow_runs":{}})",
       R"(fetching runs: cannot unmarshal object into field "workflow_runs" of type array)"},
      {"pr refused", {"--pr", "42"}, "/api/v1/repos/hollin/norvo/pulls/42", 500, "boom\n",
       "fetching PR: HTTP 500: boom\n"},
      {"pr refused before tasks", {"--pr", "42", "--run", "862"},
       "/api/v1/repos/hollin/norvo/pulls/42", 404, notFound, "fetching PR: HTTP 404: " + notFound},
      {"tasks refused", {"--run", "862"}, kTasksPath, 502, "bad gateway",
       "fetching tasks: HTTP 502: bad gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeStandIn& forge = ForgeStandIn::fresh();
    // Every other path answers an empty run list, so that only c.path fails.
    forge.setResponse(200, runList({}));
    forge.respond(c.path, c.status, c.body);
    std::vector<std::string> args = {"ci", "logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = forge.run(args);
    EXPECT_EQ(result.exitStatus, 1);
    // The error must appear after "Error: " and again as the last line of stderr.
    EXPECT_NE(result.err.find("Error: " + c.want + "\n"), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n" + c.want + "\n")) << result.err;
  }
}

TEST(CiLogsTest, WithoutTokenNothingIsAsked) {
  // The second argument list needs no API at all, yet it too stops at the token check.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"ci", "logs"},
        std::vector<std::string>{"ci", "logs", "--task", "1326", "--logs", "--run", "862"}}) {
    ForgeStandIn& forge = ForgeStandIn::fresh();
    FakePod pod;
    // With an empty FORGEJO_TOKEN and a PATH holding only the pod's directory, the command stops
    // before any request and before running kubectl, as the empty target list and call log show.
    RunResult result = forge.run(args, {{"FORGEJO_TOKEN", ""}, {"PATH", pod.path()}});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lastErrorLine(result.err), kNoToken);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(forge.targets().empty());
    EXPECT_EQ(pod.calls(), "");
  }
}

TEST(CiLogsTest, SingleTaskLogPrintedByteForByteWithoutAnyRequest) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  FakePod pod;
  // The log is 5 MiB. The size is checked first, and the content is then compared with ==, so a
  // mismatch does not print the whole log.
  std::string log = sampleLog(5 * 1024 * 1024);
  ASSERT_TRUE(pod.addLog("/srv/logs/team/app/2e/1326.log.zst", log));

  // --run and --pr are ignored once --task and --logs are given, so no API request is made. The
  // log path is built from --log-prefix, --repo, a directory for the task and the task id.
  // --namespace, --deployment and --container go into the kubectl exec call.
  RunResult result = forge.run({"ci", "logs", "--task", "1326", "--logs", "--run", "862", "--pr",
                                "42", "--namespace", "prod", "--deployment", "forge",
                                "--container", "web", "--log-prefix", "/srv/logs", "--repo",
                                "team/app"},
                               {{"PATH", pod.path()}});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out.size(), log.size());
  EXPECT_TRUE(result.out == log);
  EXPECT_TRUE(forge.targets().empty());
  // pod.calls() records one bracketed argument list per kubectl run. Here there is a single cat of
  // the .zst file, which succeeded.
  EXPECT_EQ(pod.calls(),
            "[exec][-n][prod][deployment/forge][-c][web][--][cat]"
            "[/srv/logs/team/app/2e/1326.log.zst]\n");
}

TEST(CiLogsTest, SingleTaskLogFailures) {
  struct Case {
    std::string name;
    bool kubectlOnPath;
    std::string want;
  };
  // Without --log-prefix or --repo the path starts at /data/gitea/actions_log and uses the default
  // repository. A missing file is tried as .zst and then as .log, and the error names both. When
  // kubectl cannot be started at all, the command stops at the first path and names only the .zst
  // one.
  std::vector<Case> cases = {
      {"missing log", true,
       "kubectl exec cat /data/gitea/actions_log/hollin/norvo/2e/1326.log.zst or "
       "/data/gitea/actions_log/hollin/norvo/2e/1326.log: exit status 1"},
      {"kubectl not on PATH", false,
       "kubectl exec cat /data/gitea/actions_log/hollin/norvo/2e/1326.log.zst: exec: "
       "\"kubectl\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeStandIn& forge = ForgeStandIn::fresh();
    FakePod pod;
    RunResult result = forge.run({"ci", "logs", "--task", "1326", "--logs"},
                                 {{"PATH", c.kubectlOnPath ? pod.path() : pod.emptyDir()}});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(lastErrorLine(result.err), c.want);
  }
}

TEST(CiLogsTest, AllLogsOfARunGoOnPastAFailingTask) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  FakePod pod;
  // Each task id has its own directory in these paths: 2e for 1326, 2f for 1327, 30 for 1328 and
  // 31 for 1329.
  ASSERT_TRUE(pod.addLog("/data/gitea/actions_log/hollin/norvo/2e/1326.log.zst", "built\n"));
  // addRaw stores the bytes as given, so kubectl's cat succeeds on this file but zstd then fails
  // on it.
  pod.addRaw("/data/gitea/actions_log/hollin/norvo/2f/1327.log.zst", "corrupt");
  ASSERT_TRUE(pod.addLog("/data/gitea/actions_log/hollin/norvo/30/1328.log.zst", "no newline"));
  forge.handle(kTasksPath, taskPages({{
                                        taskJson(1326, "build", 862, "success"),
                                        taskJson(1327, "test", 862, "failure"),
                                        taskJson(1328, "lint", 862, "success"),
                                        taskJson(1329, "missing", 862, "cancelled"),
                                    }}));

  RunResult result = forge.run({"ci", "logs", "--run", "862", "--logs"}, {{"PATH", pod.path()}});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // Every task gets its header line. A log that was read is followed by one newline, so "built\n"
  // ends in a blank line and "no newline" gets its line ended. Tasks whose log failed get only the
  // header, and the command still exits 0.
  EXPECT_EQ(result.out,
            "=== Task 1326: build [success] ===\nbuilt\n\n"
            "=== Task 1327: test [failure] ===\n"
            "=== Task 1328: lint [success] ===\nno newline\n"
            "=== Task 1329: missing [cancelled] ===\n");
  // Errors go to stderr, indented by two spaces. For 1327 only zstd failed. For 1329 both files
  // are missing, so the first kubectl attempt's output is passed on before the error that names
  // both paths.
  EXPECT_EQ(result.err,
            "  error fetching logs: zstd decompress: exit status 1\n"
            "cat: /data/gitea/actions_log/hollin/norvo/31/1329.log.zst: No such file or directory\n"
            "command terminated with exit code 1\n"
            "  error fetching logs: kubectl exec cat "
            "/data/gitea/actions_log/hollin/norvo/31/1329.log.zst or "
            "/data/gitea/actions_log/hollin/norvo/31/1329.log: exit status 1\n");
  // No run header is looked up in this mode.
  EXPECT_EQ(forge.targets(),
            std::vector<std::string>{std::string(kTasksPath) + "?limit=50&page=1"});
}

// The printers write to any stream, so their exact shapes are checked without a network.
TEST(CiPrintersTest, TablesAndJsonOnAStream) {
  forgejo::workflowRun run{.ID = 901, .IndexInRepo = 862, .PrettyRef = "feat/abcdefghij",
                           .Title = "Fix <the> build & \"more\"", .Status = "failure",
                           .Event = "push", .HTMLURL = "https://f.example/runs/862"};
  forgejo::ciTask task{.ID = 1326, .Name = "build", .RunNumber = 862, .HeadBranch = "feat/x",
                       .Status = "success", .DisplayTitle = "t"};
  forgejo::workflowFile file{.Name = "ci.yml", .Path = ".forgejo/workflows/ci.yml"};

  std::ostringstream runs, tasks, files, json;
  forgejo::printRuns(runs, {run});
  // Tables do not escape <, > or &. The ref is cut to 13 bytes plus the ellipsis, as in the other
  // printer test.
  EXPECT_EQ(runs.str(), kRunsHeader +
                            "862    failure      feat/abcdefgh… push       Fix <the> build & "
                            "\"more\"\n");
  forgejo::printTaskList(tasks, {task});
  EXPECT_EQ(tasks.str(), kTasksHeader + "1326     success      build\n");
  forgejo::printWorkflows(files, {file});
  // Workflow names are padded to 40 columns plus a space, under an 80-character rule.
  EXPECT_EQ(files.str(), "FILE                                     PATH\n" + std::string(80, '-') +
                             "\nci.yml                                   .forgejo/workflows/ci.yml\n");

  // All three JSON printers write to the same stream: one array per call, each followed by a
  // newline, and an empty list prints [].
  forgejo::printRunsJson(json, {run});
  forgejo::printTaskListJson(json, {task});
  forgejo::printWorkflowsJson(json, {});
  EXPECT_EQ(json.str(),
            R"([{"id":901,"index":862,"status":"failure","ref":"feat/abcdefghij","event":"push",)"
            R"("title":"Fix \u003cthe\u003e build \u0026 \"more\"",)"
            R"("html_url":"https://f.example/runs/862"}])" "\n"
            R"([{"id":1326,"name":"build","status":"success","run_number":862,)"
            R"("head_branch":"feat/x"}])" "\n"
            "[]\n");
}

TEST(CiLogsJsonTest, RunsAsOneArrayWithWholeValuesAndNothingElse) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  forge.respond("/api/v1/repos/hollin/norvo/pulls/42", 200,
                R"({"head":{"ref":"feat/a-very-long-branch"}})");
  // This title is longer than the 40 bytes a table keeps, so it shows that JSON never cuts.
  const std::string title = "a title well beyond forty bytes, never cut in JSON";
  // Requests with ref= get the branch's run; the unfiltered listing gets a run of #42.
  forge.handle(kRunsPath, [title](const http::Request& request) {
    if (queryOf(request).starts_with("ref=")) {
      return http::Response::json(
          runList({runJson(11, 70, "feat/a-very-long-branch", "success", "push", title)}));
    }
    return http::Response::json(runList({runJson(13, 72, "#42", "failure", "pull_request", "C")}));
  });
  RunResult result = forge.run({"ci", "logs", "--pr", "42", "--json"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // One array holds the branch's runs and then the pull request's, with no "PR #42 → branch" line
  // before it.
  EXPECT_EQ(result.out,
            R"([{"id":11,"index":70,"status":"success","ref":"feat/a-very-long-branch",)"
            R"("event":"push","title":")" + title + R"(",)"
            R"("html_url":"https://forgejo.example.com/hollin/norvo/actions/runs/70"},)"
            R"({"id":13,"index":72,"status":"failure","ref":"#42","event":"pull_request",)"
            R"("title":"C","html_url":"https://forgejo.example.com/hollin/norvo/actions/runs/72"}])"
            "\n");

  // handle() replaces the earlier handler for the runs path. With both lists empty, --json still
  // prints an empty array.
  forge.handle(kRunsPath, [](const http::Request&) { return http::Response::json(runList({})); });
  RunResult empty = forge.run({"ci", "logs", "--pr", "42", "--json"});
  EXPECT_EQ(empty.exitStatus, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");
}

TEST(CiLogsJsonTest, TasksAsOneArrayWithoutTheRunHeader) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  forge.handle(kTasksPath, taskPages({{taskJson(1326, "build", 862, "success"),
                                       taskJson(1327, "lint and format check", 862, "failure"),
                                       taskJson(1325, "build", 861, "failure")}}));
  RunResult result = forge.run({"ci", "logs", "--run", "862", "--json"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // Only run 862's tasks are printed, without the run line a table would have.
  EXPECT_EQ(result.out,
            R"([{"id":1326,"name":"build","status":"success","run_number":862,"head_branch":"main"},)"
            R"({"id":1327,"name":"lint and format check","status":"failure","run_number":862,)"
            R"("head_branch":"main"}])" "\n");
  // The run header is not shown, so it is not asked for.
  EXPECT_EQ(forge.targets(),
            std::vector<std::string>{std::string(kTasksPath) + "?limit=50&page=1"});

  // --failed keeps only tasks whose status is "failure".
  RunResult failed = forge.run({"ci", "logs", "--run", "862", "--json", "--failed"});
  ASSERT_EQ(failed.exitStatus, 0) << failed.err;
  EXPECT_EQ(failed.out, R"([{"id":1327,"name":"lint and format check","status":"failure",)"
                        R"("run_number":862,"head_branch":"main"}])" "\n");

  // Run 700 has no task on the page, so --json prints [] instead of a sentence.
  RunResult none = forge.run({"ci", "logs", "--run", "700", "--json"});
  EXPECT_EQ(none.exitStatus, 0) << none.err;
  EXPECT_EQ(none.out, "[]\n");
}

TEST(CiLogsFailedTest, OnlyFailedTasksListedOrPrinted) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  FakePod pod;
  ASSERT_TRUE(pod.addLog("/data/gitea/actions_log/hollin/norvo/2f/1327.log.zst", "fail A\n"));
  forge.handle(kTasksPath, taskPages({{taskJson(1326, "build", 862, "success"),
                                       taskJson(1327, "test", 862, "failure"),
                                       taskJson(1328, "lint", 862, "cancelled"),
                                       taskJson(1329, "e2e", 862, "failure")}}));
  // The run lookup fails, so the task table printed further down has no header line.
  forge.respond(kRunsPath, 500, "no header");

  RunResult logs =
      forge.run({"ci", "logs", "--run", "862", "--logs", "--failed"}, {{"PATH", pod.path()}});
  ASSERT_EQ(logs.exitStatus, 0) << logs.err;
  // With --failed only the failure tasks are fetched; the success and the cancelled task are
  // skipped. 1329 has no file, so its header is printed alone and its error goes to stderr.
  EXPECT_EQ(logs.out,
            "=== Task 1327: test [failure] ===\nfail A\n\n"
            "=== Task 1329: e2e [failure] ===\n");
  EXPECT_TRUE(logs.err.ends_with(
      "  error fetching logs: kubectl exec cat "
      "/data/gitea/actions_log/hollin/norvo/31/1329.log.zst or "
      "/data/gitea/actions_log/hollin/norvo/31/1329.log: exit status 1\n"))
      << logs.err;
  // There are three kubectl calls: 1327's .zst file, then the .zst and the .log file for 1329.
  EXPECT_EQ(pod.calls(),
            "[exec][-n][dev][deployment/forgejo][-c][forgejo][--][cat]"
            "[/data/gitea/actions_log/hollin/norvo/2f/1327.log.zst]\n"
            "[exec][-n][dev][deployment/forgejo][-c][forgejo][--][cat]"
            "[/data/gitea/actions_log/hollin/norvo/31/1329.log.zst]\n"
            "[exec][-n][dev][deployment/forgejo][-c][forgejo][--][cat]"
            "[/data/gitea/actions_log/hollin/norvo/31/1329.log]\n");

  // Without --logs, --failed filters the task table the same way.
  RunResult listed = forge.run({"ci", "logs", "--run", "862", "--failed"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_EQ(listed.out, kTasksHeader +
                            "1327     failure      test\n"
                            "1329     failure      e2e\n"
                            "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs "
                            "for one task.\n");

  // With no failed task the command says so and exits 0 without a table.
  forge.handle(kTasksPath, taskPages({{taskJson(1326, "build", 862, "success")}}));
  RunResult none = forge.run({"ci", "logs", "--run", "862", "--logs", "--failed"});
  ASSERT_EQ(none.exitStatus, 0) << none.err;
  EXPECT_EQ(none.out, "no failed tasks in run 862\n");
}

// Answers page 1 of the task listing with polls[k] on the k-th request (the last one for ever
// after), so a run's tasks change status from one poll to the next.
http::Handler taskPolls(std::vector<std::vector<std::string>> polls) {
  // The counter sits in a shared_ptr so every copy of the handler shares one count, and fetch_add
  // gives concurrent requests distinct values of k.
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  return [polls, count](const http::Request&) {
    // fetch_add returns the count before the increment, so the first request gets polls[0], and
    // min keeps later requests on the last entry. polls needs at least one entry.
    std::size_t k = std::min(count->fetch_add(1), polls.size() - 1);
    return http::Response::json(runList(polls[k]) + "\n");
  };
}

// Answers the run-number look-up with run 862 in statuses[k] on the k-th request (the last one
// for ever after).
http::Handler runPolls(std::vector<std::string> statuses) {
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  return [statuses, count](const http::Request& request) {
    // Every run request must ask for run_number=862; any other query fails the test from inside
    // the handler.
    EXPECT_EQ(queryParams(request)["run_number"], "862");
    std::size_t k = std::min(count->fetch_add(1), statuses.size() - 1);
    return http::Response::json(
        runList({runJson(901, 862, "main", statuses[k], "push", "Fix the build")}) + "\n");
  };
}

// --watch ends when the run itself has ended, and judges by the run's status and the newest
// task of each job.
TEST(CiLogsWatchTest, PrintsEachChangeAndEndsWithTheOutcome) {
  // Task ids map to jobs by their last digit: 1 is build, 2 is test, anything else is deploy. So
  // 11 and 1 are two tasks of the same job, with 11 the newer.
  auto t = [](std::int64_t id, std::string_view status) {
    std::string_view name = id % 10 == 1 ? "build" : id % 10 == 2 ? "test" : "deploy";
    return taskJson(id, name, 862, status);
  };
  // runs and polls are served one entry per poll, with the last entry repeated. extra adds
  // arguments, and wantError is compared with the last stderr line only when wantExit is not 0.
  struct Case {
    std::string name;
    std::vector<std::string> runs;  // the run's status, poll by poll
    std::vector<std::vector<std::string>> polls;  // its tasks, poll by poll
    std::vector<std::string> extra;
    std::string wantOut;
    int wantExit;
    std::string wantError;
  };
  // Only changes are printed: a task seen again with the same status prints nothing. A task of
  // another run, like 9 of run 861, is never printed. A skipped task counts as passed, and a run
  // that ends skipped with no tasks exits 0.
  std::vector<Case> cases = {
      {"all succeed (skipped counts), after a poll without tasks",
       {"waiting", "running", "running", "running", "success"},
       {{},
        {t(1, "waiting"), t(2, "waiting"), taskJson(9, "old", 861, "running")},
        {t(1, "running"), t(2, "waiting")},
        {t(1, "success"), t(2, "running")},
        {t(1, "success"), t(2, "skipped")}},
       {},
       "Task 1: build [waiting]\nTask 2: test [waiting]\nTask 1: build [running]\n"
       "Task 1: build [success]\nTask 2: test [running]\nTask 2: test [skipped]\n",
       0, ""},
      {"failed and cancelled tasks fail the command",
       {"running", "running", "failure"},
       {{t(1, "running"), t(2, "running"), t(3, "waiting")},
        {t(1, "success"), t(2, "failure"), t(3, "running")},
        {t(1, "success"), t(2, "failure"), t(3, "cancelled")}},
       {},
       "Task 1: build [running]\nTask 2: test [running]\nTask 3: deploy [waiting]\n"
       "Task 1: build [success]\nTask 2: test [failure]\nTask 3: deploy [running]\n"
       "Task 3: deploy [cancelled]\n",
       1, "run 862: 2 of 3 tasks failed"},
      // A job waiting on `needs:` has no task yet: every task listed has ended, the run has not.
      {"a job still waiting on another keeps the wait going",
       {"running", "running", "success"},
       {{t(1, "success")}, {t(1, "success"), t(3, "running")}, {t(1, "success"), t(3, "success")}},
       {},
       "Task 1: build [success]\nTask 3: deploy [running]\nTask 3: deploy [success]\n", 0, ""},
      // A job cancelled while it waited never gets a task.
      {"run cancelled while its tasks succeeded",
       {"running", "cancelled"},
       {{t(1, "running")}, {t(1, "success")}},
       {},
       "Task 1: build [running]\nTask 1: build [success]\n", 1, "run 862 ended cancelled"},
      {"run cancelled before any task", {"cancelled"}, {{}}, {}, "", 1,
       "run 862 ended cancelled"},
      {"run skipped without tasks", {"skipped"}, {{}}, {}, "", 0, ""},
      // After a re-run the first attempt's failed tasks stay listed.
      {"only the newest task of each job counts",
       {"success"},
       {{t(11, "success"), t(12, "success"), t(1, "failure"), t(2, "cancelled")}},
       {},
       "Task 11: build [success]\nTask 12: test [success]\nTask 1: build [failure]\n"
       "Task 2: test [cancelled]\n",
       0, ""},
      {"a re-run that failed again",
       {"failure"},
       {{t(11, "failure"), t(12, "success"), t(1, "failure"), t(2, "failure")}},
       {},
       "Task 11: build [failure]\nTask 12: test [success]\nTask 1: build [failure]\n"
       "Task 2: test [failure]\n",
       1, "run 862: 1 of 2 tasks failed"},
      {"timeout", {"running"}, {{t(1, "running")}}, {"--timeout", "0.3"},
       "Task 1: build [running]\n", 1, "waiting for run 862: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeStandIn& forge = ForgeStandIn::fresh();
    forge.handle(kTasksPath, taskPolls(c.polls));
    forge.handle(kRunsPath, runPolls(c.runs));
    // A 0.02 s interval keeps each case short; the timeout case adds --timeout 0.3 through extra.
    std::vector<std::string> args = {"ci", "logs", "--run", "862", "--watch", "--interval", "0.02"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult result = forge.run(args);
    // The command exits 1 when the newest task of some job failed or was cancelled, counted as "k
    // of n tasks failed" over jobs, or when the run itself ended cancelled. A re-run's newer tasks
    // decide, so an old failure alone does not fail the command.
    EXPECT_EQ(result.exitStatus, c.wantExit) << result.err;
    EXPECT_EQ(result.out, c.wantOut);
    if (c.wantExit != 0) {
      EXPECT_EQ(lastErrorLine(result.err), c.wantError);
    } else {
      EXPECT_EQ(result.err, "");
    }
    // The timeout case is left out of this check because the number of polls before 0.3 s depends
    // on timing.
    if (c.name != "timeout") {
      // The run, then its tasks, once per poll until the run has ended.
      std::vector<std::string> want;
      // One pair is expected per entry of runs: the last entry is the run's final status, so the
      // command stops after that poll. Each poll reads the run before its tasks.
      for (std::size_t k = 0; k < c.runs.size(); ++k) {
        want.push_back(std::string(kRunsPath) + "?run_number=862&limit=1");
        want.push_back(std::string(kTasksPath) + "?limit=50&page=1");
      }
      EXPECT_EQ(forge.targets(), want);
    }
  }
}

TEST(CiLogsWatchTest, FailsWhenTheRunCannotBeRead) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  forge.handle(kTasksPath, taskPolls({{taskJson(1, "build", 862, "success")}}));
  // The run lookup finds nothing, so the watch fails on its first poll before printing any task,
  // even though the task listing would answer.
  forge.respond(kRunsPath, 200, runList({}) + "\n");
  RunResult result = forge.run({"ci", "logs", "--run", "862", "--watch", "--interval", "0.02"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(lastErrorLine(result.err), "fetching run: run 862 not found");
}

TEST(CiLogsWatchTest, CtrlCEndsTheWaitAtOnce) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  forge.handle(kTasksPath, taskPolls({{taskJson(1, "build", 862, "running")}}));
  forge.handle(kRunsPath, runPolls({"running"}));
  // NorvoProcess starts the binary in the background, so the test can signal it while it waits.
  NorvoProcess watch;
  RunOptions options;
  options.env = {{"FORGEJO_TOKEN", kToken}, {"SSL_CERT_FILE", forge.caFile()}};
  options.unsetEnv = {"SSL_CERT_DIR", "http_proxy", "https_proxy", "HTTP_PROXY",
                      "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  // A long interval: only the signal can end the wait within the test's time.
  ASSERT_TRUE(watch.start({"ci", "logs", "--run", "862", "--watch", "--interval", "600", "--host",
                           forge.host()},
                          options))
      << watch.err();
  // Waiting for the first task line makes sure the command is already in its wait when SIGINT
  // arrives.
  ASSERT_TRUE(watch.waitForStdout("Task 1: build [running]\n", std::chrono::seconds(20)))
      << watch.err();
  ASSERT_TRUE(watch.sendSignal(SIGINT));
  // SIGINT ends the command with status 1 and an "interrupted" error, and nothing is printed after
  // the first task line.
  EXPECT_EQ(watch.wait(std::chrono::seconds(20)), 1);
  EXPECT_EQ(lastErrorLine(watch.err()), "waiting for run 862: interrupted");
  EXPECT_EQ(watch.out(), "Task 1: build [running]\n");
}

TEST(CiLogsTest, MisreadableOptInCombinationsAreRefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each of these is refused with status 1, no output and no request. --failed needs --run even
  // when --pr is given. --interval must be a positive number of seconds without a unit, and
  // --timeout must not be negative.
  std::vector<Case> cases = {
      {{"--watch"}, "--watch needs --run"},
      {{"--pr", "42", "--failed"}, "--failed needs --run"},
      {{"--run", "862", "--watch", "--logs"}, "--watch cannot be combined with --logs or --json"},
      {{"--run", "862", "--logs", "--json"}, "--json cannot be combined with --logs"},
      {{"--task", "1326", "--logs", "--json"}, "--json cannot be combined with --logs"},
      {{"--run", "862", "--watch", "--interval", "0"},
       R"(invalid argument "0" for "--interval" flag: want a positive number of seconds)"},
      {{"--run", "862", "--watch", "--timeout", "-1"},
       R"(invalid argument "-1" for "--timeout" flag: want a non-negative number of seconds)"},
      {{"--run", "862", "--watch", "--interval", "5s"},
       R"(invalid argument "5s" for "--interval" flag: want a positive number of seconds)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ForgeStandIn& forge = ForgeStandIn::fresh();
    std::vector<std::string> args = {"ci", "logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = forge.run(args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(lastErrorLine(result.err), c.want);
    EXPECT_TRUE(forge.targets().empty());
  }
}

// The log is printed only once kubectl and zstd have both succeeded: nothing of a log that
// breaks off, or of a stream that is not zstd, reaches standard output.
TEST(CiLogsTest, SingleTaskLogPrintsNothingOfABrokenLog) {
  const std::string path = "/data/gitea/actions_log/hollin/norvo/2e/1326.log.zst";
  struct Case {
    std::string name;
    std::string serve;
    bool corrupt;
    std::string want;
  };
  // The first script prints half the file and fails. The .zst attempt therefore fails, the .log
  // attempt fails too, and the error names both; the .log path is the .zst path minus its 4 last
  // characters. The second script serves 4 MiB of 'x' successfully, so only zstd fails.
  std::vector<Case> cases = {
      {"kubectl fails partway", R"(head -c $(($(wc -c <"$file") / 2)) "$file"; exit 1)", false,
       "kubectl exec cat " + path + " or " + path.substr(0, path.size() - 4) +
           ": exit status 1"},
      {"corrupt stream", R"(exec /bin/cat "$file")", true, "zstd decompress: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeStandIn& forge = ForgeStandIn::fresh();
    FakePod pod;
    if (c.corrupt) {
      pod.addRaw(path, std::string(4 * 1024 * 1024, 'x'));
    } else {
      ASSERT_TRUE(pod.addLog(path, sampleLog(4 * 1024 * 1024)));
    }
    pod.serveWith(c.serve);
    RunResult result = forge.run({"ci", "logs", "--task", "1326", "--logs"}, {{"PATH", pod.path()}});
    EXPECT_EQ(result.exitStatus, 1);
    // Nothing reaches stdout in either case, even though half a log or a whole stream was
    // delivered.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(lastErrorLine(result.err), c.want);
  }
}

// A task that has not ended keeps its log in Forgejo's database: there is no file to read yet,
// so the all-logs mode says so instead of running kubectl for it.
TEST(CiLogsTest, AllLogsOfARunSkipTasksThatHaveNotEnded) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  FakePod pod;
  ASSERT_TRUE(pod.addLog("/data/gitea/actions_log/hollin/norvo/2e/1326.log.zst", "built\n"));
  ASSERT_TRUE(pod.addLog("/data/gitea/actions_log/hollin/norvo/31/1329.log.zst", "skipped\n"));
  // Tasks that are running, waiting or blocked get a header and a note on stderr, and kubectl is
  // not run for them. A skipped task has ended, so its file is read like a successful one.
  forge.handle(kTasksPath, taskPages({{
                                        taskJson(1326, "build", 862, "success"),
                                        taskJson(1327, "test", 862, "running"),
                                        taskJson(1328, "deploy", 862, "waiting"),
                                        taskJson(1329, "docs", 862, "skipped"),
                                        taskJson(1330, "e2e", 862, "blocked"),
                                    }}));

  RunResult result = forge.run({"ci", "logs", "--run", "862", "--logs"}, {{"PATH", pod.path()}});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out,
            "=== Task 1326: build [success] ===\nbuilt\n\n"
            "=== Task 1327: test [running] ===\n"
            "=== Task 1328: deploy [waiting] ===\n"
            "=== Task 1329: docs [skipped] ===\nskipped\n\n"
            "=== Task 1330: e2e [blocked] ===\n");
  EXPECT_EQ(result.err,
            "task 1327 is still running: its log is stored once it ends\n"
            "task 1328 is still waiting: its log is stored once it ends\n"
            "task 1330 is still blocked: its log is stored once it ends\n");
  // Only 1326 and 1329 were read.
  EXPECT_EQ(pod.calls(),
            "[exec][-n][dev][deployment/forgejo][-c][forgejo][--][cat]"
            "[/data/gitea/actions_log/hollin/norvo/2e/1326.log.zst]\n"
            "[exec][-n][dev][deployment/forgejo][-c][forgejo][--][cat]"
            "[/data/gitea/actions_log/hollin/norvo/31/1329.log.zst]\n");

  // --task asks nothing of the API, so it cannot know the status: it reads the file as before.
  RunResult single = forge.run({"ci", "logs", "--task", "1326", "--logs"}, {{"PATH", pod.path()}});
  ASSERT_EQ(single.exitStatus, 0) << single.err;
  EXPECT_EQ(single.out, "built\n");
  // The only request recorded is the task page of the all-logs command; the --task command added
  // none.
  EXPECT_EQ(forge.targets(),
            std::vector<std::string>{std::string(kTasksPath) + "?limit=50&page=1"});
}

// With Forgejo's log compression turned off the file is <id>.log: printed as it is, and the
// first attempt's complaint is not shown.
TEST(CiLogsTest, PlainLogFileWhenThereIsNoCompressedOne) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  FakePod pod;
  const std::string plain = "2024-05-01T12:00:00Z plain log\n\x28\xb5\x2f\xfd not zstd";
  pod.addRaw("/data/gitea/actions_log/hollin/norvo/2e/1326.log", plain);
  ASSERT_TRUE(pod.addLog("/data/gitea/actions_log/hollin/norvo/2f/1327.log.zst", "zst\n"));
  // 1327 has both files. The .zst one is found first, so the .log one is never read.
  pod.addRaw("/data/gitea/actions_log/hollin/norvo/2f/1327.log", "the plain one, never read\n");

  // For 1326 only the .log file exists: the .zst attempt fails, the .log file is read, and stderr
  // stays empty.
  RunResult single = forge.run({"ci", "logs", "--task", "1326", "--logs"}, {{"PATH", pod.path()}});
  ASSERT_EQ(single.exitStatus, 0) << single.err;
  // The plain file is printed byte for byte, with nothing from zstd applied to it.
  EXPECT_TRUE(single.out == plain) << single.out;
  EXPECT_EQ(single.err, "");
  EXPECT_EQ(pod.calls(),
            "[exec][-n][dev][deployment/forgejo][-c][forgejo][--][cat]"
            "[/data/gitea/actions_log/hollin/norvo/2e/1326.log.zst]\n"
            "[exec][-n][dev][deployment/forgejo][-c][forgejo][--][cat]"
            "[/data/gitea/actions_log/hollin/norvo/2e/1326.log]\n");

  forge.handle(kTasksPath, taskPages({{taskJson(1326, "build", 862, "success"),
                                       taskJson(1327, "test", 862, "failure"),
                                       taskJson(1328, "lint", 862, "success")}}));
  RunResult all = forge.run({"ci", "logs", "--run", "862", "--logs"}, {{"PATH", pod.path()}});
  ASSERT_EQ(all.exitStatus, 0) << all.err;
  // The plain log is followed by the same single newline as a decompressed one.
  EXPECT_EQ(all.out, "=== Task 1326: build [success] ===\n" + plain +
                         "\n=== Task 1327: test [failure] ===\nzst\n\n"
                         "=== Task 1328: lint [success] ===\n");
  // Only when both files are missing: the first attempt's complaint, then the error.
  EXPECT_EQ(all.err,
            "cat: /data/gitea/actions_log/hollin/norvo/30/1328.log.zst: No such file or directory\n"
            "command terminated with exit code 1\n"
            "  error fetching logs: kubectl exec cat "
            "/data/gitea/actions_log/hollin/norvo/30/1328.log.zst or "
            "/data/gitea/actions_log/hollin/norvo/30/1328.log: exit status 1\n");
}

}  // namespace
}  // namespace norvo::test
