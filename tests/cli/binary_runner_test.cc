// The runner other tests use to drive the built binary, checked against /bin/sh.
#include "tests/support/binary_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

namespace norvo::test {
namespace {

using namespace std::chrono_literals;

// The shell prints the set variable, ${NORVO_RUNNER_GONE-unset} to show the unset one is gone, the
// working directory and $1. Because "sh" fills $0, "it's one word" arrives whole as $1.
TEST(BinaryRunnerTest, RunsWithEnvironmentAndDirectory) {
  setenv("NORVO_RUNNER_GONE", "still here", 1);
  RunOptions options;
  options.env["NORVO_RUNNER_SET"] = "a b";
  options.unsetEnv = {"NORVO_RUNNER_GONE"};
  options.workingDirectory = "/";
  RunResult r = runProgram(
      "/bin/sh",
      {"-c", "echo \"$NORVO_RUNNER_SET|${NORVO_RUNNER_GONE-unset}|$PWD|$(pwd)|$1\"; read x; echo \"[$x]\" >&2; exit 3",
       "sh", "it's one word"},
      options);
  // Restores the test process's own environment after the run.
  unsetenv("NORVO_RUNNER_GONE");
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "a b|unset|/|/|it's one word\n");
  // read gets end-of-file from /dev/null, so x is empty and "[]" is printed.
  EXPECT_EQ(r.err, "[]\n");  // standard input is /dev/null
}

TEST(BinaryRunnerTest, DrainsLargeOutputOnBothStreams) {
  // 300 000 bytes go to each stream, and both must arrive in full.
  RunResult r = runProgram("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
}

TEST(BinaryRunnerTest, KillsOnTimeOut) {
  RunOptions options;
  options.timeout = 200ms;
  // exec replaces the shell with sleep, so the timeout kills the sleeping program itself; what was
  // printed before the kill is kept.
  RunResult r = runProgram("/bin/sh", {"-c", "echo started; exec sleep 30"}, options);
  EXPECT_TRUE(r.timedOut);
  // A killed child reports the negated signal number.
  EXPECT_EQ(r.exitStatus, -SIGKILL);
  EXPECT_EQ(r.out, "started\n");
}

TEST(BinaryRunnerTest, ReportsASpawnFailure) {
  RunResult r = runProgram("/nonexistent/program", {});
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(r.err, "spawning /nonexistent/program: No such file or directory");
}

TEST(BinaryRunnerTest, LongRunningProcessLinesSignalsAndWait) {
  NorvoProcess p;
  ASSERT_TRUE(p.startProgram(
      "/bin/sh", {"-c", "trap 'printf bye; exit 7' TERM; echo one; echo two >&2; echo three; "
                        "while :; do sleep 0.05; done"}));
  EXPECT_EQ(p.readStdoutLine(10s), "one");
  EXPECT_TRUE(p.waitForStderr("two", 10s));
  EXPECT_EQ(p.readStdoutLine(10s), "three");
  // A short timeout with nothing printed yields nullopt, and wait() does the same while the child
  // runs.
  EXPECT_EQ(p.readStdoutLine(100ms), std::nullopt);  // nothing more yet
  EXPECT_EQ(p.wait(100ms), std::nullopt);
  EXPECT_TRUE(p.running());

  EXPECT_TRUE(p.sendSignal(SIGTERM));
  EXPECT_EQ(p.wait(10s), 7);
  EXPECT_FALSE(p.running());
  // The trap's last output has no line feed and is still returned as a line.
  EXPECT_EQ(p.readStdoutLine(1s), "bye");  // a last line without line feed
  EXPECT_EQ(p.readStdoutLine(1s), std::nullopt);
  EXPECT_EQ(p.out(), "one\nthree\nbye");
  EXPECT_EQ(p.readStderrLine(1s), "two");
  EXPECT_FALSE(p.waitForStderr("never", 1s));  // the stream has ended
  EXPECT_FALSE(p.sendSignal(SIGTERM));
}

TEST(BinaryRunnerTest, DestructorKillsARunningChild) {
  pid_t pid;
  {
    NorvoProcess p;
    ASSERT_TRUE(p.startProgram("/bin/sh", {"-c", "sleep 30 & wait"}));
    // The pid is kept so it can be probed after the destructor has run.
    pid = p.pid();
  }
  // Reaped: the process id no longer names our child.
  EXPECT_EQ(kill(pid, 0), -1);
}

TEST(BinaryRunnerTest, FreeLoopbackPort) {
  int port = freeLoopbackPort();
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);
}

}  // namespace
}  // namespace norvo::test
