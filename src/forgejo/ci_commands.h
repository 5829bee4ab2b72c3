// The `ci` command group and the `workflow` group under it.
#pragma once

#include "src/cli/command.h"

namespace norvo::forgejo {

// Adds the `ci` group with `logs`.
void registerCiCommands(cli::Command& root);
// Adds the `workflow` group with `list` and `run` under the root's child whose use is exactly
// "ci", or under the root when there is none.
void registerWorkflowCommands(cli::Command& root);

}  // namespace norvo::forgejo
