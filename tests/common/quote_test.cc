#include "src/common/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace norvo {
namespace {

TEST(QuoteTest, EscapesLikeGoQuote) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "norvo-slot-1", R"("norvo-slot-1")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"single quote kept", "it's", R"("it's")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x01\x1b", 3), R"("\x00\x01\x1b")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"invalid bytes", "a\xff\xc3", R"("a\xff\xc3")"},
      {"surrogate bytes", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"printable non-ascii", "h\xc3\xa9 \xe2\x80\xa6 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"h\xc3\xa9 \xe2\x80\xa6 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"replacement char itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"c1 control", "\xc2\x85", R"("\u0085")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"astral private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure with the case name, since every case goes through the same
    // EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace norvo
