// Compact JSON output with the escaping every peer of norvo expects.
//
// No white space between tokens. In strings "<", ">", "&" become \u003c \u003e \u0026, U+2028
// and U+2029 become \u2028 \u2029, control characters become \b \f \n \r \t or \u00xx (lower-case
// hex), quote and backslash get a backslash, and each invalid UTF-8 byte is written as \ufffd.
// Callers writing a map-like body add keys in byte-wise sorted order themselves; records are
// written in field order. take() has no trailing line feed: servers add one to their answers.
//
// A JsonWriter is a plain value used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

// Appends s as a JSON string literal (quotes included) to out.
void appendJsonString(std::string& out, std::string_view s);
// The number of bytes appendJsonString(out, s) appends, without building them.
std::size_t jsonStringSize(std::string_view s);
std::string jsonString(std::string_view s);

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // An already-encoded JSON value, written unchanged.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  // One entry per open object or array: true once it holds an element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

}  // namespace norvo
