// The grammar check both compaction passes share: whether a text is exactly one JSON value
// (white space around it allowed), accepting exactly what scanJsonValue and checkJsonTrailer
// accept, fed one 64-byte block at a time as the masks of json_block.h.
//
// The masks find the tokens (structural characters outside strings, opening quotes, the first
// byte of each number or literal), and a small state machine checks their order; what lies
// inside a string needs no step of its own unless it is an escape.
//
// Kept in a header so that each pass inlines it into its own block loop: a call per block would
// cost as much as the check.
//
// A plain value for one pass over one text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "src/common/json/json_block.h"
#include "src/common/json/json_runs.h"
#include "src/common/json/json_scanner.h"

namespace norvo {
namespace json_grammar_detail {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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
inline constexpr DelimiterTable kDelimiters;

}  // namespace json_grammar_detail

class JsonCompactGrammar {
 public:
  explicit JsonCompactGrammar(std::string_view text) : text_(text) {}

  // The bytes of a block outside strings, closing quotes included: where tokens and dropped
  // white space lie. valid masks the bytes that are the text's.
  static std::uint64_t outside(const JsonStringTracker::Strings& s, std::uint64_t valid) {
    return ~s.inside & ~(s.quotes & ~s.inside) & valid;
  }

  // Checks the block at text offset base; false as soon as the text cannot be one JSON value.
  // Always inlined: with several passes using it the compiler would otherwise call it per block.
  [[gnu::always_inline]] bool block(std::size_t base, std::uint64_t valid, const JsonBlockBytes& b,
             const JsonStringTracker::Strings& s) {
    if ((b.control & s.inside & valid) != 0) return false;
    for (std::uint64_t e = s.escaped; e != 0; e &= e - 1) {
      if (!escape(base + static_cast<std::size_t>(__builtin_ctzll(e)))) return false;
    }
    const std::uint64_t out = outside(s, valid);
    const std::uint64_t scalar = out & ~b.structural & ~b.space;
    const std::uint64_t scalarStart = scalar & ~((scalar << 1) | scalarCarry_);
    scalarCarry_ = scalar >> 63;
    for (std::uint64_t t = (b.structural & out) | (s.quotes & s.inside) | scalarStart; t != 0;
         t &= t - 1) {
      if (!token(base + static_cast<std::size_t>(__builtin_ctzll(t)))) return false;
    }
    return true;
  }

  // After the last block: whether the text was one whole value.
  bool complete(const JsonStringTracker& strings) const {
    return state_ == State::kDone && !strings.inString() && !strings.escapePending();
  }

  // A 0xE2 at text offset pos that starts U+2028 or U+2029.
  bool isSeparator(std::size_t pos) const {
    return text_.size() - pos >= 3 && text_[pos + 1] == '\x80' &&
           (text_[pos + 2] == '\xa8' || text_[pos + 2] == '\xa9');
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
    using json_grammar_detail::isHex;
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

  // A number or literal starting at text_[pos]: it must fill the run of bytes up to the next
  // delimiter.
  bool scalar(std::size_t pos) const {
    const char* p = text_.data() + pos;
    const char* const end = text_.data() + text_.size();
    switch (*p) {
      case 't': p = literal(p, end, "true"); break;
      case 'f': p = literal(p, end, "false"); break;
      case 'n': p = literal(p, end, "null"); break;
      default: p = skipJsonNumber(p, end); break;
    }
    return p != nullptr &&
           (p == end || json_grammar_detail::kDelimiters.of[static_cast<unsigned char>(*p)]);
  }

  static const char* literal(const char* p, const char* end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::string_view(p, word.size()) != word) {
      return nullptr;
    }
    return p + word.size();
  }

  const std::string_view text_;
  State state_ = State::kValue;
  std::size_t depth_ = 0;
  std::uint64_t scalarCarry_ = 0;  // the last byte of the previous block was a scalar's
  std::uint64_t objects_[(kMaxJsonDepth + 63) / 64];  // bit per open level: object or array
};

}  // namespace norvo
