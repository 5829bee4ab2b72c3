/*
 * Tests runProcess, lookPath and runPipeline by running ordinary system tools and small shell
 * scripts. ScopedEnv and TempDir give a test its own environment values and a scratch directory,
 * and undo both on exit. bigText builds inputs far larger than a pipe holds. The cases cover
 * feeding and reading at once, standard error capture or pass-through, exact failure texts, PATH
 * search rules, SIGPIPE staying out of this process, and two-child pipelines.
 */
#include "src/common/os/process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvo {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // An absent value unsets the variable. The old value is copied before setenv, which may
  // invalidate the string getenv returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  // mkdtemp fills in the trailing XXXXXX in place, which is why the pattern is held in a mutable
  // string.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "norvo-process-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

  // Writes a script that starts with #!/bin/sh. With executable set to false the mode is 0644, so
  // tests can see how a file without execute bits is treated.
  fs::path writeScript(const std::string& name, const std::string& body, bool executable = true) {
    fs::path file = path_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << body;
    ::chmod(file.c_str(), executable ? 0755 : 0644);
    return file;
  }

 private:
  fs::path path_;
};

// Numbered lines make any shift or loss in a copy show as a mismatch. The text is then cut to
// exactly size bytes, which may split the last line.
std::string bigText(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

TEST(ProcessTest, FeedsInputWhileReadingOutputWithoutDeadlock) {
  // Far beyond any pipe buffer in both directions: cat echoes while it is still being fed.
  std::string input = bigText(8 * 1024 * 1024);
  // A NUL byte in the middle checks that input and output are handled as counted bytes, not as C
  // strings.
  input[12345] = '\0';
  auto result = runProcess({.args = {"cat"}, .input = input});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(result->out == input) << "output differs, size " << result->out.size();
}

TEST(ProcessTest, StandardInputWithoutFeedIsEmpty) {
  auto result = runProcess({.args = {"wc", "-c"}});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(std::stoi(result->out), 0);
}

TEST(ProcessTest, ChildThatStopsReadingEarlyIsJudgedByItsExitStatus) {
  std::string input = bigText(4 * 1024 * 1024);
  // head exits after 10 bytes while megabytes are still unwritten, yet the run succeeds, so the
  // input it never read is not turned into an error.
  auto head = runProcess({.args = {"head", "-c", "10"}, .input = input});
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(head->out, input.substr(0, 10));

  auto failing = runProcess({.args = {"sh", "-c", "exit 4"}, .input = input});
  ASSERT_FALSE(failing.has_value());
  // The child exits non-zero without reading, and the failure reported is its exit status, not a
  // write error.
  EXPECT_EQ(failing.error().text(), "exit status 4");
}

TEST(ProcessTest, StandardErrorCapturedOrPassedThrough) {
  std::vector<std::string> args = {"sh", "-c", "printf out; printf 'err\\n' >&2"};

  // CaptureStderr redirects this process's descriptor 2, so anything a child inherits there also
  // lands in seen.
  testing::internal::CaptureStderr();
  auto captured = runProcess({.args = args, .stderrMode = StderrMode::kCapture});
  std::string seen = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(captured.has_value()) << captured.error().text();
  EXPECT_EQ(captured->out, "out");
  EXPECT_EQ(captured->err, "err\n");
  EXPECT_EQ(seen, "");

  testing::internal::CaptureStderr();
  // The default stderrMode passes the child's standard error through: err stays empty and the text
  // reaches this process's stream.
  auto inherited = runProcess({.args = args});
  seen = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(inherited.has_value()) << inherited.error().text();
  EXPECT_EQ(inherited->out, "out");
  EXPECT_EQ(inherited->err, "");
  EXPECT_EQ(seen, "err\n");
}

TEST(ProcessTest, ArgumentsAndEnvironmentReachTheChildUnchanged) {
  ScopedEnv env("NORVO_PROCESS_TEST", "from parent");
  // With sh -c, the word after the script becomes $0, so the next four are $1 to $4. Each arrives
  // intact: the space, the literal $HOME, the shell metacharacters, and the empty string shown by
  // the empty field before the environment value.
  auto result = runProcess({.args = {"sh", "-c", "printf '%s|' \"$@\" \"$NORVO_PROCESS_TEST\"",
                                     "sh", "a b", "$HOME", "; rm -rf /", ""}});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->out, "a b|$HOME|; rm -rf /||from parent|");
}

