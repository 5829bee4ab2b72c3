// Help and usage texts of a command.
//
// Usage: the synopsis, the subcommands sorted by name with their short texts, the flags in
// declaration order with type, help text and any non-empty default, then -h/--help. Help: the long
// text (or the short text) followed by the usage. Pure functions over a finished tree.
#pragma once

#include <string>

#include "src/cli/resolve.h"

namespace norvo::cli {

std::string usageText(const CommandPath& path);
std::string helpText(const CommandPath& path);

}  // namespace norvo::cli
