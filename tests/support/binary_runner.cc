#include "tests/support/binary_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

extern char** environ;

namespace norvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose two ends are closed on exec, so other children never inherit them.
bool makePipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::vector<std::string> childEnvironment(const RunOptions& options) {
  std::set<std::string> removed(options.unsetEnv.begin(), options.unsetEnv.end());
  std::map<std::string, std::string> added = options.env;
  if (!options.workingDirectory.empty() && !removed.contains("PWD") && !added.contains("PWD")) {
    added["PWD"] = options.workingDirectory;
  }
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (removed.contains(name) || added.contains(name)) continue;
    result.emplace_back(text);
  }
  for (const auto& [name, value] : added) result.push_back(name + "=" + value);
  return result;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

int decodeStatus(int status) {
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
  std::optional<int> status = process.wait(timeout);
  if (!status) {
    result.timedOut = true;
    process.sendSignal(SIGKILL);
    status = process.wait(std::chrono::seconds(10));
  }
  result.exitStatus = status.value_or(-SIGKILL);
  result.out = process.out();
  result.err = process.err();
  return result;
}

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    reap(/*block=*/true);
  }
  if (wakeWrite_ >= 0) {
    // A grandchild may still hold the pipes open; wake the reader instead of waiting for EOF.
    char byte = 0;
    (void)!write(wakeWrite_, &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  closeFd(wakeWrite_);
  closeFd(wakeRead_);
}

bool NorvoProcess::startProgram(const std::string& program, std::vector<std::string> args,
                                RunOptions options) {
  if (pid_ > 0) return false;
  int outPipe[2], errPipe[2], wakePipe[2];
  if (!makePipe(outPipe)) return false;
  if (!makePipe(errPipe)) {
    close(outPipe[0]), close(outPipe[1]);
    return false;
  }
  if (!makePipe(wakePipe)) {
    close(outPipe[0]), close(outPipe[1]), close(errPipe[0]), close(errPipe[1]);
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string stdinPath = options.stdinFile.empty() ? "/dev/null" : options.stdinFile;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, options.stdoutFd >= 0 ? options.stdoutFd : outPipe[1],
                                   STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  // The child starts with default signal dispositions and an empty mask, whatever the test
  // process set up for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv;
  argv.push_back(program);
  for (std::string& arg : args) argv.push_back(std::move(arg));
  std::vector<std::string> envp = childEnvironment(options);
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envPointers = pointers(envp);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argvPointers.data(),
                       envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]), close(errPipe[0]), close(wakePipe[0]), close(wakePipe[1]);
    std::lock_guard lock(mu_);
    err_.data = "spawning " + program + ": " + std::strerror(rc);
    err_.ended = out_.ended = true;
    return false;
  }
  pid_ = pid;
  wakeRead_ = wakePipe[0];
  wakeWrite_ = wakePipe[1];
  reader_ = std::thread(&NorvoProcess::readLoop, this, outPipe[0], errPipe[0], wakeRead_);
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
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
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
  int status = 0;
  for (;;) {
    pid_t rc = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (rc == pid_) {
      status_ = decodeStatus(status);
      return true;
    }
    if (rc < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<int> NorvoProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // No portable waitpid with a time-out: poll at a short interval.
  while (!reap(/*block=*/false)) {
    if (pid_ <= 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Drain what the child wrote before it ended. A grandchild that keeps the pipes open only
  // delays this up to the deadline.
  std::unique_lock lock(mu_);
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
