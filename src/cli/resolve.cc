/*
 * Maps a command line onto a path through the command tree. resolve keeps finding the first
 * non-flag word under the current command and descends into the child of that name, removing the
 * word from the remaining ones. Those remaining words then go to the flag parser of the last
 * command reached. Flag words are skipped with the help of takesValue. An unknown word at a root
 * with subcommands becomes an error with edit-distance suggestions.
 */
#include "src/cli/resolve.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/common/quote.h"
#include "src/common/text.h"

namespace norvo::cli {
namespace {

constexpr std::size_t kSuggestionDistance = 2;

// Levenshtein distance kept in a single row, where diagonal holds the previous row's value at j-1.
// Swapped letters cost two edits, so "agnet" is 2 from "agent".
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Index in `words` (from `start`) of the first word that can name a subcommand, or npos.
std::size_t firstPositional(const Command& command, const std::vector<std::string>& words,
                            std::size_t start) {
  for (std::size_t i = start; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Words after "--" never name a subcommand.
    if (word == "--") break;
    if (word.starts_with("-")) {
      // A flag that takes a value hides the next word, so in "--dir out agent" only "agent" can be
      // a subcommand.
      if (takesValue(command, word)) ++i;
      continue;
    }
    // Empty words are passed over.
    if (!word.empty()) return i;
  }
  return std::string::npos;
}

}  // namespace

std::string CommandPath::text() const {
  std::string result;
  for (const Command* command : chain) {
    if (!result.empty()) result += ' ';
    result += command->name();
  }
  return result;
}

bool takesValue(const Command& command, std::string_view word) {
  // Only the "--name" form without "=" can take the following word; short flags and --help never
  // do.
  if (!word.starts_with("--") || word.find('=') != std::string_view::npos) return false;
  std::string_view name = word.substr(2);
  if (name == "help") return false;
  for (const Flag& flag : command.flags) {
    if (flag.name == name) return flag.type != FlagType::kBool;
  }
  // An unknown name is assumed to take a value.
  return !name.empty();
}

std::vector<const Command*> sortedChildren(const Command& command) {
  std::vector<const Command*> result;
  for (const auto& child : command.children) {
    if (!child->hidden) result.push_back(child.get());
  }
  // The sort is stable, so children with equal names keep their declared order.
  std::ranges::stable_sort(result, {}, [](const Command* c) { return c->name(); });
  return result;
}

std::string suggestionsFor(const Command& parent, std::string_view word) {
  const std::string typed = asciiLower(word);
  std::string result;
  for (const Command* child : sortedChildren(parent)) {
    const std::string name = asciiLower(child->name());
    // The help command is reachable by its name but not offered as a correction.
    if (name == "help") continue;
    // The match is case-insensitive. A name within two edits of the typed word, or starting with
    // it, is suggested, such as "agent" for "ag".
    if (editDistance(typed, name) <= kSuggestionDistance || name.starts_with(typed)) {
      result += fmt::format("\t{}\n", child->name());
    }
  }
  return result.empty() ? result : "\n\nDid you mean this?\n" + result;
}

Result<Resolution> resolve(const Command& root, const std::vector<std::string>& args) {
  Resolution resolution{.path = {.chain = {&root}}, .rest = args};
  std::size_t start = 0;
  for (;;) {
    const Command& current = resolution.path.command();
    std::size_t index = firstPositional(current, resolution.rest, start);
    if (index == std::string::npos) break;
    const std::string& word = resolution.rest[index];
    const Command* child = current.findChild(word);
    if (child == nullptr) {
      // Only the root rejects an unknown word, and only when it has subcommands. At deeper levels
      // the word stays as a positional argument.
      if (&current == &root && !root.children.empty()) {
        return fail(fmt::format("unknown command {} for {}{}", quote(word), quote(root.name()),
                                suggestionsFor(root, word)));
      }
      break;
    }
    resolution.path.chain.push_back(child);
    resolution.rest.erase(resolution.rest.begin() + static_cast<long>(index));
    // The matched word was erased, so scanning resumes at the same index with the next word, now
    // under the child's flags. With "agent --x 1 wakeup", --x is looked up among agent's flags,
    // and "1" is skipped as its value.
    start = index;
  }
  return resolution;
}

}  // namespace norvo::cli
