/*
 * Renders man pages in roff from the command tree and writes one file per visible command. manPage
 * builds each section from the same pieces as the help text (useLine, flagTypeName,
 * flagDefaultNote, sortedChildren), escaping shown text through roffText. writeManPages walks the
 * tree depth-first with forEachVisible and writes each page to a file named after its path.
 * addManCommand attaches that walk to a hidden command that takes the target directory from --dir.
 */
#include "src/cli/man_page.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/cli/help.h"
#include "src/common/text.h"

namespace norvo::cli {
namespace {

// Text as roff shows it literally: backslashes escaped, hyphens as the minus sign (so flags can
// be copied from the page), and a line never starting with a control character.
std::string roffText(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // A leading '.' or apostrophe would be read as a roff request, so the zero-width \& goes
    // before it. lineStart is true only for the first character and right after a newline.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only; other bytes are kept.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string pageName(const CommandPath& path) {
  std::string name;
  for (const Command* command : path.chain) {
    // Names are joined with hyphens, so the chain norvo, agent, wakeup gives "norvo-agent-wakeup".
    if (!name.empty()) name += '-';
    name += command->name();
  }
  return name;
}

// Paragraphs apart by blank lines; a paragraph with an indented line (a list, an example) keeps
// its lines as they are, the others are filled by the formatter.
std::string description(std::string_view text) {
  std::vector<std::vector<std::string>> paragraphs(1);
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.empty()) {
      if (!paragraphs.back().empty()) paragraphs.emplace_back();
    } else {
      paragraphs.back().push_back(line);
    }
  }
  std::string out;
  for (const auto& paragraph : paragraphs) {
    if (paragraph.empty()) continue;
    bool verbatim = false;
    // A single indented line puts the whole paragraph in no-fill mode between .nf and .fi.
    for (const std::string& line : paragraph) verbatim = verbatim || line.starts_with(' ') || line.starts_with('\t');
    out += verbatim ? ".PP\n.nf\n" : ".PP\n";
    for (const std::string& line : paragraph) out += roffText(line) + "\n";
    if (verbatim) out += ".fi\n";
  }
  return out;
}

void forEachVisible(const CommandPath& path, const std::function<void(const CommandPath&)>& visit) {
  // Pre-order: a command's page comes before those of its subcommands, which are visited by name.
  // Hidden commands and everything below them are skipped, though the starting command itself is
  // always visited.
  visit(path);
  for (const Command* child : sortedChildren(path.command())) {
    CommandPath next = path;
    next.chain.push_back(child);
    forEachVisible(next, visit);
  }
}

}  // namespace

std::string manPageFileName(const CommandPath& path) { return pageName(path) + ".1"; }

std::string manPage(const CommandPath& path, std::string_view source) {
  const Command& command = path.command();
  const std::vector<const Command*> children = sortedChildren(command);
  const std::string name = pageName(path);

  // The .TH fields are the upper-cased page name, section 1, an empty date, the source, and "<root
  // name> Manual".
  std::string page = fmt::format(".TH \"{}\" \"1\" \"\" \"{}\" \"{} Manual\"\n", upper(name),
                                 roffText(source), roffText(path.chain.front()->name()));
  page += fmt::format(".SH NAME\n{} \\- {}\n", roffText(name), roffText(command.shortText));

  page += ".SH SYNOPSIS\n";
  // The synopsis follows the same three cases as usageText, with .br breaking between lines.
  if (command.run) page += fmt::format("\\fB{}\\fR\n.br\n", roffText(useLine(path)));
  if (!children.empty()) page += fmt::format("\\fB{} [command]\\fR\n.br\n", roffText(path.text()));
  if (!command.run && children.empty()) page += fmt::format("\\fB{}\\fR\n", roffText(path.text()));

  page += ".SH DESCRIPTION\n";
  // Falls back to the short text when the long text is empty.
  page += description(command.longText.empty() ? command.shortText : command.longText);

  page += ".SH OPTIONS\n";
  for (const Flag& flag : command.flags) {
    std::string_view type = flagTypeName(flag.type);
    page += fmt::format(".TP\n\\fB\\-\\-{}\\fR{}\n{}\n", roffText(flag.name),
                        type.empty() ? "" : fmt::format(" \\fI{}\\fR", type),
                        roffText(flag.help + flagDefaultNote(flag)));
  }
  // -h/--help is listed last on every page, as in the help text.
  page += fmt::format(".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for {}\n", roffText(command.name()));

  if (!children.empty()) {
    page += ".SH COMMANDS\n";
    for (const Command* child : children) {
      CommandPath next = path;
      next.chain.push_back(child);
      page += fmt::format(".TP\n\\fB{}\\fR(1)\n{}\n", roffText(pageName(next)),
                          roffText(child->shortText));
    }
  }

  std::vector<std::string> related;
  // See also lists the parent page for any command below the root, then each visible subcommand,
  // comma-separated with no comma after the last.
  if (path.chain.size() > 1) {
    CommandPath parent = path;
    parent.chain.pop_back();
    related.push_back(pageName(parent));
  }
  for (const Command* child : children) related.push_back(name + "-" + child->name());
  if (!related.empty()) {
    page += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < related.size(); ++i) {
      page += fmt::format("\\fB{}\\fR(1){}\n", roffText(related[i]), i + 1 < related.size() ? "," : "");
    }
  }
  return page;
}

Status writeManPages(const Command& root, const std::string& directory, std::string_view source) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return fail(fmt::format("writing man pages: {}: {}", directory, ec.message()));
  Status status;
  forEachVisible(CommandPath{.chain = {&root}}, [&](const CommandPath& path) {
    // After the first failure the walk continues but writes nothing more, so the returned status
    // is that first error.
    if (!status) return;
    const std::filesystem::path file = std::filesystem::path(directory) / manPageFileName(path);
    // Existing pages are truncated. The stream state checked after close reflects failures to
    // open, write or close alike.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << manPage(path, source);
    out.close();
    if (!out) {
      status = fail(
          fmt::format("writing man pages: {}: {}", file.string(), systemErrorMessage(errno)));
    }
  });
  return status;
}

void addManCommand(Command& root, std::string source) {
  root.add(Command{
      .use = kManCommand,
      .shortText = "Write a man page for every command",
      .flags = {{.name = "dir", .help = "directory to write the pages to"}},
      .run =
          [source = std::move(source)](const Invocation& invocation) -> Status {
            const std::string& directory = invocation.string("dir");
            // The flag defaults to empty, so an empty value means --dir was left out or given
            // empty.
            if (directory.empty()) return fail("--dir is required");
            // Pages are written for the tree the invocation reports, which is the root handed to
            // the parser.
            return writeManPages(invocation.root(), directory, source);
          },
      .hidden = true,
  });
}

}  // namespace norvo::cli
