// Starting and reaping child processes: the one place that calls posix_spawn and waitpid, for the
// program's own children and for the test support alike.
//
// spawnChild starts an executable named by its path (no PATH search here: see lookPath in
// process.h) from an argument vector, never through a shell. Its standard streams are descriptors
// handed over by the caller, a file opened for reading (standard input: /dev/null unless told
// otherwise) or ours as they are. It starts with no blocked signals and SIGPIPE at its default,
// whatever the calling thread has blocked or ignored for itself, so a writer whose reader has gone
// ends instead of writing on forever. Pipes from makePipe are close-on-exec on both ends: only the
// child that is handed an end holds it, so other children never keep a pipe open.
//
// Failures come back as the system's error code, for the caller to word as its users expect.
//
// Thread-safety: every function may be called from several threads at once; each call owns the
// child or pipe it makes.
#pragma once

#include <sys/types.h>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "src/common/error.h"
#include "src/common/os/fd.h"

namespace norvo {

enum class SignalReset {
  kBrokenPipe,  // only SIGPIPE back at its default; signals we ignore stay ignored (as nohup set)
  kAll,         // every signal at its default (a test harness whatever it set up for itself)
};

struct SpawnRequest {
  std::string path;  // the executable, as found; used as given
  // The child's argument vector: args[0] is the name it sees itself under.
  std::vector<std::string> args;
  // nullopt: our environment as it is; otherwise exactly these "NAME=value" entries.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  std::string workingDirectory = {};  // empty: ours
  // Standard input: stdinFd when it is a descriptor, else the file stdinPath opened for reading.
  int stdinFd = -1;
  std::string stdinPath = "/dev/null";
  // Standard output and error: these descriptors, or ours when -1.
  int stdoutFd = -1;
  int stderrFd = -1;
  SignalReset signals = SignalReset::kBrokenPipe;
};

// The child's process id, or the error that kept it from starting (the program not found or not
// executable, the working directory or input file missing, no resources).
std::expected<pid_t, std::error_code> spawnChild(const SpawnRequest& request);

// Reaps pid and returns its wait status (for WIFEXITED and the rest). With block false it does not
// wait: nullopt while the child still runs. Interrupted waits are retried.
std::expected<std::optional<int>, std::error_code> reapChild(pid_t pid, bool block);

// A pipe whose two ends are close-on-exec and numbered above the standard streams, so that handing
// an end to a child as its standard stream never meets a descriptor that already has that number.
// Fails with "pipe: <reason>".
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> makePipe();

// Our environment with the variables named in unset removed and those in set added or replaced,
// as "NAME=value" entries for SpawnRequest::environment: ours in their order, then set's.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& set,
                                         const std::vector<std::string>& unset = {});

}  // namespace norvo
