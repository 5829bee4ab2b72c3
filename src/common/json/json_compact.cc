#include "src/common/json/json_compact.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/common/json/html_safe.h"
#include "src/common/quote.h"
#include "src/common/text.h"

namespace norvo {

namespace {

constexpr std::size_t kMaxDepth = 10000;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The offending byte as shown in error texts: in single quotes, escaped like %q, a byte above
// 0x7F shown as the Latin-1 character of that value.
std::string quoteChar(char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string utf8;
  appendUtf8(utf8, static_cast<unsigned char>(c));
  const std::string q = quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error invalidChar(char c, std::string_view context) {
  return Error("invalid character " + quoteChar(c) + " " + std::string(context));
}

Error unexpectedEnd() { return Error("unexpected end of JSON input"); }

// Classes of a byte inside a string.
enum StringByte : unsigned char {
  kPlainByte = 0,
  kQuoteByte,
  kBackslashByte,
  kControlByte,  // below 0x20: invalid in a string
  kHtmlByte,     // < > &: written as a six-byte escape
  kE2Byte,       // the lead byte of U+2028 and U+2029, which are also escaped
};

// Classes of a byte between tokens, for writing: white space is dropped, a quote starts a string,
// everything else is copied.
enum OutsideByte : unsigned char { kCopyByte = 0, kSpaceByte, kStringStart };

struct ByteClasses {
  unsigned char inString[256] = {};
  unsigned char outside[256] = {};
  constexpr ByteClasses() {
    for (int c = 0; c < 0x20; ++c) inString[c] = kControlByte;
    inString[static_cast<unsigned char>('"')] = kQuoteByte;
    inString[static_cast<unsigned char>('\\')] = kBackslashByte;
    for (char c : kHtmlUnsafeAscii) inString[static_cast<unsigned char>(c)] = kHtmlByte;
    inString[kSeparatorLeadByte] = kE2Byte;
    for (char c : {' ', '\t', '\n', '\r'}) outside[static_cast<unsigned char>(c)] = kSpaceByte;
    outside[static_cast<unsigned char>('"')] = kStringStart;
  }
};
constexpr ByteClasses kClasses;

inline unsigned char stringClass(const char* p) {
  return kClasses.inString[static_cast<unsigned char>(*p)];
}

// The end of the run of bytes from p that a string copies as they are. Sixteen bytes at a time
// where the processor allows: pretty-printed bodies are mostly such runs and indentation.
inline const char* skipPlainStringBytes(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xe2));
  const __m128i lastControl = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, ampersand));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, e2));
    // Unsigned v <= 0x1f: the maximum of the two is 0x1f.
    special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p != end && stringClass(p) == kPlainByte) ++p;
  return p;
}

// The end of the run of JSON white space from p.
inline const char* skipJsonSpace(const char* p, const char* end) {
  // Most runs are one byte or none: only indentation is worth the vector loop.
  if (p == end || !isJsonSpace(*p)) return p;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const __m128i carriageReturn = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i white = _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab));
    white = _mm_or_si128(white, _mm_cmpeq_epi8(v, lineFeed));
    white = _mm_or_si128(white, _mm_cmpeq_epi8(v, carriageReturn));
    if (const int other = ~_mm_movemask_epi8(white) & 0xffff; other != 0) {
      return p + __builtin_ctz(other);
    }
    p += 16;
  }
#endif
  while (p != end && isJsonSpace(*p)) ++p;
  return p;
}

class Scanner {
 public:
  Scanner(std::string_view text, JsonTokenSink& sink) : s_(text), sink_(sink) {}

