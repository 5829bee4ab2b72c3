// Delivery targets: the URLs that registrations name, checked so that the relay never posts to a
// link-local address (169.254.0.0/16, fe80::/10), where cloud metadata services answer.
//
// A target's host is checked in every form it may be written in: a name (every address it
// resolves to), an IPv6 literal (IPv4-mapped ones are read as IPv4), and the IPv4 number forms
// that URL parsers accept (2852039166, 0xa9fea9fe, 0251.0376.0251.0376, 169.254.43518). The same
// check runs when a registration is stored and again before each delivery, which then connects to
// exactly the address that passed, so a name that changes what it resolves to cannot get past it.
//
// Pure functions apart from the system resolver; safe to call from any thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/common/net/ip.h"

namespace norvo::relay {

struct TargetUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, without the brackets of an IPv6 literal
  int port = 0;        // explicit or the scheme's default
};

// An absolute http or https URL with a host; errors read
// "url must be an absolute http or https URL".
Result<TargetUrl> parseTargetUrl(std::string_view url);

bool isLinkLocal(const IpAddress& address);

// Looks a host name up; the addresses in the resolver's order, or an error.
using Resolver = std::function<Result<std::vector<IpAddress>>(const std::string& host)>;
Result<std::vector<IpAddress>> systemResolve(const std::string& host);

enum class TargetProblem {
  kInvalid,     // not an absolute http(s) URL
  kLinkLocal,   // "link-local target refused"
  kUnresolved,  // the name did not resolve (may be temporary)
};
struct TargetError {
  TargetProblem problem;
  std::string message;
};

// The address to connect to for url: the host's first address, once no address of the host is
// link-local.
std::expected<IpAddress, TargetError> checkTarget(std::string_view url, const Resolver& resolver);

// url with any user information removed, for log lines.
std::string displayUrl(std::string_view url);

}  // namespace norvo::relay
