/*
 * Checks which strings IpNetwork::parse accepts as a network: an IPv4 or IPv6 address, with or
 * without a prefix length, where every refusal carries the text invalid CIDR with the input in
 * quotes. It then pairs each parsed network with an address from IpAddress::parse and checks
 * contains. Those pairs include IPv4 addresses against IPv4-mapped IPv6 networks and the reverse,
 * so one rule list covers peers seen through a dual-stack socket.
 */
#include "src/relay/cidr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvo::relay {
namespace {

TEST(CidrTest, ParsesNetworksAndRefusesTheRest) {
  for (const char* good : {"10.0.0.0/8", "fc00::/7", "192.168.1.5", "::1", "0.0.0.0/0", "::/0",
                           "10.1.2.3/8", "::ffff:10.0.0.0/104"}) {
    EXPECT_TRUE(IpNetwork::parse(good).has_value()) << good;
  }
  // Refused: a prefix past the family's width (33 for IPv4, 129 for IPv6), a three-part IPv4
  // address, an empty, signed or suffixed prefix, a host name, and a mapped network whose prefix
  // of 95 ends inside the 96-bit ::ffff: header.
  for (const char* bad : {"", "10.0.0.0/33", "fc00::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/-1",
                          "10.0.0.0/+8", "10.0.0.0/8x", "example.com/8", "::ffff:10.0.0.0/95"}) {
    Result<IpNetwork> network = IpNetwork::parse(bad);
    ASSERT_FALSE(network.has_value()) << bad;
    EXPECT_EQ(network.error().text(), std::string("invalid CIDR \"") + bad + "\"");
  }
}

TEST(CidrTest, MatchesIpv4Ipv6AndMappedAddresses) {
  struct Case {
    const char* network;
    const char* address;
    bool contains;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // a dual-stack socket's view of an IPv4 peer
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"10.0.0.0/8", "::a01:203", false},  // IPv4-compatible is not mapped
      {"fc00::/7", "fd12:3456::1", true},
      {"fc00::/7", "fe80::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.6", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
  };
  for (const Case& c : cases) {
    Result<IpNetwork> network = IpNetwork::parse(c.network);
    Result<IpAddress> address = IpAddress::parse(c.address);
    ASSERT_TRUE(network && address) << c.network << " " << c.address;
    EXPECT_EQ(network->contains(*address), c.contains) << c.network << " " << c.address;
  }
}

}  // namespace
}  // namespace norvo::relay
