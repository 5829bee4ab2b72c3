// The JSON reader in both modes and the JSON writer.
//
// The input read as a JSON text: the reader accepts exactly what nlohmann's own parser accepts,
// and reads the same value. The documented differences are set aside: invalid UTF-8 in strings
// reads as U+FFFD, and so do escaped surrogates that do not form a pair (nlohmann refuses both,
// so it is given the input with those bytes and escapes replaced), numbers too large for a double read as infinity (nlohmann refuses them), nesting is limited to
// 10000 levels, a byte-order mark before the value is refused (nlohmann skips it), and a NUL
// byte is never part of a JSON text (nlohmann takes one outside strings for the end of input).
//
// The input taken as a string: the writer's literal is valid UTF-8 without the characters it must
// escape, and reads back, through both parsers, as the input with invalid bytes replaced.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "src/common/json/json_reader.h"
#include "src/common/json/json_writer.h"
#include "src/common/text.h"

namespace {

using norvo::Json;
using norvo::JsonMode;

// Accepts any well-formed SAX stream; only parse errors matter.
struct Acceptor {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The escaped UTF-16 unit at text[i] ("\\uXXXX"), or -1.
int escapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(text[k])) return -1;
  }
  return std::stoi(std::string(text.substr(i + 2, 4)), nullptr, 16);
}

// text with each escaped surrogate that is not part of a pair written as \ufffd.
std::string pairedSurrogatesOnly(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    const int unit = escapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      out.append(text.substr(i, 2));  // any other escape as it is, an escaped backslash included
      i += 2;
      continue;
    }
    const int low = escapedUnit(text, i + 6);
    if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 12;
    } else {
      out += "\\ufffd";
      i += 6;
    }
  }
  return out;
}

bool nlohmannAccepts(std::string_view text, bool strict) {
  Acceptor acceptor;
  return nlohmann::json::sax_parse(text, &acceptor, nlohmann::json::input_format_t::json, strict);
}

// Whether a number of the JSON text is too large for a double. The reader takes such a number
// as infinity and nlohmann refuses it, even when a later duplicate key replaces the value.
bool hasOutOfRangeNumber(std::string_view text) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) !=
                                      std::string_view::npos) {
        ++end;
      }
      if (std::isinf(std::strtod(std::string(text.substr(i, end - i)).c_str(), nullptr))) {
        return true;
      }
      i = end - 1;
    }
  }
  return false;
}

// Every object holds each key once, and no number is infinite.
bool wellFormed(const Json& v, bool& finite) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) finite = false;
  if (v.is_object()) {
    std::set<std::string> keys;
    for (const auto& [key, member] : v.items()) {
      if (!keys.insert(key).second || !wellFormed(member, finite)) return false;
    }
  } else if (v.is_array()) {
    for (const Json& element : v) {
      if (!wellFormed(element, finite)) return false;
    }
  }
  return true;
}

void checkReader(std::string_view text) {
  const std::string valid = pairedSurrogatesOnly(norvo::toValidUtf8(text));
  const bool bom = valid.starts_with("\xef\xbb\xbf");
  const bool nul = text.find('\0') != std::string_view::npos;
  for (JsonMode mode : {JsonMode::kExactlyOne, JsonMode::kFirstValue}) {
    norvo::Result<Json> ours = norvo::parseJson(text, mode);
    const bool strict = mode == JsonMode::kExactlyOne;
    if (strict && nul) {
      FUZZ_CHECK(!ours);
      continue;
    }
    if (!ours) {
      if (ours.error().text() == "exceeded max depth" || bom) continue;
      // What nlohmann refuses for a number out of range we read as infinity; the converse
      // (we refuse, it accepts) has no excuse.
      FUZZ_CHECK(!nlohmannAccepts(valid, strict));
      continue;
    }
    bool finite = true;
    FUZZ_CHECK(wellFormed(*ours, finite));
    if (!finite || hasOutOfRangeNumber(text)) continue;
    FUZZ_CHECK(nlohmannAccepts(valid, strict));
    if (strict) {
      const nlohmann::json theirs = nlohmann::json::parse(valid, nullptr, false);
      FUZZ_CHECK(!theirs.is_discarded());
      FUZZ_CHECK(nlohmann::json::parse(ours->dump()) == theirs);
    }
  }
}

void checkWriter(std::string_view s) {
  const std::string want = norvo::toValidUtf8(s);
  const std::string literal = norvo::jsonString(s);
  FUZZ_CHECK(norvo::toValidUtf8(literal) == literal);
  for (char c : literal) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(literal.find("\xe2\x80\xa8") == std::string::npos);
  FUZZ_CHECK(literal.find("\xe2\x80\xa9") == std::string::npos);

  norvo::Result<Json> ours = norvo::parseJson(literal, JsonMode::kExactlyOne);
  FUZZ_CHECK(ours && ours->is_string() && ours->get<std::string>() == want);
  const nlohmann::json theirs = nlohmann::json::parse(literal, nullptr, false);
  FUZZ_CHECK(theirs.is_string() && theirs.get<std::string>() == want);

  // The same string as a key and inside a record, with an integer and a boolean from the input.
  std::int64_t n = 0;
  std::memcpy(&n, s.data(), std::min(s.size(), sizeof n));
  norvo::JsonWriter w;
  w.beginObject().key(s).string(s).key("n").integer(n).key("b").boolean(s.size() % 2 == 1);
  w.key("a").beginArray().string(s).null().beginObject().endObject().endArray().endObject();
  const nlohmann::json record = nlohmann::json::parse(w.str(), nullptr, false);
  FUZZ_CHECK(record.is_object());
  FUZZ_CHECK(record.value("n", std::int64_t{0}) == n);
  FUZZ_CHECK(record["a"].size() == 3 && record["a"][0] == want && record["a"][1].is_null());
  if (want != "n" && want != "b" && want != "a") FUZZ_CHECK(record[want] == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkReader(input);
  checkWriter(input);
  return 0;
}
