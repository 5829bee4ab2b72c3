// Running one command line: resolve the path, parse the flags, then help, argument check or run,
// and the shell's reporting of a failure.
#include <iostream>

#include <fmt/format.h>

#include "src/cli/command.h"
#include "src/cli/completion.h"
#include "src/cli/flag_parser.h"
#include "src/cli/help.h"
#include "src/cli/resolve.h"
#include "src/cli/version.h"
#include "src/common/log/logger.h"

namespace norvo::cli {
namespace {

bool declaresVersionFlag(const Command& command) {
  for (const Flag& flag : command.flags) {
    if (flag.name == kVersionCommand && flag.type == FlagType::kBool) return true;
  }
  return false;
}

}  // namespace

int execute(Command& root, const std::vector<std::string>& args) {
  return execute(root, args, std::cout, std::cerr);
}

int execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  if (!args.empty() && args.front() == kCompleteCommand) {
    out << completionCandidates(root, std::vector<std::string>(args.begin() + 1, args.end()));
    return 0;
  }

  auto resolution = resolve(root, args);
  if (!resolution) {
    const std::string& message = resolution.error().text();
    err << "Error: " << message << "\n"
        << fmt::format("Run '{} --help' for usage.\n", root.name()) << message << "\n";
    return 1;
  }
  const CommandPath& path = resolution->path;
  const Command& command = path.command();

  // A failing command shows its message with the usage, then once more alone as the last line.
  auto failWith = [&](const Error& error) {
    err << "Error: " << error.text() << "\n" << usageText(path) << "\n" << error.text() << "\n";
    return 1;
  };

  auto line = Parser::parse(command, resolution->rest, root, out, err);
  if (!line) return failWith(line.error());
  // `norvo --version` is `norvo version`: the root's flag runs the command of that name.
  if (path.chain.size() == 1 && !line->helpRequested && declaresVersionFlag(command) &&
      line->invocation.boolean(kVersionCommand)) {
    if (const Command* version = command.findChild(kVersionCommand); version && version->run) {
      Status status = version->run(line->invocation);
      out.flush();
      if (!status) return failWith(status.error());
      return 0;
    }
  }
  if (line->helpRequested || !command.run) {
    out << helpText(path);
    return 0;
  }
  const std::vector<std::string>& positional = line->invocation.args();
  if (command.exactArgs && static_cast<std::size_t>(*command.exactArgs) != positional.size()) {
    return failWith(Error(fmt::format("accepts {} arg(s), received {}", *command.exactArgs,
                                      positional.size())));
  }
  Status status = command.run(line->invocation);
  out.flush();
  // Lines the command logged come before its error.
  Logger::flushStandard();
  if (!status) return failWith(status.error());
  return 0;
}

}  // namespace norvo::cli
