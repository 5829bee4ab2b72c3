/*
 * Checks that each log or logf call reaches the sink as one line: a 20-character time stamp, then
 * the message with exactly one newline at its end. isStamp checks the stamp's shape, with no clock
 * or regex.
 */
#include "src/common/log/logger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvo {
namespace {

// "YYYY/MM/DD HH:MM:SS " with digits where the pattern has 9.
bool isStamp(std::string_view s) {
  // A '9' in the pattern stands for any digit; every other character must match exactly.
  constexpr std::string_view kPattern = "9999/99/99 99:99:99 ";
  if (s.size() != kPattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    // At a '9' a non-digit fails; elsewhere any difference fails, so "12:34:56 " passes the time
    // part and "12-34:56 " does not.
    if (kPattern[i] == '9' ? !digit : s[i] != kPattern[i]) return false;
  }
  return true;
}

TEST(LoggerTest, PrefixesTimeAndEndsEachLineOnce) {
  std::vector<std::string> lines;
  Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  logger.log("dispatcher: started");
  // A message that already ends in a newline gets no second one.
  logger.log("ends in newline\n");
  logger.logf("dispatcher: slot {} took issue #{}", "norvo-slot-1", 144);
  // An empty message still gives a line of its own: the stamp followed by "\n" alone.
  logger.log("");

  ASSERT_EQ(lines.size(), 4u);
  const std::string wantRest[] = {"dispatcher: started\n", "ends in newline\n",
                                  "dispatcher: slot norvo-slot-1 took issue #144\n", "\n"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_GE(lines[i].size(), 20u);
    EXPECT_TRUE(isStamp(std::string_view(lines[i]).substr(0, 20)));
    EXPECT_EQ(lines[i].substr(20), wantRest[i]);
  }
}

}  // namespace
}  // namespace norvo
