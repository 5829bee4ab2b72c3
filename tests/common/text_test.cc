/*
 * Tests the UTF-8 and ASCII text helpers: rune decoding, trimming, padding, counting, case
 * folding, repair and capping, ASCII-only case changes, HTTP token and field value checks, and
 * system error texts. On invalid input the expectations agree on one rule: decodeRune reports rune
 * 0xFFFD with size 1, so a caller steps past a single bad byte. runeCount counts two bad bytes
 * plus a letter as 3, and toValidUtf8 writes one replacement per bad byte.
 */
#include "src/common/text.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace norvo {
namespace {

// Each row gives the rune, size and validity that decodeRune must return for the bytes at the
// start of in. Every failure reports 0xFFFD with size 1, except empty input, which reports size 0.
TEST(DecodeRuneTest, ReadsValidAndRejectsInvalidOneByteAtATime) {
  struct Case {
    const char* name;
    std::string in;
    char32_t rune;
    std::size_t size;
    bool valid;
  };
  // Overlong forms, surrogates, values above the maximum and truncated sequences all fail at their
  // first byte instead of consuming the partial sequence; the cut-short case holds two bytes of a
  // three-byte lead yet still reports size 1.
  const Case cases[] = {
      {"ascii", "a", 'a', 1, true},
      {"two bytes", "\xc3\xa9", 0xE9, 2, true},
      {"three bytes", "\xe2\x80\xa8", 0x2028, 3, true},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"empty", "", 0xFFFD, 0, false},
      {"lone continuation", "\x80", 0xFFFD, 1, false},
      {"overlong slash", "\xc0\xaf", 0xFFFD, 1, false},
      {"overlong three", "\xe0\x80\xaf", 0xFFFD, 1, false},
      {"surrogate", "\xed\xa0\x80", 0xFFFD, 1, false},
      {"above max", "\xf4\x90\x80\x80", 0xFFFD, 1, false},
      {"cut short", "\xe2\x80", 0xFFFD, 1, false},
      {"0xff", "\xff", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedRune r = decodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.valid, c.valid);
  }
}

