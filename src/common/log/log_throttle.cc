/*
 * Decides under a mutex whether a throttled log line is written, and counts the lines held back
 * within each interval.
 */
#include "src/common/log/log_throttle.h"

namespace norvo {

std::optional<std::uint64_t> LogThrottle::admit(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (lastWritten_ && now - *lastWritten_ < interval_) {
    ++leftOut_;
    return std::nullopt;
  }
  lastWritten_ = now;
  const std::uint64_t leftOut = leftOut_;
  leftOut_ = 0;
  return leftOut;
}

}  // namespace norvo
