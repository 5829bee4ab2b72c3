#include "src/common/http/client_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "src/common/http/client_errors.h"
#include "src/common/text.h"

namespace norvo::http {
namespace {

struct UrlDeleter {
  const CurlFunctions* curl;
  void operator()(CURLU* url) const { curl->url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string urlPart(const CurlFunctions& curl, CURLU* url, CURLUPart part,
                    unsigned int flags = 0) {
  char* value = nullptr;
  if (curl.url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl.free(value);
  return out;
}

}  // namespace

// Parses an absolute URL; on failure returns the reason.
std::expected<Target, std::string> parseTarget(const CurlFunctions& curl, std::string_view text) {
  if (text.empty()) return std::unexpected<std::string>("empty url");
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return std::unexpected<std::string>("invalid control character in URL");
    }
    if (c == ' ') return std::unexpected<std::string>("invalid character \" \" in URL");
  }
  Url url(curl.url(), UrlDeleter{&curl});
  if (!url) return std::unexpected<std::string>("out of memory");
  std::string copy(text);
  CURLUcode code = curl.url_set(url.get(), CURLUPART_URL, copy.c_str(), 0);
  if (code != CURLUE_OK) return std::unexpected<std::string>(lowerFirst(curl.url_strerror(code)));
  Target target;
  target.scheme = asciiLower(urlPart(curl, url.get(), CURLUPART_SCHEME));
  target.host = asciiLower(urlPart(curl, url.get(), CURLUPART_HOST));
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  target.port = urlPart(curl, url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return target;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "localhost." || host.ends_with(".localhost") ||
      host.ends_with(".localhost.")) {
    return true;  // libcurl answers these names itself, always with loopback addresses
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// The first non-empty of the variables, the lower-case name first.
std::string firstEnv(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if (value != nullptr && *value != '\0') return value;
  value = upper != nullptr ? std::getenv(upper) : nullptr;
  if (value != nullptr && *value != '\0') return value;
  return "";
}

// libcurl reads only the lower-case http_proxy and proxies loopback addresses when told to, so
// the choice is made here and handed over explicitly.
ProxyChoice proxyFor(const Target& target) {
  ProxyChoice choice;
  if (isLoopbackHost(target.host)) return choice;
  if (target.scheme == "https") {
    choice.proxy = firstEnv("https_proxy", "HTTPS_PROXY");
  } else {
    // Under CGI, HTTP_PROXY can come from a request's "Proxy:" header; only trust it outside.
    const char* cgi = std::getenv("REQUEST_METHOD");
    bool underCgi = cgi != nullptr && *cgi != '\0';
    choice.proxy = firstEnv("http_proxy", underCgi ? nullptr : "HTTP_PROXY");
  }
  if (!choice.proxy.empty()) choice.noProxy = firstEnv("no_proxy", "NO_PROXY");
  return choice;
}

}  // namespace norvo::http
