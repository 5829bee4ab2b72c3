#include "src/forgejo/task_logs.h"

#include <utility>

#include <fmt/format.h>

namespace norvo::forgejo {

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
  ProcessSpec kubectl{
      .args = {"kubectl", "exec", "-n", std::string(namespace_),
               "deployment/" + std::string(deployment), "-c", std::string(container), "--", "cat",
               path},
      .input = std::nullopt,
      .stderrMode = StderrMode::kInherit,
  };
  ProcessSpec zstd{
      .args = {"zstd", "-d", "--stdout", "-"},
      .input = std::nullopt,
      .stderrMode = StderrMode::kCapture,
  };
  PipelineOutput run = runner.runPipeline(kubectl, zstd);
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
  if (!run.first.status && !(run.first.brokenPipe && !run.second.status)) return kubectlFailed();
  if (!run.second.status) return zstdFailed();
  return std::move(run.out);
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
