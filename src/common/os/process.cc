#include "src/common/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "src/common/os/fd.h"
#include "src/common/os/spawn.h"
#include "src/common/text.h"

namespace norvo {
namespace {

// "what: reason", errno in the lower-case words the platform's process errors use.
Error errnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, systemErrorText(err)));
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

Result<int> waitForChild(pid_t pid) {
  auto status = reapChild(pid, /*block=*/true);
  if (!status) return fail(errnoError("wait", status.error().value()));
  return **status;
}

// Waits until one of the open descriptors is ready for its event and returns each one's revents.
// A closed one (-1) is passed to poll as it is, which skips it and reports 0 for it.
template <std::size_t N>
Result<std::array<short, N>> pollOpen(
    const std::array<std::pair<const UniqueFd*, short>, N>& wanted) {
  std::array<pollfd, N> fds{};
  for (std::size_t i = 0; i < N; ++i) {
    fds[i] = pollfd{wanted[i].first->get(), wanted[i].second, 0};
  }
  while (::poll(fds.data(), N, -1) < 0) {
    if (errno != EINTR) return fail(errnoError("poll", errno));
  }
  std::array<short, N> ready{};
  for (std::size_t i = 0; i < N; ++i) ready[i] = fds[i].revents;
  return ready;
}

// Appends what there is to read from fd to into; closes fd at its end or on a failed read.
void drain(UniqueFd& fd, std::string& into) {
  std::array<char, 64 * 1024> buffer;
  ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n > 0) {
    into.append(buffer.data(), static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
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
  while (in.valid() || out.valid() || err.valid()) {
    auto fds = pollOpen<3>({{{&in, POLLOUT}, {&out, POLLIN}, {&err, POLLIN}}});
    if (!fds) return fail(fds.error());
    const auto [inReady, outReady, errReady] = *fds;
    if (inReady != 0) {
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
    if (outReady != 0) drain(out, outData);
    if (errReady != 0) drain(err, errData);
  }
  return {};
}

// Success for exit status 0; otherwise the failure in the platform's words.
Status exitStatusResult(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) text += " (core dumped)";
#endif
    return fail(text);
  }
  return fail(fmt::format("exit status {}", status));
}

// Starts the program found at path with the given descriptors as its standard streams: stdinFd -1
// means /dev/null, stderrFd -1 means ours. Fails with "fork/exec <path>: <reason>".
Result<pid_t> startChild(const std::string& path, const std::vector<std::string>& args,
                         int stdinFd, int stdoutFd, int stderrFd) {
  auto pid = spawnChild(SpawnRequest{
      .path = path, .args = args, .stdinFd = stdinFd, .stdoutFd = stdoutFd, .stderrFd = stderrFd});
  if (!pid) return fail(errnoError(fmt::format("fork/exec {}", path), pid.error().value()));
  return *pid;
}

// Memory for a block that is about to be filled: taking it in one go, in huge pages where the
// system offers them on request, spares a page fault for every 4 KiB written, which otherwise
// dominates the cost of collecting a large output. Linux only, and advice only: elsewhere, or
// when refused, pages are faulted in as they are written.
void prepareBlock(char* data, std::size_t size) {
#if defined(MADV_HUGEPAGE) || defined(MADV_POPULATE_WRITE)
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  if (end <= begin) return;
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
#else
  (void)data;
  (void)size;
#endif
}

// Reads what is there from fd straight into the last block while it has room (a fresh block
// when it is full), so no block ever grows past kPipelineBlockSize and no byte is copied twice.
// Returns what read() returned.
ssize_t readIntoBlocks(int fd, std::vector<std::string>& blocks) {
  if (blocks.empty() || blocks.back().size() == kPipelineBlockSize) {
    blocks.emplace_back();
    blocks.back().reserve(kPipelineBlockSize);
    prepareBlock(blocks.back().data(), kPipelineBlockSize);
  }
  std::string& block = blocks.back();
  const std::size_t used = block.size();
  ssize_t n = 0;
  int readErrno = 0;
  block.resize_and_overwrite(kPipelineBlockSize,
                             [fd, used, &n, &readErrno](char* data, std::size_t room) {
                               n = ::read(fd, data + used, room - used);
                               readErrno = errno;
                               return used + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
                             });
  errno = readErrno;
  return n;
}

// A larger pipe buffer means fewer wake-ups on both sides of a pipe that carries a lot. Linux
// only, and best effort: where it is refused or not offered, the default buffer does the same
// work with more switches.
void growPipe(int fd) {
#ifdef F_SETPIPE_SZ
  // 1 MiB: the most an unprivileged process may ask for by default.
  ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
  (void)fd;
#endif
}