  Result<std::size_t> run() {
    enum class State { kValue, kValueOrEndArray, kKeyOrEndObject, kKey, kColon, kAfterValue };
    State state = State::kValue;
    std::vector<char> stack;  // '{' or '[' per open container
    for (;;) {
      if (state == State::kAfterValue && stack.empty()) return pos_;
      skipSpace();
      if (pos_ >= s_.size()) return std::unexpected(unexpectedEnd());
      const char c = s_[pos_];
      switch (state) {
        case State::kKeyOrEndObject:
        case State::kKey:
          if (c == '}' && state == State::kKeyOrEndObject) {
            emitOne(JsonToken::kEndObject);
            stack.pop_back();
            state = State::kAfterValue;
          } else if (c == '"') {
            if (auto st = scanString(JsonToken::kKey); !st) return std::unexpected(st.error());
            state = State::kColon;
          } else {
            return std::unexpected(invalidChar(c, "looking for beginning of object key string"));
          }
          break;
        case State::kColon:
          if (c != ':') return std::unexpected(invalidChar(c, "after object key"));
          emitOne(JsonToken::kColon);
          state = State::kValue;
          break;
        case State::kAfterValue:
          if (c == ',') {
            emitOne(JsonToken::kComma);
            state = stack.back() == '{' ? State::kKey : State::kValue;
          } else if (stack.back() == '{' && c == '}') {
            emitOne(JsonToken::kEndObject);
            stack.pop_back();
          } else if (stack.back() == '[' && c == ']') {
            emitOne(JsonToken::kEndArray);
            stack.pop_back();
          } else {
            return std::unexpected(invalidChar(
                c, stack.back() == '{' ? "after object key:value pair" : "after array element"));
          }
          break;
        case State::kValueOrEndArray:
          if (c == ']') {
            emitOne(JsonToken::kEndArray);
            stack.pop_back();
            state = State::kAfterValue;
            break;
          }
          [[fallthrough]];
        case State::kValue:
          if (c == '{' || c == '[') {
            if (stack.size() >= kMaxDepth) return std::unexpected(Error("exceeded max depth"));
            stack.push_back(c);
            emitOne(c == '{' ? JsonToken::kBeginObject : JsonToken::kBeginArray);
            state = c == '{' ? State::kKeyOrEndObject : State::kValueOrEndArray;
            break;
          }
          if (auto st = scanScalar(c); !st) return std::unexpected(st.error());
          state = State::kAfterValue;
          break;
      }
    }
  }

 private:
  void skipSpace() {
    pos_ = static_cast<std::size_t>(skipJsonSpace(s_.data() + pos_, s_.data() + s_.size()) -
                                    s_.data());
  }

  void emitOne(JsonToken kind) {
    sink_.token(kind, s_.substr(pos_, 1));
    ++pos_;
  }

  Status scanScalar(char c) {
    if (c == '"') return scanString(JsonToken::kString);
    if (c == '-' || isDigit(c)) return scanNumber();
    if (c == 't') return scanLiteral("true", JsonToken::kTrue);
    if (c == 'f') return scanLiteral("false", JsonToken::kFalse);
    if (c == 'n') return scanLiteral("null", JsonToken::kNull);
    return std::unexpected(invalidChar(c, "looking for beginning of value"));
  }

  Status scanString(JsonToken kind) {
    const std::size_t start = pos_++;
    while (pos_ < s_.size()) {
      // Most of a string is bytes that need no decision: pass them in one tight loop.
      pos_ = static_cast<std::size_t>(
          skipPlainStringBytes(s_.data() + pos_, s_.data() + s_.size()) - s_.data());
      if (pos_ >= s_.size()) break;
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        sink_.token(kind, s_.substr(start, pos_ - start));
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return std::unexpected(invalidChar(c, "in string literal"));
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) break;
      const char e = s_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (pos_ >= s_.size()) return std::unexpected(unexpectedEnd());
            if (!isHex(s_[pos_])) {
              return std::unexpected(invalidChar(s_[pos_], "in \\u hexadecimal character escape"));
            }
          }
          break;
        default:
          return std::unexpected(invalidChar(e, "in string escape code"));
      }
    }
    return std::unexpected(unexpectedEnd());
  }

  // -? (0 | [1-9][0-9]*) (\.[0-9]+)? ([eE][+-]?[0-9]+)?  The number ends at the first byte that
  // cannot continue it; that byte is judged by the state that follows.
  Status scanNumber() {
    const std::size_t start = pos_;
    auto digitsRequired = [&](std::string_view context) -> Status {
      if (pos_ >= s_.size()) return std::unexpected(unexpectedEnd());
      if (!isDigit(s_[pos_])) return std::unexpected(invalidChar(s_[pos_], context));
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
      return {};
    };
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return std::unexpected(unexpectedEnd());
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (auto st = digitsRequired("in numeric literal"); !st) {
      return st;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (auto st = digitsRequired("after decimal point in numeric literal"); !st) return st;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (auto st = digitsRequired("in exponent of numeric literal"); !st) return st;
    }
    sink_.token(JsonToken::kNumber, s_.substr(start, pos_ - start));
    return {};
  }

  Status scanLiteral(std::string_view word, JsonToken kind) {
    const std::size_t start = pos_;
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return std::unexpected(unexpectedEnd());
      if (s_[pos_] != word[i]) {
        return std::unexpected(invalidChar(s_[pos_], "in literal " + std::string(word) +
                                                         " (expecting " + quoteChar(word[i]) + ")"));
      }
    }
    sink_.token(kind, s_.substr(start, word.size()));
    return {};
  }

  std::string_view s_;
  JsonTokenSink& sink_;
  std::size_t pos_ = 0;
};

