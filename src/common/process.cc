#include "src/common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "src/common/fd.h"

extern char** environ;

namespace norvo {
namespace {

// errno in the lower-case words the platform's process errors use ("permission denied").
std::string errnoText(int err) { return systemErrorText(err); }

Error errnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, errnoText(err)));
}

// A pipe whose two ends are close-on-exec and numbered above the standard streams, so that a
// dup2 onto 0, 1 or 2 in the child never meets an end that already has that number.
Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return fail(errnoError("pipe", errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(errnoError("pipe", errno));
    end = UniqueFd(moved);
  }
  return std::pair<UniqueFd, UniqueFd>(std::move(ends[0]), std::move(ends[1]));
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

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

// Keeps a write to a pipe whose reader has gone from raising SIGPIPE on this thread: the signal is
// blocked for the lifetime of the guard, and one raised meanwhile is taken off again before the
// old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        int sig = 0;
        ::sigwait(&only, &sig);
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

// Owns the spawn attribute objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<int> waitForChild(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return status;
    if (errno != EINTR) return fail(errnoError("wait", errno));
  }
}

// Moves the input into the child and the output out of it until both pipes are done.
Status pump(UniqueFd& in, const std::string& input, UniqueFd& out, std::string& outData,
            UniqueFd& err, std::string& errData) {
  std::size_t written = 0;
  if (in.valid()) {
    if (input.empty()) {
      in.reset();
    } else {
      (void)setNonBlocking(in.get());
    }
  }
  std::array<char, 64 * 1024> buffer;
  auto drain = [&buffer](UniqueFd& fd, std::string& into) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      into.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
  };

  while (in.valid() || out.valid() || err.valid()) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int inAt = -1, outAt = -1, errAt = -1;
    if (in.valid()) {
      inAt = static_cast<int>(count);
      fds[count++] = pollfd{in.get(), POLLOUT, 0};
    }
    if (out.valid()) {
      outAt = static_cast<int>(count);
      fds[count++] = pollfd{out.get(), POLLIN, 0};
    }
    if (err.valid()) {
      errAt = static_cast<int>(count);
      fds[count++] = pollfd{err.get(), POLLIN, 0};
    }
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("poll", errno));
    }
    if (inAt >= 0 && fds[inAt].revents != 0) {
      std::size_t chunk = std::min<std::size_t>(input.size() - written, 64 * 1024);
      ssize_t n = ::write(in.get(), input.data() + written, chunk);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        if (written == input.size()) in.reset();
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        // The child closed its input (EPIPE) or it broke otherwise: stop feeding and let the
        // exit status tell whether that mattered.
        in.reset();
      }
    }
    if (outAt >= 0 && fds[outAt].revents != 0) drain(out, outData);
    if (errAt >= 0 && fds[errAt].revents != 0) drain(err, errData);
  }
  return {};
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  std::string file(name);
  if (file.empty()) return fail("exec: no command");
  if (file.find('/') != std::string::npos) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      return fail(fmt::format("exec: \"{}\": stat {}: {}", file, file, errnoText(errno)));
    }
    if (S_ISDIR(st.st_mode)) return fail(fmt::format("exec: \"{}\": is a directory", file));
    if ((st.st_mode & 0111) == 0) return fail(fmt::format("exec: \"{}\": permission denied", file));
    return file;
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv == nullptr ? std::string_view() : std::string_view(pathEnv);
  // Every entry counts, an empty one (also a leading or trailing ":") meaning the working
  // directory; an unset or empty PATH has none.
  std::size_t start = 0;
  while (!dirs.empty() && start <= dirs.size()) {
    std::size_t colon = std::min(dirs.find(':', start), dirs.size());
    std::string dir(dirs.substr(start, colon - start));
    start = colon + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + file;
    if (!isExecutableFile(candidate)) continue;
    if (dir.front() != '/') {
      return fail(fmt::format(
          "exec: \"{}\": cannot run executable found relative to current directory", file));
    }
    return candidate;
  }
  return fail(fmt::format("exec: \"{}\": executable file not found in $PATH", file));
}

Result<ProcessOutput> runProcess(const ProcessSpec& spec) {
  if (spec.args.empty()) return fail("exec: no command");
  Result<std::string> path = lookPath(spec.args[0]);
  if (!path) return fail(path.error());

  UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (spec.input) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    inRead = std::move(p->first);
    inWrite = std::move(p->second);
  }
  {
    auto p = makePipe();
    if (!p) return fail(p.error());
    outRead = std::move(p->first);
    outWrite = std::move(p->second);
  }
  if (spec.stderrMode == StderrMode::kCapture) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    errRead = std::move(p->first);
    errWrite = std::move(p->second);
  }

  SpawnSetup setup;
  if (spec.input) {
    posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO);
  if (errWrite.valid()) {
    posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), STDERR_FILENO);
  }
  // The child starts with no blocked signals and SIGPIPE at its default, whatever this thread
  // has blocked or ignored for itself.
  sigset_t noSignals, defaults;
  sigemptyset(&noSignals);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &noSignals);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 1);
  for (const std::string& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return fail(errnoError(fmt::format("fork/exec {}", *path), rc));
  inRead.reset();
  outWrite.reset();
  errWrite.reset();

  ProcessOutput output;
  Status pumped;
  {
    SigpipeGuard guard;
    pumped = pump(inWrite, spec.input ? *spec.input : std::string(), outRead, output.out, errRead,
                  output.err);
  }
  // Close our ends before waiting, so a child still writing ends rather than blocks.
  inWrite.reset();
  outRead.reset();
  errRead.reset();
  Result<int> status = waitForChild(pid);
  if (!status) return fail(status.error());
  if (!pumped) return fail(pumped.error());
  if (WIFEXITED(*status)) {
    if (WEXITSTATUS(*status) == 0) return output;
    return fail(fmt::format("exit status {}", WEXITSTATUS(*status)));
  }
  if (WIFSIGNALED(*status)) {
    std::string text = "signal: " + signalText(WTERMSIG(*status));
#ifdef WCOREDUMP
    if (WCOREDUMP(*status)) text += " (core dumped)";
#endif
    return fail(text);
  }
  return fail(fmt::format("exit status {}", *status));
}

}  // namespace norvo
