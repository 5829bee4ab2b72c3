#include "src/forgejo/task_logs.h"

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/os/process.h"
#include "tests/forgejo/fake_pod.h"
#include "tests/support/recording_runner.h"

namespace norvo::forgejo {
namespace {

using test::FakePod;

class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = ::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(LogFilePathTest, DirectoryIsTheLowByteInHex) {
  struct Case {
    std::string prefix;
    std::int64_t task;
    std::string want;
  };
  std::vector<Case> cases = {
      {"/data/gitea/actions_log", 1326, "/data/gitea/actions_log/hollin/norvo/2e/1326.log.zst"},
      {"/logs", 5, "/logs/hollin/norvo/05/5.log.zst"},
      {"/logs", 255, "/logs/hollin/norvo/ff/255.log.zst"},
      {"/logs", 256, "/logs/hollin/norvo/00/256.log.zst"},
      {"/logs/", 4095, "/logs//hollin/norvo/ff/4095.log.zst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(logFilePath(c.prefix, "hollin/norvo", c.task), c.want);
  }
}

TEST(FetchTaskLogsTest, ReturnsTheDecompressedLogByteForByte) {
  FakePod pod;
  // Larger than any pipe buffer on both sides of zstd, and without a final line feed.
  std::string log = test::sampleLog(6 * 1024 * 1024);
  ASSERT_TRUE(pod.addLog("/srv/logs/team/app/2e/1326.log.zst", log));
  ScopedPath path(pod.path());

  auto got = fetchTaskLogs("prod", "forge", "web", "/srv/logs", "team/app", 1326);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->size(), log.size());
  EXPECT_TRUE(*got == log);
  EXPECT_EQ(pod.calls(),
            "[exec][-n][prod][deployment/forge][-c][web][--][cat]"
            "[/srv/logs/team/app/2e/1326.log.zst]\n");
}

TEST(FetchTaskLogsTest, Failures) {
  FakePod pod;
  pod.addRaw("/logs/o/r/07/7.log.zst", "this is not a zstd stream");
  ASSERT_TRUE(pod.addLog("/logs/o/r/08/8.log.zst", "fine\n"));
  struct Case {
    std::string name;
    std::string path;
    std::int64_t task;
    std::string want;
    std::string wantStderr;  // what reaches our standard error
  };
  std::vector<Case> cases = {
      // Neither file: only the first attempt's complaint is shown.
      {"missing log", pod.path(), 9,
       "kubectl exec cat /logs/o/r/09/9.log.zst or /logs/o/r/09/9.log: exit status 1",
       "cat: /logs/o/r/09/9.log.zst: No such file or directory\n"
       "command terminated with exit code 1\n"},
      {"kubectl not on PATH", pod.emptyDir(), 9,
       R"(kubectl exec cat /logs/o/r/09/9.log.zst: exec: "kubectl": executable file not found in $PATH)",
       ""},
      {"corrupt stream", pod.path(), 7, "zstd decompress: exit status 1", ""},
      {"zstd not on PATH", pod.binDir(), 8,
       R"(zstd decompress: exec: "zstd": executable file not found in $PATH)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPath path(c.path);
    testing::internal::CaptureStderr();
    auto got = fetchTaskLogs("dev", "forgejo", "forgejo", "/logs", "o/r", c.task);
    std::string stderrText = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(stderrText, c.wantStderr);
  }
}

// kubectl and zstd run at once, kubectl's output flowing into zstd: whichever ends first, the
// other is never left blocked, both are reaped, and a log is only returned when both succeeded.
TEST(FetchTaskLogsTest, PipelineEndings) {
  FakePod pod;
  const std::string log = test::sampleLog(6 * 1024 * 1024);
  ASSERT_TRUE(pod.addLog("/logs/o/r/08/8.log.zst", log));
  // Far more than a pipe holds, so kubectl is still writing when zstd gives up.
  std::string garbage(8 * 1024 * 1024, 'x');
  pod.addRaw("/logs/o/r/07/7.log.zst", garbage);
  ScopedPath path(pod.path());
  struct Case {
    std::string name;
    std::string serve;  // how the stand-in kubectl answers
    std::int64_t task;
    std::string want;  // the error, or "" for the whole log
  };
  std::vector<Case> cases = {
      {"whole multi-MB log", R"(exec /bin/cat "$file")", 8, ""},
      {"kubectl fails after writing part of the log", R"(head -c $(($(wc -c <"$file") / 2)) "$file"; exit 1)", 8,
       "kubectl exec cat /logs/o/r/08/8.log.zst or /logs/o/r/08/8.log: exit status 1"},
      {"kubectl fails before writing anything", "exit 1", 8,
       "kubectl exec cat /logs/o/r/08/8.log.zst or /logs/o/r/08/8.log: exit status 1"},
      {"kubectl succeeds without writing anything", "exit 0", 8,
       "zstd decompress: exit status 1"},
      // zstd stops at the first bytes; kubectl then dies of the broken pipe.
      {"corrupt multi-MB stream", R"(exec /bin/cat "$file")", 7,
       "zstd decompress: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pod.serveWith(c.serve);
    auto got = fetchTaskLogBlocks("dev", "forgejo", "forgejo", "/logs", "o/r", c.task);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      std::string joined;
      for (const std::string& block : *got) {
        EXPECT_LE(block.size(), kPipelineBlockSize);
        joined += block;
      }
      EXPECT_TRUE(joined == log) << "log differs, size " << joined.size();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

// In-process, against a runner that records what would run: the exact programs and arguments,
// and which failure is reported when both programs have something to say.
using test::RecordingRunner;

TEST(FetchTaskLogsRunnerTest, RunsKubectlIntoZstdAndJoinsTheBlocks) {
  RecordingRunner runner;
  runner.answer("kubectl", {});
  // Longer than one block, so the joined text is checked across a block boundary.
  const std::string log = std::string(kPipelineBlockSize, 'a') + "tail";
  runner.answer("zstd", {.out = log, .err = "zstd chatter"});

  auto got = fetchTaskLogs("prod ns", "forge", "web", "/srv/logs", "team/app", 1326, runner);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(*got == log);

  std::vector<RecordingRunner::Call> calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Each value is one argument of its own (a blank stays inside it), never a shell line.
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"kubectl", "exec", "-n", "prod ns", "deployment/forge", "-c",
                                      "web", "--", "cat", "/srv/logs/team/app/2e/1326.log.zst"}));
  EXPECT_EQ(calls[0].input, std::nullopt);
  // kubectl's own complaints are held back until it is known whether they matter.
  EXPECT_EQ(calls[0].stderrMode, StderrMode::kCapture);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"zstd", "-d", "--stdout", "-"}));
  EXPECT_EQ(calls[1].input, std::nullopt);
  EXPECT_EQ(calls[1].stderrMode, StderrMode::kCapture);
}

