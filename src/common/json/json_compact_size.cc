#include "src/common/json/json_compact_size.h"

#include <cstdint>
#include <initializer_list>

#include "src/common/json/json_block.h"
#include "src/common/json/json_scanner.h"

namespace norvo {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes that may follow a number or a literal: white space, structural characters and a
// quote (which the grammar then refuses or not).
struct DelimiterTable {
  bool of[256] = {};
  constexpr DelimiterTable() {
    for (char c : {' ', '\t', '\n', '\r', '{', '}', '[', ']', ':', ',', '"'}) {
      of[static_cast<unsigned char>(c)] = true;
    }
  }
};
constexpr DelimiterTable kDelimiters;

// Validates block by block: the masks find the tokens (structural characters outside strings,
// opening quotes, the first byte of each number or literal), and a small state machine checks
// their order; what lies inside a string needs no step of its own unless it is an escape.
class Measurer {
 public:
  explicit Measurer(std::string_view text) : text_(text) {}

  std::optional<std::size_t> run() {
    JsonBlockReader reader(text_.data(), text_.size());
    JsonStringTracker strings;
    std::uint64_t scalarCarry = 0;  // the last byte of the previous block was a scalar's
    std::size_t dropped = 0;        // white space between tokens
    std::size_t grown = 0;          // what six-byte escapes add
    while (const char* block = reader.next()) {
      const std::size_t base = reader.offset();
      const std::uint64_t valid = reader.validMask();
      const JsonBlockBytes b = classifyJsonBlock(block);
      const JsonStringTracker::Strings s = strings.next(b.quote, b.backslash);
      if ((b.control & s.inside & valid) != 0) return std::nullopt;
      for (std::uint64_t e = s.escaped; e != 0; e &= e - 1) {
        if (!escape(base + static_cast<std::size_t>(__builtin_ctzll(e)))) return std::nullopt;
      }
      const std::uint64_t outside = ~s.inside & ~(s.quotes & ~s.inside) & valid;
      const std::uint64_t scalar = outside & ~b.structural & ~b.space;
      const std::uint64_t scalarStart = scalar & ~((scalar << 1) | scalarCarry);
      scalarCarry = scalar >> 63;
      for (std::uint64_t t = (b.structural & outside) | (s.quotes & s.inside) | scalarStart; t != 0;
           t &= t - 1) {
        if (!token(base + static_cast<std::size_t>(__builtin_ctzll(t)))) return std::nullopt;
      }
      dropped += countJsonBlockBits(b.space & outside);
      if (const std::uint64_t html = b.html & s.inside & valid; html != 0) {
        grown += 5 * countJsonBlockBits(html);
      }
      for (std::uint64_t e = b.e2 & s.inside & valid; e != 0; e &= e - 1) {
        if (isSeparator(base + static_cast<std::size_t>(__builtin_ctzll(e)))) grown += 3;
      }
    }
    if (state_ != State::kDone || strings.inString() || strings.escapePending()) {
      return std::nullopt;
    }
    return text_.size() - dropped + grown;
  }

 private:
  enum class State { kValue, kValueOrEndArray, kKeyOrEndObject, kKey, kColon, kAfterValue, kDone };

  // The token starting at text_[pos], in the order of the text.
  bool token(std::size_t pos) {
    const char c = text_[pos];
    switch (state_) {
      case State::kKeyOrEndObject:
        if (c == '}') return close();
        [[fallthrough]];
      case State::kKey:
        if (c != '"') return false;
        state_ = State::kColon;
        return true;
      case State::kColon:
        if (c != ':') return false;
        state_ = State::kValue;
        return true;
      case State::kAfterValue: {
        const bool inObject = isObject(depth_ - 1);
        if (c == ',') {
          state_ = inObject ? State::kKey : State::kValue;
          return true;
        }
        return c == (inObject ? '}' : ']') && close();
      }
      case State::kValueOrEndArray:
        if (c == ']') return close();
        [[fallthrough]];
      case State::kValue:
        if (c == '{' || c == '[') {
          if (depth_ >= kMaxJsonDepth) return false;
          setObject(depth_++, c == '{');
          state_ = c == '{' ? State::kKeyOrEndObject : State::kValueOrEndArray;
          return true;
        }
        if (c != '"' && !scalar(pos)) return false;
        afterValue();
        return true;
      case State::kDone:
        return false;
    }
    return false;
  }

  bool close() {
    --depth_;
    afterValue();
    return true;
  }
  void afterValue() { state_ = depth_ == 0 ? State::kDone : State::kAfterValue; }

  bool isObject(std::size_t level) const { return (objects_[level / 64] >> (level % 64)) & 1; }
  void setObject(std::size_t level, bool object) {
    const std::uint64_t bit = std::uint64_t{1} << (level % 64);
    objects_[level / 64] = object ? objects_[level / 64] | bit : objects_[level / 64] & ~bit;
  }

  // The escaped byte at text_[pos] (and the hex digits of \u after it).
  bool escape(std::size_t pos) const {
    if (pos >= text_.size()) return false;
    switch (text_[pos]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
      case 'u':
        if (text_.size() - pos < 5) return false;
        for (std::size_t i = pos + 1; i < pos + 5; ++i) {
          if (!isHex(text_[i])) return false;
        }
        return true;
      default:
        return false;
    }
  }

  // A 0xE2 at text_[pos] that starts U+2028 or U+2029.
  bool isSeparator(std::size_t pos) const {
    return text_.size() - pos >= 3 && text_[pos + 1] == '\x80' &&
           (text_[pos + 2] == '\xa8' || text_[pos + 2] == '\xa9');
  }

  // A number or literal starting at text_[pos]: it must fill the run of bytes up to the next
  // delimiter.
  bool scalar(std::size_t pos) const {
    const char* p = text_.data() + pos;
    const char* const end = text_.data() + text_.size();
    switch (*p) {
      case 't': p = literal(p, end, "true"); break;
      case 'f': p = literal(p, end, "false"); break;
      case 'n': p = literal(p, end, "null"); break;
      default: p = number(p, end); break;
    }
    return p != nullptr && (p == end || kDelimiters.of[static_cast<unsigned char>(*p)]);
  }

  static const char* literal(const char* p, const char* end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) {
      return nullptr;
    }
    return p + word.size();
  }

  // -? (0 | [1-9][0-9]*) (\.[0-9]+)? ([eE][+-]?[0-9]+)?  The end of the number, or nullptr.
  static const char* number(const char* p, const char* end) {
    auto digits = [&] {
      if (p == end || !isDigit(*p)) return false;
      while (p != end && isDigit(*p)) ++p;
      return true;
    };
    if (*p == '-') ++p;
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

  const std::string_view text_;
  State state_ = State::kValue;
  std::size_t depth_ = 0;
  std::uint64_t objects_[(kMaxJsonDepth + 63) / 64];  // bit per open level: object or array
};

}  // namespace

std::optional<std::size_t> compactedJsonSize(std::string_view text) {
  return Measurer(text).run();
}

}  // namespace norvo
