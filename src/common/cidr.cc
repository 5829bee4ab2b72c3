/*
 * Parses CIDR rules and peer addresses into IpAddress values and tests membership by bitwise
 * masking. Any IPv4-mapped IPv6 value is folded to plain IPv4 on both sides, with parse() doing it
 * for networks of prefix 96 or more, and parseIpAddress() and contains() doing it for addresses.
 * Networks go through parsePlain directly, so a "%zone" in a rule fails as not an address. Every
 * value keeps its unused bytes zero, so whole 16-byte arrays can be compared.
 */
#include "src/common/cidr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "src/common/quote.h"

namespace norvo {
namespace {

// The first 12 bytes of ::ffff:0:0/96, the prefix that marks an IPv4-mapped IPv6 address.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const IpAddress& a) {
  return !a.v4 && std::memcmp(a.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

IpAddress unmapped(const IpAddress& a) {
  IpAddress result;
  result.v4 = true;
  // The other 12 bytes stay zero from result's value-initialised array, matching what parsePlain
  // gives an IPv4 text.
  std::memcpy(result.bytes.data(), a.bytes.data() + 12, 4);
  return result;
}

// inet_pton without a zone; text must hold no NUL (it is copied into a terminated buffer).
std::optional<IpAddress> parsePlain(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string copy(text);
  IpAddress a;
  if (inet_pton(AF_INET, copy.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, copy.c_str(), a.bytes.data()) == 1) {
    a.v4 = false;
    return a;
  }
  return std::nullopt;
}

void clearHostBits(IpAddress& a, int prefix) {
  const int bits = a.v4 ? 32 : 128;
  for (int bit = prefix; bit < bits; ++bit) {
    a.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
}

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (std::size_t zone = text.find('%'); zone != std::string_view::npos) {
    text = text.substr(0, zone);
  }
  std::optional<IpAddress> a = parsePlain(text);
  if (a && isMapped(*a)) return unmapped(*a);
  return a;
}

Result<CidrBlock> CidrBlock::parse(std::string_view text) {
  auto invalid = [text](std::string_view reason) {
    return fail("invalid network " + quote(text) + ": " + std::string(reason));
  };
  std::string_view addressText = text;
  std::optional<int> prefix;
  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    addressText = text.substr(0, slash);
    std::string_view digits = text.substr(slash + 1);
    int value = -1;
    // The three-digit cap keeps value far from int overflow before the range check against bits.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars accepts a leading "-"; only plain decimal digits make a prefix length.
    if (digits.empty() || digits.size() > 3 || digits[0] == '-' || ec != std::errc() ||
        end != digits.data() + digits.size()) {
      return invalid("prefix length is not a number");
    }
    prefix = value;
  }
  std::optional<IpAddress> network = parsePlain(addressText);
  if (!network) return invalid("not an IP address");
  const int bits = network->v4 ? 32 : 128;
  if (!prefix) prefix = bits;
  if (*prefix > bits) return invalid("prefix length above " + std::to_string(bits));
  if (isMapped(*network)) {
    // ::ffff:0:0/96 and longer are IPv4 networks written the IPv6 way; shorter prefixes also
    // cover addresses that are not IPv4-mapped and stay IPv6.
    if (*prefix >= 96) {
      network = unmapped(*network);
      *prefix -= 96;
    }
  }
  clearHostBits(*network, *prefix);
  return CidrBlock(*network, *prefix);
}

bool CidrBlock::contains(const IpAddress& address) const {
  IpAddress a = address;
  // An IPv4 peer tested against an IPv6 network is re-mapped into ::ffff:a.b.c.d, so ::/64, which
  // holds the mapped range, also matches 10.1.2.3.
  if (!network_.v4 && a.v4) {
    // A short IPv6 prefix that covers ::ffff:0:0/96 also covers the IPv4 addresses.
    IpAddress mapped;
    mapped.v4 = false;
    std::memcpy(mapped.bytes.data(), kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(mapped.bytes.data() + 12, a.bytes.data(), 4);
    a = mapped;
  } else if (isMapped(a)) {
    a = unmapped(a);
  }
  if (a.v4 != network_.v4) return false;
  // The network had the same bits cleared at parse time, so equal masked bytes mean the address
  // lies inside.
  clearHostBits(a, prefix_);
  return a.bytes == network_.bytes;
}

bool CidrBlock::contains(std::string_view address) const {
  std::optional<IpAddress> a = parseIpAddress(address);
  return a && contains(*a);
}

std::string CidrBlock::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(network_.v4 ? AF_INET : AF_INET6, network_.bytes.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(prefix_);
}

bool anyContains(std::span<const CidrBlock> blocks, std::string_view address) {
  // Parses once for all blocks; text that is no address, or an empty span, gives false.
  std::optional<IpAddress> a = parseIpAddress(address);
  if (!a) return false;
  for (const CidrBlock& block : blocks) {
    if (block.contains(*a)) return true;
  }
  return false;
}

}  // namespace norvo
