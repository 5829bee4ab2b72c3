// `norvo ci workflow list` and `run` as a binary against a stand-in Forgejo over HTTPS.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/forgejo/forge_stand_in.h"

namespace norvo::test {
namespace {

// The listing reads this directory first. Only a 404 here moves it on to other directories.
constexpr const char* kContentsPath = "/api/v1/repos/hollin/norvo/contents/.forgejo/workflows";
constexpr const char* kDispatchPath =
    "/api/v1/repos/hollin/norvo/actions/workflows/ci.yml/dispatches";

// Builds one element of Forgejo's contents listing. Only name, path and type vary; the other
// members are filler the command must ignore. The name goes through jsonString because it is a
// JSON string, while the path is spliced in raw. Braces are doubled for fmt.
std::string entry(std::string_view name, std::string_view type = "file",
                  std::string_view directory = ".forgejo/workflows") {
  return fmt::format(
      R"({{"name":{},"path":"{}/{}","sha":"1f0c9a","last_commit_sha":"6f1d2c0",)"
      R"("type":"{}","size":812,"encoding":null,"content":null,"target":null,)"
      R"("url":"https://forgejo.example.com/api/v1/repos/hollin/norvo/contents/x",)"
      R"("html_url":"https://forgejo.example.com/hollin/norvo/src/branch/main/x",)"
      R"("download_url":"https://forgejo.example.com/hollin/norvo/raw/branch/main/x",)"
      R"("_links":{{"self":"https://forgejo.example.com/x"}}}})",
      jsonString(name), directory, name, type);
}

// Every entry is printed in listing order, directories included. The name column is padded by
// characters, not bytes, so ünïcode.yaml lines up with ci.yml. A name wider than the column is
// kept whole and followed by one space. The rule under the header is 80 dashes.
TEST(WorkflowListTest, PrintsEveryEntryInOrder) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  std::string longName = "publish-homebrew-packages-for-every-platform.yml";  // 48 characters
  forge.respond(kContentsPath, 200,
                         "[" + entry("ci.yml") + "," + entry("drafts", "dir") + "," +
                             entry(longName) + "," + entry("ünïcode.yaml") + "]");

  RunResult result = forge.run({"ci", "workflow", "list"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out,
            "FILE                                     PATH\n" + std::string(80, '-') + "\n" +
                "ci.yml                                   .forgejo/workflows/ci.yml\n"
                "drafts                                   .forgejo/workflows/drafts\n" +
                longName + " .forgejo/workflows/" + longName + "\n" +
                "ünïcode.yaml                             .forgejo/workflows/ünïcode.yaml\n");
  // A 200 on the first directory means exactly one request, carrying the token and asking for
  // JSON.
  auto requests = forge.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kContentsPath);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("token ") + kToken);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

// --json prints a compact array holding only name and path, in listing order, followed by one line
// feed.
TEST(WorkflowListTest, JsonArrayOfNameAndPath) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  std::string longName = "publish-homebrew-packages-for-every-platform.yml";
  forge.respond(kContentsPath, 200, "[" + entry("ci.yml") + "," + entry(longName) + "]");
  RunResult result = forge.run({"ci", "workflow", "list", "--json"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml"},)"
                        R"({"name":")" + longName + R"(","path":".forgejo/workflows/)" +
                            longName + "\"}]\n");

