/*
 * Gives the root a boolean flag and a child command, both named kVersionCommand. The command's
 * closure owns the version text and prints one line headed by the root's name, looked up when it
 * runs.
 */
#include "src/cli/version.h"

#include <ostream>
#include <utility>

namespace norvo::cli {

void addVersionCommand(Command& root, std::string versionText) {
  root.flags.push_back(Flag{
      .name = kVersionCommand,
      .type = FlagType::kBool,
      .help = "version for " + root.name(),
  });
  root.add(Command{
      .use = kVersionCommand,
      .shortText = "Print the version of " + root.name(),
      .run =
          [text = std::move(versionText)](const Invocation& invocation) -> Status {
            invocation.out() << invocation.root().name() << " version " << text << "\n";
            return {};
          },
  });
}

}  // namespace norvo::cli
