// The `relay` command group: the webhook relay built into norvo.
#pragma once

#include "src/cli/command.h"

namespace norvo::relay {

// The group with `run`.
cli::Command relayCommand();

}  // namespace norvo::relay
