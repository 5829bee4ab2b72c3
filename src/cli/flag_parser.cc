/*
 * Turns the words after a resolved command path into a ParsedLine. parse gives every declared flag
 * its default value, then walks the words left to right: bare words become positional arguments,
 * -h and --help set helpRequested, and each --name fills the matching flag's slot. Integer and
 * boolean text goes through parseIntLiteral and parseBoolLiteral, both for command-line values and
 * for declared defaults. Both functions report a syntax or range LiteralError. A flag's slot in
 * values_ is found by its position in command.flags, so the two vectors must stay in the same
 * order.
 */
#include "src/cli/flag_parser.h"

#include <cassert>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "src/common/quote.h"
#include "src/common/text.h"

namespace norvo::cli {
namespace {

// Underscores may only separate digits, or follow a base prefix ("0x_1f"); `s` has no sign.
bool underscoresOk(std::string_view s) {
  // The state is the kind of the last character seen. An underscore is accepted only right after a
  // digit or a base prefix, and only a digit may follow one. For example "1_000" and "0x_1f" pass,
  // while "_1", "1__0" and "1_" fail.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  // Only b, o and x count as a prefix here. "0_7" is scanned from its first character, where the
  // leading 0 counts as a digit.
  const char base = s.size() >= 2 && s[0] == '0' ? asciiLower(s[1]) : '\0';
  if (base == 'b' || base == 'o' || base == 'x') {
    i = 2;
    saw = '0';
    hex = base == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Letters a-f count as digits only after 0x. Other letters are left for parseUnsigned to
    // reject by base.
    if ((c >= '0' && c <= '9') || (hex && asciiLower(c) >= 'a' && asciiLower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

std::expected<std::uint64_t, LiteralError> parseUnsigned(std::string_view s) {
  if (s.empty()) return std::unexpected(LiteralError::kSyntax);
  const std::string_view whole = s;
  unsigned base = 10;
  // A leading 0 picks the base: 0b, 0o or 0x when at least one more character follows, otherwise
  // octal on the rest. So "017" is 15, "09" fails, and "0" alone is 0 with nothing left to scan;
  // "0x" by itself is read as octal "x" and fails.
  if (s[0] == '0') {
    if (s.size() >= 3 && asciiLower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && asciiLower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && asciiLower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (asciiLower(c) >= 'a' && asciiLower(c) <= 'z') {
      // Letters map to 10..35 and are refused by the base check below, so "0b12" and "1a" both
      // give kSyntax.
      digit = static_cast<unsigned>(asciiLower(c) - 'a' + 10);
    } else {
      return std::unexpected(LiteralError::kSyntax);
    }
    if (digit >= base) return std::unexpected(LiteralError::kSyntax);
    // The overflow test runs before multiplying. In base 10, n = 1844674407370955161 still accepts
    // a final 5 (giving the largest uint64) but not a 6, which returns kRange.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      return std::unexpected(LiteralError::kRange);
    }
    n = n * base + digit;
  }
  // Underscores are skipped while summing and checked afterwards against the whole text, prefix
  // included. So a literal that overflows reports kRange even if its underscores are misplaced.
  if (underscores && !underscoresOk(whole)) return std::unexpected(LiteralError::kSyntax);
  return n;
}

}  // namespace

std::string_view literalErrorText(LiteralError error) {
  return error == LiteralError::kRange ? "value out of range" : "invalid syntax";
}

std::expected<std::int64_t, LiteralError> parseIntLiteral(std::string_view s) {
  // At most one sign is stripped. "+-5" leaves "-5", which parseUnsigned refuses as syntax.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parseUnsigned(s);
  if (!magnitude) return std::unexpected(magnitude.error());
  // The magnitude limit is 2^63. A negative literal may reach it, giving INT64_MIN through
  // unsigned wrap-around, while a positive one must stay below it.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (*magnitude > kLimit) return std::unexpected(LiteralError::kRange);
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude >= kLimit) return std::unexpected(LiteralError::kRange);
  return static_cast<std::int64_t>(*magnitude);
}

std::expected<bool, LiteralError> parseBoolLiteral(std::string_view s) {
  // Only these exact spellings are accepted; "tRue", " true" and the empty string give kSyntax.
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == no) return false;
  }
  return std::unexpected(LiteralError::kSyntax);
}

Invocation::Value Parser::defaultValue(const Flag& flag) {
  Invocation::Value value{.name = flag.name, .type = flag.type};
  switch (flag.type) {
    case FlagType::kString:
      value.text = flag.defaultValue;
      break;
    case FlagType::kInt: {
      // An empty default means the type's zero value. A default that fails to parse trips the
      // assert in debug builds and falls back to 0 or false otherwise.
      auto number = parseIntLiteral(flag.defaultValue.empty() ? "0" : flag.defaultValue);
      assert(number && "integer flag with a default that does not parse");
      value.number = number.value_or(0);
      break;
    }
    case FlagType::kBool: {
      auto on = parseBoolLiteral(flag.defaultValue.empty() ? "false" : flag.defaultValue);
      assert(on && "boolean flag with a default that does not parse");
      value.flag = on.value_or(false);
      break;
    }
    case FlagType::kStringList:
      // A non-empty default becomes a single item exactly as written; it is not split.
      if (!flag.defaultValue.empty()) value.items.push_back(flag.defaultValue);
      break;
  }
  return value;
}

Result<ParsedLine> Parser::parse(const Command& command, const std::vector<std::string>& words,
                                 const Command& root, std::ostream& out, std::ostream& err) {
  ParsedLine line;
  Invocation& invocation = line.invocation;
  invocation.out_ = &out;
  invocation.err_ = &err;
  invocation.root_ = &root;
  // Slots are pushed in declaration order, so values_[i] belongs to command.flags[i]. given tracks
  // the same indices.
  for (const Flag& flag : command.flags) invocation.values_.push_back(defaultValue(flag));
  std::vector<bool> given(command.flags.size(), false);

  auto invalid = [](std::string_view value, std::string_view flagName, LiteralError error) {
    return fail(fmt::format("invalid argument {} for \"{}\" flag: {}", quote(value), flagName,
                            literalErrorText(error)));
  };

  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      invocation.args_.insert(invocation.args_.end(), words.begin() + static_cast<long>(i) + 1,
                              words.end());
      break;
    }
    // A lone "-" and the empty string count as positional words.
    if (word.size() < 2 || word[0] != '-') {
      invocation.args_.push_back(word);
      continue;
    }

