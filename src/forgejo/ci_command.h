// The `ci` command group: Forgejo Actions from the terminal (runs, tasks and their logs, and the
// `workflow` group inside it).
#pragma once

#include "src/cli/command.h"

namespace norvo::forgejo {

// The group with `logs`, then `workflow`.
cli::Command ciCommand();

}  // namespace norvo::forgejo
