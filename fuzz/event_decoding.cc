// Forge event decoding, as the dispatcher's /wakeup does it.
//
// Never crashes; accepts exactly when the reader accepts the body as one JSON value that is null
// or an object whose fields, each taken from the last key that matches it in any letter case, are
// absent, null or of the right type (strings; for "issue" a whole number within int64). That
// rule is computed here from the raw tokens, apart from the reader's own handling of repeated
// keys. A decoded event written back and decoded again gives the same record.
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "src/common/json/json_scanner.h"
#include "src/common/json/json_reader.h"
#include "src/common/json/json_writer.h"
#include "src/common/text.h"
#include "src/dispatcher/event_intake.h"

namespace {

using norvo::JsonToken;

constexpr std::string_view kStringFields[] = {"event", "user",   "comment", "title",
                                              "repo",  "branch", "status"};

// The kind of each top-level member's value in document order, or of the whole value when it is
// not an object.
struct TopLevel : norvo::JsonTokenSink {
  struct Member {
    std::string rawKey;  // the key token, quotes included
    JsonToken kind;      // the value's first token
    std::string raw;     // the value's text when it is a number
  };
  int depth = 0;
  JsonToken rootKind = JsonToken::kNull;
  bool sawRoot = false;
  std::vector<Member> members;
  std::string key;

  void token(JsonToken kind, std::string_view raw) override {
    if (!sawRoot) {
      sawRoot = true;
      rootKind = kind;
    }
    if (kind == JsonToken::kEndObject || kind == JsonToken::kEndArray) {
      --depth;
      return;
    }
    if (depth == 1 && kind == JsonToken::kKey) {
      key = raw;
    } else if (depth == 1 && kind != JsonToken::kColon && kind != JsonToken::kComma) {
      members.push_back({key, kind, std::string(raw)});
    }
    if (kind == JsonToken::kBeginObject || kind == JsonToken::kBeginArray) ++depth;
  }
};

// The key's text, decoded by the reader itself (string decoding is the JSON target's business).
std::string decodeKey(const std::string& rawKey) {
  return norvo::parseJson(rawKey, norvo::JsonMode::kExactlyOne)->get<std::string>();
}

bool wholeInt64(std::string_view raw) {
  if (raw.find_first_of(".eE") != std::string_view::npos) return false;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  return ec == std::errc() && end == raw.data() + raw.size();
}

// Whether the decoder should accept text, by the rule above.
bool shouldAccept(std::string_view text) {
  if (!norvo::parseJson(text, norvo::JsonMode::kExactlyOne)) return false;
  TopLevel top;
  if (!norvo::scanJsonValue(text, top)) return false;
  if (top.rootKind == JsonToken::kNull) return true;
  if (top.rootKind != JsonToken::kBeginObject) return false;
  std::vector<std::string> keys;
  for (const TopLevel::Member& m : top.members) keys.push_back(decodeKey(m.rawKey));
  auto lastMatch = [&](std::string_view field) -> const TopLevel::Member* {
    const TopLevel::Member* found = nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (norvo::equalFold(keys[i], field)) found = &top.members[i];
    }
    return found;
  };
  for (std::string_view field : kStringFields) {
    const TopLevel::Member* m = lastMatch(field);
    if (m != nullptr && m->kind != JsonToken::kNull && m->kind != JsonToken::kString) return false;
  }
  const TopLevel::Member* issue = lastMatch("issue");
  if (issue != nullptr && issue->kind != JsonToken::kNull &&
      !(issue->kind == JsonToken::kNumber && wholeInt64(issue->raw))) {
    return false;
  }
  return true;
}

std::string encode(const norvo::dispatcher::wakeupEvent& e) {
  norvo::JsonWriter w;
  w.beginObject().key("event").string(e.Event).key("repo").string(e.Repo);
  w.key("issue").integer(e.Issue).key("title").string(e.Title).key("user").string(e.User);
  w.key("comment").string(e.Comment).key("branch").string(e.Branch);
  w.key("status").string(e.Status).endObject();
  return w.take();
}

bool same(const norvo::dispatcher::wakeupEvent& a, const norvo::dispatcher::wakeupEvent& b) {
  return a.Event == b.Event && a.Repo == b.Repo && a.Issue == b.Issue && a.Title == b.Title &&
         a.User == b.User && a.Comment == b.Comment && a.Branch == b.Branch &&
         a.Status == b.Status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto event = norvo::dispatcher::decodeWakeupEvent(body);
  FUZZ_CHECK(event.has_value() == shouldAccept(body));
  if (!event) return 0;
  auto again = norvo::dispatcher::decodeWakeupEvent(encode(*event));
  FUZZ_CHECK(again.has_value() && same(*event, *again));
  return 0;
}
