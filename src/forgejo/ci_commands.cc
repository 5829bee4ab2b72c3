#include "src/forgejo/ci_commands.h"

namespace norvo::forgejo {

void registerCiCommands(cli::Command& root) {
  cli::Command& ci = root.add(cli::Command{.use = "ci", .shortText = "Interact with Forgejo Actions CI"});
  (void)ci;
}

void registerWorkflowCommands(cli::Command& root) {
  cli::Command* parent = root.findChild("ci");
  if (parent == nullptr) parent = &root;
  parent->add(cli::Command{.use = "workflow", .shortText = "Manage Forgejo Actions workflows"});
}

}  // namespace norvo::forgejo
