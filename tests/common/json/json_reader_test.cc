#include "src/common/json/json_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvo {
namespace {

TEST(ParseJsonTest, ModesAroundTheValue) {
  struct Case {
    const char* name;
    std::string in;
    JsonMode mode;
    std::string want;  // the value dumped, or "error: <text>"
  };
  const Case cases[] = {
      {"object", R"({"a":[1,"x",true,null]})", JsonMode::kExactlyOne, R"({"a":[1,"x",true,null]})"},
      {"white space around", " \t\r\n{ \"a\" : 1 }\n ", JsonMode::kExactlyOne, R"({"a":1})"},
      {"trailing value", R"({"a":1}{"b":2})", JsonMode::kExactlyOne,
       "error: invalid character '{' after top-level value"},
      {"trailing garbage", "{\"a\":1} x", JsonMode::kExactlyOne,
       "error: invalid character 'x' after top-level value"},
      {"first of two values", R"({"a":1}{"b":2})", JsonMode::kFirstValue, R"({"a":1})"},
      {"first value then garbage", "[1] ]]", JsonMode::kFirstValue, "[1]"},
      {"number then letters", "12ab", JsonMode::kFirstValue, "12"},
      {"number then letters exactly", "12ab", JsonMode::kExactlyOne,
       "error: invalid character 'a' after top-level value"},
      {"leading zero", "01", JsonMode::kExactlyOne,
       "error: invalid character '1' after top-level value"},
      {"empty", "", JsonMode::kFirstValue, "error: unexpected end of JSON input"},
      {"only white space", "  \n", JsonMode::kExactlyOne, "error: unexpected end of JSON input"},
      {"cut short", R"({"a":[1,)", JsonMode::kFirstValue, "error: unexpected end of JSON input"},
      {"cut in string", R"(["ab)", JsonMode::kExactlyOne, "error: unexpected end of JSON input"},
      {"cut in literal", "tru", JsonMode::kExactlyOne, "error: unexpected end of JSON input"},
      {"cut after minus", "-", JsonMode::kExactlyOne, "error: unexpected end of JSON input"},
      {"not json", "hello", JsonMode::kFirstValue,
       "error: invalid character 'h' looking for beginning of value"},
      {"bad literal", "nul1", JsonMode::kFirstValue,
       "error: invalid character '1' in literal null (expecting 'l')"},
      {"single quotes", "{'a':1}", JsonMode::kFirstValue,
       "error: invalid character '\\'' looking for beginning of object key string"},
      {"missing colon", R"({"a" 1})", JsonMode::kFirstValue,
       "error: invalid character '1' after object key"},
      {"missing comma in object", R"({"a":1 "b":2})", JsonMode::kFirstValue,
       "error: invalid character '\"' after object key:value pair"},
      {"trailing comma in object", R"({"a":1,})", JsonMode::kFirstValue,
       "error: invalid character '}' looking for beginning of object key string"},
      {"trailing comma in array", "[1,]", JsonMode::kFirstValue,
       "error: invalid character ']' looking for beginning of value"},
      {"missing comma in array", "[1 2]", JsonMode::kFirstValue,
       "error: invalid character '2' after array element"},
      {"raw newline in string", "\"a\nb\"", JsonMode::kFirstValue,
       "error: invalid character '\\n' in string literal"},
      {"raw newline after a long run", "\"" + std::string(40, 'a') + "\nb\"",
       JsonMode::kFirstValue, "error: invalid character '\\n' in string literal"},
      {"cut after a long run", "[\"" + std::string(40, 'a'), JsonMode::kExactlyOne,
       "error: unexpected end of JSON input"},
      {"cut after a backslash", "\"" + std::string(20, 'a') + "\\", JsonMode::kExactlyOne,
       "error: unexpected end of JSON input"},
      {"bad escape", R"("\x")", JsonMode::kFirstValue,
       "error: invalid character 'x' in string escape code"},
      {"bad unicode escape", R"("\u12g4")", JsonMode::kFirstValue,
       "error: invalid character 'g' in \\u hexadecimal character escape"},
      {"bare decimal point", "1.", JsonMode::kExactlyOne, "error: unexpected end of JSON input"},
      {"letter after point", "1.e5", JsonMode::kFirstValue,
       "error: invalid character 'e' after decimal point in numeric literal"},
      {"bad exponent", "1e+x", JsonMode::kFirstValue,
       "error: invalid character 'x' in exponent of numeric literal"},
      {"minus letter", "-a", JsonMode::kFirstValue,
       "error: invalid character 'a' in numeric literal"},
      {"invalid byte outside string", "\xff", JsonMode::kFirstValue,
       "error: invalid character '\xc3\xbf' looking for beginning of value"},
      {"control byte outside string", std::string("\x01", 1), JsonMode::kFirstValue,
       "error: invalid character '\\x01' looking for beginning of value"},
      {"numbers", "[0,-0,1.5,-2e3,9223372036854775807,18446744073709551615]", JsonMode::kExactlyOne,
       "[0,0,1.5,-2000.0,9223372036854775807,18446744073709551615]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseJson(c.in, c.mode);
    EXPECT_EQ(got ? got->dump() : "error: " + got.error().text(), c.want);
  }
}

TEST(ParseJsonTest, DecodesStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"("\u00e9\u003c\u2028")", "\xc3\xa9<\xe2\x80\xa8"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"lone high surrogate", R"("\ud83dx")", "\xef\xbf\xbdx"},
      {"lone low surrogate", R"("\ude00")", "\xef\xbf\xbd"},
      {"high then non-low escape", R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {"raw utf-8", "\"h\xc3\xa9\"", "h\xc3\xa9"},
      {"invalid bytes", "\"a\xff\xe2\x80\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      // Plain runs are passed and copied whole: what ends a run must be read right wherever it
      // falls, on either side of a 16-byte block.
      {"long runs between escapes",
       "\"" + std::string(15, 'a') + "\\n" + std::string(16, 'b') + "\\u00e9" +
           std::string(17, 'c') + "\\\"\"",
       std::string(15, 'a') + "\n" + std::string(16, 'b') + "\xc3\xa9" + std::string(17, 'c') +
           "\""},
      {"long runs between raw and invalid utf-8",
       "\"" + std::string(16, '<') + "\xe2\x80\xa8" + std::string(31, '&') + "\xff" +
           std::string(33, '>') + "\"",
       std::string(16, '<') + "\xe2\x80\xa8" + std::string(31, '&') + "\xef\xbf\xbd" +
           std::string(33, '>')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseJson(c.in, JsonMode::kExactlyOne);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->get<std::string>(), c.want);
  }
}

TEST(ParseJsonTest, KeepsMemberOrderAndLastDuplicate) {
  auto got = parseJson(R"({"z":1,"a":2,"m":{"y":1,"b":2},"z":3})", JsonMode::kExactlyOne);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"({"a":2,"m":{"y":1,"b":2},"z":3})");
}

TEST(ParseJsonTest, NestingLimit) {
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(parseJson(ok, JsonMode::kExactlyOne));
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  auto got = parseJson(deep, JsonMode::kExactlyOne);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "exceeded max depth");
}

