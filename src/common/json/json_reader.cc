#include "src/common/json/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "src/common/json/json_scanner.h"
#include "src/common/text.h"

namespace norvo {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The four hex digits of a "\uXXXX" escape starting at s[i], or -1 when s[i..] is not one.
int escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return -1;
    v = v * 16 + hexValue(c);
  }
  return v;
}

// The text of a scanned string token (quotes included). Invalid UTF-8 bytes and escaped
// surrogates that do not form a pair read as U+FFFD.
std::string decodeString(std::string_view raw) {
  const std::string_view s = raw.substr(1, raw.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // A run of ASCII bytes other than the backslash stands for itself and is copied whole (the
    // scanner has already refused control bytes); only the rest is looked at byte by byte.
    std::size_t plain = i;
    while (plain < s.size() && static_cast<unsigned char>(s[plain]) < 0x80 && s[plain] != '\\') {
      ++plain;
    }
    if (plain != i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const char c = s[i];
    if (c != '\\') {
      i += appendRune(out, s.substr(i));
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t unit = static_cast<char32_t>(escapedUnit(s, i - 2));
        i += 4;
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          const int low = escapedUnit(s, i);
          if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            i += 6;
          } else {
            unit = kReplacementChar;
          }
        }
        appendUtf8(out, unit);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(e);
    }
  }
  return out;
}

Json decodeNumber(std::string_view raw) {
  const char* first = raw.data();
  const char* last = raw.data() + raw.size();
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i = 0;
    if (std::from_chars(first, last, i).ec == std::errc()) return Json(i);
    std::uint64_t u = 0;
    if (raw[0] != '-' && std::from_chars(first, last, u).ec == std::errc()) return Json(u);
  }
  double d = 0;
#if defined(__cpp_lib_to_chars)
  const auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Either too large (an infinity) or too small (a zero); the exponent's sign tells which.
    const std::size_t exp = raw.find_first_of("eE");
    const bool tiny = exp != std::string_view::npos && exp + 1 < raw.size() && raw[exp + 1] == '-';
    d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    if (raw[0] == '-') d = -d;
  }
#else
  // Standard libraries without from_chars for floating point (libc++ before 17, which the fuzzing
  // build uses). strtod reads the same grammar in the "C" locale, the only one norvo runs in, and
  // gives an infinity when too large and the nearest value (or a zero) when too small.
  d = std::strtod(std::string(raw).c_str(), nullptr);
#endif
  return Json(d);
}

// Builds the document from the scanner's tokens, bottom up: a container is assembled in its own
// frame and moved into its parent when it closes. An object's members are collected in document
// order and its duplicate keys settled once, at its end, by sorting member indices by key: the
// cost stays proportional to the input (times a logarithm of the member count) however many
// members or repeats there are. Inserting into the ordered map member by member would search it
// for every key and cost time quadratic in the number of members.
class DomSink : public JsonTokenSink {
 public:
  void token(JsonToken kind, std::string_view raw) override {
    switch (kind) {
      case JsonToken::kColon:
      case JsonToken::kComma:
        return;
      case JsonToken::kKey:
        frames_.back().members.emplace_back(decodeString(raw), Json());
        return;
      case JsonToken::kBeginObject:
        frames_.push_back(Frame{.object = true, .array = Json(), .members = {}});
        return;
      case JsonToken::kBeginArray:
        frames_.push_back(Frame{.object = false, .array = Json::array(), .members = {}});
        return;
      case JsonToken::kEndObject:
      case JsonToken::kEndArray: {
        Json done = close(frames_.back());
        frames_.pop_back();
        place(std::move(done));
        return;
      }
      case JsonToken::kString:
        place(Json(decodeString(raw)));
        return;
      case JsonToken::kNumber:
        place(decodeNumber(raw));
        return;
      case JsonToken::kTrue:
        place(Json(true));
        return;
      case JsonToken::kFalse:
        place(Json(false));
        return;
      case JsonToken::kNull:
        place(Json(nullptr));
        return;
    }
  }

  Json root;

 private:
  using Member = std::pair<std::string, Json>;

  // One open container.
  struct Frame {
    bool object;
    Json array;                   // the elements so far, for an array
    std::vector<Member> members;  // the members so far in document order, for an object
  };

  // A finished value goes into the innermost open container, or becomes the document.
  void place(Json value) {
    if (frames_.empty()) {
      root = std::move(value);
      return;
    }
    Frame& parent = frames_.back();
    if (parent.object) {
      parent.members.back().second = std::move(value);  // the key token opened the member
    } else {
      parent.array.push_back(std::move(value));
    }
  }

  // The container's value. A key that repeats keeps only its last occurrence, in that place.
  static Json close(Frame& frame) {
    if (!frame.object) return std::move(frame.array);
    std::vector<Member>& members = frame.members;
    std::vector<bool> keep(members.size(), true);
    if (members.size() > 1) {
      std::vector<std::size_t> order(members.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return members[a].first < members[b].first;
      });
      // Within a run of equal keys the indices ascend; all but the last are dropped.
      for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        if (members[order[i]].first == members[order[i + 1]].first) keep[order[i]] = false;
      }
    }
    Json::object_t object;
    object.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Straight into the underlying vector: the map's own insert would search it for the key.
      if (keep[i]) object.emplace_back(std::move(members[i].first), std::move(members[i].second));
    }
    return Json(std::move(object));
  }

  std::vector<Frame> frames_;  // open containers, innermost last
};

