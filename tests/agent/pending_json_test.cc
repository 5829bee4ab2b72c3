#include "src/agent/pending_json.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/json/json_compact_size.h"
#include "src/common/json/json_compact_write.h"
#include "src/common/json/json_scanner.h"
#include "src/common/json/json_writer.h"
#include "tests/support/reference_compact.h"

namespace norvo::agent {
namespace {

// The answer built the straightforward way, token by token and each element in a string of its
// own: what the answer must reproduce byte for byte.
std::string referenceElement(std::string_view body) {
  if (auto compact = test::referenceCompact(body)) return *compact;
  return jsonString(body);
}

std::string referencePendingJson(const std::vector<std::string>& bodies) {
  std::string out = "[";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += referenceElement(bodies[i]);
  }
  return out + "]\n";
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A pretty-printed object of about `size` bytes, as monitors and webhooks send them.
std::string prettyBody(std::size_t size) {
  std::string out = "{\n";
  for (int i = 0; out.size() < size; ++i) {
    out += "  \"key" + std::to_string(i) + "\": {\n    \"text\": \"a <b> & c\\n \\\"d\\\"\",\n"
           "    \"n\": [1, -2.5e3, true, null]\n  },\n";
  }
  return out + "  \"end\": \"\xe2\x80\xa8\"\n}\n";
}

TEST(PendingJson, MatchesTheReferenceByteForByte) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"empty", ""},
      {"white space only", " \n\t"},
      {"compact object", R"({"event":"dispatch","issue":144})"},
      {"pretty object", "{\n  \"b\" : [ 1.50, 2e3 ],\n  \"a\": \"x <y> & \xe2\x80\xa8\"\n}\n"},
      {"only six-byte escapes in a string", "\"<>&<>&\xe2\x80\xa8\xe2\x80\xa9<\""},
      {"only six-byte escapes in a key", "{\"&&\xe2\x80\xa9>\":\"\"}"},
      {"not JSON, only six-byte escapes", "<>&\xe2\x80\xa8\xe2\x80\xa9\x01\x1f"},
      {"not JSON, control characters", std::string("\x00\x02\b\f\n\r\t", 7)},
      {"not JSON, invalid UTF-8", "a\xff\xc3z\xe2\x80"},
      {"other U+20xx kept", "\"\xe2\x80\xa6\xe2\x80\xa7\xe2\x80\xaa\""},
      {"lead byte before the closing quote", "\"a\xe2\""},
      {"lead byte and one continuation", "\"a\xe2\x80\""},
      {"escapes as written", R"(["\u003c\"\\", "\/\b\f\n\r\t", "\ud83d"])"},
      {"backslash before quote at the end", R"("a\\")"},
      {"escaped quote is not the end", R"("a\"<b")"},
      {"invalid escape", R"("\x")"},
      {"short unicode escape", R"("\u12")"},
      {"unclosed string", "\"abc"},
      {"control character in a string", "\"a\tb\""},
      {"numbers", "[0, -0, 1.5e+3, 1E-2, 12345678901234567890]"},
      {"bad numbers", "[01]"},
      {"number cut short", "[1.]"},
      {"exponent cut short", "1e"},
      {"literals", "[true,false,null]"},
      {"cut literal", "tru"},
      {"two values", "{} {}"},
      {"trailing comma", "[1,]"},
      {"trailing garbage", "{}x"},
      {"mismatched close", "[}"},
      {"nested at the limit", repeat("[", 10000) + repeat("]", 10000)},
      {"nested past the limit", repeat("[", 10001) + repeat("]", 10001)},
      {"objects in arrays", R"([{"a":[{"b":{}}]},[]])"},
      {"large pretty body", prettyBody(1 << 20)},
  };
  std::vector<std::string> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = referenceElement(c.body);
    // The measure must be exact on its own: the writer's slow fallback would hide a wrong one.
    const std::optional<std::size_t> size = compactedJsonSize(c.body);
    if (size) {
      EXPECT_EQ(*size, want.size());
      std::string written(*size, '\0');
      EXPECT_TRUE(writeCompactedJson(c.body, written.data(), *size));
      EXPECT_EQ(written, want);
      // One byte short: refused, and nothing written past the end.
      if (*size > 0) {
        written.assign(*size, '#');
        EXPECT_FALSE(writeCompactedJson(c.body, written.data(), *size - 1));
        EXPECT_EQ(written.back(), '#');
      }
    } else {
      EXPECT_EQ(jsonStringSize(c.body), want.size());
    }
    EXPECT_EQ(pendingJson({c.body}), "[" + want + "]\n");
    all.push_back(c.body);
  }
  EXPECT_EQ(pendingJson(all), referencePendingJson(all));
  EXPECT_EQ(pendingJson({}), "[]\n");
}