// Reads out (into blocks), err (into errData) and firstErr (into firstErrData), the last two
// when valid, until all reach their end.
Status collectOutput(UniqueFd& out, std::vector<std::string>& blocks, UniqueFd& err,
                     std::string& errData, UniqueFd& firstErr, std::string& firstErrData) {
  while (out.valid() || err.valid() || firstErr.valid()) {
    auto fds = pollOpen<3>({{{&out, POLLIN}, {&err, POLLIN}, {&firstErr, POLLIN}}});
    if (!fds) return fail(fds.error());
    const auto [outReady, errReady, firstErrReady] = *fds;
    if (outReady != 0) {
      ssize_t n = readIntoBlocks(out.get(), blocks);
      if (n == 0 || (n < 0 && errno != EINTR)) out.reset();
    }
    if (errReady != 0) drain(err, errData);
    if (firstErrReady != 0) drain(firstErr, firstErrData);
  }
  if (!blocks.empty() && blocks.back().empty()) blocks.pop_back();  // the read that met the end
  return {};
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  std::string file(name);
  if (file.empty()) return fail("exec: no command");
  if (file.find('/') != std::string::npos) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      return fail(fmt::format("exec: \"{}\": stat {}: {}", file, file, systemErrorText(errno)));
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
    inRead = std::move(p->read);
    inWrite = std::move(p->write);
  }
  {
    auto p = makePipe();
    if (!p) return fail(p.error());
    outRead = std::move(p->read);
    outWrite = std::move(p->write);
  }
  if (spec.stderrMode == StderrMode::kCapture) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    errRead = std::move(p->read);
    errWrite = std::move(p->write);
  }

  Result<pid_t> pid = startChild(*path, spec.args, inRead.get(), outWrite.get(), errWrite.get());
  if (!pid) return fail(pid.error());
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
  Result<int> status = waitForChild(*pid);
  if (!status) return fail(status.error());
  if (!pumped) return fail(pumped.error());
  if (Status ended = exitStatusResult(*status); !ended) return fail(ended.error());
  return output;
}

PipelineOutput runPipeline(const ProcessSpec& first, const ProcessSpec& second) {
  PipelineOutput result;
  auto lookUp = [](const ProcessSpec& spec) -> Result<std::string> {
    if (spec.args.empty()) return fail("exec: no command");
    return lookPath(spec.args[0]);
  };
  Result<std::string> firstPath = lookUp(first);
  if (!firstPath) {
    result.first.status = fail(firstPath.error());
    return result;
  }
  Result<std::string> secondPath = lookUp(second);
  if (!secondPath) {
    result.second.status = fail(secondPath.error());
    return result;
  }

  auto link = makePipe();
  if (!link) {
    result.first.status = fail(link.error());
    return result;
  }
  auto out = makePipe();
  if (!out) {
    result.second.status = fail(out.error());
    return result;
  }
  growPipe(link->read.get());
  growPipe(out->read.get());
  UniqueFd errRead, errWrite;
  if (second.stderrMode == StderrMode::kCapture) {
    auto p = makePipe();
    if (!p) {
      result.second.status = fail(p.error());
      return result;
    }
    errRead = std::move(p->read);
    errWrite = std::move(p->write);
  }
  UniqueFd firstErrRead, firstErrWrite;
  if (first.stderrMode == StderrMode::kCapture) {
    auto p = makePipe();
    if (!p) {
      result.first.status = fail(p.error());
      return result;
    }
    firstErrRead = std::move(p->read);
    firstErrWrite = std::move(p->write);
  }

  Result<pid_t> firstPid =
      startChild(*firstPath, first.args, -1, link->write.get(), firstErrWrite.get());
  firstErrWrite.reset();
  if (!firstPid) {
    result.first.status = fail(firstPid.error());
    return result;
  }
  result.first.started = true;
  Result<pid_t> secondPid = startChild(*secondPath, second.args, link->read.get(),
                                       out->write.get(), errWrite.get());
  // Only the children hold the pipe between them from here on, so each sees the other go.
  link->read.reset();
  link->write.reset();
  out->write.reset();
  errWrite.reset();
  if (!secondPid) {
    result.second.status = fail(secondPid.error());
    // Nothing will ever read what the first one writes: stop it rather than wait for it.
    ::kill(*firstPid, SIGTERM);
    firstErrRead.reset();
  } else {
    result.second.started = true;
    Status collected =
        collectOutput(out->read, result.out, errRead, result.err, firstErrRead, result.firstErr);
    // Close our ends before waiting, so a child still writing ends rather than blocks.
    out->read.reset();
    errRead.reset();
    firstErrRead.reset();
    Result<int> status = waitForChild(*secondPid);
    if (!status) {
      result.second.status = fail(status.error());
    } else {
      result.second.status = exitStatusResult(*status);
      if (result.second.status && !collected) result.second.status = fail(collected.error());
    }
  }
  Result<int> status = waitForChild(*firstPid);
  if (!status) {
    result.first.status = fail(status.error());
  } else {
    result.first.status = exitStatusResult(*status);
    result.first.brokenPipe = WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE;
  }
  return result;
}

namespace {

class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const ProcessSpec& spec) const override { return runProcess(spec); }
  PipelineOutput runPipeline(const ProcessSpec& first, const ProcessSpec& second) const override {
    return norvo::runPipeline(first, second);
  }
};

}  // namespace

const ProcessRunner& systemProcessRunner() {
  static const SystemProcessRunner runner;
  return runner;
}

}  // namespace norvo
