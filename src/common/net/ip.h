// IP addresses and networks, and the one rule that decides whether a peer is inside an allow-list
// (`dispatcher run --wakeup-allow-from`, `relay run --allow-from`).
//
// An IpAddress is an IPv4 or an IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
// held as the IPv4 address it carries: that is how a dual-stack socket reports an IPv4 peer.
// Parsing takes the strict textual forms only (dotted-decimal IPv4 with four parts, IPv6 as
// inet_pton reads it): no zone ("fe80::1%eth0"), brackets, port or surrounding space.
//
// An IpNetwork is "10.0.0.0/8", "fc00::/7" or a single address ("192.168.1.20", "::1", meaning
// /32 and /128). Host bits below the prefix are cleared ("10.1.2.3/8" is 10.0.0.0/8), and text()
// gives that normalised form, so what is shown is what matches. The matching rule fails closed:
// - an IPv4 network contains IPv4 addresses (mapped ones included, as they are held as IPv4);
// - an IPv6 network contains IPv6 addresses only. A network inside the mapped range
//   ::ffff:0:0/96 ("::ffff:10.0.0.0/104") is an IPv4 network written the IPv6 way and is held as
//   one, so it contains IPv4 addresses; a wider one ("::/0") contains no IPv4 address, although
//   its bits cover their mapped forms: "every IPv6 peer" never silently means "every peer".
//
// Plain values: safe to copy and to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo {

class IpAddress {
 public:
  // Errors read `invalid IP address "<text>"`.
  static Result<IpAddress> parse(std::string_view text);
  // address in host byte order.
  static IpAddress v4(std::uint32_t address);
  // An IPv4-mapped address becomes IPv4.
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);

  bool isV4() const { return v4_; }
  // The address bytes in network order: 4 for IPv4, 16 for IPv6.
  const std::uint8_t* bytes() const { return bytes_.data(); }
  int bitCount() const { return v4_ ? 32 : 128; }
  // "10.1.2.3", "fd00::1".
  std::string text() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  bool v4_ = true;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four bytes, the rest zero
};

class IpNetwork {
 public:
  // Fails with `invalid network "<text>": <reason>`, the reason being "not an IP address",
  // "prefix length is not a number" or "prefix length above 32" (128 for IPv6).
  static Result<IpNetwork> parse(std::string_view text);

  bool contains(const IpAddress& address) const;
  // True for an IPv6 network whose bits hold the whole mapped range ::ffff:0:0/96 ("::/0",
  // "::/64"): such a network reads as if it took IPv4 peers, and it takes none.
  bool coversMappedRange() const;
  // The normalised form: "10.0.0.0/8", "::1/128"; a mapped network as IPv4.
  std::string text() const;

 private:
  IpNetwork(bool v4, const std::array<std::uint8_t, 16>& bits, int prefix)
      : v4_(v4), bits_(bits), prefix_(prefix) {}

  // Not an IpAddress: an IPv6 network's bits may look like a mapped address.
  bool v4_;
  std::array<std::uint8_t, 16> bits_;  // host bits cleared; IPv4 in the first four bytes
  int prefix_;
};

// True when any of the networks contains the address.
bool containsAny(std::span<const IpNetwork> networks, const IpAddress& address);
// The same for an address in text form, as the HTTP server reports a peer; false for text that
// is no address (an unknown peer is refused).
bool containsAny(std::span<const IpNetwork> networks, std::string_view address);

}  // namespace norvo
