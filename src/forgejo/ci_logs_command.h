// `norvo ci logs`: the runs of a pull request or branch, the tasks of one run, and task logs.
//
// Run and task data come from the Forgejo API (forgejo_client.h); logs come out of the Forgejo
// pod (task_logs.h). Tables, logs and findings go to standard output; only the per-task errors of
// the all-logs mode (and whatever kubectl reports) go to standard error.
//
// Opt-in modes for agents and scripts: --json prints a listing as one JSON array (nothing else on
// standard output); --failed keeps only the failed tasks of --run; --watch polls the run --run
// and its tasks, printing a line per task status change, until the run has ended, and succeeds
// only when the run succeeded (or was skipped) and so did the newest task of each job. A log is
// printed only once kubectl and zstd have both succeeded; a task that has not ended has no log
// file yet, and --run N --logs says so on standard error instead.
//
// Thread-safety: the command runs on the caller's thread; the print functions write to the given
// stream and share nothing.
#pragma once

#include <ostream>
#include <vector>

#include "src/cli/command.h"
#include "src/forgejo/forgejo_client.h"

namespace norvo::forgejo {

// The `logs` leaf command with its flags and run function.
cli::Command newLogsCommand();

// Columns INDEX, STATUS, REF, EVENT, TITLE; a ref longer than 14 bytes and a title longer than
// 40 bytes are cut (by bytes) and end in "…". Widths count characters.
void printRuns(std::ostream& out, const std::vector<workflowRun>& runs);
// Columns TASK_ID, STATUS, NAME; nothing is cut.
void printTaskList(std::ostream& out, const std::vector<ciTask>& tasks);

// One JSON array and a line feed, one object per record, values whole: runs with the keys id,
// index, status, ref, event, title, html_url; tasks with id, name, status, run_number,
// head_branch.
void printRunsJson(std::ostream& out, const std::vector<workflowRun>& runs);
void printTaskListJson(std::ostream& out, const std::vector<ciTask>& tasks);

}  // namespace norvo::forgejo