  forge.respond(kContentsPath, 200, "[]");
  RunResult empty = forge.run({"ci", "workflow", "list", "--json"});
  EXPECT_EQ(empty.exitStatus, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");
}

TEST(WorkflowListTest, EmptyAndFailingListings) {
  const std::string notFound = R"({"errors":null,"message":"GetContentsOrList","url":"x"})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    int wantExit;
    std::string want;  // standard output on success, else the error
  };
  // A 404 quotes the status and body after "listing workflows:". A single object where an array is
  // expected fails to decode, and so does an empty body.
  std::vector<Case> cases = {
      {"empty directory", 200, "[]", 0, "no workflows found\n"},
      {"no workflows directory", 404, notFound, 1, "listing workflows: HTTP 404: " + notFound},
      {"a file, not a directory", 200, entry("ci.yml"), 1,
       "listing workflows: cannot unmarshal object into array"},
      {"empty answer", 200, "", 1, "listing workflows: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeStandIn& forge = ForgeStandIn::fresh();
    forge.respond(kContentsPath, c.status, c.body);
    RunResult result = forge.run({"ci", "workflow", "list"});
    EXPECT_EQ(result.exitStatus, c.wantExit);
    // On success stdout is compared whole; on failure only the last stderr line, where the error
    // is printed.
    EXPECT_EQ(c.wantExit == 0 ? result.out : lastErrorLine(result.err), c.want);
  }
}

// Forgejo runs the workflows of the first of .forgejo/workflows, .gitea/workflows and
// .github/workflows that exists; only "not found" moves the listing on to the next one.
TEST(WorkflowListTest, FallsBackToGiteaThenGithubWorkflowsOnlyWhenNotFound) {
  const std::string base = "/api/v1/repos/hollin/norvo/contents/";
  // A pretty-printed 404 body naming only the first path segment, e.g. ".forgejo" for
  // ".forgejo/workflows", ending in a line feed.
  auto notFound = [](std::string_view directory) {
    return pretty(fmt::format(
               R"({{"errors":["object does not exist [id: , rel_path: {}]"],)"
               R"("message":"The target couldn't be found.",)"
               R"("url":"https://forgejo.example.com/api/swagger"}})",
               directory.substr(0, directory.find('/')))) +
           "\n";
  };
  const std::string listing = "[" + entry("build.yml", "file", ".gitea/workflows") + "]";
  const std::string githubListing = "[" + entry("ci.yml", "file", ".github/workflows") + "]";
  // A 403 is not "not found", so it must stop the search at the first directory.
  const std::string forbidden =
      R"({"message":"token does not have at least one of required scope(s): [read:repository]",)"
      R"("url":"https://forgejo.example.com/api/swagger"})"
      "\n";
  struct Answer {
    int status;
    std::string body;
  };
  struct Case {
    std::string name;
    // Only as many answers as the command should ask for; the index picks the directory from
    // directories below.
    std::vector<Answer> answers;  // for .forgejo, .gitea and .github, as far as asked
    int wantExit;
    std::string want;  // standard output on success, else the error
  };
  const std::string header = "FILE                                     PATH\n" + std::string(80, '-') + "\n";
  // When all three are missing, the .forgejo answer is reported, not the last one. An error other
  // than 404 on any directory ends the search.
  std::vector<Case> cases = {
      {".gitea after a missing .forgejo",
       {{404, notFound(".forgejo/workflows")}, {200, listing}},
       0,
       header + "build.yml                                .gitea/workflows/build.yml\n"},
      {".github after two missing ones",
       {{404, notFound(".forgejo/workflows")}, {404, notFound(".gitea/workflows")},
        {200, githubListing}},
       0,
       header + "ci.yml                                   .github/workflows/ci.yml\n"},
      {"an empty .forgejo directory is the one Forgejo uses", {{200, "[]"}}, 0,
       "no workflows found\n"},
      {"all three missing: the answer for .forgejo",
       {{404, notFound(".forgejo/workflows")}, {404, notFound(".gitea/workflows")},
        {404, notFound(".github/workflows")}},
       1,
       "listing workflows: HTTP 404: " + notFound(".forgejo/workflows")},
      {"another refusal ends the search", {{403, forbidden}}, 1,
       "listing workflows: HTTP 403: " + forbidden},
      {"also on the second directory",
       {{404, notFound(".forgejo/workflows")}, {500, "boom\n"}},
       1,
       "listing workflows: HTTP 500: boom\n"},
  };
  const std::string directories[] = {".forgejo/workflows", ".gitea/workflows",
                                     ".github/workflows"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeStandIn& forge = ForgeStandIn::fresh();
    // Each answer is registered for its directory and that target expected in the same order.
    // targets() must then equal this exact prefix, which shows the command asks nothing beyond its
    // stopping point.
    std::vector<std::string> wantTargets;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      forge.respond(base + directories[i], c.answers[i].status, c.answers[i].body);
      wantTargets.push_back(base + directories[i]);
    }
    RunResult result = forge.run({"ci", "workflow", "list"});
    EXPECT_EQ(result.exitStatus, c.wantExit) << result.err;
    if (c.wantExit == 0) {
      EXPECT_EQ(result.out, c.want);
    } else {
      EXPECT_EQ(result.out, "");
      // The body is quoted verbatim, its own line feed included, on a line starting with "Error:
      // ".
      EXPECT_NE(result.err.find("Error: " + c.want + "\n"), std::string::npos) << result.err;
    }
    EXPECT_EQ(forge.targets(), wantTargets);
  }
}

