#include "src/common/http/readiness_set.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

namespace norvo::http {
namespace {

// What the set told of one socket, merged over the entries it filled.
Readiness newsOf(ReadinessSet& set, void* tag) {
  std::array<Readiness, 8> taken;
  Readiness merged{.tag = tag};
  std::size_t n = set.take(taken);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(taken[i].tag, tag);
    merged.readable |= taken[i].readable;
    merged.writable |= taken[i].writable;
    merged.peerClosed |= taken[i].peerClosed;
    merged.failed |= taken[i].failed;
  }
  return merged;
}

TEST(ReadinessSetTest, TellsEachChangeOnceAndThePeersEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ReadinessSet set;
  int tag = 0;
  ASSERT_TRUE(set.add(pair[0], &tag));

  Readiness first = newsOf(set, &tag);
  EXPECT_TRUE(first.writable);
  EXPECT_FALSE(first.readable);
  // Edge-triggered: nothing new, nothing told.
  Readiness quiet = newsOf(set, &tag);
  EXPECT_FALSE(quiet.readable || quiet.writable || quiet.peerClosed || quiet.failed);

  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  Readiness bytes = newsOf(set, &tag);
  EXPECT_TRUE(bytes.readable);
  EXPECT_FALSE(bytes.peerClosed);

  ::close(pair[1]);
  Readiness end = newsOf(set, &tag);
  EXPECT_TRUE(end.peerClosed || end.failed);

  set.remove(pair[0]);
  ::close(pair[0]);
}

}  // namespace
}  // namespace norvo::http
