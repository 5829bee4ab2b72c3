/*
 * Tests RecentRing, a fixed-capacity buffer that keeps the newest pushed rows, drops the oldest
 * and yields rows newest first. It also tests eventsResponse, which answers GET by calling a
 * producer for the JSON body.
 */
#include "src/common/monitor/recent_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvo::monitor {
namespace {

// Copies the newestFirst() view into a vector so it can be compared directly.
std::vector<int> newestFirst(const RecentRing<int>& ring) {
  std::vector<int> out;
  for (int row : ring.newestFirst()) out.push_back(row);
  return out;
}

TEST(RecentRing, KeepsTheNewestRowsNewestFirstAndDropsTheOldest) {
  RecentRing<int> ring(3);
  EXPECT_EQ(newestFirst(ring), std::vector<int>{});
  ring.push(1);
  ring.push(2);
  EXPECT_EQ(newestFirst(ring), (std::vector<int>{2, 1}));
  // With capacity 3, pushing 3 through 7 after 1 and 2 leaves only 5, 6 and 7.
  for (int i = 3; i <= 7; ++i) ring.push(i);
  EXPECT_EQ(ring.size(), 3u);
  EXPECT_EQ(newestFirst(ring), (std::vector<int>{7, 6, 5}));
}

TEST(RecentRing, ACopyStaysAsItWasAndRowsCanBeUpdatedInPlace) {
  RecentRing<int> ring(2);
  ring.push(1);
  ring.push(2);
  const RecentRing<int> copy = ring;
  // newestFirst() yields rows that can be written through, so 1 and 2 become 10 and 20, and
  // pushing 30 then drops the 10.
  for (int& row : ring.newestFirst()) row *= 10;
  ring.push(30);
  EXPECT_EQ(newestFirst(ring), (std::vector<int>{30, 20}));
  EXPECT_EQ(newestFirst(copy), (std::vector<int>{2, 1}));
}

TEST(RecentRing, EventsPageAnswersGetOnly) {
  http::Request get;
  get.method = "GET";
  http::Response page = eventsResponse(get, [] { return std::string(R"({"events":[]})"); });
  EXPECT_EQ(page.status, 200);
  // The producer's JSON is returned with a newline appended.
  EXPECT_EQ(page.body, "{\"events\":[]}\n");

  http::Request post;
  post.method = "POST";
  bool written = false;
  // For POST the producer must never be called.
  http::Response refused = eventsResponse(post, [&written] {
    written = true;
    return std::string();
  });
  EXPECT_EQ(refused.status, 405);
  EXPECT_FALSE(written);
}

}  // namespace
}  // namespace norvo::monitor
