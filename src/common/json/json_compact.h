// JSON compaction that keeps every token as written, and the token scanner beneath it.
//
// compactJson checks that text is exactly one JSON value (white space around it allowed) and
// returns it with the white space between tokens removed: numbers, string escapes, key order and
// duplicate keys stay as written. Inside strings "<", ">", "&", U+2028 and U+2029 are written as
// \u003c \u003e \u0026 \u2028 \u2029 so the result is safe to embed in any answer.
//
// scanJsonValue is the validating scanner that compaction and the JSON reader share: it walks
// the first JSON value of a text and hands each token, byte for byte as written, to a sink. Its
// error texts name the offending character and where it was met ("invalid character 'x'
// looking for beginning of value"); input that ends inside the value gives "unexpected end of
// JSON input". Nesting deeper than 10000 levels is refused. Strings are not checked for valid
// UTF-8 (the reader replaces invalid bytes, compaction keeps them).
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo {

Result<std::string> compactJson(std::string_view text);

// compactJson in two steps, for callers that place many results in one buffer. The first
// measures: the exact size of compactJson(text)'s result, or nullopt where compactJson fails. The
// second writes the result for a text the first accepted into out[0, size) and returns true when
// it filled exactly that; it never writes past size, and returns false, its output incomplete,
// when the text does not fit (a text it was not measured for).
std::optional<std::size_t> compactedJsonSize(std::string_view text);
bool writeCompactedJson(std::string_view text, char* out, std::size_t size);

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
