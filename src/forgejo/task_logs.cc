#include "src/forgejo/task_logs.h"

#include <errno.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

namespace norvo::forgejo {

namespace {

ProcessSpec kubectlCat(std::string_view namespace_, std::string_view deployment,
                       std::string_view container, const std::string& path) {
  return ProcessSpec{
      .args = {"kubectl", "exec", "-n", std::string(namespace_),
               "deployment/" + std::string(deployment), "-c", std::string(container), "--", "cat",
               path},
      .input = std::nullopt,
      // Held back: after a failure it is shown only when the plain log cannot be read either.
      .stderrMode = StderrMode::kCapture,
  };
}

// Writes text to our standard error, where kubectl's own complaints belong.
void toStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string logFilePath(std::string_view logPrefix, std::string_view repo, std::int64_t taskID) {
  return fmt::format("{}/{}/{:02x}/{}.log.zst", logPrefix, repo, taskID % 256, taskID);
}

Result<std::vector<std::string>> fetchTaskLogBlocks(std::string_view namespace_,
                                                    std::string_view deployment,
                                                    std::string_view container,
                                                    std::string_view logPrefix,
                                                    std::string_view repo, std::int64_t taskID,
                                                    const ProcessRunner& runner) {
  std::string path = logFilePath(logPrefix, repo, taskID);
  ProcessSpec zstd{
      .args = {"zstd", "-d", "--stdout", "-"},
      .input = std::nullopt,
      .stderrMode = StderrMode::kCapture,
  };
  PipelineOutput run = runner.runPipeline(kubectlCat(namespace_, deployment, container, path), zstd);
  auto kubectlFailed = [&] {
    return fail(Error::wrap("kubectl exec cat " + path, run.first.status.error()));
  };
  auto zstdFailed = [&] { return fail(Error::wrap("zstd decompress", run.second.status.error())); };

  // A program that could not be found or started is the whole story (the other one was then not
  // started, or was stopped).
  if (!run.first.started && !run.first.status) return kubectlFailed();
  if (!run.second.started && !run.second.status) return zstdFailed();
  // kubectl killed by the broken pipe only tells that zstd stopped reading: zstd's own failure is
  // the cause then. Any other kubectl failure comes first, since zstd's (a cut stream) follows
  // from it.
  const bool kubectlIsTheCause = !run.first.status && !(run.first.brokenPipe && !run.second.status);
  if (!kubectlIsTheCause) {
    toStderr(run.firstErr);
    if (!run.second.status) return zstdFailed();
    return std::move(run.out);
  }

  // Forgejo writes the file only once the task has ended, and with log compression turned off
  // it has no ".zst": that plain file is printed as it is.
  std::string plainPath = path.substr(0, path.size() - std::string_view(".zst").size());
  Result<ProcessOutput> plain =
      runner.run(kubectlCat(namespace_, deployment, container, plainPath));
  if (plain) {
    std::vector<std::string> blocks;
    if (!plain->out.empty()) blocks.push_back(std::move(plain->out));
    return blocks;
  }
  toStderr(run.firstErr);
  return fail(Error::wrap(fmt::format("kubectl exec cat {} or {}", path, plainPath),
                          run.first.status.error()));
}

Result<std::string> fetchTaskLogs(std::string_view namespace_, std::string_view deployment,
                                  std::string_view container, std::string_view logPrefix,
                                  std::string_view repo, std::int64_t taskID,
                                  const ProcessRunner& runner) {
  auto blocks =
      fetchTaskLogBlocks(namespace_, deployment, container, logPrefix, repo, taskID, runner);
  if (!blocks) return fail(blocks.error());
  std::size_t size = 0;
  for (const std::string& block : *blocks) size += block.size();
  std::string text;
  text.reserve(size);
  for (const std::string& block : *blocks) text += block;
  return text;
}

}  // namespace norvo::forgejo
