// Reading JSON bodies into records.
//
// parseJson parses in one of two modes: kFirstValue reads the first JSON value and ignores
// whatever follows it; kExactlyOne demands one value with only white space around it. Invalid
// UTF-8 inside strings is read as U+FFFD (one per invalid byte, as are escaped surrogates that
// do not form a pair). Errors are short lower-case texts; an empty input (or one cut short) gives
// "unexpected end of JSON input". Member order is the document's; a key that appears twice
// keeps its last value, placed where it last appeared.
//
// JsonFields reads a record: keys match field names without regard to letter case (when several
// keys match, the last one in the document wins), unknown keys are ignored, and null counts as
// absent. A value of the wrong type is an error, which makes the whole record invalid. Integer
// fields take only whole numbers in the signed 64-bit range (1.0, 1e2 and 9223372036854775808
// are errors).
//
// Both are pure functions of their input and safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/common/error.h"

namespace norvo {

using Json = nlohmann::ordered_json;

enum class JsonMode { kFirstValue, kExactlyOne };

Result<Json> parseJson(std::string_view text, JsonMode mode);

// parseJson for a caller that reads a few fields of a large record: the document keeps only what
// the dotted paths ("comment.user.login") reach. Along a path an object keeps the members whose
// keys match the path's next name as JsonFields matches them (every one, so JsonFields reads the
// same values as in the whole document), the value at a path's end is kept whole, and an array
// met before a path's end is kept empty; everything else is left out. The text is checked exactly
// as parseJson checks it, with the same errors.
Result<Json> parseJsonPaths(std::string_view text, JsonMode mode,
                            std::span<const std::string_view> paths);

// The text of a string token as scanJsonValue hands it over (quotes included), read as parseJson
// reads it: escapes resolved, invalid UTF-8 and unpaired surrogates as U+FFFD. For readers that
// walk the tokens themselves.
std::string decodeJsonString(std::string_view raw);

class JsonFields {
 public:
  // An object, or null (a record with every field absent); anything else is an error.
  static Result<JsonFields> of(const Json& value);

  // The matching value, or nullptr when absent or null.
  const Json* find(std::string_view field) const;
  // "" when absent; an error when present with another type.
  Result<std::string> string(std::string_view field) const;
  // 0 when absent; an error unless a whole number within int64.
  Result<std::int64_t> integer(std::string_view field) const;

 private:
  explicit JsonFields(const Json* object) : object_(object) {}
  const Json* object_;  // nullptr for a null record; not owned
};

}  // namespace norvo