TEST(ParseJsonPathsTest, KeepsWhatThePathsReach) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string_view> paths;
    std::string want;  // the value dumped
  };
  const Case cases[] = {
      {"other members left out", R"({"a":{"b":1,"c":[1,{"d":2}],"e":3},"B":true,"x":{"c":1}})",
       {"a.c", "b"}, R"({"a":{"c":[1,{"d":2}]},"B":true})"},
      {"every key that matches, last duplicate in its place",
       R"({"Name":1,"x":2,"name":{"k":3},"\u006eame":4,"y":5})", {"name"},
       R"({"Name":1,"name":4})"},
      {"several paths through one object", R"({"a":{"b":1,"c":2,"d":3}})", {"a.b", "a.d"},
       R"({"a":{"b":1,"d":3}})"},
      {"a path's end inside another kept whole", R"({"a":{"b":{"c":1},"d":2}})", {"a", "a.b.c"},
       R"({"a":{"b":{"c":1},"d":2}})"},
      {"array before a path's end kept empty", R"({"a":[{"b":1},[2]],"c":2})", {"a.b"},
       R"({"a":[]})"},
      {"scalar before a path's end kept", R"({"a":5,"b":null})", {"a.b", "b.c"},
       R"({"a":5,"b":null})"},
      {"root array", R"([1,{"a":1}])", {"a"}, "[]"},
      {"root scalar", R"("x")", {"a"}, R"("x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseJsonPaths(c.in, JsonMode::kExactlyOne, c.paths);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->dump(), c.want);
  }
}

