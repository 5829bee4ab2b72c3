// The `relay` command group: the webhook relay built into norvo.
#pragma once

#include "src/cli/command.h"

namespace norvo::relay {

// Adds the `relay` group with `run` to the root.
void registerRelayCommands(cli::Command& root);

}  // namespace norvo::relay
