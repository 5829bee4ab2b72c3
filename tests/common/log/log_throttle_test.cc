#include "src/common/log/log_throttle.h"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace norvo {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottleTest, OneLinePerIntervalWithTheCountLeftOut) {
  LogThrottle throttle(1s);
  const LogThrottle::Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Step> steps = {
      {0ms, 0},             // the first line always goes out
      {1ms, std::nullopt},
      {999ms, std::nullopt},
      {1000ms, 2},          // a second after the last written one, saying two were left out
      {1500ms, std::nullopt},
      {5000ms, 1},
      {6000ms, 0},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(throttle.admit(t0 + step.at), step.want) << step.at.count() << "ms";
  }
}

}  // namespace
}  // namespace norvo
