// The program's version: `norvo version` and `norvo --version`.
//
// Both print one line, "<program> version <text>\n", where the text is the project version and
// the git description of the sources it was built from. The root's --version flag is the root's
// only flag of its own; it runs the `version` command (see execute()).
//
// Thread-safety: called while the tree is built, on one thread.
#pragma once

#include <string>

#include "src/cli/command.h"

namespace norvo::cli {

// The name of both the command and the root's flag.
inline constexpr char kVersionCommand[] = "version";

// Adds the `version` command and the root's --version flag.
void addVersionCommand(Command& root, std::string versionText);

}  // namespace norvo::cli
