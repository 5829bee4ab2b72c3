// A JSON text read 64 bytes at a time as bit masks, bit i for byte i of the block: the form in
// which both passes of compaction walk a text, so that runs of bytes that need no decision cost
// a few instructions per block instead of a branch per byte.
//
// JsonBlockReader hands out the blocks, the last one padded with spaces to its full size;
// classifyJsonBlock sorts a block's bytes into the classes compaction cares about (sixteen bytes
// per instruction where the processor has SSE2, a table byte by byte elsewhere; the AVX2 and
// AVX-512 forms below are picked at run time where the processor has them); and
// JsonStringTracker follows backslashes and quotes from block to block to tell which bytes lie
// inside strings.
//
// Plain values, safe to use from any thread; a reader and a tracker belong to one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The wider forms are compiled wherever the compiler can target them, and run only where the
// processor has them (jsonBlockWidestForm()): the build itself targets every x86-64.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NORVO_JSON_WIDE_FORMS 1
#define NORVO_JSON_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define NORVO_JSON_AVX512_TARGET \
  __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt")))
#else
#define NORVO_JSON_WIDE_FORMS 0
#endif

namespace norvo {

inline constexpr std::size_t kJsonBlockSize = 64;

// The classes of a block's bytes, one bit per byte.
struct JsonBlockBytes {
  std::uint64_t quote = 0;       // "
  std::uint64_t backslash = 0;   // '\'
  std::uint64_t space = 0;       // the four JSON white space characters
  std::uint64_t structural = 0;  // { } [ ] : ,
  std::uint64_t html = 0;        // < > &, written as six-byte escapes inside strings
  std::uint64_t e2 = 0;          // 0xE2, the lead byte of U+2028 and U+2029
  std::uint64_t control = 0;     // below 0x20 (white space included): never raw in a string
};

namespace json_block_detail {

enum ByteClass : unsigned char {
  kQuote = 1,
  kBackslash = 2,
  kSpace = 4,
  kStructural = 8,
  kHtml = 16,
  kE2 = 32,
  kControl = 64,
};

struct ClassTable {
  unsigned char of[256] = {};
  constexpr ClassTable() {
    for (int c = 0; c < 0x20; ++c) of[c] = kControl;
    of[static_cast<unsigned char>('"')] = kQuote;
    of[static_cast<unsigned char>('\\')] = kBackslash;
    for (char c : {' ', '\t', '\n', '\r'}) of[static_cast<unsigned char>(c)] |= kSpace;
    for (char c : {'{', '}', '[', ']', ':', ','}) of[static_cast<unsigned char>(c)] = kStructural;
    for (char c : {'<', '>', '&'}) of[static_cast<unsigned char>(c)] = kHtml;
    of[0xe2] = kE2;
  }
};
inline constexpr ClassTable kClassTable;

}  // namespace json_block_detail

// The classes of the 64 bytes at p, one byte at a time: what every processor can run, and the
// reference the vector form is tested against.
inline JsonBlockBytes classifyJsonBlockPortable(const char* p) {
  using namespace json_block_detail;
  JsonBlockBytes b;
  for (std::size_t i = 0; i < kJsonBlockSize; ++i) {
    const unsigned c = kClassTable.of[static_cast<unsigned char>(p[i])];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == 0) continue;
    if (c & kQuote) b.quote |= bit;
    if (c & kBackslash) b.backslash |= bit;
    if (c & kSpace) b.space |= bit;
    if (c & kStructural) b.structural |= bit;
    if (c & kHtml) b.html |= bit;
    if (c & kE2) b.e2 |= bit;
    if (c & kControl) b.control |= bit;
  }
  return b;
}

// The classes of the 64 bytes at p.
inline JsonBlockBytes classifyJsonBlock(const char* p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const __m128i carriageReturn = _mm_set1_epi8('\r');
  const __m128i bit5 = _mm_set1_epi8(0x20);
  const __m128i openBrace = _mm_set1_epi8('{');   // '[' | 0x20
  const __m128i closeBrace = _mm_set1_epi8('}');  // ']' | 0x20
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xe2));
  const __m128i lastControl = _mm_set1_epi8(0x1f);
  JsonBlockBytes b;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = [k](__m128i m) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << (16 * k);
    };
    b.quote |= bits(_mm_cmpeq_epi8(v, quote));
    b.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    b.space |= bits(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)),
        _mm_or_si128(_mm_cmpeq_epi8(v, lineFeed), _mm_cmpeq_epi8(v, carriageReturn))));
    const __m128i folded = _mm_or_si128(v, bit5);  // '[' and ']' meet '{' and '}'
    b.structural |= bits(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(folded, openBrace), _mm_cmpeq_epi8(folded, closeBrace)),
        _mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, comma))));
    b.html |= bits(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)),
                                _mm_cmpeq_epi8(v, ampersand)));
    b.e2 |= bits(_mm_cmpeq_epi8(v, e2));
    // Unsigned v <= 0x1f: the maximum of the two is 0x1f.
    b.control |= bits(_mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl));
  }
  return b;
