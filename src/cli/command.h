// The command tree: groups and leaf commands with typed local flags.
//
// The tree is built once at start-up by each subsystem's registration step and never changed
// afterwards. A leaf has a run function; a group has none and prints its help. Flags are local to
// their command. Values reach the run function through an Invocation.
//
// Thread-safety: the tree is not synchronised; build it on one thread before executing. A finished
// tree is only read, so execute() may run on it from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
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

// Members carry default initialisers so designated initialisers may leave any of them out.
struct Flag {
  std::string name{};  // without dashes, e.g. "dispatcher-url"
  FlagType type = FlagType::kString;
  std::string defaultValue{};  // "" for none; as text ("18081", "false")
  std::string help{};
};

struct Command;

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

  // Where the command writes: standard output and standard error, or the streams given to the
  // in-process execute().
  std::ostream& out() const;
  std::ostream& err() const;
  // The tree this command line ran against (the command itself after parseInvocation).
  const Command& root() const { return *root_; }

 private:
  friend class Parser;
  struct Value {
    std::string name{};
    FlagType type = FlagType::kString;
    std::string text{};
    std::int64_t number = 0;
    bool flag = false;
    std::vector<std::string> items{};
  };
  const Value& find(std::string_view name, FlagType type) const;

  std::vector<std::string> args_;
  std::vector<Value> values_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  const Command* root_ = nullptr;
};

using RunFunction = std::function<Status(const Invocation&)>;

struct Command {
  std::string use{};  // name, optionally followed by an argument synopsis
  std::string shortText{};
  std::string longText{};
  std::vector<Flag> flags{};
  RunFunction run{};               // empty for a group
  std::optional<int> exactArgs{};  // argument-count rule ("accepts %d arg(s), received %d")
  std::vector<std::unique_ptr<Command>> children{};
  // Runs when named but is left out of help, suggestions, completion and man pages (tools the
  // build or the shell scripts call, not users).
  bool hidden = false;

  std::string name() const;  // first word of use
  // Adds a child and returns it; children keep the order in which they were added.
  Command& add(Command child);
  Command* findChild(std::string_view name);
  const Command* findChild(std::string_view name) const;
};

// The root command, "norvo".
Command makeRoot();

// Executes one command line (arguments without the program name) against the tree, writing help,
// usage and errors as the shell does. Returns the process exit status, 0 or 1.
int execute(Command& root, const std::vector<std::string>& args);
// The same, writing to the given streams instead of standard output and standard error (for
// tests; run functions that write to std::cout directly are not redirected).
int execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err);

// Parses the flags and positional arguments of one command (not a command path), as execute()
// does for the command it resolved; -h/--help is accepted and ignored. For testing run functions.
Result<Invocation> parseInvocation(const Command& command, const std::vector<std::string>& args);

}  // namespace norvo::cli
