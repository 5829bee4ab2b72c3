// Reading a Forgejo Actions task log straight out of the Forgejo pod.
//
// Task logs are stored in the pod as zstd-compressed files (plain ones when Forgejo's log
// compression is turned off). A log is read with
// `kubectl exec ... -- cat <path> | zstd -d --stdout -` under the user's current kubectl
// context: both programs are found on PATH and run at once as child processes without a shell,
// kubectl's output flowing straight into zstd, so the compressed file is never held here. The
// decompressed log is collected whole before it is handed out: a caller prints a log only when
// both programs succeeded, never the start of a log that then turns out broken. Nothing is
// written to disk.
//
// Both programs are run by a ProcessRunner: the real one unless a test hands in a fake.
//
// Thread-safety: stateless; calls may run on any thread (with a runner that allows it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/common/os/process.h"

namespace norvo::forgejo {

// <prefix>/<repo>/<task id mod 256 as two or more lower-case hex digits>/<task id>.log.zst,
// joined by plain concatenation (a prefix ending in "/" gives "//").
std::string logFilePath(std::string_view logPrefix, std::string_view repo, std::int64_t taskID);

// The decompressed log of one task, in order, as blocks of a few MiB: a large log never
// needs one contiguous buffer (nor the copy that growing one would make). zstd's standard error
// is kept out of sight. When kubectl fails on the .log.zst file (a Forgejo with log compression
// turned off writes <id>.log), the plain file is read once more with kubectl and handed out as
// it is, in one block. kubectl's standard error reaches ours, so its own report of a failure is
// seen by the user, but after a failure on the .log.zst file only once the plain file failed
// too (and that second attempt's is not shown).
//
// Fails with "kubectl exec cat <path>.log.zst or <path>.log: <cause of the first attempt>",
// "kubectl exec cat <path>.log.zst: <cause>" when kubectl could not be started at all, or
// "zstd decompress: <cause>", the cause being the process runner's (not on PATH, exit status N).
// When zstd gives up and kubectl then dies because nobody reads its output any more, the failure
// is zstd's.
Result<std::vector<std::string>> fetchTaskLogBlocks(std::string_view namespace_,
                                                    std::string_view deployment,
                                                    std::string_view container,
                                                    std::string_view logPrefix,
                                                    std::string_view repo, std::int64_t taskID,
                                                    const ProcessRunner& runner =
                                                        systemProcessRunner());

// The same log as one text, byte for byte.
Result<std::string> fetchTaskLogs(std::string_view namespace_, std::string_view deployment,
                                  std::string_view container, std::string_view logPrefix,
                                  std::string_view repo, std::int64_t taskID,
                                  const ProcessRunner& runner = systemProcessRunner());

}  // namespace norvo::forgejo