#else
  return classifyJsonBlockPortable(p);
#endif
}

// The ways a block can be read, narrowest first: SSE2 or the table (classifyJsonBlock), AVX2
// (two 32-byte halves), and AVX-512 (the whole block per compare, and compress for dropping
// bytes; with BW and VBMI2).
enum class JsonBlockForm { kBaseline, kAvx2, kAvx512 };

// The widest form this processor (and the system, which must save the wide registers) runs.
// Asked once.
inline JsonBlockForm jsonBlockWidestForm() {
#if NORVO_JSON_WIDE_FORMS
  static const JsonBlockForm widest = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("popcnt")) {
      return JsonBlockForm::kAvx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("popcnt")) {
      return JsonBlockForm::kAvx2;
    }
    return JsonBlockForm::kBaseline;
  }();
  return widest;
#else
  return JsonBlockForm::kBaseline;
#endif
}

#if NORVO_JSON_WIDE_FORMS
// The classes of the 64 bytes at p, as two 32-byte halves. Only where the processor has AVX2.
NORVO_JSON_AVX2_TARGET inline JsonBlockBytes classifyJsonBlockAvx2(const char* p) {
  JsonBlockBytes b;
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    // Macros, not lambdas: a lambda would not get the function's target.
#define NORVO_JSON_BITS(m) \
  (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m))) << (32 * k))
#define NORVO_JSON_IS(x, c) _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(c)))
    b.quote |= NORVO_JSON_BITS(NORVO_JSON_IS(v, '"'));
    b.backslash |= NORVO_JSON_BITS(NORVO_JSON_IS(v, '\\'));
    b.space |= NORVO_JSON_BITS(
        _mm256_or_si256(_mm256_or_si256(NORVO_JSON_IS(v, ' '), NORVO_JSON_IS(v, '\t')),
                        _mm256_or_si256(NORVO_JSON_IS(v, '\n'), NORVO_JSON_IS(v, '\r'))));
    // '[' and ']' meet '{' and '}' with bit 5 set.
    const __m256i folded = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
    b.structural |= NORVO_JSON_BITS(
        _mm256_or_si256(_mm256_or_si256(NORVO_JSON_IS(folded, '{'), NORVO_JSON_IS(folded, '}')),
                        _mm256_or_si256(NORVO_JSON_IS(v, ':'), NORVO_JSON_IS(v, ','))));
    b.html |= NORVO_JSON_BITS(_mm256_or_si256(
        _mm256_or_si256(NORVO_JSON_IS(v, '<'), NORVO_JSON_IS(v, '>')), NORVO_JSON_IS(v, '&')));
    b.e2 |= NORVO_JSON_BITS(NORVO_JSON_IS(v, 0xe2));
    // Unsigned v <= 0x1f: the maximum of the two is 0x1f.
    const __m256i lastControl = _mm256_set1_epi8(0x1f);
    b.control |= NORVO_JSON_BITS(_mm256_cmpeq_epi8(_mm256_max_epu8(v, lastControl), lastControl));
#undef NORVO_JSON_IS
#undef NORVO_JSON_BITS
  }
  return b;
}

// The classes of the 64 bytes at p, one compare per class and byte value. Only where
// jsonBlockWidestForm() is kAvx512.
NORVO_JSON_AVX512_TARGET inline JsonBlockBytes classifyJsonBlockAvx512(const char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  // A macro, not a lambda: a lambda would not get the function's target.
#define NORVO_JSON_IS(c) _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(c)))
  JsonBlockBytes b;
  b.quote = NORVO_JSON_IS('"');
  b.backslash = NORVO_JSON_IS('\\');
  b.space = NORVO_JSON_IS(' ') | NORVO_JSON_IS('\t') | NORVO_JSON_IS('\n') | NORVO_JSON_IS('\r');
  // '[' and ']' meet '{' and '}' with bit 5 set.
  const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
  b.structural = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{')) |
                 _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}')) | NORVO_JSON_IS(':') |
                 NORVO_JSON_IS(',');
  b.html = NORVO_JSON_IS('<') | NORVO_JSON_IS('>') | NORVO_JSON_IS('&');
  b.e2 = NORVO_JSON_IS(0xe2);
#undef NORVO_JSON_IS
  b.control = _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1f));
  return b;
}
#endif

