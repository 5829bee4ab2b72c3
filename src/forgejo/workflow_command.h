// `norvo ci workflow list` and `norvo ci workflow run <workflow-file>`: the repository's
// workflow files, and a workflow_dispatch event for one of them. `list --json` prints the files
// as a JSON array; `run --input key=value` (repeatable) sends workflow inputs with the event.
//
// Thread-safety: the commands run on the caller's thread and share nothing.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "src/cli/command.h"
#include "src/forgejo/forgejo_client.h"

namespace norvo::forgejo {

// The `workflow` group with `list`, then `run`.
cli::Command newWorkflowCommand();

// Columns FILE (at least 40 characters wide) and PATH.
void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files);
// One JSON array and a line feed, one object per file with the keys name and path.
void printWorkflowsJson(std::ostream& out, const std::vector<workflowFile>& files);

// The --input values of `workflow run` as a map: each "key=value" split at its first "=" (the
// value may hold more); a later value for the same key replaces an earlier one. An item without
// "=" or with an empty key is refused.
Result<std::map<std::string, std::string>> parseInputs(const std::vector<std::string>& items);

}  // namespace norvo::forgejo
