/*
 * Holds the UTF-8 decoder and encoder, the text helpers built on them, and small ASCII, HTTP-token
 * and errno helpers. Most helpers walk a string with decodeRune and advance by its size. That size
 * is at least 1 on any non-empty input, even for a bad byte, so every loop makes progress, and an
 * invalid byte acts as one U+FFFD. foldKey supplies the Unicode side of equalFold, while the ASCII
 * helpers touch only A-Z and a-z.
 */
#include "src/common/text.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <utf8proc.h>

namespace norvo {

DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune invalid{kReplacementChar, 1, false};

  std::size_t size;
  char32_t rune;
  // Bounds of the second byte exclude overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would
  // exceed U+10FFFF. These, like stray continuation bytes 0x80 to 0xBF, fall to the invalid
  // branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    // E0 needs a second byte of at least A0, which rules out overlong forms below U+0800. ED
    // allows at most 9F, which keeps out the surrogates D800 to DFFF. F0 needs at least 90, which
    // rules out values below U+10000. F4 allows at most 8F, which stops at U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  // A truncated sequence reports size 1, so the next call restarts at the byte after the lead byte
  // rather than skipping the whole sequence.
  if (s.size() < size) return invalid;
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return invalid;
    // Each continuation byte adds six bits. For example, "é" is C3 A9: the rune starts as 0x03 and
    // becomes (0x03 << 6) | 0x29 = 0xE9.
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, size, true};
}

void appendUtf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune r = decodeRune(s.substr(begin));
    if (!r.valid || !isUnicodeSpace(r.rune)) break;
    begin += r.size;
  }
  // The end of the last rune that is not white space.
  std::size_t end = begin;
  // The second pass walks the rest of the string and keeps in `end` the end of the latest rune
  // that is not a space. An invalid byte counts as non-space, so it survives trimming at either
  // end.
  for (std::size_t i = begin; i < s.size();) {
    const DecodedRune r = decodeRune(s.substr(i));
    i += r.size;
    if (!r.valid || !isUnicodeSpace(r.rune)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  // An empty string gives 0. Each invalid byte adds one, because its decoded size is 1.
  for (std::size_t i = 0; i < s.size(); i += decodeRune(s.substr(i)).size) ++n;
  return n;
}

std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = runeCount(s);
  // Pads by code points, not by display width. A string already at or above `width` is returned
  // unchanged.
  if (n < width) out.append(width - n, ' ');
  return out;
}

namespace {

// A representative of c's simple case-folding class: two code points fold to each other exactly
// when their representatives are equal. The dotted and dotless I have only Turkic foldings,
// which simple folding leaves out, so each stands alone.
char32_t foldKey(char32_t c) {
  // Taking the upper case and then the lower case maps every member of a class to one value. For
  // example, ς and σ both go to Σ and then to σ, so they compare equal.
  if (c == 0x130 || c == 0x131) return c;
  const auto upper = utf8proc_toupper(static_cast<utf8proc_int32_t>(c));
  return static_cast<char32_t>(utf8proc_tolower(upper));
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    // Byte pairs that are both ASCII are compared directly. If either side is not ASCII, the
    // comparison falls through to full decoding, so i and j may advance by different byte counts.
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLower(a[i]) != asciiLower(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    // Invalid bytes read as U+FFFD on both sides, as any rune-by-rune comparison sees them.
    const DecodedRune ra = decodeRune(a.substr(i));
    const DecodedRune rb = decodeRune(b.substr(j));
    i += ra.size;
    j += rb.size;
    // The raw runes are compared first, and fold keys are computed only when they differ. Two
    // invalid bytes both decode to U+FFFD and so match. The equality check after the loop then
    // rejects inputs where one side has runes left over.
    if (ra.rune != rb.rune && foldKey(ra.rune) != foldKey(rb.rune)) return false;
  }
  return i == a.size() && j == b.size();
}

std::size_t appendRune(std::string& out, std::string_view s) {
  const DecodedRune r = decodeRune(s);
  if (r.valid) {
    out.append(s.substr(0, r.size));
  } else if (r.size > 0) {
    appendUtf8(out, kReplacementChar);
  }
  return r.size;
}

std::string cappedText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) i += appendRune(out, s.substr(i));
  return out;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Tab is the one allowed control. Bytes of 0x80 and above count as allowed, so UTF-8 passes.
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::string systemErrorMessage(int err) { return std::generic_category().message(err); }

std::string systemErrorText(int err) {
  std::string text = systemErrorMessage(err);
  // Only an ASCII capital in first place changes, because asciiLower leaves any other byte as it
  // is.
  if (!text.empty()) text[0] = asciiLower(text[0]);
  return text;
}

}  // namespace norvo
