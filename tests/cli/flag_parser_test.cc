/*
 * Tests the integer and boolean literal parsers used for flag values, then Parser::parse on a
 * single command with one flag of each type. The parse helper feeds word lists to that command,
 * and the tests read back values, positionals and the help request from the ParsedLine. Errors are
 * compared by their exact text. The last test uses parseInvocation to show how a list flag's
 * default interacts with given values.
 */
#include "src/cli/flag_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace norvo::cli {
namespace {

TEST(IntLiteralTest, AcceptedForms) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // Signs, base prefixes in either case, a leading-zero octal form and underscores between digits
  // are all accepted. The range reaches exactly INT64_MIN and INT64_MAX in decimal and hex.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"010", 8},  // a leading zero means octal
      {"-010", -8},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1f", 31},
      {"0X1F", 31},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000", 1000},
      {"0x_1f", 31},  // an underscore may follow the base prefix
      {"0_7", 7},
      {"-0b1_0", -2},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseIntLiteral(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(IntLiteralTest, RefusedForms) {
  struct Case {
    const char* text;
    LiteralError want;
  };
  const Case cases[] = {
      {"", LiteralError::kSyntax},
      {"+", LiteralError::kSyntax},
      {"abc", LiteralError::kSyntax},
      {"12a", LiteralError::kSyntax},
      {" 1", LiteralError::kSyntax},
      {"1.5", LiteralError::kSyntax},
      {"08", LiteralError::kSyntax},  // 8 is no octal digit
      {"0x", LiteralError::kSyntax},
      {"0xg", LiteralError::kSyntax},
      {"0b2", LiteralError::kSyntax},
      {"_1", LiteralError::kSyntax},
      {"1_", LiteralError::kSyntax},
      {"1__0", LiteralError::kSyntax},
      {"--1", LiteralError::kSyntax},
      {"9223372036854775808", LiteralError::kRange},  // never clamped
      {"-9223372036854775809", LiteralError::kRange},
      {"18446744073709551616", LiteralError::kRange},
      {"0x8000000000000000", LiteralError::kRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseIntLiteral(c.text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(BoolLiteralTest, ExactlyTheTwelveSpellings) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    SCOPED_TRACE(yes);
    EXPECT_EQ(parseBoolLiteral(yes), true);
  }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
    SCOPED_TRACE(no);
    EXPECT_EQ(parseBoolLiteral(no), false);
  }
  for (const char* bad : {"", "yes", "no", "tRUE", "on", "2", " true"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseBoolLiteral(bad).has_value());
  }
}

Command testCommand() {
  return Command{
      .use = "serve",
      .flags =
          {
              {.name = "repo", .defaultValue = "hollin/norvo", .help = "repo"},
              {.name = "port", .type = FlagType::kInt, .defaultValue = "18081", .help = "port"},
              {.name = "logs", .type = FlagType::kBool, .help = "logs"},
              {.name = "slot", .type = FlagType::kStringList, .help = "slot"},
          },
      .run = [](const Invocation&) -> Status { return {}; },
  };
}

Result<ParsedLine> parse(const std::vector<std::string>& words) {
  // Statics make every call share the same command and the same sink, which collects whatever the
  // parser writes. The command is passed in both of its parameter positions.
  static const Command command = testCommand();
  static std::ostringstream sink;
  return Parser::parse(command, words, command, sink, sink);
}

TEST(FlagParserTest, DefaultsWhenNotGiven) {
  auto line = parse({});
  ASSERT_TRUE(line.has_value()) << line.error().text();
  const Invocation& in = line->invocation;
  EXPECT_EQ(in.string("repo"), "hollin/norvo");
  EXPECT_EQ(in.integer("port"), 18081);
  EXPECT_FALSE(in.boolean("logs"));
  EXPECT_TRUE(in.list("slot").empty());
  EXPECT_TRUE(in.args().empty());
  EXPECT_FALSE(line->helpRequested);
}

TEST(FlagParserTest, ValuesPositionalsAndTerminator) {
  // "a" and "b" are positionals. --port=0x10 gives 16, and --slot=s3=u splits only at the first
  // '=', giving value "s3=u". After "--" the words "--port" and "-h" are plain positionals, so
  // help is not requested.
  auto line = parse({"a", "--repo", "x/y", "--port=0x10", "b", "--slot", "s1=http://h:1,s2=http://h:2",
                     "--slot=s3=u", "--logs", "--", "--port", "-h"});
  ASSERT_TRUE(line.has_value()) << line.error().text();
  const Invocation& in = line->invocation;
  EXPECT_EQ(in.string("repo"), "x/y");
  EXPECT_EQ(in.integer("port"), 16);
  EXPECT_TRUE(in.boolean("logs"));
  // Each occurrence is one value, taken whole: a comma does not split it.
  EXPECT_EQ(in.list("slot"), (std::vector<std::string>{"s1=http://h:1,s2=http://h:2", "s3=u"}));
  EXPECT_EQ(in.args(), (std::vector<std::string>{"a", "b", "--port", "-h"}));
  EXPECT_FALSE(line->helpRequested);
}

TEST(FlagParserTest, BoolForms) {
  struct Case {
    std::vector<std::string> words;
    bool logs;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"--logs"}, true, {}},
      {{"--logs=false"}, false, {}},
      {{"--logs=T"}, true, {}},
      {{"--logs=0"}, false, {}},
      // A separate word is never a boolean's value.
      {{"--logs", "false"}, true, {"false"}},
      {{"--logs=true", "--logs=False"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto line = parse(c.words);
    ASSERT_TRUE(line.has_value()) << line.error().text();
    EXPECT_EQ(line->invocation.boolean("logs"), c.logs);
    EXPECT_EQ(line->invocation.args(), c.args);
  }
}

TEST(FlagParserTest, ValueWordIsTakenWholeEvenWithLeadingDash) {
  // A string flag takes the next word even if it looks like a flag, so logs is never set here.
  auto line = parse({"--repo", "--logs"});
  ASSERT_TRUE(line.has_value()) << line.error().text();
  EXPECT_EQ(line->invocation.string("repo"), "--logs");
  EXPECT_FALSE(line->invocation.boolean("logs"));
}

TEST(FlagParserTest, HelpAnywhere) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"a", "--port", "1", "-h", "b"}, {"--help=true"}}) {
    SCOPED_TRACE(testing::PrintToString(words));
    auto line = parse(words);
    ASSERT_TRUE(line.has_value()) << line.error().text();
    EXPECT_TRUE(line->helpRequested);
  }
  auto off = parse({"--help=false"});
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->helpRequested);
}

