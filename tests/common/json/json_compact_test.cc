#include "src/common/json/json_compact.h"

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/json/json_compact_size.h"
#include "src/common/json/json_compact_write.h"
#include "src/common/json/json_scanner.h"
#include "tests/support/reference_compact.h"

namespace norvo {
namespace {

using test::referenceCompact;

// Random texts near the grammar's edges: a random JSON value laid out with random white space,
// then now and then a byte dropped, added or changed. Strings are long enough to cross the
// 64-byte blocks the passes work in, and hold the bytes that need a decision.
class TextGenerator {
 public:
  explicit TextGenerator(unsigned seed) : random_(seed) {}

  std::string text() {
    std::string out(pick(70), ' ');  // moves everything against the block boundaries
    value(out, 0);
    space(out);
    for (std::size_t n = pick(4) == 0 ? pick(3) + 1 : 0; n > 0 && !out.empty(); --n) mutate(out);
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  void space(std::string& out) {
    static constexpr std::string_view kSpaces[] = {"", "", " ", "\n    ", "\r\n\t", "  "};
    out += kSpaces[pick(std::size(kSpaces))];
  }

  void value(std::string& out, int depth) {
    space(out);
    switch (depth > 4 ? pick(3) : pick(5)) {
      case 0: string(out); break;
      case 1: {
        static constexpr std::string_view kScalars[] = {"0", "-12.5e+3", "1E2", "true", "false",
                                                        "null", "12345678901234567890", "-0.0"};
        out += kScalars[pick(std::size(kScalars))];
        break;
      }
      case 2: out += pick(2) == 0 ? "[]" : "{}"; break;
      case 3:
        out += '[';
        for (std::size_t i = 0, n = pick(6); i < n; ++i) {
          if (i > 0) out += ',';
          value(out, depth + 1);
          space(out);
        }
        out += ']';
        break;
      default:
        out += '{';
        for (std::size_t i = 0, n = pick(6); i < n; ++i) {
          if (i > 0) out += ',';
          space(out);
          string(out);
          space(out);
          out += ':';
          value(out, depth + 1);
          space(out);
        }
        out += '}';
        break;
    }
  }

  void string(std::string& out) {
    static constexpr std::string_view kPieces[] = {
        "a", "plain text ", "<", ">", "&", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xa6",
        "\xe2", "\xff", "\xc3\xa9", "\\\"", "\\\\", "\\n", "\\u00e9", "\\/", " ",
        "0123456789abcdef0123456789abcdef"};
    out += '"';
    for (std::size_t i = 0, n = pick(12); i < n; ++i) out += kPieces[pick(std::size(kPieces))];
    out += '"';
  }

  void mutate(std::string& out) {
    static constexpr std::string_view kBytes = "\"\\{}[]:, \n\t\x01\xe2\x80\xa8<a0-e.tu";
    const std::size_t at = pick(out.size());
    const char c = kBytes[pick(kBytes.size())];
    switch (pick(3)) {
      case 0: out.erase(at, 1); break;
      case 1: out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      default: out[at] = c; break;
    }
  }

  std::mt19937 random_;
};

TEST(CompactJsonTest, KeepsTokensAndRemovesWhiteSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"layout removed", "{\n  \"a\" : [ 1 , 2 ],\r\n\t\"b\" : { }\n}\n", R"({"a":[1,2],"b":{}})"},
      {"numbers as written", "[1.0, 1e2, -0, 1E+02, 12345678901234567890123]",
       "[1.0,1e2,-0,1E+02,12345678901234567890123]"},
      {"escapes as written", R"(["\u00e9\n\/\"", "\ud83d"])", R"(["\u00e9\n\/\"","\ud83d"])"},
      {"duplicate keys and order", R"({"z":1, "a":2, "z":3})", R"({"z":1,"a":2,"z":3})"},
      {"space inside strings kept", R"({"a b" : " c "})", R"({"a b":" c "})"},
      {"html characters", R"({"<k>":"a&b"})", R"({"\u003ck\u003e":"a\u0026b"})"},
      {"separators", "\"a\xe2\x80\xa8" "b\xe2\x80\xa9\"", R"("a\u2028b\u2029")"},
      {"only six-byte escapes", "{\"<>\":\"&\xe2\x80\xa8\xe2\x80\xa9&\"}",
       R"({"\u003c\u003e":"\u0026\u2028\u2029\u0026"})"},
      {"other non-ascii kept", "\"\xc3\xa9\xe2\x80\xa6\"", "\"\xc3\xa9\xe2\x80\xa6\""},
      {"invalid utf-8 kept", "\"\xff\"", "\"\xff\""},
      {"scalars", " true ", "true"},
      {"null", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = compactJson(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CompactJsonTest, RefusesInvalidInput) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"white space only", " \n", "unexpected end of JSON input"},
      {"two values", "{} {}", "invalid character '{' after top-level value"},
      {"plain text", "wake up", "invalid character 'w' looking for beginning of value"},
      {"unclosed", R"({"a":1)", "unexpected end of JSON input"},
      {"trailing comma", "[1,]", "invalid character ']' looking for beginning of value"},
      {"control in string", "\"\t\"", "invalid character '\\t' in string literal"},
      {"nan", "NaN", "invalid character 'N' looking for beginning of value"},
      {"bad escape", R"("\x")", "invalid character 'x' in string escape code"},
      {"too deep", std::string(10001, '[') + std::string(10001, ']'), "exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = compactJson(c.in);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// The passes against the plain compactor on random texts, about half of them not JSON: the
// same verdict, the same size, the same bytes, and a buffer one byte short refused without a
// byte written past it; alike for the two passes and for the single pass that checks as it
// writes, in each block form this processor runs.
TEST(CompactJsonTest, MatchesThePlainCompactorOnRandomTexts) {
  std::vector<JsonBlockForm> forms;
  for (JsonBlockForm form :
       {JsonBlockForm::kBaseline, JsonBlockForm::kAvx2, JsonBlockForm::kAvx512}) {
    if (form <= jsonBlockWidestForm()) forms.push_back(form);
  }
  TextGenerator generator(20261215);
  int valid = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = generator.text();
    SCOPED_TRACE(testing::Message() << "text " << i << ": " << testing::PrintToString(text));
    const std::optional<std::string> want = referenceCompact(text);
    const std::optional<std::size_t> size = compactedJsonSize(text);
    ASSERT_EQ(size.has_value(), want.has_value());
    for (JsonBlockForm form : forms) {
      SCOPED_TRACE(static_cast<int>(form));
      auto into = [form](std::string_view text, char* out, std::size_t room) {
        return json_compact_detail::compactJsonIntoAs(form, text, out, room);
      };
      // Room for any compacted form: a text's bytes grow at most sixfold.
      std::string out(6 * text.size() + 1, '#');
      const CompactedInto got = into(text, out.data(), out.size());
      if (!want) {
        EXPECT_EQ(got.outcome, CompactedInto::Outcome::kNotJson);
        continue;
      }
      ASSERT_EQ(got.outcome, CompactedInto::Outcome::kWritten);
      EXPECT_EQ(out.substr(0, got.size), *want);
      out.assign(*size + 1, '#');
      ASSERT_EQ(into(text, out.data(), *size).outcome, CompactedInto::Outcome::kWritten);
      EXPECT_EQ(out.substr(0, *size), *want);
      EXPECT_EQ(out.back(), '#');
      if (*size == 0) continue;
      out.assign(*size, '#');
      EXPECT_EQ(into(text, out.data(), *size - 1).outcome, CompactedInto::Outcome::kNoRoom);
      EXPECT_EQ(out.back(), '#');
    }
    if (!want) continue;
    ++valid;
    ASSERT_EQ(*size, want->size());
    std::string out(*size + 1, '#');
    ASSERT_TRUE(writeCompactedJson(text, out.data(), *size));
    EXPECT_EQ(out.substr(0, *size), *want);
    EXPECT_EQ(out.back(), '#');
    if (*size > 0) {
      out.assign(*size, '#');
      EXPECT_FALSE(writeCompactedJson(text, out.data(), *size - 1));
      EXPECT_EQ(out.back(), '#');
    }
  }
  EXPECT_GT(valid, 5000);
  EXPECT_LT(valid, 19000);
}

}  // namespace
}  // namespace norvo
