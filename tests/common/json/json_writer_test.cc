#include "src/common/json/json_writer.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace norvo {
namespace {

TEST(JsonStringTest, Escapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "hello", R"("hello")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"html characters", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"delete is raw", "\x7f", "\"\x7f\""},
      {"separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"non-ascii raw", "\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80\""},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"each invalid byte", "\xe2\x80", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.in), c.want);
  }
}

TEST(JsonWriterTest, WritesNestedValuesCompactly) {
  JsonWriter w;
  w.beginObject()
      .key("a").integer(-5)
      .key("b").beginArray().string("x").boolean(true).null().beginObject().endObject().endArray()
      .key("c").raw(R"({"k":1})")
      .key("d").beginArray().endArray()
      .key("e").boolean(false)
      .endObject();
  EXPECT_EQ(w.str(), R"({"a":-5,"b":["x",true,null,{}],"c":{"k":1},"d":[],"e":false})");
  EXPECT_EQ(w.take(), R"({"a":-5,"b":["x",true,null,{}],"c":{"k":1},"d":[],"e":false})");
}

TEST(JsonWriterTest, IntegerLimitsAndEscapedKeys) {
  JsonWriter w;
  w.beginArray()
      .integer(std::numeric_limits<std::int64_t>::min())
      .integer(std::numeric_limits<std::int64_t>::max())
      .integer(0)
      .beginObject().key("<k>").string("&").endObject()
      .endArray();
  EXPECT_EQ(w.str(), R"([-9223372036854775808,9223372036854775807,0,{"\u003ck\u003e":"\u0026"}])");
}

TEST(JsonWriterTest, TopLevelScalar) {
  JsonWriter w;
  w.string("a\n");
  EXPECT_EQ(w.str(), R"("a\n")");
}

}  // namespace
}  // namespace norvo