TEST(ParseJsonPathsTest, ChecksTheWholeTextAsParseJsonDoes) {
  const std::string_view paths[] = {"a.b"};
  const std::string inputs[] = {R"({"x":[1,}], "a":{"b":1}})", R"({"x":{"y":tru}})",
                                R"({"a":{"b":1}} x)", R"({"a":{"c":"\q"}})", R"({"x":"abc)",
                                std::string(10001, '[') + std::string(10001, ']')};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    auto want = parseJson(in, JsonMode::kExactlyOne);
    ASSERT_FALSE(want);
    auto got = parseJsonPaths(in, JsonMode::kExactlyOne, paths);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), want.error().text());
  }
  auto first = parseJsonPaths(R"({"a":{"b":1}} x)", JsonMode::kFirstValue, paths);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(), R"({"a":{"b":1}})");
}

Result<std::string> readString(std::string_view json, std::string_view field) {
  auto doc = parseJson(json, JsonMode::kExactlyOne);
  if (!doc) return std::unexpected(doc.error());
  auto fields = JsonFields::of(*doc);
  if (!fields) return std::unexpected(fields.error());
  return fields->string(field);
}

Result<std::int64_t> readInteger(std::string_view json, std::string_view field) {
  auto doc = parseJson(json, JsonMode::kExactlyOne);
  if (!doc) return std::unexpected(doc.error());
  auto fields = JsonFields::of(*doc);
  if (!fields) return std::unexpected(fields.error());
  return fields->integer(field);
}

TEST(JsonFieldsTest, KeysMatchWithoutCaseAndLastWins) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {"exact", R"({"slot":"a"})", "a"},
      {"other case", R"({"SLOT":"b"})", "b"},
      {"lower then upper", R"({"slot":"a","SLOT":"b"})", "b"},
      {"upper then lower", R"({"SLOT":"b","slot":"a"})", "a"},
      {"repeat moves last", R"({"slot":"a","SLOT":"b","slot":"c"})", "c"},
      {"repeat of earlier", R"({"Slot":"x","slot":"a","SLOT":"b","slot":"c","SLOT":"d"})", "d"},
      {"unicode fold", "{\"\xc5\xbflot\":\"s\"}", "s"},  // long s folds to s
      {"null is absent", R"({"slot":null})", ""},
      {"null after value", R"({"slot":"a","Slot":null})", ""},
      {"missing", R"({"other":"x"})", ""},
      {"null record", "null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readString(c.json, "slot");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JsonFieldsTest, IntegersAreWholeNumbersWithinInt64) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // the number, or "error: <text>"
  };
  const Case cases[] = {
      {"plain", R"({"issue":144})", "144"},
      {"negative", R"({"issue":-7})", "-7"},
      {"minus zero", R"({"issue":-0})", "0"},
      {"max", R"({"issue":9223372036854775807})", "9223372036854775807"},
      {"min", R"({"issue":-9223372036854775808})", "-9223372036854775808"},
      {"absent", R"({})", "0"},
      {"null", R"({"ISSUE":null})", "0"},
      {"too large", R"({"issue":9223372036854775808})",
       "error: cannot unmarshal number into field \"issue\" of type int64"},
      {"too small", R"({"issue":-9223372036854775809})",
       "error: cannot unmarshal number into field \"issue\" of type int64"},
      {"fraction zero", R"({"issue":1.0})",
       "error: cannot unmarshal number into field \"issue\" of type int64"},
      {"exponent", R"({"issue":1e2})",
       "error: cannot unmarshal number into field \"issue\" of type int64"},
      {"string", R"({"issue":"144"})",
       "error: cannot unmarshal string into field \"issue\" of type int64"},
      {"bool", R"({"Issue":true})",
       "error: cannot unmarshal bool into field \"issue\" of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readInteger(c.json, "issue");
    EXPECT_EQ(got ? std::to_string(*got) : "error: " + got.error().text(), c.want);
  }
}

TEST(JsonFieldsTest, WrongTypesAreErrors) {
  auto num = readString(R"({"slot":5})", "slot");
  ASSERT_FALSE(num);
  EXPECT_EQ(num.error().text(), "cannot unmarshal number into field \"slot\" of type string");
  auto obj = readString(R"({"slot":{}})", "slot");
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().text(), "cannot unmarshal object into field \"slot\" of type string");

  for (const char* body : {"[]", "\"x\"", "1", "true"}) {
    SCOPED_TRACE(body);
    auto doc = parseJson(body, JsonMode::kExactlyOne);
    ASSERT_TRUE(doc);
    EXPECT_FALSE(JsonFields::of(*doc));
  }
  auto arr = readString("[1]", "slot");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().text(), "cannot unmarshal array into object");
}

}  // namespace
}  // namespace norvo
