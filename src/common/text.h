// Text helpers over UTF-8: Unicode white space, code-point widths, case folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvo {

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the Unicode space separators.
bool isUnicodeSpace(char32_t c);
// s without Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);
// Number of code points (an invalid byte counts as one).
std::size_t runeCount(std::string_view s);
// s padded with blanks on the right to at least width code points.
std::string padRight(std::string_view s, std::size_t width);
// Equal under Unicode simple case folding (so "SLOT" equals "slot").
bool equalFold(std::string_view a, std::string_view b);
// s with each invalid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

}  // namespace norvo
