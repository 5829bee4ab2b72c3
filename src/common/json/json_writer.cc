/*
 * Encodes strings as JSON string literals and builds JSON text step by step with JsonWriter, which
 * appends to out_ and places commas itself. jsonStringSize walks the same cases as
 * appendJsonString to count the output bytes without writing them. JsonWriter keeps one
 * hasElement_ flag per open container and an afterKey_ flag, so callers issue only keys, values
 * and brackets in order.
 */
#include "src/common/json/json_writer.h"

#include <fmt/format.h>

#include "src/common/json/html_safe.h"
#include "src/common/text.h"

namespace norvo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += htmlSafeEscape(b);
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune r = decodeRune(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (const std::string_view escape = htmlSafeEscape(r.rune); !escape.empty()) {
      out += escape;
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

std::size_t jsonStringSize(std::string_view s) {
  // Starts at 2 for the surrounding quotes.
  std::size_t size = 2;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t':
          size += 2;
          break;
        case '<': case '>': case '&':
          size += 6;
          break;
        default:
          size += b < 0x20 ? 6 : 1;
      }
      ++i;
      continue;
    }
    const DecodedRune r = decodeRune(s.substr(i));
    // Invalid sequences, U+2028 and U+2029 are counted as six-byte escapes; every other rune keeps
    // its encoded length.
    size += !r.valid || r.rune == 0x2028 || r.rune == 0x2029 ? 6 : r.size;
    i += r.size;
  }
  return size;
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

void JsonWriter::beforeValue() {
  // A value right after its key takes no comma, since the key already placed one when needed.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // At top level the stack is empty, so no comma is written.
  if (!hasElement_.empty()) {
    if (hasElement_.back()) out_.push_back(',');
    hasElement_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  hasElement_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  // No beforeValue here: closing adds no element, because the container was counted when it began.
  out_.push_back('}');
  if (!hasElement_.empty()) hasElement_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  hasElement_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  if (!hasElement_.empty()) hasElement_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  beforeValue();
  appendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  // The text is appended as given, with no check, and counts as one element.
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace norvo
