// What the HTTP client decides before it connects: whether a URL, method and headers may be sent
// at all, where the URL connects to, and whether that goes through a proxy. Proxies come from
// http_proxy / https_proxy / no_proxy (either letter case, lower case first), never for localhost
// or loopback addresses.
//
// Thread-safety: plain functions reading the environment; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "src/common/http/curl_library.h"

namespace norvo::http {

// What the request needs to know about a URL: its scheme and where it connects to.
struct Target {
  std::string scheme;  // lower case
  std::string host;    // lower case, without the brackets of an IPv6 literal
  std::string port;    // explicit or the scheme's default
  bool sameOrigin(const Target& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// Parses an absolute URL; on failure returns the reason.
std::expected<Target, std::string> parseTarget(const CurlFunctions& curl, std::string_view text);

// localhost names and loopback addresses (IPv4, IPv6 and IPv4-mapped IPv6).
bool isLoopbackHost(const std::string& host);

// The first non-empty of the variables, the lower-case name first.
std::string firstEnv(const char* lower, const char* upper);

struct ProxyChoice {
  std::string proxy;    // "" for a direct connection
  std::string noProxy;  // the exceptions, matched by libcurl
};

// libcurl reads only the lower-case http_proxy and proxies loopback addresses when told to, so
// the choice is made here and handed over explicitly.
ProxyChoice proxyFor(const Target& target);

}  // namespace norvo::http