// trimSpace strips Unicode white space from both ends, not just ASCII, and keeps inner spaces.
// Zero width space is not white space, and an invalid byte is kept and ends the trim, so in the
// last case the blanks around it go but the byte stays.
TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", " \t\n\v\f\r body \r\n", "body"},
      {"inner kept", "  a b  ", "a b"},
      {"all space", " \n ", ""},
      {"empty", "", ""},
      {"nbsp and nel", "\xc2\xa0\xc2\x85x\xc2\xa0", "x"},
      {"ideographic and em space", "\xe3\x80\x80\xe2\x80\x83x\xe2\x80\xa8", "x"},
      {"zero width space is not space", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"invalid byte stops trimming", " \xff ", "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

// padRight measures width in code points, not bytes: the three-byte ellipsis counts as one, so
// width 3 adds two spaces, and a string already at or past the width comes back unchanged.
TEST(PadRightTest, CountsCodePoints) {
  EXPECT_EQ(padRight("abc", 6), "abc   ");
  EXPECT_EQ(padRight("\xe2\x80\xa6", 3), "\xe2\x80\xa6  ");  // "…" is one character
  EXPECT_EQ(padRight("h\xc3\xa9llo", 6), "h\xc3\xa9llo ");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
  EXPECT_EQ(padRight("", 2), "  ");
  // Two invalid bytes plus one letter count as 3, which matches decodeRune's size of 1 on failure.
  EXPECT_EQ(runeCount("a\xff\xfe"), 3u);  // each invalid byte is one
}

TEST(EqualFoldTest, SimpleCaseFolding) {
  struct Case {
    const char* name;
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"ascii", "SLOT", "slot", true},
      {"mixed", "Assigned_Issue", "assigned_ISSUE", true},
      {"different", "slot", "slit", false},
      {"prefix", "slot", "slots", false},
      {"ascii non letters", "a_1", "A_1", true},
      {"punctuation not folded", "[", "{", false},
      {"kelvin sign", "\xe2\x84\xaa", "k", true},
      {"long s", "\xc5\xbf", "S", true},
      {"greek sigma forms", "\xcf\x82", "\xce\xa3", true},
      {"e acute", "\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},
      {"dotted capital I alone", "\xc4\xb0", "i", false},
      {"dotless i alone", "\xc4\xb1", "I", false},
      {"sharp s is not ss", "\xc3\x9f", "ss", false},
      {"capital sharp s", "\xe1\xba\x9e", "\xc3\x9f", true},
      {"empty", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equalFold(c.a, c.b), c.want);
    // Each pair is checked in both orders, since folding must give the same answer either way.
    EXPECT_EQ(equalFold(c.b, c.a), c.want);
  }
}

// toValidUtf8 replaces each invalid byte on its own, not each bad sequence: a truncated two-byte
// run gives two replacement characters and a three-byte surrogate gives three.
TEST(ToValidUtf8Test, ReplacesEachInvalidByte) {
  EXPECT_EQ(toValidUtf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(toValidUtf8("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  EXPECT_EQ(toValidUtf8("\xe2\x80"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(toValidUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

// cappedText keeps at most max bytes, appends an ellipsis after a cut, and moves the cut back to a
// character boundary. In the third row, "a" plus a two-byte character would be split after byte 2,
// so only "a" is kept.
TEST(CappedTextTest, CutsAtACharacterBoundaryAndMarksTheCut) {
  const struct {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"short", 5, "short"},
      {"longer", 4, "long\u2026"},
      {"a\u00e9b", 2, "a\u2026"},  // the cut would split "\u00e9": it falls before it
      {"\u00e9", 1, "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cappedText(c.text, c.max), c.want) << c.text << " " << c.max;
  }
}

// asciiLower changes only A to Z. The characters just outside both letter ranges pass through, and
// so do non-ASCII bytes, which is why the uppercase non-ASCII letters stay while the ASCII T
// lowers.
TEST(AsciiCaseTest, ChangesOnlyTheLettersAToZ) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"mixed", "Content-TYPE", "content-type"},
      {"already lower", "abc", "abc"},
      {"around the letters", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z stay
      {"non-ascii stays", "\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asciiLower(c.in), c.want);
  }
  EXPECT_EQ(asciiLower('Z'), 'z');
  EXPECT_EQ(asciiLower('\xc3'), '\xc3');
}

// equalsIgnoreCase folds only ASCII letters, so e acute in its two cases differs. It must also not
// match pairs that lie one case offset apart but are not letters, such as @ and backtick or [ and
// {.
TEST(AsciiCaseTest, EqualsIgnoreCase) {
  struct Case {
    const char* name;
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"header name", "Content-Length", "content-length", true},
      {"both empty", "", "", true},
      {"prefix only", "Content", "Content-Length", false},
      {"not a fold of non-ascii", "\xc3\xa9", "\xc3\x89", false},
      {"@ is no letter", "@", "`", false},
      {"[ is no letter", "[", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.want);
    EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.want);
  }
}

// Scans all 256 byte values and compares the accepted set with the expected token alphabet.
// Because the loop runs upward, the expected string lists the characters in byte order.
TEST(IsTokenCharTest, LettersDigitsAndTheSeparatorFreeMarks) {
  std::string accepted;
  for (int c = 0; c < 256; ++c) {
    if (isTokenChar(static_cast<char>(c))) accepted.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(accepted,
            "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~");
}

// isToken rejects empty text, blanks, separators, tabs and bytes above 0x7f. isFieldValue accepts
// all of those and refuses only control bytes such as line feed, carriage return, NUL and DEL,
// which could split a header value into another header.
TEST(IsTokenTest, MethodsAndFieldNamesAndFieldValues) {
  struct Case {
    std::string name;
    std::string text;
    bool token;
    bool fieldValue;
  };
  const Case cases[] = {
      {"a method", "GET", true, true},
      {"a field name with marks", "X-Forgejo-Event_1!", true, true},
      {"empty", "", false, true},
      {"a blank", "a b", false, true},
      {"a separator", "a:b", false, true},
      {"a tab", "a\tb", false, true},
      {"a byte above 0x7f", "caf\xc3\xa9", false, true},
      {"a line feed", "a\nX-Injected: 1", false, false},
      {"a carriage return", "a\r", false, false},
      {"a NUL", std::string("a\0b", 3), false, false},
      {"DEL", "a\x7f", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isToken(c.text), c.token);
    EXPECT_EQ(isFieldValue(c.text), c.fieldValue);
  }
}

// systemErrorMessage must return the platform's text for an errno as written, and systemErrorText
// the same text lowercased. Both are compared with fixed strings, so the test depends on the
// platform's wording.
TEST(SystemErrorTextTest, ThePlatformsWordsAsWrittenOrLowerCase) {
  struct Case {
    int err;
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory", "no such file or directory"},
      {EADDRINUSE, "Address already in use", "address already in use"},
      {EACCES, "Permission denied", "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(systemErrorMessage(c.err), c.message);
    EXPECT_EQ(systemErrorText(c.err), c.text);
  }
}

}  // namespace
}  // namespace norvo