// Hands out a text's blocks in order. Each block may be read kJsonBlockSize + kJsonBlockSlack
// bytes from its start, so that a run starting anywhere inside it can be copied as one whole
// block's width: blocks near the end are copies padded with spaces, which lie outside the text
// (valid() says how many bytes of a block are the text's).
inline constexpr std::size_t kJsonBlockSlack = kJsonBlockSize;

class JsonBlockReader {
 public:
  JsonBlockReader(const char* text, std::size_t size) : p_(text), end_(text + size) {}

  // The next block, or nullptr after the last. Its first byte is at offset() in the text.
  const char* next() {
    p_ += valid_;
    offset_ += valid_;
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    valid_ = left < kJsonBlockSize ? left : kJsonBlockSize;
    if (left == 0) return nullptr;
    if (left >= kJsonBlockSize + kJsonBlockSlack) return p_;
    if (tail_ == nullptr) {
      // What is left, less than two blocks and the slack, copied once into the padded buffer.
      std::memset(padded_, ' ', sizeof padded_);
      std::memcpy(padded_, p_, left);
      tail_ = p_;
    }
    return padded_ + (p_ - tail_);
  }

  std::size_t offset() const { return offset_; }
  // The bytes of the current block that are the text's: kJsonBlockSize but in the last.
  std::size_t valid() const { return valid_; }
  // Bits set for valid() bytes.
  std::uint64_t validMask() const {
    return valid_ == kJsonBlockSize ? ~std::uint64_t{0} : (std::uint64_t{1} << valid_) - 1;
  }

 private:
  const char* p_;
  const char* const end_;
  const char* tail_ = nullptr;  // the text's byte at padded_[0], once copied
  std::size_t offset_ = 0;
  std::size_t valid_ = 0;
  char padded_[2 * kJsonBlockSize + kJsonBlockSlack];
};

// The number of bits set. Without a processor flag for it, __builtin_popcountll becomes a call
// into the compiler's library, which costs more than these few instructions.
inline std::size_t countJsonBlockBits(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;
  return static_cast<std::size_t>((x * 0x0101010101010101) >> 56);
}

// Follows strings across blocks. Knows nothing of the grammar: a backslash escapes the byte after
// it wherever it stands, which is right in every valid text (a backslash outside a string makes
// a text invalid anyway).
class JsonStringTracker {
 public:
  struct Strings {
    std::uint64_t escaped;  // bytes that follow an escaping backslash
    std::uint64_t quotes;   // quotes that open or close a string
    std::uint64_t inside;   // bytes inside strings: each opening quote included, closing not
  };

  Strings next(std::uint64_t quote, std::uint64_t backslash) {
    Strings s{};
    s.escaped = escapedBytes(backslash);
    s.quotes = quote & ~s.escaped;
    s.inside = prefixXor(s.quotes) ^ (inString_ ? ~std::uint64_t{0} : 0);
    inString_ = (s.inside >> 63) != 0;
    return s;
  }

  // After the last block: whether the text ended inside a string.
  bool inString() const { return inString_; }
  // Whether the last block's last byte was an escaping backslash.
  bool escapePending() const { return nextEscaped_; }

 private:
  // Backslashes are rare in most texts: one step per backslash.
  std::uint64_t escapedBytes(std::uint64_t backslash) {
    std::uint64_t escaped = 0;
    if (nextEscaped_) {
      escaped = 1;
      backslash &= ~std::uint64_t{1};  // an escaped backslash escapes nothing
      nextEscaped_ = false;
    }
    while (backslash != 0) {
      const int i = __builtin_ctzll(backslash);
      backslash &= backslash - 1;
      if (i == 63) {
        nextEscaped_ = true;
        break;
      }
      const std::uint64_t after = std::uint64_t{1} << (i + 1);
      escaped |= after;
      backslash &= ~after;
    }
    return escaped;
  }

  // Bit i set when an odd number of bits at or below i are set.
  static std::uint64_t prefixXor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
  }

  bool inString_ = false;
  bool nextEscaped_ = false;
};

}  // namespace norvo
