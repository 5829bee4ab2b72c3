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

// Pieces of the usage text, shared with the man pages: a leaf's synopsis ("norvo agent wakeup
// [flags]"), a flag's value type as shown ("string", "int", "" for a boolean) and its
// " (default ...)" note, empty when the default is the type's zero value.
std::string useLine(const CommandPath& path);
std::string_view flagTypeName(FlagType type);
std::string flagDefaultNote(const Flag& flag);

}  // namespace norvo::cli
