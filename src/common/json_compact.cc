/*
 * Checks that text holds one JSON value and rewrites it without white space. Scanner::run is a
 * state machine with a stack of open brackets; it reports each token to a JsonTokenSink as a view
 * into the input and returns the offset just past the value. checkJsonTrailer then rejects
 * anything but white space after that offset. compactJson joins the two with CompactSink, which
 * copies tokens and escapes "<", ">", "&", U+2028 and U+2029 inside keys and strings. Error texts
 * name the offending byte through quoteChar.
 */
#include "src/common/json_compact.h"

#include <vector>

#include "src/common/quote.h"
#include "src/common/text.h"

namespace norvo {

namespace {

// Nesting limit that bounds the bracket stack: 10000 open containers are allowed, and the next "{"
// or "[" fails with "exceeded max depth".
constexpr std::size_t kMaxDepth = 10000;

// Only these four bytes count as white space, so a form feed or vertical tab between tokens is an
// invalid character.
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The offending byte as shown in error texts: in single quotes, escaped like %q, a byte above
// 0x7F shown as the Latin-1 character of that value.
std::string quoteChar(char c) {
  // The two quote characters are written directly instead of going through quote().
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string utf8;
  // The byte is taken as the code point of the same value, so 0xE9 becomes U+00E9, encoded as two
  // UTF-8 bytes.
  appendUtf8(utf8, static_cast<unsigned char>(c));
  const std::string q = quote(utf8);
  // quote()'s first and last bytes are dropped and replaced by single quotes.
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
    // Empty containers are allowed only right after the opening bracket. After a comma the state
    // is kKey or kValue, so "{\"a\":1,}" and "[1,]" fail.
    enum class State { kValue, kValueOrEndArray, kKeyOrEndObject, kKey, kColon, kAfterValue };
    State state = State::kValue;
    std::vector<char> stack;  // '{' or '[' per open container
    for (;;) {
      // Checked before skipSpace, so white space after the top-level value is left for
      // checkJsonTrailer. For "1 x" the number ends at offset 1, the stack is empty, and run
      // returns 1.
      if (state == State::kAfterValue && stack.empty()) return pos_;
      skipSpace();
      // Reached when the input is only white space or ends with a container still open.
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
            // stack.back() is safe here: kAfterValue with an empty stack has already returned.
            state = stack.back() == '{' ? State::kKey : State::kValue;
          } else if (stack.back() == '{' && c == '}') {
            emitOne(JsonToken::kEndObject);
            // The state stays kAfterValue. If this closed the outermost container, the check at
            // the top of the loop ends the scan.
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
          // Each scalar scanner reads its own bytes and emits its own token.
          if (auto st = scanScalar(c); !st) return std::unexpected(st.error());
          state = State::kAfterValue;
          break;
      }
    }
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() && isJsonSpace(s_[pos_])) ++pos_;
  }

  // Punctuation is always one byte, so the token is exactly the current byte.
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

  // The token spans both quotes and keeps every escape as written. Escapes are checked, not
  // decoded.
  Status scanString(JsonToken kind) {
    const std::size_t start = pos_++;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        sink_.token(kind, s_.substr(start, pos_ - start));
        return {};
      }
      // Raw control bytes must be escaped in JSON, so a literal tab inside a string fails here.
      if (static_cast<unsigned char>(c) < 0x20) {
        return std::unexpected(invalidChar(c, "in string literal"));
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      // A backslash as the last byte breaks out to the unexpected-end error below.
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
    // "-" at the end of the input is an unexpected end; "-x" fails on 'x' "in numeric literal".
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return std::unexpected(unexpectedEnd());
    // A leading zero takes one digit only. In "01" the number is "0", and '1' is then judged by
    // the next state (e.g. "after top-level value").
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (auto st = digitsRequired("in numeric literal"); !st) {
      return st;
    }
    // A point needs digits after it: "1." and "1.e5" both fail "after decimal point".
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

  // The literal is matched byte by byte. "trUe" fails on 'U' (expecting 'u'), and "tru" at the end
  // is an unexpected end. In "truex" the literal ends after 'e'.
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

constexpr char kHex[] = "0123456789abcdef";

// Writes tokens without the white space between them; strings get the escapes that make the
// text safe to embed in HTML and JavaScript.
class CompactSink : public JsonTokenSink {
 public:
  // Numbers, literals and punctuation are copied as they are. White space never reaches a sink
  // because the scanner skips it.
  void token(JsonToken kind, std::string_view raw) override {
    if (kind != JsonToken::kKey && kind != JsonToken::kString) {
      out.append(raw);
      return;
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                 (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
        // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. i += 2 skips the two
        // continuation bytes.
        out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out.push_back(c);
      }
    }
  }

  std::string out;
};

}  // namespace

// Returns the offset just past the first value; bytes after it are not examined.
Result<std::size_t> scanJsonValue(std::string_view text, JsonTokenSink& sink) {
  return Scanner(text, sink).run();
}

// Only JSON white space may follow the value; the first other byte is reported.
Status checkJsonTrailer(std::string_view text, std::size_t offset) {
  for (std::size_t i = offset; i < text.size(); ++i) {
    if (!isJsonSpace(text[i])) return std::unexpected(invalidChar(text[i], "after top-level value"));
  }
  return {};
}

Result<std::string> compactJson(std::string_view text) {
  CompactSink sink;
  // The input size is a first guess: escaping grows a "<" from one byte to six.
  sink.out.reserve(text.size());
  auto end = scanJsonValue(text, sink);
  if (!end) return std::unexpected(end.error());
  // The value alone is not enough: "1 x" scans, but fails here on 'x'.
  if (auto st = checkJsonTrailer(text, *end); !st) return std::unexpected(st.error());
  return std::move(sink.out);
}

}  // namespace norvo
