#include "src/common/cidr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvo {
namespace {

TEST(CidrTest, ParsesAndNormalises) {
  struct Case {
    const char* text;
    const char* normalised;  // nullptr: the error below
    const char* error;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.0.0.0/8", nullptr},
      {"10.1.2.3/8", "10.0.0.0/8", nullptr},  // host bits cleared
      {"192.168.1.20", "192.168.1.20/32", nullptr},
      {"0.0.0.0/0", "0.0.0.0/0", nullptr},
      {"fc00::/7", "fc00::/7", nullptr},
      {"::1", "::1/128", nullptr},
      {"2001:db8::1/32", "2001:db8::/32", nullptr},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", nullptr},  // IPv4-mapped: an IPv4 network
      {"::ffff:127.0.0.1", "127.0.0.1/32", nullptr},
      {"10.0.0.0/33", nullptr, R"(invalid network "10.0.0.0/33": prefix length above 32)"},
      {"::/129", nullptr, R"(invalid network "::/129": prefix length above 128)"},
      {"10.0.0.0/", nullptr, R"(invalid network "10.0.0.0/": prefix length is not a number)"},
      {"10.0.0.0/-1", nullptr, R"(invalid network "10.0.0.0/-1": prefix length is not a number)"},
      {"10.0.0.0/+8", nullptr, R"(invalid network "10.0.0.0/+8": prefix length is not a number)"},
      {"10.0.0.0/8x", nullptr, R"(invalid network "10.0.0.0/8x": prefix length is not a number)"},
      {"10.0.0/8", nullptr, R"(invalid network "10.0.0/8": not an IP address)"},
      {"", nullptr, R"(invalid network "": not an IP address)"},
      {"relay.example.com", nullptr, R"(invalid network "relay.example.com": not an IP address)"},
      {"fe80::1%eth0/64", nullptr, R"(invalid network "fe80::1%eth0/64": not an IP address)"},
      {" 10.0.0.0/8", nullptr, R"(invalid network " 10.0.0.0/8": not an IP address)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<CidrBlock> block = CidrBlock::parse(c.text);
    if (c.normalised != nullptr) {
      ASSERT_TRUE(block) << block.error().text();
      EXPECT_EQ(block->text(), c.normalised);
    } else {
      ASSERT_FALSE(block) << block->text();
      EXPECT_EQ(block.error().text(), c.error);
    }
  }
}

TEST(CidrTest, MatchesPeersOfBothFamilies) {
  struct Case {
    const char* network;
    const char* peer;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.20", "192.168.1.20", true},
      {"192.168.1.20", "192.168.1.21", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},  // a prefix that is not a byte boundary
      {"0.0.0.0/0", "203.0.113.9", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // a mapped peer is its IPv4 address
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"fc00::/7", "fd12::1", true},
      {"fc00::/7", "fe00::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"10.0.0.0/8", "::a00:1", false},  // IPv4-compatible is not IPv4-mapped
      {"fe80::/10", "fe80::1%eth0", true},  // a peer's zone is ignored
      {"::/0", "10.0.0.1", true},  // all of IPv6 includes the mapped IPv4 space
      {"fc00::/7", "10.0.0.1", false},
      {"10.0.0.0/8", "", false},
      {"10.0.0.0/8", "not an address", false},
      {"10.0.0.0/8", "10.0.0.1:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " vs " + c.peer);
    Result<CidrBlock> block = CidrBlock::parse(c.network);
    ASSERT_TRUE(block) << block.error().text();
    EXPECT_EQ(block->contains(std::string_view(c.peer)), c.matches);
  }
}

TEST(CidrTest, AnyContainsChecksEveryBlockAndNoneMatchesNothing) {
  std::vector<CidrBlock> blocks = {*CidrBlock::parse("10.0.0.0/8"), *CidrBlock::parse("::1")};
  EXPECT_TRUE(anyContains(blocks, "::1"));
  EXPECT_TRUE(anyContains(blocks, "10.2.3.4"));
  EXPECT_FALSE(anyContains(blocks, "127.0.0.1"));
  EXPECT_FALSE(anyContains({}, "127.0.0.1"));
}

}  // namespace
}  // namespace norvo
