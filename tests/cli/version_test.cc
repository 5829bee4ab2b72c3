// The version command and flag, and hidden commands, as execute() runs them.
#include "src/cli/version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "src/cli/command.h"
#include "src/cli/completion.h"
#include "src/cli/resolve.h"

namespace norvo::cli {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class VersionTest : public testing::Test {
 protected:
  VersionTest() {
    root_.add(Command{
        .use = "svc",
        .shortText = "Service commands",
        .run = [](const Invocation&) -> Status { return {}; },
    });
    root_.add(Command{
        .use = "__tool",
        .shortText = "For the build",
        .run =
            [this](const Invocation& in) -> Status {
              ++toolRuns_;
              in.out() << "tool ran\n";
              return {};
            },
        .hidden = true,
    });
    addVersionCommand(root_, "1.2.3 (v1.2.3-4-gabcdef0)");
  }

  Outcome run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int status = execute(root_, args, out, err);
    return {status, out.str(), err.str()};
  }

  int toolRuns_ = 0;
  Command root_ = makeRoot();
};

TEST_F(VersionTest, CommandAndFlagPrintTheVersion) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"--version"}, {"--version=true"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "norvo version 1.2.3 (v1.2.3-4-gabcdef0)\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(VersionTest, RootHelpShowsCommandAndFlag) {
  const std::string help = run({}).out;
  EXPECT_NE(help.find("\n  version     Print the version of norvo\n"), std::string::npos) << help;
  EXPECT_NE(help.find("\nFlags:\n      --version   version for norvo\n  -h, --help      help for norvo\n"),
            std::string::npos)
      << help;
  // Help wins over the version, and a false flag is no request.
  EXPECT_EQ(run({"--version", "--help"}).out, help);
  EXPECT_EQ(run({"--version=false"}).out, help);
}

TEST_F(VersionTest, FlagBelongsToTheRootOnly) {
  Outcome o = run({"svc", "--version"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Error: unknown flag: --version\n")) << o.err;
}

TEST_F(VersionTest, HiddenCommandsRunButAreNeverOffered) {
  Outcome o = run({"__tool"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "tool ran\n");
  EXPECT_EQ(toolRuns_, 1);

  EXPECT_EQ(run({}).out.find("__tool"), std::string::npos);
  EXPECT_EQ(suggestionsFor(root_, "__too"), "");
  EXPECT_EQ(completionCandidates(root_, {"__"}), ":nofiles\n");
  EXPECT_EQ(completionCandidates(root_, {"v"}), "version\tPrint the version of norvo\n:nofiles\n");
}

}  // namespace
}  // namespace norvo::cli
