// The small text helpers the whole program shares: UTF-8 (Unicode white space, code-point widths,
// case folding), ASCII case for protocol and command words, HTTP token characters and the
// system's words for an errno value.
//
// Invalid UTF-8 is read one byte at a time: each byte that does not start a valid, shortest-form
// sequence (surrogates and values above U+10FFFF included) is one U+FFFD of width 1. The ASCII
// helpers change or compare only the letters A-Z and a-z and leave every other byte as it is, so
// they never depend on the locale. All functions are pure and safe to call from any thread.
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
// Appends the first code point of s as written, or U+FFFD when its first byte starts no valid
// sequence; returns the number of bytes of s taken (0 only for an empty s).
std::size_t appendRune(std::string& out, std::string_view s);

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
// text when it has at most max bytes; else its first max bytes or fewer, cut before a UTF-8
// continuation byte so no character is split, and "…" (for showing outside input in bounded
// space).
std::string cappedText(std::string_view text, std::size_t max);

// c, or its lower-case letter when c is one of A-Z.
char asciiLower(char c);
// s with A-Z turned into a-z.
std::string asciiLower(std::string_view s);
// Equal but for the letter case of A-Z (header names, URL schemes, command words).
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// A character that may appear in an HTTP token (a method, a header name, a transfer coding):
// a letter, a digit or one of !#$%&'*+-.^_`|~.
bool isTokenChar(char c);
// An HTTP token: one or more token characters (a method, a header field name).
bool isToken(std::string_view s);
// What an HTTP field value may hold: any byte but a control character, a tab apart. A line break
// would let a value add fields of its own.
bool isFieldValue(std::string_view s);

// The system's words for an errno value, as it writes them ("No such file or directory").
// Thread-safe, unlike std::strerror.
std::string systemErrorMessage(int err);
// The same starting with a lower-case letter, to follow a context in an error text
// ("listen tcp :80: bind: address already in use").
std::string systemErrorText(int err);

}  // namespace norvo