// The answer is the bodies themselves, each behind its separator: a body that shrinks is
// rewritten over its own storage (no second copy of the list is held); one that grows or is not
// JSON gets a piece of its own.
TEST(PendingJson, PiecesAreTheBodiesRewrittenInPlace) {
  EXPECT_EQ(pendingJsonPieces({}), std::vector<std::string>{"[]\n"});
  std::vector<std::string> bodies = {prettyBody(10240), "\"" + std::string(3000, '&') + "\"",
                                     "not json", prettyBody(300)};
  const std::vector<std::string> kept = bodies;
  std::vector<const char*> storage;
  for (const std::string& body : bodies) storage.push_back(body.data());
  const std::vector<std::string> pieces = pendingJsonPieces(std::move(bodies));
  ASSERT_EQ(pieces.size(), kept.size() + 1);
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  EXPECT_EQ(joined, referencePendingJson(kept));
  EXPECT_EQ(pieces[0].front(), '[');
  EXPECT_EQ(pieces[1].front(), ',');
  EXPECT_EQ(pieces.back(), "]\n");
  EXPECT_EQ(pieces[0].data(), storage[0]);
  EXPECT_EQ(pieces[3].data(), storage[3]);
}

TEST(PendingJson, SixByteEscapesAreWrittenWhole) {
  EXPECT_EQ(pendingJson({"\"<>&\xe2\x80\xa8\xe2\x80\xa9\"", "<>&\x01", "\xff"}),
            R"(["\u003c\u003e\u0026\u2028\u2029","\u003c\u003e\u0026\u0001","\ufffd"])" "\n");
}

// A long list, bodies that are not JSON among them: the answer reads back body for body.
TEST(PendingJson, ManyBodiesReadBackInOrder) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 3000; ++i) bodies.push_back(i % 100 == 7 ? "not json" : prettyBody(10240));
  const std::string want = referencePendingJson(bodies);
  const std::string got = pendingJson(bodies);
  EXPECT_EQ(got, want);
  const nlohmann::json array = nlohmann::json::parse(got);
  ASSERT_EQ(array.size(), bodies.size());
  EXPECT_EQ(array[7], "not json");
  EXPECT_EQ(array[0], nlohmann::json::parse(bodies[0]));
}

// Bodies that grow (six bytes for each <, > and &) past their own storage, or past the room the
// compactor is given, get pieces of their own; whatever their neighbours, on one thread or on
// two (above 8 MB the list is split between two).
TEST(PendingJson, BodiesThatGrowPastTheirRoom) {
  const std::string pretty = prettyBody(10240);
  const std::string spacious = "{\n" + std::string(10000, ' ') + "\"a\": 1\n}";  // shrinks
  auto escapes = [](std::size_t n) { return "\"" + std::string(n, '<') + "\""; };
  auto list = [](std::initializer_list<std::pair<std::size_t, std::string>> runs) {
    std::vector<std::string> bodies;
    for (const auto& [count, body] : runs) bodies.insert(bodies.end(), count, body);
    return bodies;
  };
  struct Case {
    const char* name;
    std::vector<std::string> bodies;
  };
  const Case cases[] = {
      {"one writer, growing past all the room", list({{200, escapes(1000)}, {3, "<"}})},
      {"one writer, the last body too large", list({{20, pretty}, {1, escapes(100000)}})},
      {"the first writer runs out, the second leaves room",
       list({{340, spacious}, {8, escapes(100000)}, {420, spacious}})},
      {"the second writer runs out, the first leaves room",
       list({{420, spacious}, {340, spacious}, {8, escapes(100000)}})},
      {"the first writer runs out, the answer outgrows the room",
       list({{10, escapes(500000)}, {400, pretty}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = referencePendingJson(c.bodies);
    EXPECT_EQ(pendingJson(c.bodies), want);
  }
}

}  // namespace
}  // namespace norvo::agent
