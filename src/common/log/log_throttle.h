// A bound on how often one kind of log line is written: at most one line per interval, and the
// line that passes says how many were held back since the one before it. For lines that outside
// clients can cause at any rate (refused requests), so that they cannot fill the log.
//
// Thread-safe: admit() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace norvo {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

  // nullopt: leave this line out (it is counted). Otherwise write it; the value is the number of
  // lines left out since the last one written.
  std::optional<std::uint64_t> admit(Clock::time_point now);

 private:
  // Constant after construction.
  const Clock::duration interval_;

  std::mutex mu_;
  std::optional<Clock::time_point> lastWritten_;  // guarded by mu_
  std::uint64_t leftOut_ = 0;                     // guarded by mu_
};

}  // namespace norvo
