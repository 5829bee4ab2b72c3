/*
 * Runs child programs for tests and collects their output and exit status. startProgram spawns the
 * child with pipes on standard output and standard error. A reader thread moves everything the
 * child writes into two buffers guarded by mu_, and signals changed_ on each change. The test
 * thread reads lines or waits for text in those buffers, and reaps the child by polling in wait().
 * runProgram is the one-shot form: start, wait with a time-out, kill on time-out, then copy both
 * outputs.
 */
#include "tests/support/binary_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

#include "src/common/os/spawn.h"
#include "src/common/text.h"

namespace norvo::test {
namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  // Resetting to -1 makes a second call a no-op, so a descriptor is never closed twice.
  if (fd >= 0) close(fd);
  fd = -1;
}

std::vector<std::string> childEnvironment(const RunOptions& options) {
  // PWD is added only when a working directory is set, PWD is not in unsetEnv and the caller did
  // not give PWD in env.
  std::map<std::string, std::string> added = options.env;
  const bool pwdUnset = std::find(options.unsetEnv.begin(), options.unsetEnv.end(), "PWD") !=
                        options.unsetEnv.end();
  if (!options.workingDirectory.empty() && !pwdUnset && !added.contains("PWD")) {
    added["PWD"] = options.workingDirectory;
  }
  return environmentWith(added, options.unsetEnv);
}

int decodeStatus(int status) {
  // A normal exit gives its code, for example exit(3) gives 3; a signal gives its number negated,
  // so SIGTERM gives -15; any other status gives -1.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

RunResult runProgram(const std::string& program, std::vector<std::string> args,
                     RunOptions options) {
  RunResult result;
  NorvoProcess process;
  const auto timeout = options.timeout;
  if (!process.startProgram(program, std::move(args), std::move(options))) {
    result.err = process.err();
    return result;
  }
  // The time-out is copied before the move because options is no longer usable after startProgram
  // takes it.
  std::optional<int> status = process.wait(timeout);
  if (!status) {
    result.timedOut = true;
    process.sendSignal(SIGKILL);
    // After SIGKILL the child gets ten more seconds to be reaped; if even that fails, the status
    // falls back to -SIGKILL.
    status = process.wait(std::chrono::seconds(10));
  }
  result.exitStatus = status.value_or(-SIGKILL);
  result.out = process.out();
  result.err = process.err();
  return result;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For a line such as "VmRSS:    1234 kB", the text after the six-character prefix parses as
    // 1234, because stol skips leading blanks and stops at " kB".
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  // Returns -1 when the file cannot be opened or has no VmRSS line.
  return -1;
}

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reports; closing the socket
  // releases it again.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

NorvoProcess::~NorvoProcess() {
  // The child is killed and reaped only if no status has been recorded, so a process that was
  // already waited for is left alone.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    // The blocking reap waits until the killed child is gone before the reader thread is stopped.
    reap(/*block=*/true);
  }
  if (wakeWrite_ >= 0) {
    // A grandchild may still hold the pipes open; wake the reader instead of waiting for EOF.
    char byte = 0;
    (void)!write(wakeWrite_, &byte, 1);
  }
  // Joining before closing the wake pipe keeps the reader from polling a closed descriptor.
  if (reader_.joinable()) reader_.join();
  closeFd(wakeWrite_);
  closeFd(wakeRead_);
}

