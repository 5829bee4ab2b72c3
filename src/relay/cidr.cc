/*
 * Parses IP addresses and CIDR networks and tests whether a network holds an address. IpAddress
 * stores a family flag and 16 bytes, with IPv4 in the first four; an IPv4-mapped IPv6 address is
 * folded into its IPv4 form, so both spellings compare and match alike. IpNetwork pairs a base
 * address with a prefix counted in that address's own bits, and contains compares only those
 * leading bits. containsAny applies a list of such networks.
 */
#include "src/relay/cidr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "src/common/quote.h"

namespace norvo::relay {

IpAddress IpAddress::v4(std::uint32_t address) {
  IpAddress out;
  out.v4_ = true;
  // The most significant byte goes first, so 0x0A010203 becomes the bytes 10, 1, 2, 3.
  out.bytes_[0] = static_cast<std::uint8_t>(address >> 24);
  out.bytes_[1] = static_cast<std::uint8_t>(address >> 16);
  out.bytes_[2] = static_cast<std::uint8_t>(address >> 8);
  out.bytes_[3] = static_cast<std::uint8_t>(address);
  return out;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  IpAddress out;
  // When the first 12 bytes have the IPv4-mapped form, the last four bytes are the IPv4 address.
  // Those four are kept and the mapped form is dropped.
  if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    out.v4_ = true;
    std::memcpy(out.bytes_.data(), bytes.data() + 12, 4);
    return out;
  }
  out.v4_ = false;
  out.bytes_ = bytes;
  return out;
}

Result<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  in_addr v4{};
  // s_addr is in network order; ntohl puts it into the host order that v4() shifts apart.
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) return IpAddress::v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), v6.s6_addr, 16);
    return IpAddress::v6(bytes);
  }
  return fail("invalid IP address " + quote(text));
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (v4_) {
    inet_ntop(AF_INET, bytes_.data(), buffer, sizeof buffer);
  } else {
    inet_ntop(AF_INET6, bytes_.data(), buffer, sizeof buffer);
  }
  return buffer;
}

Result<IpNetwork> IpNetwork::parse(std::string_view text) {
  auto invalid = [&] { return fail("invalid CIDR " + quote(text)); };
  const std::size_t slash = text.find('/');
  Result<IpAddress> base = IpAddress::parse(text.substr(0, slash));
  if (!base) return invalid();
  IpNetwork network;
  network.base_ = *base;
  network.text_ = std::string(text);
  // Without a slash the prefix covers every bit, so the network holds that one address.
  network.prefix_ = base->bitCount();
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    int prefix = -1;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        digits.front() == '+' || prefix < 0) {
      return invalid();
    }
    // A mapped base ("::ffff:10.0.0.0/104") is held as IPv4: its prefix counts the IPv4 bits.
    const bool mappedBase = base->isV4() && text.substr(0, slash).find(':') != std::string::npos;
    if (mappedBase) prefix -= 96;
    if (prefix < 0 || prefix > base->bitCount()) return invalid();
    network.prefix_ = prefix;
  }
  return network;
}

bool IpNetwork::contains(const IpAddress& address) const {
  // An IPv4 address never falls in an IPv6 network, and an IPv6 address never falls in an IPv4
  // one.
  if (address.isV4() != base_.isV4()) return false;
  const std::uint8_t* a = address.bytes();
  const std::uint8_t* b = base_.bytes();
  int bits = prefix_;
  // Whole bytes are compared first, then one partial byte. With prefix 12, byte 0 is compared in
  // full and byte 1 under the mask 0xff << 4 = 0xf0. Prefix 0 compares nothing, so it matches
  // every address of the same family.
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask =
        bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool containsAny(const std::vector<IpNetwork>& networks, const IpAddress& address) {
  for (const IpNetwork& network : networks) {
    if (network.contains(address)) return true;
  }
  return false;
}

}  // namespace norvo::relay
