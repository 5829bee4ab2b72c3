// %q quoting: the result is valid UTF-8 in double quotes, holds only printable characters (no
// control, format, separator or unassigned code point other than the ASCII space), and
// unquotes, by the escape rules read here, back to the input byte for byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "fuzz/check.h"
#include "src/common/quote.h"
#include "src/common/text.h"

namespace {

// Reads the digits as one hex number, four bits per digit: "1f" gives 0x1, then 0x10 | 0xf = 31.
// An upper-case digit refuses the whole number, so an upper-case escape fails the round trip.
std::optional<std::uint32_t> hexValue(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;  // the quoter writes lower-case hex only
    }
  }
  return v;
}

std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    // A bare quote inside the literal would have ended it early.
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out.push_back(q[i++]);
      continue;
    }
    // A backslash just before the closing quote has nothing left to escape.
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    i += 2;
    std::size_t digits = 0;
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\': case '"': out.push_back(e); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (i + digits > q.size()) return std::nullopt;
    const std::optional<std::uint32_t> v = hexValue(q.substr(i, digits));
    if (!v) return std::nullopt;
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(*v));
    } else {
      // Surrogates and values above 0x10FFFF are not code points and have no UTF-8 form.
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      norvo::appendUtf8(out, *v);
    }
  }
  return out;
}

// The ASCII space is the only separator accepted; all other Z categories, and every C category,
// count as not printable.
bool printable(char32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS: case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string q = norvo::quote(input);
  FUZZ_CHECK(norvo::toValidUtf8(q) == q);
  // The check above proves q is valid UTF-8, so each step decodes a whole rune and moves past it.
  for (std::size_t i = 0; i < q.size();) {
    const norvo::DecodedRune r = norvo::decodeRune(std::string_view(q).substr(i));
    FUZZ_CHECK(printable(r.rune));
    i += r.size;
  }
  const std::optional<std::string> back = unquote(q);
  FUZZ_CHECK(back && *back == input);
  return 0;
}
