#include "src/common/os/signals.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "src/common/os/fd.h"
#include "src/common/text.h"

namespace norvo {

namespace {

// The handlers write to one self-pipe that lives as long as the process: it is never closed, so
// a handler running late on some thread can never write into a descriptor reused for something
// else. A byte holds a signal number; kCancelByte stands for cancel().
constexpr unsigned char kCancelByte = 0;

int gPipeRead = -1;   // set once under gSetupMu, before any handler is installed
int gPipeWrite = -1;  // read by the handlers
// 1 once the queue holds its one signal or no queue is subscribed: later signals are dropped.
std::atomic<int> gFull{1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

std::mutex gSetupMu;
bool gSubscribed = false;   // guarded by gSetupMu: one queue at a time
bool gInstalled = false;    // guarded by gSetupMu: handlers stay installed once set

extern "C" void onSignal(int signo) {
  int savedErrno = errno;
  if (gFull.exchange(1) == 0) {
    unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(gPipeWrite, &byte, 1);
  }
  errno = savedErrno;
}

bool setFlags(int fd) { return setNonBlocking(fd) && setCloseOnExec(fd); }

// Takes the first queued byte: a signal number, or nullopt for a cancel, or when the deadline (if
// any) passes first, or when the pipe fails.
std::optional<int> takeByte(std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    unsigned char byte;
    ssize_t n = ::read(gPipeRead, &byte, 1);
    if (n == 1) {
      if (byte == kCancelByte) return std::nullopt;
      return static_cast<int>(byte);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      timeoutMs = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd pfd{gPipeRead, POLLIN, 0};
    ::poll(&pfd, 1, timeoutMs);
  }
}

}  // namespace

Result<std::unique_ptr<SignalQueue>> SignalQueue::subscribe() {
  std::lock_guard lock(gSetupMu);
  if (gSubscribed) return fail("subscribing to signals: a signal queue is already subscribed");
  if (gPipeRead < 0) {
    int fds[2];
    if (::pipe(fds) != 0) {
      return fail(fmt::format("subscribing to signals: pipe: {}", systemErrorMessage(errno)));
    }
    if (!setFlags(fds[0]) || !setFlags(fds[1])) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return fail(fmt::format("subscribing to signals: pipe: {}", systemErrorMessage(err)));
    }
    gPipeRead = fds[0];
    gPipeWrite = fds[1];
  }
  // Forget what an earlier queue left behind (a cancel, or a signal nobody waited for).
  unsigned char scratch[64];
  while (::read(gPipeRead, scratch, sizeof scratch) > 0) {
  }
  if (!gInstalled) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM}) {
      if (::sigaction(signo, &action, nullptr) != 0) {
        return fail(
            fmt::format("subscribing to signals: sigaction: {}", systemErrorMessage(errno)));
      }
    }
    gInstalled = true;
  }
  gSubscribed = true;
  gFull.store(0);
  return std::unique_ptr<SignalQueue>(new SignalQueue());
}

SignalQueue::~SignalQueue() {
  // The handlers stay installed and now drop every signal: once a command has subscribed,
  // SIGINT and SIGTERM never end the process by themselves, also while it winds down.
  std::lock_guard lock(gSetupMu);
  gFull.store(1);
  gSubscribed = false;
}

std::optional<int> SignalQueue::wait() { return takeByte(std::nullopt); }

std::optional<int> SignalQueue::waitFor(std::chrono::milliseconds timeout) {
  return takeByte(std::chrono::steady_clock::now() + timeout);
}

void SignalQueue::cancel() {
  unsigned char byte = kCancelByte;
  [[maybe_unused]] ssize_t n = ::write(gPipeWrite, &byte, 1);
}

}  // namespace norvo
