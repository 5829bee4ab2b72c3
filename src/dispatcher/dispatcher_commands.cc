/*
 * Registers the `dispatcher` group under the root command and then adds `dispatcher run` beneath
 * that group.
 */
#include "src/dispatcher/dispatcher_commands.h"

namespace norvo::dispatcher {

void registerDispatcherCommands(cli::Command& root) {
  cli::Command& group = root.add(cli::Command{
      .use = "dispatcher",
      .shortText = "Non-LLM dispatcher that routes Forgejo events to Claude agent slots",
  });
  addRunCommand(group);
}

}  // namespace norvo::dispatcher
