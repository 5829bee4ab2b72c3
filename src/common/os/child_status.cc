/*
 * Wraps spawnChild and reapChild so their errno failures read as "what: reason", and turns a raw
 * wait status into success or a failure naming the exit code or signal. Callers go through
 * startChild, then waitForChild, then exitStatusResult on the status it returns.
 */
#include "src/common/os/child_status.h"

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "src/common/os/spawn.h"
#include "src/common/text.h"

namespace norvo {
namespace {

// Names the common signals in words; any other number reads as, for example, "signal 34".
std::string signalText(int sig) {
  switch (sig) {
    case SIGABRT: return "aborted";
    case SIGALRM: return "alarm clock";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGHUP: return "hangup";
    case SIGILL: return "illegal instruction";
    case SIGINT: return "interrupt";
    case SIGKILL: return "killed";
    case SIGPIPE: return "broken pipe";
    case SIGQUIT: return "quit";
    case SIGSEGV: return "segmentation fault";
    case SIGTERM: return "terminated";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return fmt::format("signal {}", sig);
  }
}

}  // namespace

Error processErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, systemErrorText(err)));
}

Result<pid_t> startChild(const std::string& path, const std::vector<std::string>& args,
                         int stdinFd, int stdoutFd, int stderrFd) {
  auto pid = spawnChild(SpawnRequest{
      .path = path, .args = args, .stdinFd = stdinFd, .stdoutFd = stdoutFd, .stderrFd = stderrFd});
  if (!pid) return fail(processErrnoError(fmt::format("fork/exec {}", path), pid.error().value()));
  return *pid;
}

Result<int> waitForChild(pid_t pid) {
  auto status = reapChild(pid, /*block=*/true);
  if (!status) return fail(processErrnoError("wait", status.error().value()));
  return **status;
}

Status exitStatusResult(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    // A child ended by SIGKILL gives "signal: killed", with " (core dumped)" added when a core was
    // written.
    std::string text = "signal: " + signalText(WTERMSIG(status));
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) text += " (core dumped)";
#endif
    return fail(text);
  }
  // A status that shows neither an exit nor a signal, such as a stopped child, falls back to its
  // raw value as the number.
  return fail(fmt::format("exit status {}", status));
}

}  // namespace norvo
