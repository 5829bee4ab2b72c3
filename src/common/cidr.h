// IP networks in CIDR form, for rules about which peers may call a path.
//
// A CidrBlock is parsed from "10.0.0.0/8", "fc00::/7" or a single address ("192.168.1.20",
// "::1", which mean /32 and /128). Host bits below the prefix are cleared, as network tools do
// ("10.1.2.3/8" is 10.0.0.0/8). An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 address
// it carries, both as a network (with a prefix of at least 96) and as a peer address, so a rule
// written either way matches a peer reported either way. A zone ("fe80::1%eth0") is ignored on a
// peer address and refused in a rule.
//
// CidrBlock is an immutable value type, safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo {

// An IPv4 or IPv6 address in network byte order; IPv4 uses the first 4 bytes.
struct IpAddress {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};
};

// Parses an address in text form; IPv4-mapped IPv6 addresses come out as IPv4. A zone suffix
// ("%eth0") is dropped. nullopt when the text is no address.
std::optional<IpAddress> parseIpAddress(std::string_view text);

class CidrBlock {
 public:
  // Fails with `invalid network "<text>": <reason>`.
  static Result<CidrBlock> parse(std::string_view text);

  bool contains(const IpAddress& address) const;
  // False for text that is no address.
  bool contains(std::string_view address) const;
  // The normalised form, e.g. "10.0.0.0/8".
  std::string text() const;

 private:
  CidrBlock(IpAddress network, int prefix) : network_(network), prefix_(prefix) {}
  IpAddress network_;
  int prefix_;
};

// True when any block contains the address.
bool anyContains(std::span<const CidrBlock> blocks, std::string_view address);

}  // namespace norvo
