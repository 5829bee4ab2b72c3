/*
 * Checks the same line rules for the logger in src/common/logger.h, with each line's first 20
 * characters matched against a regex for the time stamp.
 */
#include "src/common/logger.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvo {
namespace {

TEST(LoggerTest, PrefixesTimeAndEndsEachLineOnce) {
  std::vector<std::string> lines;
  Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  logger.log("dispatcher: started");
  logger.log("ends in newline\n");
  logger.logf("dispatcher: slot {} took issue #{}", "norvo-slot-1", 144);
  logger.log("");

  ASSERT_EQ(lines.size(), 4u);
  // regex_match must cover the whole 20-character substring, so a missing trailing space or a
  // short field fails.
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::string wantRest[] = {"dispatcher: started\n", "ends in newline\n",
                                  "dispatcher: slot norvo-slot-1 took issue #144\n", "\n"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_GE(lines[i].size(), 20u);
    // The stamp has exactly 20 characters: 4+1+2+1+2 for the date, a space, 2+1+2+1+2 for the time
    // and a trailing space.
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 20), stamp));
    EXPECT_EQ(lines[i].substr(20), wantRest[i]);
  }
}

}  // namespace
}  // namespace norvo