// Passes to a DomSink only the tokens of what the paths can reach (see parseJsonPaths); the
// rest of the document is scanned but never decoded or built.
class PruningSink : public JsonTokenSink {
 public:
  explicit PruningSink(std::span<const std::string_view> paths)
      : pending_(paths.begin(), paths.end()) {}

  void token(JsonToken kind, std::string_view raw) override {
    // The DomSink needs neither colons nor commas.
    if (kind == JsonToken::kColon || kind == JsonToken::kComma) return;
    const bool begin = kind == JsonToken::kBeginObject || kind == JsonToken::kBeginArray;
    const bool end = kind == JsonToken::kEndObject || kind == JsonToken::kEndArray;
    if (skipDepth_ > 0) {  // inside a value left out
      if (begin) ++skipDepth_;
      if (end) --skipDepth_;
      return;
    }
    if (wholeDepth_ > 0) {  // inside a value kept whole
      if (begin) ++wholeDepth_;
      if (end) --wholeDepth_;
      dom.token(kind, raw);
      return;
    }
    // An element of an array on a path, or the value of a member no path names: left out.
    if (skipNext_ || (!frames_.empty() && frames_.back().array && !end)) {
      skipNext_ = false;
      if (begin) skipDepth_ = 1;
      return;
    }
    if (kind == JsonToken::kKey) {
      key(raw);
      return;
    }
    dom.token(kind, raw);
    if (end) {
      frames_.pop_back();
    } else if (begin && pendingWhole_) {
      wholeDepth_ = 1;
    } else if (begin) {
      frames_.push_back(
          Frame{.array = kind == JsonToken::kBeginArray, .paths = std::move(pending_)});
    }
    pending_.clear();
    pendingWhole_ = false;
  }

  DomSink dom;

 private:
  // An open container on a path: for an object, what remains of the paths that reach it.
  struct Frame {
    bool array;
    std::vector<std::string_view> paths;
  };

  // A member's key: kept when it names the end of a path (its value kept whole) or the next
  // step of one (its value pruned further by what remains), matched as JsonFields matches.
  void key(std::string_view raw) {
    const std::string name = decodeString(raw);
    for (std::string_view path : frames_.back().paths) {
      const std::size_t dot = path.find('.');
      if (!equalFold(name, path.substr(0, dot))) continue;
      if (dot == std::string_view::npos) {
        pendingWhole_ = true;
      } else {
        pending_.push_back(path.substr(dot + 1));
      }
    }
    if (!pendingWhole_ && pending_.empty()) {
      skipNext_ = true;
      return;
    }
    dom.token(JsonToken::kKey, raw);
  }

  std::vector<Frame> frames_;
  std::vector<std::string_view> pending_;  // what remains of the paths for the next value
  bool pendingWhole_ = false;              // the next value is kept whole
  bool skipNext_ = false;                  // the next value is left out
  std::size_t skipDepth_ = 0;              // open containers of a value left out
  std::size_t wholeDepth_ = 0;             // open containers of a value kept whole
};

const char* typeName(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

Error fieldTypeError(const Json& value, std::string_view field, std::string_view type) {
  return Error("cannot unmarshal " + std::string(typeName(value)) + " into field \"" +
               std::string(field) + "\" of type " + std::string(type));
}

}  // namespace

std::string decodeJsonString(std::string_view raw) { return decodeString(raw); }

Result<Json> parseJson(std::string_view text, JsonMode mode) {
  DomSink sink;
  auto end = scanJsonValue(text, sink);
  if (!end) return std::unexpected(end.error());
  if (mode == JsonMode::kExactlyOne) {
    if (auto st = checkJsonTrailer(text, *end); !st) return std::unexpected(st.error());
  }
  return std::move(sink.root);
}

Result<Json> parseJsonPaths(std::string_view text, JsonMode mode,
                            std::span<const std::string_view> paths) {
  PruningSink sink(paths);
  auto end = scanJsonValue(text, sink);
  if (!end) return std::unexpected(end.error());
  if (mode == JsonMode::kExactlyOne) {
    if (auto st = checkJsonTrailer(text, *end); !st) return std::unexpected(st.error());
  }
  return std::move(sink.dom.root);
}

Result<JsonFields> JsonFields::of(const Json& value) {
  if (value.is_null()) return JsonFields(nullptr);
  if (!value.is_object()) {
    return fail("cannot unmarshal " + std::string(typeName(value)) + " into object");
  }
  return JsonFields(&value);
}

const Json* JsonFields::find(std::string_view field) const {
  if (object_ == nullptr) return nullptr;
  const Json* found = nullptr;
  for (const auto& [key, value] : object_->items()) {
    if (equalFold(key, field)) found = &value;
  }
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

Result<std::string> JsonFields::string(std::string_view field) const {
  const Json* v = find(field);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return std::unexpected(fieldTypeError(*v, field, "string"));
  return v->get<std::string>();
}

Result<std::int64_t> JsonFields::integer(std::string_view field) const {
  const Json* v = find(field);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  } else if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  return std::unexpected(fieldTypeError(*v, field, "int64"));
}

}  // namespace norvo
