#include "src/common/http/url.h"

namespace norvo {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xF]);
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Part { kPath, kFragment, kUserinfo, kHost, kZone };

// Characters a host may hold unescaped besides letters and digits.
bool hostCharAllowed(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
    case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

// Decodes the percent escapes of one URL component; nullopt when an escape is malformed or the
// host holds a character that must not appear there.
std::optional<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = unhex(s[i + 1]);
      const int lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // An escaped ASCII byte in a host name is ambiguous; only "%25" (a zone's "%") may appear.
      if (part == Part::kHost && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && !hostCharAllowed(c)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    // An IPv6 zone ("[fe80::1%25en0]") has its own escaping rules.
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Part::kHost);
      auto b = unescape(host.substr(zone, close - zone), Part::kZone);
      auto c = unescape(host.substr(close), Part::kHost);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Part::kHost);
}

std::optional<std::string> parseAuthorityHost(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHost(authority);
  auto host = parseHost(authority.substr(at + 1));
  if (!host) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return std::nullopt;
  // User name and password are dropped, but their escapes must still be well formed.
  if (!unescape(userinfo, Part::kUserinfo)) return std::nullopt;
  return host;
}

}  // namespace

namespace {

// Percent-encodes every byte but the unreserved ones; a space becomes "+" when spaceAsPlus.
std::string escapeUnreserved(std::string_view s, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

}  // namespace

std::string queryEscape(std::string_view s) { return escapeUnreserved(s, true); }

std::string pathSegmentEscape(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return escapeUnreserved(s, false);
}

std::optional<std::string> urlHostName(std::string_view url) {
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  std::string_view rest = url;
  std::string_view fragment;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (!unescape(fragment, Part::kFragment)) return std::nullopt;

  // The scheme: a letter, then letters, digits, "+", "-" or "."; ends at the first ":".
  bool hasScheme = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      hasScheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (hasScheme) return std::string();  // opaque, as in "mailto:x"
    // "host:port" without a scheme would read as a scheme; a colon before the first "/" is refused.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }

  std::string host;
  if ((hasScheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto parsed = parseAuthorityHost(authority);
    if (!parsed) return std::nullopt;
    host = std::move(*parsed);
  }
  if (!unescape(rest, Part::kPath)) return std::nullopt;

  // Drop a trailing ":port" (empty or digits) and the brackets of an IPv6 literal.
  if (const std::size_t colon = host.rfind(':');
      colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon))) {
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace norvo
