#include "src/common/json/json_compact.h"

#include <string>

#include <gtest/gtest.h>

namespace norvo {
namespace {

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

}  // namespace
}  // namespace norvo