TEST(FetchTaskLogsRunnerTest, WhichFailureIsReported) {
  const std::string kubectlSays = "kubectl exec cat /logs/o/r/08/8.log.zst: ";
  const std::string bothSay = "kubectl exec cat /logs/o/r/08/8.log.zst or /logs/o/r/08/8.log: ";
  const RecordingRunner::Answer ok;
  const RecordingRunner::Answer exit1{.status = fail("exit status 1")};
  const RecordingRunner::Answer brokenPipe{.status = fail("signal: broken pipe"),
                                           .brokenPipe = true};
  struct Case {
    const char* name;
    std::optional<RecordingRunner::Answer> kubectl, zstd;  // nullopt: not on PATH
    std::string want;
  };
  const Case cases[] = {
      {"kubectl fails, zstd then sees a cut stream", exit1, exit1, bothSay + "exit status 1"},
      {"zstd gives up, kubectl dies of the broken pipe", brokenPipe, exit1,
       "zstd decompress: exit status 1"},
      {"a broken pipe while zstd succeeded is kubectl's", brokenPipe, ok,
       bothSay + "signal: broken pipe"},
      {"zstd killed", ok, RecordingRunner::Answer{.status = fail("signal: killed")},
       "zstd decompress: signal: killed"},
      {"kubectl not on PATH", std::nullopt, ok,
       kubectlSays + R"(exec: "kubectl": executable file not found in $PATH)"},
      {"zstd not on PATH", ok, std::nullopt,
       R"(zstd decompress: exec: "zstd": executable file not found in $PATH)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    if (c.kubectl) runner.answer("kubectl", *c.kubectl);
    if (c.zstd) runner.answer("zstd", *c.zstd);
    auto got = fetchTaskLogBlocks("dev", "forgejo", "forgejo", "/logs", "o/r", 8, runner);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Forgejo with log compression turned off writes <id>.log: when kubectl fails on the .log.zst
// file, the plain one is read once more and handed out as it is, without zstd.
TEST(FetchTaskLogsTest, PlainLogFileAfterTheCompressedOneFailed) {
  FakePod pod;
  const std::string plain = test::sampleLog(5 * 1024 * 1024);
  pod.addRaw("/logs/o/r/08/8.log", plain);
  ScopedPath path(pod.path());
  struct Case {
    std::string name;
    std::string serve;
  };
  const Case cases[] = {
      {"no .log.zst file", R"(exec /bin/cat "$file")"},
      {"kubectl fails partway through the .log.zst file",
       R"(case "$file" in *.zst) head -c 10 "$file"; echo 'connection reset' >&2; exit 1;; esac; exec /bin/cat "$file")"},
  };
  ASSERT_TRUE(pod.addLog("/logs/o/r/09/9.log.zst", "compressed\n"));
  pod.addRaw("/logs/o/r/09/9.log", "plain, never read\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pod.serveWith(c.serve);
    testing::internal::CaptureStderr();
    auto got = fetchTaskLogs("dev", "forgejo", "forgejo", "/logs", "o/r", 8);
    std::string stderrText = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(*got == plain) << "log differs, size " << got->size();
    EXPECT_EQ(stderrText, "") << "the first attempt's complaint is held back";
  }
  // A .log.zst file that can be read is the one used.
  pod.serveWith(R"(exec /bin/cat "$file")");
  auto compressed = fetchTaskLogs("dev", "forgejo", "forgejo", "/logs", "o/r", 9);
  ASSERT_TRUE(compressed.has_value()) << compressed.error().text();
  EXPECT_EQ(*compressed, "compressed\n");
}

TEST(FetchTaskLogsRunnerTest, SecondAttemptReadsThePlainFileWithoutZstd) {
  RecordingRunner runner;
  runner.answer("kubectl", {.status = fail("exit status 1"), .err = "cat: no such file\n"});
  runner.answer("zstd", {.status = fail("exit status 1")});
  testing::internal::CaptureStderr();
  auto got = fetchTaskLogBlocks("dev", "forge", "web", "/logs", "o/r", 8, runner);
  std::string stderrText = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "kubectl exec cat /logs/o/r/08/8.log.zst or /logs/o/r/08/8.log: exit status 1");
  // The first attempt's complaint, once; the second one's stays out of sight.
  EXPECT_EQ(stderrText, "cat: no such file\n");
  std::vector<RecordingRunner::Call> calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].args,
            (std::vector<std::string>{"kubectl", "exec", "-n", "dev", "deployment/forge", "-c",
                                      "web", "--", "cat", "/logs/o/r/08/8.log"}));
  EXPECT_EQ(calls[2].input, std::nullopt);
  EXPECT_EQ(calls[2].stderrMode, StderrMode::kCapture);

  // zstd failing on a file kubectl read whole is no reason to look for a plain file; what
  // kubectl said is shown as it would have been.
  RecordingRunner corrupt;
  corrupt.answer("kubectl", {.err = "Warning: a note from kubectl\n"});
  corrupt.answer("zstd", {.status = fail("exit status 1")});
  testing::internal::CaptureStderr();
  auto broken = fetchTaskLogBlocks("dev", "forge", "web", "/logs", "o/r", 8, corrupt);
  stderrText = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "zstd decompress: exit status 1");
  EXPECT_EQ(stderrText, "Warning: a note from kubectl\n");
  EXPECT_EQ(corrupt.calls().size(), 2u);
}

}  // namespace
}  // namespace norvo::forgejo
