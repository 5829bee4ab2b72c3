// Shell completion: the `completion` command group and the candidates behind its scripts.
//
// Each generated script (bash, zsh, fish, PowerShell) calls the program back as
// `<program> __complete <words typed so far...> <word being completed>`, which prints one
// candidate per line ("name<TAB>description") and a last line ":files" when the shell may fall
// back to completing file names, ":nofiles" otherwise. Pure functions over a finished tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/cli/command.h"

namespace norvo::cli {

// The hidden first word that asks for candidates; it is no node of the tree and never shown.
inline constexpr std::string_view kCompleteCommand = "__complete";

// Adds the `completion` group with one subcommand per supported shell.
void addCompletionCommands(Command& root);

// The candidates for the last word of `words` (which may be empty), as printed by __complete.
std::string completionCandidates(const Command& root, const std::vector<std::string>& words);

}  // namespace norvo::cli
