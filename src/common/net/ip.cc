#include "src/common/net/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "src/common/quote.h"

namespace norvo {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An address as written, before a mapped one is read as IPv4.
struct Written {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four bytes
};

bool isMapped(const std::array<std::uint8_t, 16>& bytes) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

// The one parser of address text: inet_pton over a terminated copy. A NUL inside the text would
// end it early, so it is refused, as is anything longer than the longest address.
std::optional<Written> parseWritten(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string copy(text);
  Written out;
  if (inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) {
    out.v4 = true;
    return out;
  }
  if (inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) {
    out.v4 = false;
    return out;
  }
  return std::nullopt;
}

// Whether a and b agree in their first `bits` bits.
bool samePrefix(const std::uint8_t* a, const std::uint8_t* b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

void clearHostBits(std::array<std::uint8_t, 16>& bytes, int prefix) {
  for (int bit = prefix; bit < 128; ++bit) {
    bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
}

}  // namespace

IpAddress IpAddress::v4(std::uint32_t address) {
  IpAddress out;
  out.v4_ = true;
  out.bytes_[0] = static_cast<std::uint8_t>(address >> 24);
  out.bytes_[1] = static_cast<std::uint8_t>(address >> 16);
  out.bytes_[2] = static_cast<std::uint8_t>(address >> 8);
  out.bytes_[3] = static_cast<std::uint8_t>(address);
  return out;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress out;
  if (isMapped(bytes)) {
    out.v4_ = true;
    std::memcpy(out.bytes_.data(), bytes.data() + kMappedPrefix.size(), 4);
    return out;
  }
  out.v4_ = false;
  out.bytes_ = bytes;
  return out;
}

Result<IpAddress> IpAddress::parse(std::string_view text) {
  std::optional<Written> written = parseWritten(text);
  if (!written) return fail("invalid IP address " + quote(text));
  if (written->v4) {
    IpAddress out;
    out.bytes_ = written->bytes;
    return out;
  }
  return v6(written->bytes);
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

Result<IpNetwork> IpNetwork::parse(std::string_view text) {
  auto invalid = [text](std::string_view reason) {
    return fail("invalid network " + quote(text) + ": " + std::string(reason));
  };
  const std::size_t slash = text.find('/');
  std::optional<int> prefix;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    int value = -1;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars takes a leading "-"; only up to three plain decimal digits make a prefix length.
    if (digits.empty() || digits.size() > 3 || digits.front() == '-' || error != std::errc() ||
        end != digits.data() + digits.size()) {
      return invalid("prefix length is not a number");
    }
    prefix = value;
  }
  std::optional<Written> base = parseWritten(text.substr(0, slash));
  if (!base) return invalid("not an IP address");
  const int bits = base->v4 ? 32 : 128;
  if (!prefix) prefix = bits;
  if (*prefix > bits) return invalid("prefix length above " + std::to_string(bits));

  if (!base->v4 && *prefix >= 96 && isMapped(base->bytes)) {
    // Inside ::ffff:0:0/96: an IPv4 network written the IPv6 way. A shorter prefix stays IPv6
    // and, its mapped bits cleared below, no longer looks mapped.
    std::array<std::uint8_t, 16> v4{};
    std::memcpy(v4.data(), base->bytes.data() + kMappedPrefix.size(), 4);
    base = Written{.v4 = true, .bytes = v4};
    *prefix -= 96;
  }
  clearHostBits(base->bytes, *prefix);
  return IpNetwork(base->v4, base->bytes, *prefix);
}

bool IpNetwork::contains(const IpAddress& address) const {
  // Families never mix: a mapped peer is already IPv4, and an IPv6 network takes no IPv4 peer.
  if (address.isV4() != v4_) return false;
  return samePrefix(address.bytes(), bits_.data(), prefix_);
}

bool IpNetwork::coversMappedRange() const {
  static constexpr std::array<std::uint8_t, 16> kMappedRange = {0, 0, 0, 0, 0,    0,    0, 0,
                                                               0, 0, 0xff, 0xff, 0, 0, 0, 0};
  return !v4_ && prefix_ <= 96 && samePrefix(kMappedRange.data(), bits_.data(), prefix_);
}

std::string IpNetwork::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4_ ? AF_INET : AF_INET6, bits_.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(prefix_);
}

bool containsAny(std::span<const IpNetwork> networks, const IpAddress& address) {
  return std::any_of(networks.begin(), networks.end(),
                     [&address](const IpNetwork& network) { return network.contains(address); });
}

bool containsAny(std::span<const IpNetwork> networks, std::string_view address) {
  Result<IpAddress> parsed = IpAddress::parse(address);
  return parsed && containsAny(networks, *parsed);
}

}  // namespace norvo
