/*
 * Checks that a webhook target URL is an absolute http or https URL and resolves its host,
 * refusing link-local addresses. parseTargetUrl splits off the scheme, takes the host and port
 * from the authority after any userinfo, and lower-cases both scheme and host. checkTarget uses
 * the host directly when it is an IP literal or an inet_aton number form, and otherwise asks the
 * given resolver. It returns the first address only when none of the addresses is link-local.
 * displayUrl strips userinfo so URLs can be shown without credentials.
 */
#include "src/relay/target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "src/common/quote.h"
#include "src/common/text.h"

namespace norvo::relay {
namespace {

// Letters, digits, "-", "." and "_": everything else (percent escapes, zone ids, non-ASCII)
// would leave room for a URL parser to read the host differently from this check.
bool isPlainHostName(std::string_view host) {
  // Callers pass the host already lower-cased, so an upper-case letter never reaches this check.
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

// The URL is not changed, only read: the result holds the lower-cased scheme and host and the
// numeric port.
Result<TargetUrl> parseTargetUrl(std::string_view url) {
  auto invalid = [] { return fail("url must be an absolute http or https URL"); };
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return invalid();
  TargetUrl target;
  target.scheme = asciiLower(url.substr(0, schemeEnd));
  if (target.scheme != "http" && target.scheme != "https") return invalid();
  // Any control character, space, DEL or backslash anywhere in the URL rejects it, before the
  // authority is split.
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return invalid();
  }
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  // A bracketed host must be an IPv6 address that inet_pton accepts, optionally followed by
  // ":port"; any other text after ']' is refused.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid();
      port = rest.substr(1);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return invalid();
  } else {
    // Without a colon, rfind gives npos and substr keeps the whole authority as the host, leaving
    // the port empty.
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!isPlainHostName(asciiLower(host))) return invalid();
  }
  target.host = asciiLower(host);
  // Without an explicit port, the port comes from the scheme: 443 for https and 80 for http.
  target.port = target.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    int value = 0;
    // The whole port text must be decimal digits in 1..65535; "8080x", "0" and "70000" are all
    // invalid.
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return invalid();
    }
    target.port = value;
  }
  return target;
}

bool isLinkLocal(const IpAddress& address) {
  const std::uint8_t* b = address.bytes();
  if (address.isV4()) return b[0] == 169 && b[1] == 254;
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

Result<std::vector<IpAddress>> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // Asks for stream sockets of either family; a getaddrinfo failure returns its gai_strerror text.
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    return fail(gai_strerror(rc));
  }
  std::vector<IpAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.push_back(IpAddress::v4(ntohl(in->sin_addr.s_addr)));
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
      out.push_back(IpAddress::v6(bytes));
    }
  }
  // Any entries of other families are skipped, so a list with no IPv4 or IPv6 entry ends in "no
  // addresses".
  freeaddrinfo(list);
  if (out.empty()) return fail("no addresses");
  return out;
}

std::expected<IpAddress, TargetError> checkTarget(std::string_view url, const Resolver& resolver) {
  Result<TargetUrl> target = parseTargetUrl(url);
  if (!target) return std::unexpected(TargetError{TargetProblem::kInvalid, target.error().text()});

  std::vector<IpAddress> addresses;
  // An IP literal skips the resolver, so such a target never depends on DNS.
  if (Result<IpAddress> literal = IpAddress::parse(target->host); literal) {
    addresses.push_back(*literal);
  } else if (in_addr v4{}; inet_aton(target->host.c_str(), &v4) != 0) {
    // The IPv4 number forms ("2852039166", "0xa9.0xfe.0xa9.0xfe"), read as URL parsers read them.
    addresses.push_back(IpAddress::v4(ntohl(v4.s_addr)));
  } else {
    Result<std::vector<IpAddress>> resolved = resolver(target->host);
    if (!resolved) {
      return std::unexpected(TargetError{
          TargetProblem::kUnresolved,
          "cannot resolve host " + quote(target->host) + ": " + resolved.error().text()});
    }
    addresses = std::move(*resolved);
  }
  // Guards against a resolver that succeeds but returns an empty list.
  if (addresses.empty()) {
    return std::unexpected(
        TargetError{TargetProblem::kUnresolved, "cannot resolve host " + quote(target->host)});
  }
  // One link-local address among several refuses the whole target.
  for (const IpAddress& address : addresses) {
    if (isLinkLocal(address)) {
      return std::unexpected(TargetError{TargetProblem::kLinkLocal, "link-local target refused"});
    }
  }
  // The first address is returned only after every address has passed the check.
  return addresses.front();
}

std::string displayUrl(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const std::size_t start = schemeEnd + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace norvo::relay
