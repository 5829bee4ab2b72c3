// IP addresses and networks in CIDR form, for rules about who may call a path.
//
// An IpAddress holds an IPv4 address or an IPv6 address; an IPv4-mapped IPv6 address
// (::ffff:10.1.2.3) is held as the IPv4 address it maps, so that a rule written for IPv4 applies
// to a peer that reaches a dual-stack socket. Parsing takes only the strict textual forms
// (dotted-decimal IPv4 with four parts, IPv6 as inet_pton reads it); anything else is an error.
//
// Plain values: safe to copy and use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"

namespace norvo::relay {

class IpAddress {
 public:
  static Result<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint32_t address);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);  // a mapped one becomes IPv4

  bool isV4() const { return v4_; }
  // The address bytes: 4 for IPv4, 16 for IPv6.
  const std::uint8_t* bytes() const { return bytes_.data(); }
  int bitCount() const { return v4_ ? 32 : 128; }
  std::string text() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  bool v4_ = true;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four bytes
};

class IpNetwork {
 public:
  // "10.0.0.0/8", "fc00::/7", or a single address ("192.168.1.5", "::1") meaning that address
  // alone. Host bits set below the prefix ("10.1.2.3/8") are accepted and ignored. Errors read
  // 'invalid CIDR "<text>"'.
  static Result<IpNetwork> parse(std::string_view text);

  bool contains(const IpAddress& address) const;
  const std::string& text() const { return text_; }

 private:
  IpAddress base_;
  int prefix_ = 0;
  std::string text_;  // as given
};

// True when any of the networks contains the address.
bool containsAny(const std::vector<IpNetwork>& networks, const IpAddress& address);

}  // namespace norvo::relay
