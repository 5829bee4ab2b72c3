// The shell as users meet it: the built binary, its exit status and both output streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/binary_runner.h"
#include "tests/support/build_paths.h"

namespace norvo::cli {
namespace {

using test::runNorvo;
using test::RunResult;

// The names under "Available Commands:" in a help text, in the order shown.
std::vector<std::string> listedCommands(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream lines(help);
  std::string line;
  bool inList = false;
  while (std::getline(lines, line)) {
    if (line == "Available Commands:") {
      inList = true;
    } else if (inList && line.starts_with("  ")) {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    } else if (inList) {
      break;
    }
  }
  return names;
}

TEST(BinaryTest, RootHelpListsTheGroups) {
  RunResult bare = runNorvo({});
  EXPECT_EQ(bare.exitStatus, 0);
  EXPECT_EQ(bare.err, "");
  EXPECT_TRUE(bare.out.starts_with("KELM norvo monorepo toolkit\n\nUsage:\n  norvo [command]\n"))
      << bare.out;
  EXPECT_EQ(listedCommands(bare.out),
            (std::vector<std::string>{"agent", "ci", "completion", "dispatcher", "help", "relay",
                                      "version"}));
  EXPECT_EQ(bare.out.find("__complete"), std::string::npos);
  EXPECT_EQ(bare.out.find("__man"), std::string::npos);

  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = runNorvo(args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, bare.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(BinaryTest, GroupsListTheirCommandsSorted) {
  struct Case {
    std::vector<std::string> path;
    std::string shortText;
    std::set<std::string> allowed;   // what the group may hold
    std::set<std::string> required;  // what is registered by the group itself
  };
  const Case cases[] = {
      {{"agent"},
       "Agent session utilities (relay registration, wakeup listener)",
       {"wakeup", "register", "deregister", "slot-info", "done"},
       {"wakeup", "register", "deregister", "slot-info", "done"}},
      {{"ci"}, "Interact with Forgejo Actions CI", {"logs", "workflow"}, {"logs", "workflow"}},
      {{"ci", "workflow"}, "Manage Forgejo Actions workflows", {"list", "run"}, {"list", "run"}},
      {{"dispatcher"},
       "Non-LLM dispatcher that routes Forgejo events to Claude agent slots",
       {"run"},
       {"run"}},
      {{"completion"},
       "Generate the autocompletion script for the specified shell",
       {"bash", "fish", "powershell", "zsh"},
       {"bash", "fish", "powershell", "zsh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    RunResult bare = runNorvo(c.path);
    EXPECT_EQ(bare.exitStatus, 0);
    EXPECT_EQ(bare.err, "");
    std::string joined = "norvo";
    for (const std::string& word : c.path) joined += " " + word;
    EXPECT_NE(bare.out.find("Usage:\n  " + joined + " [command]\n"), std::string::npos) << bare.out;

    std::vector<std::string> names = listedCommands(bare.out);
    EXPECT_TRUE(std::ranges::is_sorted(names)) << testing::PrintToString(names);
    for (const std::string& name : names) EXPECT_TRUE(c.allowed.contains(name)) << name;
    for (const std::string& name : c.required) EXPECT_NE(std::ranges::find(names, name), names.end()) << name;

    // Help flags, the help command and ignored trailing words all show the same text.
    std::vector<std::vector<std::string>> variants;
    for (const char* extra : {"--help", "-h", "no-such-command"}) {
      variants.push_back(c.path);
      variants.back().push_back(extra);
    }
    variants.push_back({"help"});
    variants.back().insert(variants.back().end(), c.path.begin(), c.path.end());
    for (const auto& args : variants) {
      SCOPED_TRACE(testing::PrintToString(args));
      RunResult r = runNorvo(args);
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.out, bare.out);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(BinaryTest, VersionCommandAndFlagPrintTheSameLine) {
  RunResult command = runNorvo({"version"});
  EXPECT_EQ(command.exitStatus, 0);
  EXPECT_EQ(command.err, "");
  // "norvo version 0.1.0 (<git description>)"
  EXPECT_TRUE(command.out.starts_with("norvo version ")) << command.out;
  EXPECT_TRUE(command.out.ends_with(")\n")) << command.out;
  EXPECT_NE(command.out.find(" ("), std::string::npos) << command.out;

  RunResult flag = runNorvo({"--version"});
  EXPECT_EQ(flag.exitStatus, 0);
  EXPECT_EQ(flag.err, "");
  EXPECT_EQ(flag.out, command.out);
}

// Commands that make no HTTP call never load libcurl: it and its dependencies are most of what
// start-up would otherwise cost. The loader's own trace (LD_DEBUG=files) names every library it
// opens, also those opened later with dlopen.
TEST(BinaryTest, OnlyHttpCallsLoadLibcurl) {
  const std::filesystem::path parent =
      std::filesystem::path(testing::TempDir()) / ("norvo-binary-test-" + std::to_string(::getpid()));
  const std::filesystem::path slot = parent / "norvo-slot-3";
  std::filesystem::create_directories(slot);
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    bool loadsCurl;
  };
  const Case cases[] = {
      {{"--help"}, 0, false},
      {{"help", "agent"}, 0, false},
      {{"--version"}, 0, false},
      {{"completion", "bash"}, 0, false},
      {{"__complete", "ag"}, 0, false},
      {{"agent", "slot-info"}, 0, false},
      {{"dispatcher", "run"}, 1, false},            // no --slot: fails before any request
      {{"ci", "workflow", "run"}, 1, false},        // argument count
      {{"agent", "register", "--bogus"}, 1, false},  // unknown flag
      // The one case that sends a request (refused: nothing listens on the port).
      {{"agent", "done", "--dispatcher-url",
        "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort())},
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::RunOptions options;
    options.workingDirectory = slot.string();
    options.env["LD_DEBUG"] = "files";
    RunResult r = runNorvo(c.args, options);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_NE(r.err.find("file=libc.so.6"), std::string::npos) << "no loader trace: " << r.err;
    EXPECT_EQ(r.err.find("file=libcurl") != std::string::npos, c.loadsCurl) << r.err;
  }
  std::filesystem::remove_all(parent);
}

TEST(BinaryTest, UnknownFirstWordFails) {
  RunResult r = runNorvo({"dispatch", "run"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  const std::string message =
      "unknown command \"dispatch\" for \"norvo\"\n\nDid you mean this?\n\tdispatcher\n";
  EXPECT_EQ(r.err, "Error: " + message + "\nRun 'norvo --help' for usage.\n" + message + "\n");

  RunResult far = runNorvo({"frobnicate"});
  EXPECT_EQ(far.exitStatus, 1);
  EXPECT_EQ(far.out, "");
  EXPECT_EQ(far.err,
            "Error: unknown command \"frobnicate\" for \"norvo\"\n"
            "Run 'norvo --help' for usage.\n"
            "unknown command \"frobnicate\" for \"norvo\"\n");
}

TEST(BinaryTest, UnknownHelpTopic) {
  RunResult r = runNorvo({"help", "frobnicate"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(r.err.starts_with("Unknown help topic [`frobnicate`]\nUsage:\n  norvo [command]\n")) << r.err;
}

TEST(BinaryTest, EveryShellGetsAScript) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    RunResult r = runNorvo({"completion", shell});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(" __complete "), std::string::npos) << r.out;
  }
}

// Loads the bash script the documented way and asks it to complete `line` (the words typed,
// the last one being completed); returns what bash would offer, one per line.
RunResult bashComplete(const std::vector<std::string>& words) {
  std::string array;
  for (const std::string& word : words) array += " '" + word + "'";
  const std::string script =
      "source <(norvo completion bash) || exit 9\n"
      "COMP_WORDS=(" + array + ")\n"
      "COMP_CWORD=" + std::to_string(words.size() - 1) + "\n"
      "__norvo_complete\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  test::RunOptions options;
  const char* path = std::getenv("PATH");
  options.env["PATH"] = std::filesystem::path(::norvo::test::norvoBinary()).parent_path().string() + ":" +
                        (path != nullptr ? path : "/usr/bin:/bin");
  return test::runProgram("/bin/bash", {"--norc", "--noprofile", "-c", script}, options);
}

TEST(BinaryTest, BashScriptCompletesTheTree) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{"norvo", "c"}, "ci\ncompletion\n"},
      {{"norvo", "completion", ""}, "bash\nfish\npowershell\nzsh\n"},
      {{"norvo", "completion", "p"}, "powershell\n"},
      {{"norvo", "completion", "bash", "--h"}, "--help\n"},
      {{"norvo", "--help", "comp"}, "completion\n"},
      {{"norvo", "zz"}, "\n"},  // nothing offered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    RunResult r = bashComplete(c.words);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

}  // namespace
}  // namespace norvo::cli
