// Running the built norvo binary from tests.
//
// runNorvo() runs one command to completion and returns its exit status and both output streams.
// NorvoProcess drives a long-running command (a server): it starts the binary, lets a test read
// its output line by line while it runs, send it signals and wait for its end. Children are
// started by the program's own spawnChild (src/common/os/spawn.h) from an argument vector (no
// shell), with every signal at its default, standard input from /dev/null (or a given file),
// standard output and standard error on pipes that a reader thread drains continuously, so a
// child never blocks on a full pipe.
//
// Thread-safety: a NorvoProcess is meant to be driven by one test thread; its reader thread is
// internal and all output accessors are safe to call while it runs. runNorvo() and
// freeLoopbackPort() are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/build_paths.h"

namespace norvo::test {

struct RunOptions {
  // Variables added to (or replacing those of) the test's own environment.
  std::map<std::string, std::string> env;
  // Variables removed from the inherited environment (applied before env).
  std::vector<std::string> unsetEnv;
  // Working directory of the child; empty keeps the test's. When set, PWD is set to it as a
  // shell would, unless env sets PWD or unsetEnv names it.
  std::string workingDirectory;
  // When set, the child's standard output is this descriptor instead of a pipe the runner
  // drains (for a reader that stops reading or goes away); out() then stays empty.
  int stdoutFd = -1;
  // The same for standard error; err() then stays empty.
  int stderrFd = -1;
  // A file to read standard input from; empty: /dev/null.
  std::string stdinFile;
  // runNorvo() kills the child (SIGKILL) when it runs longer than this.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct RunResult {
  int exitStatus = -1;    // the exit code, or minus the number of the signal that ended it
  bool timedOut = false;  // killed because it outlived RunOptions::timeout
  std::string out;
  std::string err;
};

// Runs `program` with the arguments (without the program name) and waits for it to end.
RunResult runProgram(const std::string& program, std::vector<std::string> args,
                     RunOptions options = {});
// The same for the built norvo binary.
inline RunResult runNorvo(std::vector<std::string> args, RunOptions options = {}) {
  return runProgram(norvoBinary(), std::move(args), std::move(options));
}

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int freeLoopbackPort();

// A process's resident memory in KiB (VmRSS), or -1 where /proc does not tell.
long residentKiB(pid_t pid);
// Whether memory given back shows in residentKiB: a sanitizer's allocator holds freed memory in
// quarantine, so there it tells nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentShowsFreeing = false;
#else
inline constexpr bool kResidentShowsFreeing = true;
#endif

class NorvoProcess {
 public:
  NorvoProcess() = default;
  // Kills (SIGKILL) and reaps a child still running.
  ~NorvoProcess();
  NorvoProcess(const NorvoProcess&) = delete;
  NorvoProcess& operator=(const NorvoProcess&) = delete;

  // Starts the built norvo binary (or `program` for the overload) once. Returns false when spawning failed;
  // the reason is then in err().
  bool start(std::vector<std::string> args, RunOptions options = {}) {
    return startProgram(norvoBinary(), std::move(args), std::move(options));
  }
  bool startProgram(const std::string& program, std::vector<std::string> args,
                    RunOptions options = {});

  // The next whole line (without its line feed) not yet returned by this call; at the end of the
  // stream a last line without line feed is returned too. nullopt on time-out or when the stream
  // has ended with nothing left.
  std::optional<std::string> readStdoutLine(std::chrono::milliseconds timeout);
  std::optional<std::string> readStderrLine(std::chrono::milliseconds timeout);

  // Waits until everything written to the stream so far contains `text`. False on time-out or
  // when the stream ended without it.
  bool waitForStdout(std::string_view text, std::chrono::milliseconds timeout);
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout);

  // Sends a signal to the child; false when it is not running.
  bool sendSignal(int signal);

  // Waits for the child to end and for its output to be drained. Returns the exit status (the
  // exit code, or minus the signal number), nullopt when it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  bool running() const;
  pid_t pid() const { return pid_; }
  // All output captured so far.
  std::string out() const;
  std::string err() const;

 private:
  struct Stream {
    std::string data;      // everything read so far
    std::size_t read = 0;  // start of the part not yet returned by read*Line
    bool ended = false;
  };
  std::optional<std::string> readLine(Stream& stream, std::chrono::milliseconds timeout);
  bool waitFor(const Stream& stream, std::string_view text, std::chrono::milliseconds timeout);
  void readLoop(int outFd, int errFd, int wakeFd);
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;  // set once the child is reaped; used by the test thread only
  int wakeRead_ = -1;          // the pipe that stops the reader thread early; both ends are
  int wakeWrite_ = -1;         // closed by the destructor, after the reader has ended
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // signalled on new output and at the end of a stream
  Stream out_;                       // guarded by mu_
  Stream err_;                       // guarded by mu_
};

}  // namespace norvo::test
