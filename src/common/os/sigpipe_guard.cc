/*
 * Blocks SIGPIPE on the calling thread for the guard's lifetime. The destructor takes off with
 * sigwait a SIGPIPE that became pending meanwhile, leaves one pending from before, then restores
 * the saved mask.
 */
#include "src/common/os/sigpipe_guard.h"

#include <pthread.h>

namespace norvo {

SigpipeGuard::SigpipeGuard() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_);
}

SigpipeGuard::~SigpipeGuard() {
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

}  // namespace norvo
