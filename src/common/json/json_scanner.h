// The validating JSON token scanner that the reader and compaction's error texts share.
//
// scanJsonValue walks the first JSON value of a text and hands each token, byte for byte as
// written, to a sink. Its error texts name the offending character and where it was met
// ("invalid character 'x' looking for beginning of value"); input that ends inside the value
// gives "unexpected end of JSON input". Nesting deeper than kMaxJsonDepth levels is refused.
// Strings are not checked for valid UTF-8 (the reader replaces invalid bytes, compaction keeps
// them).
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "src/common/error.h"

namespace norvo {

// The deepest nesting of arrays and objects any JSON text here may have.
inline constexpr std::size_t kMaxJsonDepth = 10000;

enum class JsonToken {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kColon,
  kComma,
  kKey,     // an object key: a string token, quotes included
  kString,  // a string value, quotes included
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

class JsonTokenSink {
 public:
  virtual ~JsonTokenSink() = default;
  // raw is the token exactly as it appears in the text.
  virtual void token(JsonToken kind, std::string_view raw) = 0;
};

// Scans the first JSON value of text, after optional white space. On success returns the
// offset just past the value; the sink has then seen every token of it. On failure the sink may
// have seen a prefix of the tokens.
Result<std::size_t> scanJsonValue(std::string_view text, JsonTokenSink& sink);

// Checks that text[offset..] holds only JSON white space (what may follow the one value of a
// document).
Status checkJsonTrailer(std::string_view text, std::size_t offset);

}  // namespace norvo