// Sees the tokens and keeps none: for finding the error in a text the fast pass refused.
class DiscardingSink : public JsonTokenSink {
 public:
  void token(JsonToken, std::string_view) override {}
};

// The fast compaction below: one pass that validates exactly what Scanner accepts and counts the
// output, then one that writes it, trusting that the text was validated. Both move through runs
// of bytes that need no decision in a tight loop over a byte-class table and stop only where
// something happens; neither calls out per token.

// p points at a 0xE2 byte with at least one byte after it in the text.
inline bool isLineOrParagraphSeparator(const char* p, const char* end) {
  return end - p >= 3 && p[1] == '\x80' && (p[2] == '\xa8' || p[2] == '\xa9');
}

// Validates and measures. Stops at the first error without saying what it is: compactJson asks
// the Scanner for the text of the error.
class Measurer {
 public:
  explicit Measurer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<std::size_t> run() {
    enum class State { kValue, kValueOrEndArray, kKeyOrEndObject, kKey, kColon, kAfterValue };
    State state = State::kValue;
    std::size_t depth = 0;
    for (;;) {
      if (state == State::kAfterValue && depth == 0) break;
      skipSpace();
      if (p_ == end_) return std::nullopt;
      const char c = *p_;
      switch (state) {
        case State::kKeyOrEndObject:
        case State::kKey:
          if (c == '}' && state == State::kKeyOrEndObject) {
            take(1);
            --depth;
            state = State::kAfterValue;
          } else if (c == '"' && string()) {
            state = State::kColon;
          } else {
            return std::nullopt;
          }
          break;
        case State::kColon:
          if (c != ':') return std::nullopt;
          take(1);
          state = State::kValue;
          break;
        case State::kAfterValue: {
          const bool inObject = isObject(depth - 1);
          if (c == ',') {
            take(1);
            state = inObject ? State::kKey : State::kValue;
          } else if (c == (inObject ? '}' : ']')) {
            take(1);
            --depth;
          } else {
            return std::nullopt;
          }
          break;
        }
        case State::kValueOrEndArray:
          if (c == ']') {
            take(1);
            --depth;
            state = State::kAfterValue;
            break;
          }
          [[fallthrough]];
        case State::kValue:
          if (c == '{' || c == '[') {
            if (depth >= kMaxDepth) return std::nullopt;
            setObject(depth++, c == '{');
            take(1);
            state = c == '{' ? State::kKeyOrEndObject : State::kValueOrEndArray;
            break;
          }
          if (!scalar(c)) return std::nullopt;
          state = State::kAfterValue;
          break;
      }
    }
    skipSpace();
    if (p_ != end_) return std::nullopt;
    return size_;
  }

 private:
  void skipSpace() { p_ = skipJsonSpace(p_, end_); }
  void take(std::size_t n) {
    p_ += n;
    size_ += n;
  }
  bool isObject(std::size_t level) const { return (objects_[level / 64] >> (level % 64)) & 1; }
  void setObject(std::size_t level, bool object) {
    const std::uint64_t bit = std::uint64_t{1} << (level % 64);
    objects_[level / 64] = object ? objects_[level / 64] | bit : objects_[level / 64] & ~bit;
  }

  bool scalar(char c) {
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return false;
  }

  bool string() {
    take(1);
    for (;;) {
      const char* run = p_;
      p_ = skipPlainStringBytes(p_, end_);
      size_ += static_cast<std::size_t>(p_ - run);
      if (p_ == end_) return false;
      switch (stringClass(p_)) {
        case kQuoteByte:
          take(1);
          return true;
        case kBackslashByte:
          if (end_ - p_ < 2) return false;
          switch (p_[1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
              take(2);
              break;
            case 'u':
              if (end_ - p_ < 6) return false;
              for (int i = 2; i < 6; ++i) {
                if (!isHex(p_[i])) return false;
              }
              take(6);
              break;
            default:
              return false;
          }
          break;
        case kHtmlByte:
          ++p_;
          size_ += 6;
          break;
        case kE2Byte:
          if (isLineOrParagraphSeparator(p_, end_)) {
            p_ += 3;
            size_ += 6;
          } else {
            take(1);
          }
          break;
        default:  // a control character
          return false;
      }
    }
  }

  bool number() {
    const char* start = p_;
    auto digits = [&] {
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      return true;
    };
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    size_ += static_cast<std::size_t>(p_ - start);
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    take(word.size());
    return true;
  }

  const char* p_;
  const char* const end_;
  std::size_t size_ = 0;
  std::uint64_t objects_[(kMaxDepth + 63) / 64] = {};  // bit per open level: object or array
};

// An output buffer that refuses to be overrun.
class BoundedOutput {
 public:
  BoundedOutput(char* out, std::size_t size) : pos_(out), end_(out + size) {}

