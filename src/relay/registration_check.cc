/*
 * Rewrites a target URL into one spelling: scheme and host in lower case and the scheme's default
 * port dropped, while the user part, path and query are kept as written.
 */
#include "src/relay/registration_check.h"

#include "src/common/text.h"

namespace norvo::relay {

Result<std::string> normalizeTargetUrl(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) {
    return fail("url must be an absolute http or https URL");
  }
  const std::string scheme = asciiLower(url.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") {
    return fail("url must be an absolute http or https URL");
  }
  if (url.find('#') != std::string_view::npos) return fail("url must not have a fragment");
  const std::size_t start = schemeEnd + 3;
  std::size_t end = url.find_first_of("/?", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  std::string out = scheme + "://";
  // The last '@' ends the user part, which is copied unchanged.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += authority.substr(0, at + 1);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  const std::size_t close = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  // A colon counts as the port separator only after any ']', so "[::1]" has no port and
  // "[::1]:8080" has 8080.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  out += asciiLower(host);
  if (!port.empty() && !(scheme == "http" && port == "80") &&
      !(scheme == "https" && port == "443")) {
    out += ':';
    out += port;
  }
  out += url.substr(end);
  return out;
}

}  // namespace norvo::relay
