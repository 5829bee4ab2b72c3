#include "src/forgejo/ci_commands.h"

#include <memory>
#include <utility>

#include "src/forgejo/ci_logs_command.h"
#include "src/forgejo/workflow_commands.h"

namespace norvo::forgejo {

void registerCiCommands(cli::Command& root) {
  cli::Command ci;
  ci.use = "ci";
  ci.shortText = "Interact with Forgejo Actions CI";
  ci.add(newLogsCommand());
  root.add(std::move(ci));
}

void registerWorkflowCommands(cli::Command& root) {
  // Only a child whose whole use line is "ci" will do; without one the group sits at the root.
  cli::Command* parent = &root;
  for (const std::unique_ptr<cli::Command>& child : root.children) {
    if (child->use == "ci") {
      parent = child.get();
      break;
    }
  }
  parent->add(newWorkflowCommand());
}

}  // namespace norvo::forgejo
