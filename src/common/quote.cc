/*
 * Writes a string as a double-quoted literal. It walks the input one code point at a time with
 * decodeRune: quote and backslash get a backslash, code points that isPrint accepts are copied as
 * their original bytes, and everything else becomes a named escape or a fixed-width lower-case hex
 * escape written by appendHex. Each byte of invalid UTF-8 is escaped on its own, so any byte
 * string gives a printable result.
 */
#include "src/common/quote.h"

#include <utf8proc.h>

#include "src/common/text.h"

namespace norvo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation and symbols; of the spaces only U+0020.
bool isPrint(char32_t c) {
  // ASCII is settled without a table: 0x20 to 0x7E print, while the controls and DEL do not. Other
  // code points go by their utf8proc category. The separators (Z*) and the control, format,
  // private-use, surrogate and unassigned categories (C*) fall to the default and are escaped.
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  // Writes exactly `digits` nibbles, most significant first, and drops any higher bits. For
  // example, value 0x1F with 4 digits takes shifts 12, 8, 4 and 0 and gives "001f".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune r = decodeRune(s.substr(i));
    // For a non-empty input an invalid rune has size 1, so the \xHH shows the raw byte itself
    // (0xFF gives \xff), and the loop moves on to the next byte.
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += r.size;
      continue;
    }
    const char32_t c = r.rune;
    // Both characters are printable, so they must be caught before the isPrint branch, or they
    // would be copied without a backslash.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace norvo
