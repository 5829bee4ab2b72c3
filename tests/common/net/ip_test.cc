// The one allow-list rule, as both `dispatcher run --wakeup-allow-from` and `relay run
// --allow-from` apply it, and the one parser behind it.
#include "src/common/net/ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvo {
namespace {

using namespace std::string_literals;

TEST(IpNetworkTest, ParsesNormalisesAndRefusesWithTheReason) {
  struct Case {
    std::string text;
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
      {"::/0", "::/0", nullptr},
      {"2001:DB8::1/32", "2001:db8::/32", nullptr},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", nullptr},  // inside the mapped range: IPv4
      {"::ffff:127.0.0.1", "127.0.0.1/32", nullptr},
      {"::ffff:0:0/96", "0.0.0.0/0", nullptr},
      {"::ffff:10.0.0.0/95", "::fffe:0:0/95", nullptr},  // wider than the mapped range: IPv6
      {"10.0.0.0/33", nullptr, R"(invalid network "10.0.0.0/33": prefix length above 32)"},
      {"::/129", nullptr, R"(invalid network "::/129": prefix length above 128)"},
      {"::ffff:10.0.0.0/129", nullptr,
       R"(invalid network "::ffff:10.0.0.0/129": prefix length above 128)"},
      {"10.0.0.0/", nullptr, R"(invalid network "10.0.0.0/": prefix length is not a number)"},
      {"10.0.0.0/-1", nullptr, R"(invalid network "10.0.0.0/-1": prefix length is not a number)"},
      {"10.0.0.0/+8", nullptr, R"(invalid network "10.0.0.0/+8": prefix length is not a number)"},
      {"10.0.0.0/8x", nullptr, R"(invalid network "10.0.0.0/8x": prefix length is not a number)"},
      {"10.0.0.0/0008", nullptr,
       R"(invalid network "10.0.0.0/0008": prefix length is not a number)"},
      {"10.0.0/8", nullptr, R"(invalid network "10.0.0/8": not an IP address)"},
      {"", nullptr, R"(invalid network "": not an IP address)"},
      {"relay.example.com", nullptr, R"(invalid network "relay.example.com": not an IP address)"},
      {"fe80::1%eth0/64", nullptr, R"(invalid network "fe80::1%eth0/64": not an IP address)"},
      {"fe80::1%eth0", nullptr, R"(invalid network "fe80::1%eth0": not an IP address)"},
      {"[::1]", nullptr, R"(invalid network "[::1]": not an IP address)"},
      {" 10.0.0.0/8", nullptr, R"(invalid network " 10.0.0.0/8": not an IP address)"},
      // inet_pton would stop at the NUL and read "10.0.0.1".
      {"10.0.0.1\0/8"s, nullptr, R"(invalid network "10.0.0.1\x00/8": not an IP address)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<IpNetwork> network = IpNetwork::parse(c.text);
    if (c.normalised != nullptr) {
      ASSERT_TRUE(network) << network.error().text();
      EXPECT_EQ(network->text(), c.normalised);
    } else {
      ASSERT_FALSE(network) << network->text();
      EXPECT_EQ(network.error().text(), c.error);
    }
  }
}

// Families never mix, except that a mapped peer is the IPv4 peer it carries and a network inside
// ::ffff:0:0/96 is the IPv4 network it carries.
TEST(IpNetworkTest, AllowListRule) {
  struct Case {
    const char* network;
    const char* peer;  // as the HTTP server reports it, or as a dual-stack socket sees it
    bool admitted;
  };
  const std::vector<Case> cases = {
      // IPv4 rules.
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // a mapped peer is its IPv4 address
      {"10.0.0.0/8", "::a00:1", false},          // IPv4-compatible is not IPv4-mapped
      {"192.168.1.20", "192.168.1.20", true},
      {"192.168.1.20", "192.168.1.21", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},  // a prefix that is not a byte boundary
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "127.0.0.1", true},
      {"0.0.0.0/0", "::ffff:127.0.0.1", true},
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "2001:db8::1", false},
      // IPv6 rules.
      {"fc00::/7", "fd12:3456::1", true},
      {"fc00::/7", "fe80::1", false},
      {"fc00::/7", "10.0.0.1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "::1", true},
      {"::/0", "127.0.0.1", false},  // every IPv6 peer, no IPv4 one
      {"::/0", "::ffff:127.0.0.1", false},
      {"::/64", "10.0.0.1", false},
      {"::ffff:10.0.0.0/95", "10.0.0.1", false},  // covers the mapped range, is not inside it
      {"::ffff:10.0.0.0/95", "::fffe:1:2", true},
      // IPv6 rules inside the mapped range are IPv4 rules.
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::ffff:0:0/96", "8.8.8.8", true},
      {"::ffff:0:0/96", "2001:db8::1", false},
      // Zones: a rule cannot name one, and a peer with one is no address, so never admitted.
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fe80::1%eth0", false},
      // Peers that are no address.
      {"0.0.0.0/0", "", false},
      {"0.0.0.0/0", "not an address", false},
      {"0.0.0.0/0", "10.0.0.1:80", false},
      {"::/0", "[::1]", false},
      {"0.0.0.0/0", " 10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " vs " + c.peer);
    Result<IpNetwork> network = IpNetwork::parse(c.network);
    ASSERT_TRUE(network) << network.error().text();
    const std::vector<IpNetwork> rules = {*network};
    EXPECT_EQ(containsAny(rules, std::string_view(c.peer)), c.admitted);
    // The relay parses the peer first; the answer is the same.
    Result<IpAddress> peer = IpAddress::parse(c.peer);
    EXPECT_EQ(peer && network->contains(*peer), c.admitted);
  }
}

TEST(IpNetworkTest, ContainsAnyChecksEveryNetworkAndNoneAdmitsNobody) {
  const std::vector<IpNetwork> networks = {*IpNetwork::parse("10.0.0.0/8"),
                                           *IpNetwork::parse("::1")};
  EXPECT_TRUE(containsAny(networks, "::1"));
  EXPECT_TRUE(containsAny(networks, "10.2.3.4"));
  EXPECT_FALSE(containsAny(networks, "127.0.0.1"));
  EXPECT_FALSE(containsAny({}, "127.0.0.1"));
}

// The rules whose text suggests IPv4 peers too, for the dispatcher's start-up warning.
TEST(IpNetworkTest, CoversMappedRangeOnlyForIpv6NetworksHoldingIt) {
  for (const char* text : {"::/0", "::/64", "::/80", "::ffff:10.0.0.0/95"}) {
    EXPECT_TRUE(IpNetwork::parse(text)->coversMappedRange()) << text;
  }
  for (const char* text : {"::/81", "::ffff:0:0/96", "::ffff:10.0.0.0/104", "0.0.0.0/0",
                           "fc00::/7", "::1", "2001:db8::/32"}) {
    EXPECT_FALSE(IpNetwork::parse(text)->coversMappedRange()) << text;
  }
}

TEST(IpAddressTest, MappedAddressesAreIpv4AndOnlyStrictTextParses) {
  EXPECT_EQ(*IpAddress::parse("::ffff:10.1.2.3"), IpAddress::v4(0x0a010203));
  EXPECT_EQ(IpAddress::parse("::ffff:10.1.2.3")->text(), "10.1.2.3");
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  EXPECT_TRUE(IpAddress::v6(mapped).isV4());
  EXPECT_EQ(IpAddress::v6(mapped).text(), "127.0.0.1");
  EXPECT_EQ(IpAddress::parse("2001:DB8::1")->text(), "2001:db8::1");
  EXPECT_FALSE(IpAddress::parse("2001:db8::1")->isV4());
  for (const char* bad : {"", "fe80::1%eth0", "10.1.2", "0x0a.1.2.3", "[::1]", "10.0.0.1 "}) {
    Result<IpAddress> address = IpAddress::parse(bad);
    ASSERT_FALSE(address) << bad;
    EXPECT_EQ(address.error().text(), "invalid IP address \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace norvo
