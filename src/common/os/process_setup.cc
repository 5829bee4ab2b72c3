#include "src/common/os/process_setup.h"

#include <sys/resource.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <climits>
#include <csignal>

namespace norvo {

std::size_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(INT_MAX);
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return openFileLimit();
  rlim_t target = limit.rlim_max;
#if defined(__APPLE__) && defined(OPEN_MAX)
  // macOS reports an unlimited hard limit but refuses a soft limit above OPEN_MAX.
  target = std::min<rlim_t>(target, OPEN_MAX);
#endif
  if (target != RLIM_INFINITY && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return openFileLimit();
}

std::size_t connectionCapWithin(std::size_t wanted, std::size_t reserve) {
  std::size_t limit = openFileLimit();
  std::size_t room = limit > reserve * 2 ? limit - reserve : limit / 2;
  return std::max<std::size_t>(1, std::min(wanted, room));
}

void returnLargeAllocationsToTheSystem() {
#ifdef __GLIBC__
  // A fixed threshold also turns off glibc's rising one, which after the first large free would
  // serve every later large body from the heap and keep it there.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void releaseFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace norvo
