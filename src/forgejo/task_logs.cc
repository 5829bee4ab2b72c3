#include "src/forgejo/task_logs.h"

#include <utility>

#include <fmt/format.h>

#include "src/common/process.h"

namespace norvo::forgejo {

std::string logFilePath(std::string_view logPrefix, std::string_view repo, std::int64_t taskID) {
  return fmt::format("{}/{}/{:02x}/{}.log.zst", logPrefix, repo, taskID % 256, taskID);
}

Result<std::string> fetchTaskLogs(std::string_view namespace_, std::string_view deployment,
                                  std::string_view container, std::string_view logPrefix,
                                  std::string_view repo, std::int64_t taskID) {
  std::string path = logFilePath(logPrefix, repo, taskID);
  ProcessSpec kubectl{
      .args = {"kubectl", "exec", "-n", std::string(namespace_),
               "deployment/" + std::string(deployment), "-c", std::string(container), "--", "cat",
               path},
      .input = std::nullopt,
      .stderrMode = StderrMode::kInherit,
  };
  Result<ProcessOutput> compressed = runProcess(kubectl);
  if (!compressed) return fail(Error::wrap("kubectl exec cat " + path, compressed.error()));

  ProcessSpec zstd{
      .args = {"zstd", "-d", "--stdout", "-"},
      .input = std::move(compressed->out),
      .stderrMode = StderrMode::kCapture,
  };
  Result<ProcessOutput> log = runProcess(zstd);
  if (!log) return fail(Error::wrap("zstd decompress", log.error()));
  return std::move(log->out);
}

}  // namespace norvo::forgejo