TEST(FlagParserTest, Errors) {
  struct Case {
    std::vector<std::string> words;
    const char* want;
  };
  const Case cases[] = {
      {{"--foo"}, "unknown flag: --foo"},
      {{"--foo=1"}, "unknown flag: --foo"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-hx"}, "unknown shorthand flag: 'x' in -hx"},
      {{"---repo"}, "bad flag syntax: ---repo"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"--slot"}, "flag needs an argument: --slot"},
      {{"--port", "abc"}, "invalid argument \"abc\" for \"--port\" flag: invalid syntax"},
      {{"--port="}, "invalid argument \"\" for \"--port\" flag: invalid syntax"},
      {{"--port=1__0"}, "invalid argument \"1__0\" for \"--port\" flag: invalid syntax"},
      {{"--port", "9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"--port\" flag: value out of range"},
      {{"--logs=yes"}, "invalid argument \"yes\" for \"--logs\" flag: invalid syntax"},
      {{"--logs="}, "invalid argument \"\" for \"--logs\" flag: invalid syntax"},
      {{"--help=maybe"}, "invalid argument \"maybe\" for \"-h, --help\" flag: invalid syntax"},
      // The first error wins, even over a later help request.
      {{"--foo", "--help"}, "unknown flag: --foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto line = parse(c.words);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().text(), c.want);
  }
}

TEST(FlagParserTest, ListDefaultIsReplacedByFirstOccurrence) {
  const Command command{
      .use = "x",
      .flags = {{.name = "tag", .type = FlagType::kStringList, .defaultValue = "base"}},
  };
  auto untouched = parseInvocation(command, {});
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(untouched->list("tag"), std::vector<std::string>{"base"});
  // The first given value replaces the default "base", and later occurrences append to it.
  auto given = parseInvocation(command, {"--tag", "a", "--tag", "b"});
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->list("tag"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace norvo::cli