  bool put(const char* bytes, std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - pos_)) return false;
    std::memcpy(pos_, bytes, n);
    pos_ += n;
    return true;
  }
  // put() for a run of a text ending at textEnd. Most runs between white space are short, and a
  // call to memcpy costs more than they do: where both sides have room, sixteen bytes are copied
  // and the position moves by n (the bytes beyond are overwritten by what follows, or are never
  // part of the result).
  bool putRun(const char* bytes, std::size_t n, const char* textEnd) {
    if (n > static_cast<std::size_t>(end_ - pos_)) return false;
    if (n <= 16 && end_ - pos_ >= 16 && textEnd - bytes >= 16) {
      std::memcpy(pos_, bytes, 16);
    } else {
      std::memcpy(pos_, bytes, n);
    }
    pos_ += n;
    return true;
  }
  bool full() const { return pos_ == end_; }

 private:
  char* pos_;
  char* const end_;
};

// The six-byte escape of the string byte at p (class kHtmlByte, or the lead of U+2028/U+2029).
inline const char* sixByteEscape(const char* p) {
  const auto lead = static_cast<unsigned char>(*p);
  if (lead != kSeparatorLeadByte) return htmlSafeEscape(lead).data();
  return htmlSafeEscape(p[2] == '\xa8' ? U'\u2028' : U'\u2029').data();
}

bool writeCompacted(const char* p, const char* end, BoundedOutput& out) {
  while (p != end) {
    const char* run = p;
    while (p != end && kClasses.outside[static_cast<unsigned char>(*p)] == kCopyByte) ++p;
    if (!out.putRun(run, static_cast<std::size_t>(p - run), end)) return false;
    if (p == end) break;
    if (*p != '"') {
      p = skipJsonSpace(p, end);
      continue;
    }
    if (!out.put(p++, 1)) return false;
    for (;;) {
      run = p;
      p = skipPlainStringBytes(p, end);
      if (!out.putRun(run, static_cast<std::size_t>(p - run), end)) return false;
      if (p == end) return false;
      const unsigned char kind = stringClass(p);
      if (kind == kQuoteByte) {
        if (!out.put(p++, 1)) return false;
        break;
      }
      if (kind == kBackslashByte) {
        // The escaped byte is copied with the backslash, so an escaped quote ends nothing; the
        // hex digits of \u follow as plain bytes.
        if (end - p < 2 || !out.put(p, 2)) return false;
        p += 2;
      } else if (kind == kHtmlByte || (kind == kE2Byte && isLineOrParagraphSeparator(p, end))) {
        if (!out.put(sixByteEscape(p), 6)) return false;
        p += kind == kHtmlByte ? 1 : 3;
      } else {  // another 0xE2, or a control character in a text that was not validated
        if (!out.put(p++, 1)) return false;
      }
    }
  }
  return out.full();
}

}  // namespace

std::optional<std::size_t> compactedJsonSize(std::string_view text) {
  return Measurer(text).run();
}

bool writeCompactedJson(std::string_view text, char* out, std::size_t size) {
  BoundedOutput bounded(out, size);
  return writeCompacted(text.data(), text.data() + text.size(), bounded);
}

Result<std::size_t> scanJsonValue(std::string_view text, JsonTokenSink& sink) {
  return Scanner(text, sink).run();
}

Status checkJsonTrailer(std::string_view text, std::size_t offset) {
  for (std::size_t i = offset; i < text.size(); ++i) {
    if (!isJsonSpace(text[i])) return std::unexpected(invalidChar(text[i], "after top-level value"));
  }
  return {};
}

Result<std::string> compactJson(std::string_view text) {
  const std::optional<std::size_t> size = compactedJsonSize(text);
  if (!size) {
    // The fast pass only says no; the scanner says why.
    DiscardingSink sink;
    auto end = scanJsonValue(text, sink);
    if (!end) return std::unexpected(end.error());
    if (auto st = checkJsonTrailer(text, *end); !st) return std::unexpected(st.error());
    return fail("compacting JSON: the text was refused but no error was found");
  }
  std::string out;
  bool written = false;
  // The second argument is not used: GCC 12's library passes the capacity there, not the size.
  out.resize_and_overwrite(*size, [&](char* buffer, std::size_t) {
    written = writeCompactedJson(text, buffer, *size);
    return *size;
  });
  if (!written) return fail("compacting JSON: the text does not match its measured size");
  return out;
}

}  // namespace norvo
