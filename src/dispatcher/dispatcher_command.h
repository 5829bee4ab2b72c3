// The `dispatcher` command group: the service that routes forge events to agent slots.
#pragma once

#include "src/cli/command.h"

namespace norvo::dispatcher {

// The group with `run`.
cli::Command dispatcherCommand();

}  // namespace norvo::dispatcher
