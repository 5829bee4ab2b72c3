/*
 * Builds the root of the command tree, with a help command and the completion commands, and
 * supplies the Invocation accessors that run functions use to read flag values and reach their
 * output streams. Every typed flag read goes through find, which scans the parsed values by name
 * and checks the type. Child lookup compares each child's first word of use. The help command
 * resolves its arguments against the root. It then prints that command's help, or an error
 * followed by the root's usage.
 */
#include "src/cli/command.h"

#include <cassert>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "src/cli/completion.h"
#include "src/cli/help.h"
#include "src/cli/resolve.h"
#include "src/common/quote.h"

namespace norvo::cli {
namespace {

// Writes "Unknown help topic [`a` `b`]" with each word quoted as Go's %#q does: in back quotes
// when it can be, otherwise in double quotes with escapes.
std::string helpTopicList(const std::vector<std::string>& words) {
  std::string result = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) result += ' ';
    const std::string& word = words[i];
    bool plain = true;
    for (unsigned char c : word) {
      // A word stays in back quotes only if it has no back quote, DEL, control byte other than
      // tab, or byte of 0x80 or above. For example, "ab" gives `ab`, while "a`b" goes through
      // quote.
      if (c == '`' || c == 0x7F || (c < 0x20 && c != '\t') || c >= 0x80) plain = false;
    }
    result += plain ? "`" + word + "`" : quote(word);
  }
  return result + "]";
}

Command makeHelpCommand() {
  return Command{
      .use = "help [command]",
      .shortText = "Help about any command",
      .longText = "Help provides help for any command in the application.\n"
                  "Simply type norvo help [path to command] for full details.",
      .run =
          [](const Invocation& invocation) -> Status {
            const Command& root = invocation.root();
            auto found = resolve(root, invocation.args());
            // An unknown topic is reported on the error stream, but the run still returns success.
            if (!found) {
              invocation.err() << "Unknown help topic " << helpTopicList(invocation.args()) << "\n"
                               << usageText(CommandPath{.chain = {&root}});
              return {};
            }
            invocation.out() << helpText(found->path);
            return {};
          },
  };
}

}  // namespace

std::ostream& Invocation::out() const { return out_ != nullptr ? *out_ : std::cout; }
std::ostream& Invocation::err() const { return err_ != nullptr ? *err_ : std::cerr; }

const Invocation::Value& Invocation::find(std::string_view name, FlagType type) const {
  // The first value with a matching name decides; a later value with the same name is never
  // reached.
  for (const Value& value : values_) {
    if (value.name == name) {
      assert(value.type == type && "flag read as the wrong type");
      if (value.type == type) return value;
    }
  }
  assert(false && "flag not declared on this command");
  // Without assertions a wrong read yields the type's zero value rather than undefined behaviour.
  static const Value kZero[] = {{.type = FlagType::kString}, {.type = FlagType::kInt},
                                {.type = FlagType::kBool}, {.type = FlagType::kStringList}};
  // The table is indexed by the enum's value, so its entries must follow FlagType's declaration
  // order: kString, kInt, kBool, kStringList.
  return kZero[static_cast<int>(type)];
}

const std::string& Invocation::string(std::string_view name) const {
  return find(name, FlagType::kString).text;
}
std::int64_t Invocation::integer(std::string_view name) const {
  return find(name, FlagType::kInt).number;
}
bool Invocation::boolean(std::string_view name) const { return find(name, FlagType::kBool).flag; }
const std::vector<std::string>& Invocation::list(std::string_view name) const {
  return find(name, FlagType::kStringList).items;
}

// With no space, find returns npos and substr takes the whole of use; "help [command]" gives
// "help".
std::string Command::name() const { return use.substr(0, use.find(' ')); }

Command& Command::add(Command child) {
  // Children are held through unique_ptr, so the returned reference stays valid while more
  // children are added.
  children.push_back(std::make_unique<Command>(std::move(child)));
  return *children.back();
}

Command* Command::findChild(std::string_view childName) {
  // Reuses the const overload; casting const away is sound because *this is not const here.
  return const_cast<Command*>(std::as_const(*this).findChild(childName));
}

const Command* Command::findChild(std::string_view childName) const {
  for (const auto& child : children) {
    // The first child with the name wins, so a later duplicate is never found.
    if (child->name() == childName) return child.get();
  }
  return nullptr;
}

Command makeRoot() {
  Command root{.use = "norvo", .shortText = "KELM norvo monorepo toolkit"};
  root.add(makeHelpCommand());
  // Must follow the root's construction, since the completion commands take the program name from
  // root.name().
  addCompletionCommands(root);
  return root;
}

}  // namespace norvo::cli
