/*
 * Validates the first JSON value of a text with a state machine and hands each token, as its raw
 * bytes, to a JsonTokenSink as soon as the token is complete. run drives the states and keeps a
 * stack of open container kinds. scanString, scanNumber and scanLiteral each consume one scalar,
 * all advancing pos_, the one cursor they share. An error stops the scan at once, so the sink may
 * already hold a prefix of the tokens. checkJsonTrailer is a separate step that a caller runs on
 * the returned offset.
 */
#include "src/common/json/json_scanner.h"

#include <string>
#include <vector>

#include "src/common/json/json_runs.h"
#include "src/common/quote.h"
#include "src/common/text.h"

namespace norvo {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The offending byte as shown in error texts: in single quotes, escaped like %q, a byte above
// 0x7F shown as the Latin-1 character of that value.
std::string quoteChar(char c) {
  // Written out here because the result is wrapped in single quotes, not the double quotes quote()
  // gives: an apostrophe takes a backslash and a double quote does not.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string utf8;
  appendUtf8(utf8, static_cast<unsigned char>(c));
  const std::string q = quote(utf8);
  // Drops the double quotes quote() puts around its text and keeps only the escaped inside.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error invalidChar(char c, std::string_view context) {
  return Error("invalid character " + quoteChar(c) + " " + std::string(context));
}

Error unexpectedEnd() { return Error("unexpected end of JSON input"); }



class Scanner {
 public:
  Scanner(std::string_view text, JsonTokenSink& sink) : s_(text), sink_(sink) {}

  Result<std::size_t> run() {
    // kValueOrEndArray and kKeyOrEndObject hold just after '[' and '{', so empty containers can
    // close. kKey follows a comma inside an object and refuses '}', so "{\"a\":1,}" is an error.
    enum class State { kValue, kValueOrEndArray, kKeyOrEndObject, kKey, kColon, kAfterValue };
    State state = State::kValue;
    std::vector<char> stack;  // '{' or '[' per open container
    for (;;) {
      // The top-level value is complete. The offset just past it is returned without skipping any
      // white space after it, and checkJsonTrailer judges the rest.
      if (state == State::kAfterValue && stack.empty()) return pos_;
      skipSpace();
      // Running out of input in any state means the value is unfinished; an empty or all-space
      // text ends here too.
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
            // stack.back() is never read on an empty stack: kAfterValue with an empty stack
            // already returned at the top of the loop.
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
            // Checked before the push, so with kMaxJsonDepth at 10000 the 10001st nested opening
            // bracket is refused.
            if (stack.size() >= kMaxJsonDepth) return std::unexpected(Error("exceeded max depth"));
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

  // Hands over the one byte at pos_ as the token and steps past it.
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
    // start is the opening quote, so the token handed over includes both quotes. Escapes are
    // checked here but decoded only by the reader.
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
      // A backslash as the last byte leaves the string open, and the loop exits to the
      // unexpected-end error.
      if (++pos_ >= s_.size()) break;
      const char e = s_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          // Exactly four hex digits are required. Running out gives unexpected end; a non-hex byte
          // is named in the error. Surrogate pairing is left to the reader.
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
    // Reached when the text ends before the closing quote.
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
    // Callers enter only on '-' or a digit. A leading zero stands alone: in "01" the number ends
    // after "0", and the '1' is judged by whatever follows (at top level, checkJsonTrailer).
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
    // The whole number, e.g. "-1.5e3", goes out as one token; turning it into a value is left to
    // the sink.
    sink_.token(JsonToken::kNumber, s_.substr(start, pos_ - start));
    return {};
  }

  Status scanLiteral(std::string_view word, JsonToken kind) {
    const std::size_t start = pos_;
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return std::unexpected(unexpectedEnd());
      // "tru" at the end of input gives unexpected end, while "trux" gives "invalid character 'x'
      // in literal true (expecting 'e')".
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
  // Always the index of the next unread byte.
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::size_t> scanJsonValue(std::string_view text, JsonTokenSink& sink) {
  // A fresh Scanner per call, so no state carries over from one call to the next.
  return Scanner(text, sink).run();
}

Status checkJsonTrailer(std::string_view text, std::size_t offset) {
  for (std::size_t i = offset; i < text.size(); ++i) {
    // For example, "1 2" fails at '2'; only white space may follow the value.
    if (!isJsonSpace(text[i])) return std::unexpected(invalidChar(text[i], "after top-level value"));
  }
  return {};
}

}  // namespace norvo
