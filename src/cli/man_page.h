// Manual pages written from the command tree, so they never drift from --help.
//
// One page in section 1 per command that help shows (hidden commands have none), named by its
// path: norvo.1, norvo-agent.1, norvo-agent-wakeup.1, ... Each page holds the one-line summary,
// the synopsis, the long description, the flags with types and defaults, the subcommands of a
// group and the related pages. The hidden command `__man --dir <directory>` writes them all; the
// build calls it.
//
// Thread-safety: manPage() is a pure function over a finished tree; writeManPages() writes files
// and must not run twice at once for one directory.
#pragma once

#include <string>
#include <string_view>

#include "src/cli/command.h"
#include "src/cli/resolve.h"
#include "src/common/error.h"

namespace norvo::cli {

inline constexpr char kManCommand[] = "__man";

// The page of one command in roff (man macros). `source` names the program and its version in the
// page's footer ("norvo 0.1.0").
std::string manPage(const CommandPath& path, std::string_view source);

// "norvo-agent-wakeup.1".
std::string manPageFileName(const CommandPath& path);

// Writes the page of every command that is not hidden into `directory` (created if missing).
// Fails with "writing man pages: <file>: <reason>".
Status writeManPages(const Command& root, const std::string& directory, std::string_view source);

// Adds the hidden `__man` command.
void addManCommand(Command& root, std::string source);

}  // namespace norvo::cli
