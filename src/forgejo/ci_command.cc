/*
 * Builds the `ci` command group, adding `logs` before `workflow`.
 */
#include "src/forgejo/ci_command.h"

#include "src/forgejo/ci_logs_command.h"
#include "src/forgejo/workflow_command.h"

namespace norvo::forgejo {

cli::Command ciCommand() {
  cli::Command ci{
      .use = "ci",
      .shortText = "Interact with Forgejo Actions CI",
  };
  ci.add(newLogsCommand());
  ci.add(newWorkflowCommand());
  return ci;
}

}  // namespace norvo::forgejo