bool NorvoProcess::startProgram(const std::string& program, std::vector<std::string> args,
                                RunOptions options) {
  // Each object starts at most one child; a second call returns false and changes nothing.
  if (pid_ > 0) return false;
  Result<Pipe> outPipe = makePipe();
  Result<Pipe> errPipe = makePipe();
  Result<Pipe> wakePipe = makePipe();
  if (!outPipe || !errPipe || !wakePipe) return false;

  std::vector<std::string> argv;
  argv.push_back(program);
  for (std::string& arg : args) argv.push_back(std::move(arg));
  auto pid = spawnChild(SpawnRequest{
      .path = program,
      .args = std::move(argv),
      .environment = childEnvironment(options),
      .workingDirectory = options.workingDirectory,
      .stdinPath = options.stdinFile.empty() ? "/dev/null" : options.stdinFile,
      .stdoutFd = options.stdoutFd >= 0 ? options.stdoutFd : outPipe->write.get(),
      .stderrFd = options.stderrFd >= 0 ? options.stderrFd : errPipe->write.get(),
      // The child starts with default signal dispositions, whatever the test process set up.
      .signals = SignalReset::kAll,
  });
  // The parent drops its copies of the write ends; otherwise the reader would never see
  // end-of-file once the child exits.
  outPipe->write.reset();
  errPipe->write.reset();
  if (!pid) {
    std::lock_guard lock(mu_);
    err_.data = "spawning " + program + ": " + systemErrorMessage(pid.error().value());
    // Both streams are marked ended so that readLine, waitFor and wait return at once instead of
    // waiting for output that will never arrive.
    err_.ended = out_.ended = true;
    return false;
  }
  pid_ = *pid;
  wakeRead_ = wakePipe->read.release();
  wakeWrite_ = wakePipe->write.release();
  // The read ends are released to the reader thread, which closes them; the wake read end is also
  // kept in wakeRead_, so the destructor can close it after the join.
  reader_ = std::thread(&NorvoProcess::readLoop, this, outPipe->read.release(),
                        errPipe->read.release(), wakeRead_);
  return true;
}

void NorvoProcess::readLoop(int outFd, int errFd, int wakeFd) {
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  Stream* streams[2] = {&out_, &err_};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on the wake pipe stops the loop at once, even if a grandchild still holds the
    // output pipes open.
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A single read takes at most 8192 bytes; anything more is read on the next poll round.
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n > 0) {
        streams[i]->data.append(buffer, static_cast<std::size_t>(n));
      } else {
        streams[i]->ended = true;
        close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Whatever way the loop ended, both streams end up marked as ended, so no waiter blocks past its
  // time-out for more output.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);
    streams[i]->ended = true;
  }
  changed_.notify_all();
}

std::optional<std::string> NorvoProcess::readLine(Stream& stream,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> line;
  changed_.wait_for(lock, timeout, [&] {
    // The search starts at stream.read, so each line is returned only once. For example, with data
    // "a\nb", the first call returns "a" and sets read to 2; after the stream ends, the next call
    // returns "b".
    std::size_t end = stream.data.find('\n', stream.read);
    if (end != std::string::npos) {
      line = stream.data.substr(stream.read, end - stream.read);
      stream.read = end + 1;
      return true;
    }
    if (stream.ended) {
      if (stream.read < stream.data.size()) {
        line = stream.data.substr(stream.read);
        stream.read = stream.data.size();
      }
      return true;
    }
    return false;
  });
  return line;
}

std::optional<std::string> NorvoProcess::readStdoutLine(std::chrono::milliseconds timeout) {
  return readLine(out_, timeout);
}

std::optional<std::string> NorvoProcess::readStderrLine(std::chrono::milliseconds timeout) {
  return readLine(err_, timeout);
}

bool NorvoProcess::waitFor(const Stream& stream, std::string_view text,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  bool found = false;
  changed_.wait_for(lock, timeout, [&] {
    // The search covers all the data, including lines that readLine has already returned.
    found = stream.data.find(text) != std::string::npos;
    return found || stream.ended;
  });
  return found;
}

bool NorvoProcess::waitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(out_, text, timeout);
}

bool NorvoProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(err_, text, timeout);
}

bool NorvoProcess::sendSignal(int signal) {
  if (pid_ <= 0 || status_) return false;
  return kill(pid_, signal) == 0;
}

bool NorvoProcess::reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  auto status = reapChild(pid_, block);
  if (!status || !*status) return false;
  status_ = decodeStatus(**status);
  return true;
}

std::optional<int> NorvoProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // No portable waitpid with a time-out: poll at a short interval.
  while (!reap(/*block=*/false)) {
    // When no child was ever started, pid_ is not positive and the call returns nullopt at once.
    if (pid_ <= 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Drain what the child wrote before it ended. A grandchild that keeps the pipes open only
  // delays this up to the deadline.
  std::unique_lock lock(mu_);
  // The output wait shares the same deadline as the reap. The status is returned even if the
  // streams have not ended by then.
  changed_.wait_until(lock, deadline, [&] { return out_.ended && err_.ended; });
  return status_;
}

bool NorvoProcess::running() const { return pid_ > 0 && !status_; }

std::string NorvoProcess::out() const {
  std::lock_guard lock(mu_);
  return out_.data;
}

std::string NorvoProcess::err() const {
  std::lock_guard lock(mu_);
  return err_.data;
}

}  // namespace norvo::test
