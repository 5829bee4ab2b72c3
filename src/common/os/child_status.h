// Starting a child and learning how it ended, worded as the platform's process errors are:
// "fork/exec /usr/bin/tool: permission denied", "exit status 1", "signal: killed".
//
// The pieces runProcess (process.h) and runPipeline (pipeline.h) share; callers elsewhere use
// those two instead. Thread-safety: plain functions, safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"

namespace norvo {

// "what: reason", errno in the lower-case words the platform's process errors use.
Error processErrnoError(std::string_view what, int err);

// Starts the program found at path with the given descriptors as its standard streams: stdinFd -1
// means /dev/null, stderrFd -1 means ours. Fails with "fork/exec <path>: <reason>".
Result<pid_t> startChild(const std::string& path, const std::vector<std::string>& args,
                         int stdinFd, int stdoutFd, int stderrFd);

// Waits for the child to end and returns its wait status; fails with "wait: <reason>".
Result<int> waitForChild(pid_t pid);

// Success for exit status 0; otherwise the failure in the platform's words.
Status exitStatusResult(int status);

}  // namespace norvo
