// The command tree: groups and leaf commands with typed local flags.
//
// The tree is built once at start-up by each subsystem's registration step and never changed
// afterwards. A leaf has a run function; a group has none and prints its help. Flags are local to
// their command. Values reach the run function through an Invocation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"

namespace norvo::cli {

enum class FlagType {
  kString,
  kInt,         // int64, number-literal forms: sign, 0x/0o/0b, leading-0 octal, underscores
  kBool,        // bare --name, or --name=true/false/1/0/t/f/T/F/TRUE/FALSE/True/False
  kStringList,  // repeatable; each occurrence adds one value, taken whole
};

struct Flag {
  std::string name;  // without dashes, e.g. "dispatcher-url"
  FlagType type = FlagType::kString;
  std::string defaultValue;  // "" for none; as text ("18081", "false")
  std::string help;
};

// The parsed command line handed to a run function.
class Invocation {
 public:
  const std::vector<std::string>& args() const { return args_; }
  // Flag values, the default when not given. Asking for an undeclared flag or the wrong type is a
  // programming error (asserts).
  const std::string& string(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  bool boolean(std::string_view name) const;
  const std::vector<std::string>& list(std::string_view name) const;

 private:
  friend class Parser;
  struct Value {
    std::string name;
    FlagType type;
    std::string text;
    std::int64_t number = 0;
    bool flag = false;
    std::vector<std::string> items;
  };
  const Value& find(std::string_view name, FlagType type) const;

  std::vector<std::string> args_;
  std::vector<Value> values_;
};

using RunFunction = std::function<Status(const Invocation&)>;

struct Command {
  std::string use;  // name, optionally followed by an argument synopsis
  std::string shortText;
  std::string longText;
  std::vector<Flag> flags;
  RunFunction run;                // empty for a group
  std::optional<int> exactArgs;   // argument-count rule ("accepts %d arg(s), received %d")
  std::vector<std::unique_ptr<Command>> children;

  std::string name() const;  // first word of use
  // Adds a child and returns it; children keep the order in which they were added.
  Command& add(Command child);
  Command* findChild(std::string_view name);
};

// The root command, "norvo".
Command makeRoot();

// Executes one command line (arguments without the program name) against the tree, writing help,
// usage and errors as the shell does. Returns the process exit status, 0 or 1.
int execute(Command& root, const std::vector<std::string>& args);

}  // namespace norvo::cli
