// Text helpers over UTF-8: Unicode white space, code-point widths, case folding.
//
// Invalid UTF-8 is read one byte at a time: each byte that does not start a valid, shortest-form
// sequence (surrogates and values above U+10FFFF included) is one U+FFFD of width 1.
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvo {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The first code point of s and its length in bytes. An invalid first byte gives U+FFFD, size 1
// and valid false; an empty s gives U+FFFD, size 0 and valid false.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
  bool valid;
};
DecodedRune decodeRune(std::string_view s);
// Appends the UTF-8 form of c (U+FFFD for surrogates and values above U+10FFFF).
void appendUtf8(std::string& out, char32_t c);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0, the Unicode space separators and
// U+2028, U+2029.
bool isUnicodeSpace(char32_t c);
// s without Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);
// Number of code points (an invalid byte counts as one).
std::size_t runeCount(std::string_view s);
// s padded with blanks on the right to at least width code points.
std::string padRight(std::string_view s, std::size_t width);
// Equal under Unicode simple case folding (so "SLOT" equals "slot").
bool equalFold(std::string_view a, std::string_view b);
// s with each invalid UTF-8 byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);
// Appends the first code point of a non-empty s as it is, or U+FFFD for an invalid first byte;
// returns the bytes it took (toValidUtf8 one step at a time).
std::size_t appendValidRune(std::string& out, std::string_view s);
// text when it has at most max bytes; else its first max bytes or fewer, cut before a UTF-8
// continuation byte so no character is split, and "…" (for showing outside input in bounded
// space).
std::string cappedText(std::string_view text, std::size_t max);

}  // namespace norvo