    if (word[1] != '-') {
      // Shorthands: -h is the only one; "-h=false" is allowed like any boolean.
      std::string_view letters = std::string_view(word).substr(1);
      // Every letter must be h, so "-hh" asks for help and "-x" fails. "-h=value" ends the group
      // and parses its value as a boolean, so "-h=false" switches help off again.
      for (std::size_t j = 0; j < letters.size(); ++j) {
        if (letters[j] != 'h') {
          return fail(fmt::format("unknown shorthand flag: '{}' in {}", letters[j], word));
        }
        if (j + 1 < letters.size() && letters[j + 1] == '=') {
          auto on = parseBoolLiteral(letters.substr(j + 2));
          if (!on) return invalid(letters.substr(j + 2), "-h, --help", on.error());
          line.helpRequested = *on;
          break;
        }
        line.helpRequested = true;
      }
      continue;
    }

    std::string_view body = std::string_view(word).substr(2);
    std::size_t equals = body.find('=');
    std::string_view name = body.substr(0, equals);
    // Rejects "--=x", whose name is empty, and "---x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", word));
    }
    std::optional<std::string_view> inlineValue;
    if (equals != std::string_view::npos) inlineValue = body.substr(equals + 1);
    const std::string displayName = fmt::format("--{}", name);

    // --help is matched before the command's flags are searched. The last -h or --help on the line
    // decides helpRequested.
    if (name == "help") {
      if (!inlineValue) {
        line.helpRequested = true;
        continue;
      }
      auto on = parseBoolLiteral(*inlineValue);
      if (!on) return invalid(*inlineValue, "-h, --help", on.error());
      line.helpRequested = *on;
      continue;
    }

    std::size_t index = 0;
    while (index < command.flags.size() && command.flags[index].name != name) ++index;
    // Unknown flags fail, reported with their leading dashes.
    if (index == command.flags.size()) return fail(fmt::format("unknown flag: {}", displayName));
    const Flag& flag = command.flags[index];
    Invocation::Value& value = invocation.values_[index];

    // A boolean without "=" is set to true and never consumes the next word, so "--verbose false"
    // leaves "false" as a positional word.
    if (flag.type == FlagType::kBool && !inlineValue) {
      value.flag = true;
      continue;
    }
    std::string text;
    if (inlineValue) {
      text = std::string(*inlineValue);
    } else if (i + 1 < words.size()) {
      text = words[++i];  // taken whole, even when it starts with a dash
    } else {
      return fail(fmt::format("flag needs an argument: {}", displayName));
    }

    switch (flag.type) {
      // For scalar types a later occurrence overwrites an earlier one.
      case FlagType::kString:
        value.text = std::move(text);
        break;
      case FlagType::kInt: {
        auto number = parseIntLiteral(text);
        if (!number) return invalid(text, displayName, number.error());
        value.number = *number;
        break;
      }
      case FlagType::kBool: {
        auto on = parseBoolLiteral(text);
        if (!on) return invalid(text, displayName, on.error());
        value.flag = *on;
        break;
      }
      case FlagType::kStringList:
        // The first occurrence replaces the default; later ones append.
        if (!given[index]) value.items.clear();
        value.items.push_back(std::move(text));
        break;
    }
    // given is read only by the list case above.
    given[index] = true;
  }
  return line;
}

Result<Invocation> parseInvocation(const Command& command, const std::vector<std::string>& args) {
  // Uses the command as its own root and writes to the process's standard streams.
  auto line = Parser::parse(command, args, command, std::cout, std::cerr);
  if (!line) return std::unexpected(line.error());
  return std::move(line->invocation);
}

}  // namespace norvo::cli
