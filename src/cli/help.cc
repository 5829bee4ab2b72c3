/*
 * Builds the help and usage texts of a command path. helpText joins the trimmed short text,
 * usageText and the trimmed long text. usageText assembles the synopsis lines, the visible
 * subcommands and the flag table. useLine, flagTypeName and flagDefaultNote are exposed so other
 * output can reuse the same pieces.
 */
#include "src/cli/help.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/cli/flag_parser.h"
#include "src/common/quote.h"

namespace norvo::cli {
namespace {

// Subcommand names are padded to at least this width, and wider when a visible name is longer.
constexpr std::size_t kMinNameWidth = 11;

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string_view flagTypeName(FlagType type) {
  switch (type) {
    case FlagType::kString: return "string";
    case FlagType::kInt: return "int";
    // Booleans show no value type in the synopsis.
    case FlagType::kBool: return "";
    case FlagType::kStringList: return "stringArray";
  }
  return "";
}

std::string flagDefaultNote(const Flag& flag) {
  switch (flag.type) {
    case FlagType::kString:
      return flag.defaultValue.empty() ? "" : fmt::format(" (default {})", quote(flag.defaultValue));
    case FlagType::kInt: {
      // Integer defaults are reparsed and shown in decimal, so "0x10" prints "(default 16)". A
      // zero or unparsable default gives no note.
      auto number = parseIntLiteral(flag.defaultValue.empty() ? "0" : flag.defaultValue);
      return number && *number != 0 ? fmt::format(" (default {})", *number) : "";
    }
    case FlagType::kBool: {
      auto on = parseBoolLiteral(flag.defaultValue.empty() ? "false" : flag.defaultValue);
      return on && *on ? " (default true)" : "";
    }
    case FlagType::kStringList:
      // A list default is shown raw between brackets, since the parser keeps it as one item.
      return flag.defaultValue.empty() ? "" : fmt::format(" (default [{}])", flag.defaultValue);
  }
  return "";
}

namespace {

std::string flagLines(const Command& command) {
  std::vector<std::pair<std::string, std::string>> rows;  // synopsis, help
  for (const Flag& flag : command.flags) {
    std::string synopsis = "      --" + flag.name;
    if (std::string_view type = flagTypeName(flag.type); !type.empty()) synopsis += fmt::format(" {}", type);
    rows.emplace_back(std::move(synopsis), flag.help + flagDefaultNote(flag));
  }
  rows.emplace_back("  -h, --help", "help for " + command.name());
  // Help texts start three spaces past the longest synopsis. With "      --dir string" (18
  // characters) and "  -h, --help" (12), they start at column 21. Trimming drops the padding of
  // rows whose help is empty.
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string result;
  for (const auto& [synopsis, help] : rows) {
    std::string line = fmt::format("{:<{}}   {}", synopsis, width, help);
    result += trimRight(line);
    result += '\n';
  }
  return result;
}

}  // namespace

std::string useLine(const CommandPath& path) {
  std::string line;
  for (std::size_t i = 0; i + 1 < path.chain.size(); ++i) line += path.chain[i]->name() + " ";
  line += path.command().use;
  // The [flags] marker is added unless the command's use string already contains it.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string usageText(const CommandPath& path) {
  const Command& command = path.command();
  const std::vector<const Command*> children = sortedChildren(command);
  std::string text = "Usage:";
  // A runnable command gets its own synopsis and a group gets a "[command]" line. A command that
  // is both gets both lines, and one that is neither gets just its path.
  if (command.run) text += "\n  " + useLine(path);
  if (!children.empty()) text += fmt::format("\n  {} [command]", path.text());
  if (!command.run && children.empty()) text += "\n  " + path.text();

  if (!children.empty()) {
    std::size_t width = kMinNameWidth;
    for (const Command* child : children) width = std::max(width, child->name().size());
    text += "\n\nAvailable Commands:";
    for (const Command* child : children) {
      text += fmt::format("\n  {:<{}} {}", child->name(), width, child->shortText);
    }
  }
  text += "\n\nFlags:\n" + flagLines(command);
  // Only groups end with the pointer to subcommand help.
  if (!children.empty()) {
    text += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                        path.text());
  }
  return text;
}

std::string helpText(const CommandPath& path) {
  // One line on what the command is, the synopsis and flags, then the longer description.
  const Command& command = path.command();
  std::string text;
  if (std::string_view title = trimRight(command.shortText); !title.empty()) {
    text = fmt::format("{}\n\n", title);
  }
  text += usageText(path);
  if (std::string_view about = trimRight(command.longText); !about.empty()) {
    text += fmt::format("\n{}\n", about);
  }
  return text;
}

}  // namespace norvo::cli