TEST(ProcessTest, FailuresInThePlatformsWords) {
  TempDir dir;
  dir.writeScript("not-executable", "exit 0\n", /*executable=*/false);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // Each failure must give exactly this text. The cases are a program not on PATH, a non-zero
  // exit, death by SIGTERM reported as terminated, and a file lacking execute permission named by
  // its full path.
  std::vector<Case> cases = {
      {"not on PATH", {"norvo-no-such-tool"},
       R"(exec: "norvo-no-such-tool": executable file not found in $PATH)"},
      {"exit status", {"sh", "-c", "exit 1"}, "exit status 1"},
      {"killed by signal", {"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
      {"not executable", {(dir.path() / "not-executable").string()},
       "exec: \"" + (dir.path() / "not-executable").string() + "\": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runProcess({.args = c.args, .stderrMode = StderrMode::kCapture});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.want);
  }
}

TEST(ProcessTest, LookPathSearchesAbsoluteEntriesInOrderOnly) {
  TempDir first, second;
  first.writeScript("tool", "echo first\n");
  second.writeScript("tool", "echo second\n");
  first.writeScript("plain", "exit 0\n", /*executable=*/false);
  second.writeScript("plain", "exit 0\n");
  // In the first entry, a directory with the tool's name must be passed over in favour of the
  // script of that name in the second entry.
  fs::create_directory(first.path() / "dir-tool");
  second.writeScript("dir-tool", "exit 0\n");

  std::string both = first.path().string() + ":" + second.path().string();
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::string program;
    std::string want;  // the path found, or the whole error
  };
  // In the last case the relative entry names no existing directory and is skipped. The absolute
  // entry ending in /. is used as written, so the found path keeps the dot.
  std::vector<Case> cases = {
      {"first entry wins", both, "tool", (first.path() / "tool").string()},
      {"non-executable file skipped", both, "plain", (second.path() / "plain").string()},
      {"directory skipped", both, "dir-tool", (second.path() / "dir-tool").string()},
      {"PATH unset", std::nullopt, "tool",
       R"(exec: "tool": executable file not found in $PATH)"},
      {"PATH empty", "", "tool", R"(exec: "tool": executable file not found in $PATH)"},
      {"relative entry without it passed over", "relative-dir-that-is-not-there:" + first.path().string() + "/.",
       "tool", (first.path() / "." / "tool").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("PATH", c.path);
    auto found = lookPath(c.program);
    EXPECT_EQ(found.has_value() ? *found : found.error().text(), c.want);
  }

  // A tool in the working directory is not run through an empty or relative PATH entry.
  fs::path oldCwd = fs::current_path();
  // The working directory holds an executable named tool, so a lookup through an empty entry, a
  // lone dot or a trailing colon would reach it there.
  fs::current_path(first.path());
  for (std::string path : {std::string(":/nonexistent"), std::string("."),
                           std::string("/nonexistent:")}) {
    SCOPED_TRACE("PATH=" + path);
    ScopedEnv env("PATH", path);
    auto found = runProcess({.args = {"tool"}});
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().text(),
              R"(exec: "tool": cannot run executable found relative to current directory)");
  }
  fs::current_path(oldCwd);
}

TEST(ProcessTest, WritingToAnExitedChildDoesNotRaiseSigpipe) {
  // If SIGPIPE reached this process the test program would die here.
  auto result = runProcess({.args = {"true"}, .input = bigText(1024 * 1024)});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // A SIGPIPE blocked in this thread would wait in the pending set rather than kill the process,
  // so that set is checked too.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

std::string joined(const std::vector<std::string>& blocks) {
  std::string text;
  for (const std::string& block : blocks) text += block;
  return text;
}

TEST(PipelineTest, StreamsTheFirstIntoTheSecondAndCollectsInBlocks) {
  TempDir dir;
  // The text is two full blocks plus 17 bytes. The checks below expect exactly three blocks, none
  // larger than kPipelineBlockSize.
  std::string text = bigText(2 * kPipelineBlockSize + 17);
  std::ofstream(dir.path() / "big", std::ios::binary) << text;
  PipelineOutput run = runPipeline({.args = {"cat", (dir.path() / "big").string()}},
                                   {.args = {"cat"}});
  ASSERT_TRUE(run.first.status.has_value()) << run.first.status.error().text();
  ASSERT_TRUE(run.second.status.has_value()) << run.second.status.error().text();
  EXPECT_TRUE(run.first.started && run.second.started);
  ASSERT_EQ(run.out.size(), 3u);
  for (const std::string& block : run.out) EXPECT_LE(block.size(), kPipelineBlockSize);
  EXPECT_TRUE(joined(run.out) == text);
}

TEST(PipelineTest, EitherChildEndingEarlyEndsThePipeline) {
  // The second stops reading at once: the endless first one dies of the broken pipe.
  PipelineOutput stopped = runPipeline({.args = {"yes"}}, {.args = {"head", "-c", "6"}});
  EXPECT_TRUE(stopped.second.status.has_value());
  // head -c 6 keeps three "y\n" lines, and its own success counts for the second child even though
  // the first failed.
  EXPECT_EQ(joined(stopped.out), "y\ny\ny\n");
  ASSERT_FALSE(stopped.first.status.has_value());
  EXPECT_EQ(stopped.first.status.error().text(), "signal: broken pipe");
  // brokenPipe marks that the first child died of SIGPIPE. The exit-status case below shows it is
  // false otherwise.
  EXPECT_TRUE(stopped.first.brokenPipe);

  // The first ends without writing: the second reads the end of its input.
  PipelineOutput empty = runPipeline({.args = {"sh", "-c", "exit 3"}},
                                     {.args = {"sh", "-c", "wc -c; echo oops >&2; exit 5"},
                                      .stderrMode = StderrMode::kCapture});
  ASSERT_FALSE(empty.first.status.has_value());
  EXPECT_EQ(empty.first.status.error().text(), "exit status 3");
  EXPECT_FALSE(empty.first.brokenPipe);
  ASSERT_FALSE(empty.second.status.has_value());
  EXPECT_EQ(empty.second.status.error().text(), "exit status 5");
  // wc -c counted zero bytes because the first child closed its end of the pipe without writing.
  EXPECT_EQ(std::stoi(joined(empty.out)), 0);
  EXPECT_EQ(empty.err, "oops\n");
}

TEST(PipelineTest, EachChildsStandardErrorCapturedOrPassedThrough) {
  // More than a pipe holds, so a first child whose standard error nobody read would block.
  const ProcessSpec first{.args = {"sh", "-c",
                                   "head -c 300000 /dev/zero | tr '\\0' e >&2; printf data"},
                          .stderrMode = StderrMode::kCapture};
  const ProcessSpec second{.args = {"sh", "-c", "cat; printf 'second\\n' >&2"},
                           .stderrMode = StderrMode::kCapture};

  testing::internal::CaptureStderr();
  // The first child writes 300000 bytes to standard error while its output also flows. The run
  // finishing at all shows that both streams were drained.
  PipelineOutput both = runPipeline(first, second);
  std::string seen = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(both.first.status.has_value()) << both.first.status.error().text();
  ASSERT_TRUE(both.second.status.has_value()) << both.second.status.error().text();
  EXPECT_EQ(joined(both.out), "data");
  EXPECT_EQ(both.firstErr, std::string(300000, 'e'));
  EXPECT_EQ(both.err, "second\n");
  EXPECT_EQ(seen, "");

  ProcessSpec passed = first;
  passed.args = {"sh", "-c", "printf 'first\\n' >&2; printf data"};
  passed.stderrMode = StderrMode::kInherit;
  testing::internal::CaptureStderr();
  PipelineOutput inherited = runPipeline(passed, second);
  seen = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(inherited.first.status.has_value()) << inherited.first.status.error().text();
  EXPECT_EQ(joined(inherited.out), "data");
  EXPECT_EQ(inherited.firstErr, "");
  EXPECT_EQ(inherited.err, "second\n");
  EXPECT_EQ(seen, "first\n");
}

TEST(PipelineTest, AMissingProgramStartsNeither) {
  TempDir dir;
  fs::path marker = dir.path() / "ran";
  std::vector<std::string> touch = {"sh", "-c", "touch '" + marker.string() + "'"};

  // When the first program is not found, the second is not launched, so the marker that the touch
  // script would create never appears.
  PipelineOutput firstMissing = runPipeline({.args = {"norvo-no-such-tool"}}, {.args = touch});
  ASSERT_FALSE(firstMissing.first.status.has_value());
  EXPECT_EQ(firstMissing.first.status.error().text(),
            R"(exec: "norvo-no-such-tool": executable file not found in $PATH)");
  EXPECT_FALSE(firstMissing.first.started || firstMissing.second.started);

  PipelineOutput secondMissing = runPipeline({.args = touch}, {.args = {"norvo-no-such-tool"}});
  EXPECT_TRUE(secondMissing.first.status.has_value());
  ASSERT_FALSE(secondMissing.second.status.has_value());
  EXPECT_EQ(secondMissing.second.status.error().text(),
            R"(exec: "norvo-no-such-tool": executable file not found in $PATH)");
  // Even when only the second program is missing, the first is not launched. Both are looked up
  // before either starts.
  EXPECT_FALSE(secondMissing.first.started || secondMissing.second.started);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace norvo
