#include "src/protocol/forge_event.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <system_error>
#include <utility>

#include "src/common/json/json_scanner.h"
#include "src/common/json/json_reader.h"
#include "src/common/json/json_writer.h"
#include "src/common/text.h"

namespace norvo::protocol {
namespace {

// The record's keys as the sender may write them, in any letter case.
constexpr std::array<std::string_view, 8> kFieldNames = {
    "event", "repo", "issue", "title", "user", "comment", "branch", "status"};
constexpr std::size_t kIssueField = 2;
// The string fields in the order they are checked (the first of a wrong type is the one named
// in the error), as indices into kFieldNames; matches the order of the record's pointers below.
constexpr std::array<std::size_t, 7> kStringFieldOrder = {0, 1, 3, 4, 5, 6, 7};

// The value of the last top-level member whose key matched a field, as written.
struct memberValue {
  bool present = false;
  JsonToken kind = JsonToken::kNull;
  std::string_view raw{};  // a string or number token; not set for an object or an array
};

// Watches the scanner's tokens for the top-level members that name a field. When several keys
// match one field, the last in the document wins; values nested deeper are skipped unread.
class eventMembers : public JsonTokenSink {
 public:
  void token(JsonToken kind, std::string_view raw) override {
    const bool begin = kind == JsonToken::kBeginObject || kind == JsonToken::kBeginArray;
    const bool end = kind == JsonToken::kEndObject || kind == JsonToken::kEndArray;
    if (depth_ == 0) {
      root = kind;
    } else if (depth_ == 1 && root == JsonToken::kBeginObject) {
      if (kind == JsonToken::kKey) {
        field_ = fieldOf(raw);
      } else if (field_ >= 0 && kind != JsonToken::kColon && kind != JsonToken::kComma && !end) {
        found[static_cast<std::size_t>(field_)] =
            memberValue{.present = true, .kind = kind, .raw = begin ? std::string_view() : raw};
        field_ = -1;
      }
    }
    if (begin) ++depth_;
    if (end) --depth_;
  }

  JsonToken root = JsonToken::kNull;  // the first token: what kind of value the body is
  std::array<memberValue, kFieldNames.size()> found{};

 private:
  // The field a key names, or -1. A key written plainly (ASCII, no escapes) is compared as it
  // stands, where folding is ASCII folding; any other is decoded first and folded as the
  // document reader folds it (other characters may fold to ASCII letters).
  static int fieldOf(std::string_view raw) {
    std::string_view text = raw.substr(1, raw.size() - 2);
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
      return c == '\\' || static_cast<unsigned char>(c) >= 0x80;
    });
    if (plain) {
      for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        const std::string_view name = kFieldNames[i];
        if (name.size() == text.size() &&
            std::equal(text.begin(), text.end(), name.begin(),
                       [](char a, char b) {
                         return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                       })) {
          return static_cast<int>(i);
        }
      }
      return -1;
    }
    const std::string decoded = decodeJsonString(raw);
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (equalFold(decoded, kFieldNames[i])) return static_cast<int>(i);
    }
    return -1;
  }

  std::size_t depth_ = 0;  // containers open around the next token
  int field_ = -1;         // the field the pending member's value goes to, or -1
};

const char* typeName(JsonToken kind) {
  switch (kind) {
    case JsonToken::kBeginObject: return "object";
    case JsonToken::kBeginArray: return "array";
    case JsonToken::kString: return "string";
    case JsonToken::kTrue:
    case JsonToken::kFalse: return "bool";
    default: return "number";
  }
}

Error fieldTypeError(JsonToken kind, std::string_view field, std::string_view type) {
  return Error("cannot unmarshal " + std::string(typeName(kind)) + " into field \"" +
               std::string(field) + "\" of type " + std::string(type));
}

}  // namespace

std::string wakeupEventJson(const wakeupEvent& event) {
  JsonWriter json;
  json.beginObject();
  json.key("event").string(event.Event);
  json.key("repo").string(event.Repo);
  if (event.Issue != 0) json.key("issue").integer(event.Issue);
  if (!event.Title.empty()) json.key("title").string(event.Title);
  if (!event.User.empty()) json.key("user").string(event.User);
  if (!event.Comment.empty()) json.key("comment").string(event.Comment);
  if (!event.Branch.empty()) json.key("branch").string(event.Branch);
  if (!event.Status.empty()) json.key("status").string(event.Status);
  json.endObject();
  return json.take();
}

Result<wakeupEvent> decodeWakeupEvent(std::string_view body) {
  // Every event the dispatcher receives is read here, most of them only to be ignored: the
  // tokens are walked once and only the values that land in the record are decoded, with no
  // document built on the way. The rules are JsonFields' (see json_reader.h), and so are the
  // error texts.
  eventMembers members;
  Result<std::size_t> end = scanJsonValue(body, members);
  if (!end) return fail(std::move(end.error()));
  if (Status trailer = checkJsonTrailer(body, *end); !trailer) return fail(std::move(trailer.error()));
  if (members.root != JsonToken::kBeginObject && members.root != JsonToken::kNull) {
    return fail("cannot unmarshal " + std::string(typeName(members.root)) + " into object");
  }
  wakeupEvent event;
  // Every field is read, so a value of the wrong type anywhere makes the record invalid.
  std::string* const strings[] = {&event.Event,   &event.Repo,   &event.Title, &event.User,
                                  &event.Comment, &event.Branch, &event.Status};
  for (std::size_t i = 0; i < std::size(strings); ++i) {
    const memberValue& value = members.found[kStringFieldOrder[i]];
    if (!value.present || value.kind == JsonToken::kNull) continue;
    if (value.kind != JsonToken::kString) {
      return fail(fieldTypeError(value.kind, kFieldNames[kStringFieldOrder[i]], "string"));
    }
    *strings[i] = decodeJsonString(value.raw);
  }
  const memberValue& issue = members.found[kIssueField];
  if (issue.present && issue.kind != JsonToken::kNull) {
    std::int64_t number = 0;
    const char* first = issue.raw.data();
    const char* last = first + issue.raw.size();
    // Only a whole number in range: 1.0, 1e2 and 9223372036854775808 are not.
    if (issue.kind != JsonToken::kNumber || issue.raw.find_first_of(".eE") != std::string_view::npos ||
        std::from_chars(first, last, number).ec != std::errc()) {
      return fail(fieldTypeError(issue.kind, "issue", "int64"));
    }
    event.Issue = number;
  }
  return event;
}

}  // namespace norvo::protocol
