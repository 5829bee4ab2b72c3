/*
 * Builds a small tree and checks the roff text that manPage produces for a leaf and for a group,
 * the file name derived from a command path, and writeManPages. The tree includes a hidden
 * command, so the tests also show that hidden commands get no page and no listing. writeManPages
 * returns a Status whose error text names the directory that could not be made.
 */
#include "src/cli/man_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace norvo::cli {
namespace {

Command testTree() {
  Command root{.use = "norvo", .shortText = "KELM norvo monorepo toolkit"};
  Command& svc = root.add(Command{.use = "svc", .shortText = "Service commands"});
  svc.add(Command{
      .use = "start",
      .shortText = "Start the service",
      // Lines roff would take for requests, a backslash, an indented example.
      .longText = "Starts the service from C:\\srv.\n"
                  ".hidden is no request\n"
                  "'quoted' neither\n"
                  "\n"
                  "Example:\n"
                  "  norvo svc start --port 1\n",
      .flags = {{.name = "port", .type = FlagType::kInt, .defaultValue = "8080", .help = "listening port"},
                {.name = "dry-run", .type = FlagType::kBool, .help = "only print"}},
      .run = [](const Invocation&) -> Status { return {}; },
  });
  // Hidden, so it must get no page or listing, as the two later tests check.
  root.add(Command{.use = "__man", .run = [](const Invocation&) -> Status { return {}; }, .hidden = true});
  return root;
}

TEST(ManPageTest, LeafPage) {
  Command root = testTree();
  const Command& svc = *root.findChild("svc");
  CommandPath path{.chain = {&root, &svc, svc.findChild("start")}};
  // The chain's names are joined with '-' and given the section suffix ".1".
  EXPECT_EQ(manPageFileName(path), "norvo-svc-start.1");
  const std::string page = manPage(path, "norvo 1.2.3");
  const char* const parts[] = {
      ".TH \"NORVO-SVC-START\" \"1\" \"\" \"norvo 1.2.3\" \"norvo Manual\"\n",
      ".SH NAME\nnorvo\\-svc\\-start \\- Start the service\n",
      ".SH SYNOPSIS\n\\fBnorvo svc start [flags]\\fR\n",
      ".SH DESCRIPTION\n.PP\nStarts the service from C:\\esrv.\n\\&.hidden is no request\n\\&'quoted' neither\n",
      // A paragraph with an indented line is kept as written.
      ".PP\n.nf\nExample:\n  norvo svc start \\-\\-port 1\n.fi\n",
      ".TP\n\\fB\\-\\-port\\fR \\fIint\\fR\nlistening port (default 8080)\n",
      ".TP\n\\fB\\-\\-dry\\-run\\fR\nonly print\n",
      ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for start\n",
      ".SH SEE ALSO\n\\fBnorvo\\-svc\\fR(1)\n",
  };
  for (const char* part : parts) EXPECT_NE(page.find(part), std::string::npos) << part << "\nin:\n" << page;
  EXPECT_EQ(page.find(".SH COMMANDS"), std::string::npos);
}

TEST(ManPageTest, GroupPageListsItsCommands) {
  Command root = testTree();
  const std::string page = manPage(CommandPath{.chain = {&root}}, "norvo 1.2.3");
  EXPECT_NE(page.find(".SH SYNOPSIS\n\\fBnorvo [command]\\fR\n"), std::string::npos) << page;
  // A group page lists each visible child as a cross-reference with its short text.
  EXPECT_NE(page.find(".SH COMMANDS\n.TP\n\\fBnorvo\\-svc\\fR(1)\nService commands\n"), std::string::npos) << page;
  EXPECT_EQ(page.find("__man"), std::string::npos) << page;
}

TEST(ManPageTest, WritesOnePagePerVisibleCommand) {
  Command root = testTree();
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "norvo-man-test" / "man1";
  std::filesystem::remove_all(dir.parent_path());
  ASSERT_TRUE(writeManPages(root, dir.string(), "norvo 1.2.3"));
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.insert(entry.path().filename());
  // Exactly three pages are written: root, svc and start, with none for __man.
  EXPECT_EQ(files, (std::set<std::string>{"norvo.1", "norvo-svc.1", "norvo-svc-start.1"}));

  // A directory that cannot be made is an error naming it.
  const std::filesystem::path blocker = dir.parent_path() / "file";
  // A regular file where a directory is needed, so creating man1 below it must fail.
  std::ofstream(blocker) << "x";
  Status status = writeManPages(root, (blocker / "man1").string(), "norvo 1.2.3");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("writing man pages: " + (blocker / "man1").string() + ": "))
      << status.error().text();
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace norvo::cli
