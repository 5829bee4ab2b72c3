// The `dispatcher` command group.
#pragma once

#include "src/cli/command.h"

namespace norvo::dispatcher {

void registerDispatcherCommands(cli::Command& root);
// Adds `dispatcher run` (run_command.cc).
void addRunCommand(cli::Command& group);

}  // namespace norvo::dispatcher
