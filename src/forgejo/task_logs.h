// Reading a Forgejo Actions task log straight out of the Forgejo pod.
//
// Task logs are stored in the pod as zstd-compressed files. fetchTaskLogs copies one out with
// `kubectl exec ... -- cat <path>` under the user's current kubectl context and decompresses it
// locally with `zstd`; both programs are found on PATH and run as child processes without a
// shell. Everything is held in memory; nothing is written to disk.
//
// Thread-safety: stateless; calls may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo::forgejo {

// <prefix>/<repo>/<task id mod 256 as two or more lower-case hex digits>/<task id>.log.zst,
// joined by plain concatenation (a prefix ending in "/" gives "//").
std::string logFilePath(std::string_view logPrefix, std::string_view repo, std::int64_t taskID);

// The decompressed log of one task, byte for byte. kubectl's standard error reaches ours, so its
// own report of a failure is seen by the user; zstd's is kept out of sight. Fails with
// "kubectl exec cat <path>: <cause>" or "zstd decompress: <cause>", the cause being the
// process runner's (not on PATH, exit status N).
Result<std::string> fetchTaskLogs(std::string_view namespace_, std::string_view deployment,
                                  std::string_view container, std::string_view logPrefix,
                                  std::string_view repo, std::int64_t taskID);

}  // namespace norvo::forgejo
