// `norvo ci workflow list` and `norvo ci workflow run <workflow-file>`: the repository's
// workflow files, and a workflow_dispatch event for one of them.
//
// Thread-safety: the commands run on the caller's thread and share nothing.
#pragma once

#include <ostream>
#include <vector>

#include "src/cli/command.h"
#include "src/forgejo/forgejo_client.h"

namespace norvo::forgejo {

// The `workflow` group with `list`, then `run`.
cli::Command newWorkflowCommand();

// Columns FILE (at least 40 characters wide) and PATH.
void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files);

}  // namespace norvo::forgejo
