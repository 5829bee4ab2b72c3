// The characters JSON written here never holds as they are: <, > and & (a browser could take
// them for markup when the JSON sits in a page) and U+2028 and U+2029 (line breaks to older
// JavaScript). Each is written as a six-byte \u escape, by the JSON writer and the compactor
// alike, so a text reads the same whichever of the two wrote it.
#pragma once

#include <string_view>

namespace norvo {

// The ASCII ones.
inline constexpr char kHtmlUnsafeAscii[] = {'<', '>', '&'};
// The lead byte of U+2028 and U+2029 in UTF-8 (E2 80 A8 and E2 80 A9).
inline constexpr unsigned char kSeparatorLeadByte = 0xe2;

// The six-byte escape of c when it is one of the characters above; "" for any other.
constexpr std::string_view htmlSafeEscape(char32_t c) {
  switch (c) {
    case U'<': return "\\u003c";
    case U'>': return "\\u003e";
    case U'&': return "\\u0026";
    case U'\u2028': return "\\u2028";
    case U'\u2029': return "\\u2029";
    default: return {};
  }
}

}  // namespace norvo