TEST(WorkflowRunTest, DispatchesOnTheRef) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string wantBody;
    std::string wantOut;
  };
  std::vector<Case> cases = {
      {"default ref", {}, R"({"ref":"main"})", "Dispatched ci.yml on ref \"main\"\n"},
      {"ref needing escapes",
       {"--ref", "feat/\"x\"<&>\\ü\t"},
       R"({"ref":"feat/\"x\"\u003c\u0026\u003e\\ü\t"})",
       "Dispatched ci.yml on ref \"feat/\\\"x\\\"<&>\\\\ü\\t\"\n"},
      {"inputs: keys sorted, split at the first \"=\", a later value wins",
       {"--input", "b=x=y", "--input", "a=1", "--ref", "dev", "--input", "a=<2>", "--input", "c="},
       R"({"ref":"dev","inputs":{"a":"\u003c2\u003e","b":"x=y","c":""}})",
       "Dispatched ci.yml on ref \"dev\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeStandIn& forge = ForgeStandIn::fresh();
    forge.respond(kDispatchPath, 204, "");
    std::vector<std::string> args = {"ci", "workflow", "run", "ci.yml"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult result = forge.run(args);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, c.wantOut);

    auto requests = forge.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, kDispatchPath);
    EXPECT_EQ(requests[0].body, c.wantBody);
    EXPECT_EQ(requests[0].header("Authorization"), std::string("token ") + kToken);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    // The length must match the expected body's byte count, so nothing extra is sent after the
    // JSON.
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(c.wantBody.size()));
  }
}

TEST(WorkflowRunTest, MalformedInputIsRefusedBeforeAnyRequest) {
  for (std::string input : {"novalue", "=value"}) {
    SCOPED_TRACE(input);
    ForgeStandIn& forge = ForgeStandIn::fresh();
    RunResult result = forge.run({"ci", "workflow", "run", "ci.yml", "--input", input});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lastErrorLine(result.err),
              "invalid argument \"" + input + "\" for \"--input\" flag: want key=value");
    EXPECT_TRUE(forge.targets().empty());
  }
}

// A refusal exits 1 with empty stdout, quoting status and body after "dispatching workflow:".
TEST(WorkflowRunTest, RefusedDispatch) {
  ForgeStandIn& forge = ForgeStandIn::fresh();
  const std::string refused = R"({"message":"workflow_dispatch not configured","url":"x"})";
  forge.respond(kDispatchPath, 422, refused);
  RunResult result = forge.run({"ci", "workflow", "run", "ci.yml"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(lastErrorLine(result.err), "dispatching workflow: HTTP 422: " + refused);
}

// FORGEJO_TOKEN is empty here, so the count message can only appear if arguments are checked
// before any token lookup.
TEST(WorkflowRunTest, ArgumentCountCheckedBeforeTheToken) {
  for (std::vector<std::string> extra :
       {std::vector<std::string>{}, std::vector<std::string>{"ci.yml", "other.yml"}}) {
    SCOPED_TRACE(extra.size());
    ForgeStandIn& forge = ForgeStandIn::fresh();
    std::vector<std::string> args = {"ci", "workflow", "run"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult result = forge.run(args, {{"FORGEJO_TOKEN", ""}});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lastErrorLine(result.err),
              fmt::format("accepts 1 arg(s), received {}", extra.size()));
    EXPECT_TRUE(forge.targets().empty());
  }
}

// Both commands stop at the token lookup without sending any request.
TEST(WorkflowRunTest, WithoutTokenNothingIsSent) {
  for (std::string command : {"list", "run"}) {
    SCOPED_TRACE(command);
    ForgeStandIn& forge = ForgeStandIn::fresh();
    std::vector<std::string> args = {"ci", "workflow", command};
    if (command == "run") args.push_back("ci.yml");
    RunResult result = forge.run(args, {{"FORGEJO_TOKEN", ""}});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lastErrorLine(result.err), "no token found; set FORGEJO_TOKEN or configure tea");
    EXPECT_TRUE(forge.targets().empty());
  }
}

// "ci" and "ci workflow" print help naming their subcommands and exit 0. "workflow" is not a
// top-level command and exits 1.
TEST(WorkflowCommandsTest, GroupSitsUnderCi) {
  RunResult ci = runNorvo({"ci"});
  EXPECT_EQ(ci.exitStatus, 0);
  EXPECT_NE(ci.out.find("workflow"), std::string::npos) << ci.out;
  RunResult workflow = runNorvo({"ci", "workflow"});
  EXPECT_EQ(workflow.exitStatus, 0);
  EXPECT_NE(workflow.out.find("list"), std::string::npos) << workflow.out;
  RunResult top = runNorvo({"workflow"});
  EXPECT_EQ(top.exitStatus, 1);
}

}  // namespace
}  // namespace norvo::test
