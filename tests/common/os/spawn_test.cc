/*
 * Tests spawnChild and reapChild directly. runToEnd connects a fresh pipe to the child's standard
 * output, reads until end of file, and then waits for the exit status. The cases check which
 * ignored signals a child keeps under each SignalReset choice, and the environment, working
 * directory and standard-input file a SpawnRequest sets. They also check the system error codes
 * for a missing program or directory, and reaping without blocking and a second time.
 */
#include "src/common/os/spawn.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvo {
namespace {

// Everything the child writes to standard output, and its wait status.
struct Ran {
  std::string out;
  int status = -1;
};

Ran runToEnd(SpawnRequest request) {
  Ran ran;
  Result<Pipe> pipe = makePipe();
  EXPECT_TRUE(pipe.has_value());
  if (!pipe) return ran;
  request.stdoutFd = pipe->write.get();
  auto pid = spawnChild(request);
  // The parent's copy of the write end is closed right after the spawn. Otherwise read would never
  // see end of file, because this process would still hold a writer.
  pipe->write.reset();
  EXPECT_TRUE(pid.has_value()) << pid.error().message();
  if (!pid) return ran;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe->read.get(), buffer, sizeof buffer)) > 0;) {
    ran.out.append(buffer, static_cast<std::size_t>(n));
  }
  // The child is reaped only after its output ends, so a child that fills the pipe cannot stall
  // while the parent waits on it.
  auto status = reapChild(*pid, /*block=*/true);
  EXPECT_TRUE(status.has_value() && status->has_value());
  if (status && *status) ran.status = **status;
  return ran;
}

// Signals ignored here stay ignored in our own children (a command run under nohup keeps its
// children under it too), except SIGPIPE, which must end a writer whose reader went away; the
// test harness resets them all.
TEST(SpawnTest, IgnoredSignalsAndTheirReset) {
  // Both signals are ignored in this process first, and the old actions are put back at the end of
  // the test.
  struct sigaction ignore {}, oldHup{}, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &oldHup);
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  // The SigIgn mask in /proc puts signal n at bit n-1.
  constexpr unsigned long long kHup = 1ULL << (SIGHUP - 1), kPipe = 1ULL << (SIGPIPE - 1);
  struct Case {
    const char* name;
    SignalReset reset;
    bool hupIgnored;
  };
  const Case cases[] = {
      {"program's children", SignalReset::kBrokenPipe, true},
      {"test harness", SignalReset::kAll, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child's mask of ignored signals, as Linux shows it: "SigIgn:\t<hex>\n".
    Ran ran = runToEnd({.path = "/bin/grep", .args = {"grep", "SigIgn", "/proc/self/status"},
                        .signals = c.reset});
    ASSERT_TRUE(ran.out.starts_with("SigIgn:\t")) << ran.out;
    const unsigned long long ignored = std::stoull(ran.out.substr(8), nullptr, 16);
    EXPECT_EQ((ignored & kHup) != 0, c.hupIgnored);
    // SIGPIPE is back at its default under both choices, even though this process ignores it.
    EXPECT_EQ(ignored & kPipe, 0u);
  }
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
}

TEST(SpawnTest, EnvironmentDirectoryAndInput) {
  char input[] = "/tmp/norvo-spawn-XXXXXX";
  const int inputFd = ::mkstemp(input);
  ASSERT_GE(inputFd, 0);
  ASSERT_EQ(::write(inputFd, "fed", 3), 3);
  ::close(inputFd);
  ::setenv("NORVO_SPAWN_KEPT", "kept", 1);
  ::setenv("NORVO_SPAWN_GONE", "gone", 1);
  ::setenv("NORVO_SPAWN_REPLACED", "old", 1);
  // The script prints one field per setting and exits 4, so the status check shows the wait status
  // is passed through. environmentWith starts from this process's environment, replaces
  // NORVO_SPAWN_REPLACED, adds NORVO_SPAWN_NEW and drops NORVO_SPAWN_GONE, which ${...-unset}
  // reports.
  Ran ran = runToEnd({
      .path = "/bin/sh",
      .args = {"sh", "-c",
               "echo \"$NORVO_SPAWN_KEPT|${NORVO_SPAWN_GONE-unset}|$NORVO_SPAWN_REPLACED|"
               "$NORVO_SPAWN_NEW|$(pwd)|$(cat)\"; exit 4"},
      .environment = environmentWith({{"NORVO_SPAWN_REPLACED", "new"}, {"NORVO_SPAWN_NEW", "a b"}},
                                     {"NORVO_SPAWN_GONE"}),
      .workingDirectory = "/",
      .stdinPath = input,
  });
  ::unlink(input);
  ::unsetenv("NORVO_SPAWN_KEPT");
  ::unsetenv("NORVO_SPAWN_GONE");
  ::unsetenv("NORVO_SPAWN_REPLACED");
  ASSERT_TRUE(WIFEXITED(ran.status));
  EXPECT_EQ(WEXITSTATUS(ran.status), 4);
  EXPECT_EQ(ran.out, "kept|unset|new|a b|/|fed\n");
}

TEST(SpawnTest, FailuresAreTheSystemsErrors) {
  auto missing = spawnChild({.path = "/nonexistent/program", .args = {"program"}});
  ASSERT_FALSE(missing.has_value());
  // Errors come back as the system's error code, compared here as std::errc values.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  auto noDirectory = spawnChild(
      {.path = "/bin/true", .args = {"true"}, .workingDirectory = "/nonexistent/directory"});
  ASSERT_FALSE(noDirectory.has_value());
  EXPECT_EQ(noDirectory.error(), std::errc::no_such_file_or_directory);
}

TEST(SpawnTest, ReapWithoutBlockingWhileTheChildRuns) {
  auto pid = spawnChild({.path = "/bin/sleep", .args = {"sleep", "30"}});
  ASSERT_TRUE(pid.has_value());
  // With block set to false, a child that is still running gives success holding no status, which
  // differs from an error.
  auto running = reapChild(*pid, /*block=*/false);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(*running, std::nullopt);
  ::kill(*pid, SIGKILL);
  auto ended = reapChild(*pid, /*block=*/true);
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_TRUE(WIFSIGNALED(**ended) && WTERMSIG(**ended) == SIGKILL);
  EXPECT_FALSE(reapChild(*pid, /*block=*/true).has_value());  // gone: ECHILD
}

}  // namespace
}  // namespace norvo
