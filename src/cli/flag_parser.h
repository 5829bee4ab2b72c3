// Parsing the flags and positional words of one resolved command.
//
// Flags are local: only the command's own flags and -h/--help are accepted. Values are parsed by
// type: integers in every number-literal form (sign, 0x/0o/0b prefixes, leading-0 octal,
// underscores between digits), booleans as 1/0/t/f/true/false in three letter cases, lists one
// whole value per occurrence. All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "src/cli/command.h"
#include "src/common/error.h"

namespace norvo::cli {

// Why a literal was refused; the text is the one shown after "invalid argument ...: ".
enum class LiteralError { kSyntax, kRange };
std::string_view literalErrorText(LiteralError error);

std::expected<std::int64_t, LiteralError> parseIntLiteral(std::string_view s);
std::expected<bool, LiteralError> parseBoolLiteral(std::string_view s);

struct ParsedLine {
  Invocation invocation;
  bool helpRequested = false;  // -h or --help was given (and not set to false)
};

class Parser {
 public:
  // Parses `words` (the command line without the command path) for `command`. The invocation
  // writes to `out`/`err` and reports `root` as its tree.
  static Result<ParsedLine> parse(const Command& command, const std::vector<std::string>& words,
                                  const Command& root, std::ostream& out, std::ostream& err);

 private:
  // The value a flag has when not given on the command line.
  static Invocation::Value defaultValue(const Flag& flag);
};

}  // namespace norvo::cli
