// Finding the command a command line names, and the words left for its flags and arguments.
//
// A path is walked from the root by the first positional word at each level; flags met on the way
// are stepped over (with their value where they take one) and stay for the resolved command to
// parse. A first word that names no command of the root is an error with suggestions; further
// unknown words below the root stay as arguments. Pure functions over a finished tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/cli/command.h"
#include "src/common/error.h"

namespace norvo::cli {

// A command with the chain of commands from the root to it.
struct CommandPath {
  std::vector<const Command*> chain;  // root first, never empty

  const Command& command() const { return *chain.back(); }
  // The names joined by blanks: "norvo ci workflow".
  std::string text() const;
};

struct Resolution {
  CommandPath path;
  std::vector<std::string> rest;  // the command line without the words naming the path
};

Result<Resolution> resolve(const Command& root, const std::vector<std::string>& args);

// Whether `word` is a long flag of `command` written without "=" that takes the next word as its
// value. Unknown flags count as taking one.
bool takesValue(const Command& command, std::string_view word);

// The children of `command` that are not hidden, in name order.
std::vector<const Command*> sortedChildren(const Command& command);

// "\n\nDid you mean this?\n\t<name>\n..." for the children of `parent` within edit distance 2 of
// `word` or starting with it (both without regard to ASCII case); empty when none.
std::string suggestionsFor(const Command& parent, std::string_view word);

}  // namespace norvo::cli
