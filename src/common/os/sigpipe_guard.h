// Writing to a pipe whose reader may have gone, without the process being ended by SIGPIPE.
#pragma once

#include <signal.h>

namespace norvo {

// Keeps a write to a pipe whose reader has gone from raising SIGPIPE on this thread: the signal is
// blocked for the lifetime of the guard, and one raised meanwhile is taken off again before the
// old mask comes back.
//
// Thread-safety: acts on the calling thread's signal mask only; one guard per thread at a time.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace norvo
