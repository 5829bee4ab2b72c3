// The two runs of bytes every JSON scanner skips most: white space between tokens, and the
// bytes of a string that need no decision. Sixteen bytes at a time where the processor allows,
// a byte at a time elsewhere.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norvo {

inline bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the run of JSON white space from p.
inline const char* skipJsonSpace(const char* p, const char* end) {
  // Every byte above the space is something else, and the one space after a colon of a
  // pretty-printed text is the commonest run of all: only indentation is worth the vector loop.
  if (p == end || static_cast<unsigned char>(*p) > ' ') return p;
  if (*p == ' ' && end - p > 1 && static_cast<unsigned char>(p[1]) > ' ') return p + 1;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const __m128i carriageReturn = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i white = _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, lineFeed));
    white = _mm_or_si128(white, _mm_or_si128(_mm_cmpeq_epi8(v, tab),
                                             _mm_cmpeq_epi8(v, carriageReturn)));
    if (const int other = ~_mm_movemask_epi8(white) & 0xffff; other != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(other));
    }
    p += 16;
  }
#endif
  while (p != end && isJsonSpace(*p)) ++p;
  return p;
}

// The first quote, backslash or control byte from p, or end: the bytes before it are the
// string's own, as they stand.
inline const char* skipPlainStringBytes(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // Unsigned v <= 0x1f: the maximum of the two is 0x1f.
    special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

// The end of the JSON number that starts at p, or nullptr when the bytes from p begin none:
// -? (0 | [1-9][0-9]*) (\.[0-9]+)? ([eE][+-]?[0-9]+)?  The number ends at the first byte that
// cannot continue it; whether that byte may follow a number is the caller's to judge.
inline const char* skipJsonNumber(const char* p, const char* end) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto digits = [&] {
    if (p == end || !isDigit(*p)) return false;
    while (p != end && isDigit(*p)) ++p;
    return true;
  };
  if (p != end && *p == '-') ++p;
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (!digits()) {
    return nullptr;
  }
  if (p != end && *p == '.') {
    ++p;
    if (!digits()) return nullptr;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!digits()) return nullptr;
  }
  return p;
}

}  // namespace norvo
