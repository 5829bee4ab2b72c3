/*
 * Runs execute in-process against a small tree and captures its status and both streams as
 * strings. testTree adds a svc group under makeRoot, with three leaves that differ in flags,
 * argument rules and whether they have a run function. The start leaf's run function writes what
 * it receives into a Seen owned by the fixture, so tests can check that values reach it and that
 * help or errors never call it. suggestionsFor and completionCandidates are also called directly,
 * and completion output is compared with what the hidden __complete command prints through
 * execute.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "src/cli/command.h"
#include "src/cli/completion.h"
#include "src/cli/resolve.h"

namespace norvo::cli {
namespace {

// What a run function saw, for checking that values reach it.
struct Seen {
  // Counts calls of a run function, so tests can prove that help requests and argument or flag
  // errors return before any leaf runs.
  int runs = 0;
  std::vector<std::string> args;
  std::int64_t port = 0;
  std::vector<std::string> tags;
};

// The run lambdas capture seen by reference, so seen must outlive the returned tree. svc's zone
// flag belongs to the group only, start has one flag of each type, copy requires exactly one
// argument, and audit has no run function.
Command testTree(Seen& seen) {
  Command root = makeRoot();
  Command& svc = root.add(Command{
      .use = "svc",
      .shortText = "Service commands",
      .flags = {{.name = "zone", .help = "zone to act in"}},
  });
  svc.add(Command{
      .use = "start",
      .shortText = "Start the service",
      .longText = "Starts the service.\n\nExamples:\n  norvo svc start --port 1\n",
      .flags =
          {
              {.name = "port", .type = FlagType::kInt, .defaultValue = "8080", .help = "listening port"},
              {.name = "name", .help = "display name"},
              {.name = "tag", .type = FlagType::kStringList, .help = "tag (repeatable)"},
              {.name = "dry-run", .type = FlagType::kBool, .help = "only print"},
              {.name = "mode", .defaultValue = "fast", .help = "speed"},
          },
      .run =
          [&seen](const Invocation& in) -> Status {
            ++seen.runs;
            seen.args = in.args();
            seen.port = in.integer("port");
            seen.tags = in.list("tag");
            // A name of "fail" is the only way to make this leaf return an error, which the
            // failing-leaf test uses.
            if (in.string("name") == "fail") return fail("starting service: boom");
            in.out() << "started\n";
            return {};
          },
  });
  svc.add(Command{
      .use = "copy <file>",
      .shortText = "Copy one file",
      .run = [&seen](const Invocation&) -> Status { ++seen.runs; return {}; },
      .exactArgs = 1,
  });
  svc.add(Command{.use = "audit", .shortText = "Audit the service"});
  return root;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class ExecuteTest : public testing::Test {
 protected:
  Outcome run(const std::vector<std::string>& args) {
    // Fresh streams for each call, so one run's output never leaks into the next Outcome.
    std::ostringstream out, err;
    int status = execute(root_, args, out, err);
    return {status, out.str(), err.str()};
  }

  Seen seen_;
  // Members are initialised in declaration order, so seen_ exists before testTree captures a
  // reference to it.
  Command root_ = testTree(seen_);
};

constexpr char kRootHelp[] =
    "KELM norvo monorepo toolkit\n"
    "\n"
    "Usage:\n"
    "  norvo [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  svc         Service commands\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for norvo\n"
    "\n"
    "Use \"norvo [command] --help\" for more information about a command.\n";

// The commands are listed alphabetically although they were added as start, copy, audit. The
// group's own zone flag is listed before the built-in help flag.
constexpr char kSvcHelp[] =
    "Service commands\n"
    "\n"
    "Usage:\n"
    "  norvo svc [command]\n"
    "\n"
    "Available Commands:\n"
    "  audit       Audit the service\n"
    "  copy        Copy one file\n"
    "  start       Start the service\n"
    "\n"
    "Flags:\n"
    "      --zone string   zone to act in\n"
    "  -h, --help          help for svc\n"
    "\n"
    "Use \"norvo svc [command] --help\" for more information about a command.\n";

TEST_F(ExecuteTest, GroupsPrintTheirHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kRootHelp);
    EXPECT_EQ(o.err, "");
  }
  // Below the root, words that name no subcommand are ignored.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"svc"}, {"svc", "--help"}, {"svc", "bogus", "words"}, {"help", "svc"}, {"help", "svc", "bogus"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kSvcHelp);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(ExecuteTest, LeafHelpShowsShortTextUsageThenLongText) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"svc", "start", "--help"}, {"svc", "start", "x", "-h", "--port", "1"}, {"help", "svc", "start"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    // The widest synopsis here is "--tag stringArray", at 17 characters, so "--port int" (10) gets
    // 7 padding spaces plus the 3-space gap. An int default is shown bare and a string default
    // quoted; flags without a default show none.
    EXPECT_EQ(o.out, std::string("Start the service\n\n") +
                         // The help column is as wide as the widest flag synopsis.
                         "Usage:\n"
                         "  norvo svc start [flags]\n"
                         "\n"
                         "Flags:\n"
                         "      --port int          listening port (default 8080)\n"
                         "      --name string       display name\n"
                         "      --tag stringArray   tag (repeatable)\n"
                         "      --dry-run           only print\n"
                         "      --mode string       speed (default \"fast\")\n"
                         "  -h, --help              help for start\n"
                         "\n"
                         "Starts the service.\n\nExamples:\n  norvo svc start --port 1\n");
    // No help spelling may run the leaf, whatever other flags follow.
    EXPECT_EQ(seen_.runs, 0);
  }
  Outcome copy = run({"svc", "copy", "--help"});
  EXPECT_EQ(copy.out,
            "Copy one file\n\nUsage:\n  norvo svc copy <file> [flags]\n\nFlags:\n  -h, --help   help for copy\n");
}

TEST_F(ExecuteTest, RunsLeafWithItsValues) {
  // "0b11" parses as 3, "x,y" stays one tag, and "a" and "b" are collected in order around the
  // flags.
  Outcome o = run({"svc", "start", "a", "--port", "0b11", "--tag", "x,y", "b", "--tag=z"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "started\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(seen_.runs, 1);
  EXPECT_EQ(seen_.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen_.port, 3);
  EXPECT_EQ(seen_.tags, (std::vector<std::string>{"x,y", "z"}));
}

TEST_F(ExecuteTest, FlagsBeforeTheSubcommandNameBelongToTheLeaf) {
  // The walk still reaches start although --port comes before its name, and --port is parsed as
  // start's flag.
  Outcome o = run({"svc", "--port", "7", "start"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(seen_.port, 7);
  EXPECT_TRUE(seen_.args.empty());
}

std::string failure(const std::string& message, const std::string& usage) {
  // An error is printed as "Error: " plus the message, then the usage block, then the bare message
  // again.
  return "Error: " + message + "\n" + usage + "\n" + message + "\n";
}

TEST_F(ExecuteTest, FailingLeafShowsMessageUsageAndMessageAgain) {
  // An error returned by run goes to stderr with the leaf's usage and exits 1, and nothing reaches
  // stdout.
  Outcome o = run({"svc", "start", "--name", "fail"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: starting service: boom\n"
                   "Usage:\n"
                   "  norvo svc start [flags]\n"
                   "\n"
                   "Flags:\n"
                   "      --port int          listening port (default 8080)\n"
                   "      --name string       display name\n"
                   "      --tag stringArray   tag (repeatable)\n"
                   "      --dry-run           only print\n"
                   "      --mode string       speed (default \"fast\")\n"
                   "  -h, --help              help for start\n"
                   "\n"
                   "starting service: boom\n");
}

TEST_F(ExecuteTest, CommandErrorsAreReportedBeforeRunning) {
  const std::string copyUsage = "Usage:\n  norvo svc copy <file> [flags]\n\nFlags:\n  -h, --help   help for copy\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  };
  const Case cases[] = {
      {{"svc", "copy"}, "accepts 1 arg(s), received 0", copyUsage},
      {{"svc", "copy", "a", "b"}, "accepts 1 arg(s), received 2", copyUsage},
      {{"svc", "copy", "--port", "1"}, "unknown flag: --port", copyUsage},
      // Flags are local: the group's flag is not accepted on its leaf.
      {{"svc", "copy", "a", "--zone", "eu"}, "unknown flag: --zone", copyUsage},
      {{"svc", "copy", "a", "-v"}, "unknown shorthand flag: 'v' in -v", copyUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, failure(c.message, c.usage));
  }
  EXPECT_EQ(seen_.runs, 0);

  // A flag error on a group shows the group's usage, not a leaf's.
  Outcome group = run({"svc", "--bogus"});
  EXPECT_EQ(group.status, 1);
  EXPECT_TRUE(group.err.starts_with("Error: unknown flag: --bogus\nUsage:\n  norvo svc [command]\n"))
      << group.err;
  EXPECT_TRUE(group.err.ends_with("\nunknown flag: --bogus\n")) << group.err;
}

TEST_F(ExecuteTest, UnknownFirstWord) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "SVX" still suggests svc despite its case. "hel" gets no suggestion although it is a prefix of
  // help. A help flag before an unknown word does not prevent the error. The double quote in a"b
  // is backslash-escaped in the message.
  const Case cases[] = {
      {{"zzzzzz"}, "unknown command \"zzzzzz\" for \"norvo\""},
      {{"sv"}, "unknown command \"sv\" for \"norvo\"\n\nDid you mean this?\n\tsvc\n"},
      {{"SVX", "start"}, "unknown command \"SVX\" for \"norvo\"\n\nDid you mean this?\n\tsvc\n"},
      // A prefix suggests however far away; help is never suggested.
      {{"comp"}, "unknown command \"comp\" for \"norvo\"\n\nDid you mean this?\n\tcompletion\n"},
      {{"hel"}, "unknown command \"hel\" for \"norvo\""},
      {{"--help", "bogus"}, "unknown command \"bogus\" for \"norvo\""},
      {{"a\"b"}, "unknown command \"a\\\"b\" for \"norvo\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + c.message + "\nRun 'norvo --help' for usage.\n" + c.message + "\n");
  }
}

TEST_F(ExecuteTest, SuggestionsListEveryCloseNameInOrder) {
  Command root{.use = "norvo"};
  // A separate root, not the fixture tree; names are added unsorted, yet close matches come back
  // alphabetically, as "delete" then "deploy".
  for (const char* name : {"status", "deploy", "delete", "help"}) root.add(Command{.use = name});
  EXPECT_EQ(suggestionsFor(root, "de"), "\n\nDid you mean this?\n\tdelete\n\tdeploy\n");
  EXPECT_EQ(suggestionsFor(root, "stats"), "\n\nDid you mean this?\n\tstatus\n");
  // A different case and a pair of swapped letters still match deploy.
  EXPECT_EQ(suggestionsFor(root, "Deplyo"), "\n\nDid you mean this?\n\tdeploy\n");
  EXPECT_EQ(suggestionsFor(root, "xyzzy"), "");
}

TEST_F(ExecuteTest, UnknownHelpTopic) {
  Outcome o = run({"help", "bogus", "x`y"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  // The usage shown is the root help without its short-text heading. A plain topic is backticked,
  // and one containing a backtick is double-quoted instead. Status is still 0.
  std::string rootUsage = std::string(kRootHelp).substr(std::string("KELM norvo monorepo toolkit\n\n").size());
  EXPECT_EQ(o.err, "Unknown help topic [`bogus` \"x`y\"]\n" + rootUsage);
}

TEST_F(ExecuteTest, CompletionScriptsAreWrittenToOut) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    Outcome o = run({"completion", shell});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find(" __complete "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("norvo"), std::string::npos) << o.out;
  }
}

TEST_F(ExecuteTest, CompletionCandidates) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // Each candidate is "name<TAB>short text" followed by a directive line. ":nofiles" follows
  // offered names, while the cases where a flag value or a leaf's positional is expected give
  // ":files".
  const Case cases[] = {
      {{""},
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "help\tHelp about any command\n"
       "svc\tService commands\n:nofiles\n"},
      {{"s"}, "svc\tService commands\n:nofiles\n"},
      {{"svc", "st"}, "start\tStart the service\n:nofiles\n"},
      {{"svc", "--zone", "eu", "c"}, "copy\tCopy one file\n:nofiles\n"},
      {{"svc", "start", "--p"}, "--port\tlistening port\n:nofiles\n"},
      {{"svc", "copy", "-"}, "--help\thelp for copy\n:nofiles\n"},
      {{"svc", "start", "--port", ""}, ":files\n"},
      {{"svc", "start", "--port="}, ":files\n"},
      {{"svc", "start", "--dry-run", ""}, ":files\n"},
      {{"svc", "bogus", ""}, ":nofiles\n"},
      {{"nothing", ""}, ":nofiles\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(completionCandidates(root_, c.words), c.want);
    // The same words through the hidden __complete command must print exactly what
    // completionCandidates returns.
    std::vector<std::string> args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.want);
  }
}

TEST_F(ExecuteTest, HiddenCompleteCommandIsNeverShown) {
  EXPECT_EQ(run({}).out.find("__complete"), std::string::npos);
  // "__completion" is an unknown word close to "__complete", yet the hidden command never appears
  // among the suggestions.
  EXPECT_EQ(run({"__completion"}).err.find("__complete\n"), std::string::npos);
}

}  // namespace
}  // namespace norvo::cli
