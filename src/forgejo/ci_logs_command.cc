#include "src/forgejo/ci_logs_command.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "src/common/build_config.h"
#include "src/common/text.h"
#include "src/forgejo/task_logs.h"

namespace norvo::forgejo {
namespace {

constexpr std::string_view kEllipsis = "…";

void write(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// text when it fits in limit bytes, else its first limit-1 bytes and "…" (a cut may split a
// character: lengths are counted in bytes).
std::string shorten(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit - 1)) + std::string(kEllipsis);
}

struct LogsFlags {
  std::string host;
  std::string repo;
  std::string namespace_;
  std::string deployment;
  std::string container;
  std::string logPrefix;
  std::int64_t pr = 0;
  std::string branch;
  std::int64_t run = 0;
  std::int64_t task = 0;
  bool logs = false;
};

Result<std::string> fetchLogs(std::ostream& out, const LogsFlags& flags, std::int64_t taskID) {
  // kubectl writes its complaints straight to our standard error; what we printed so far must
  // come out first.
  out.flush();
  return fetchTaskLogs(flags.namespace_, flags.deployment, flags.container, flags.logPrefix,
                       flags.repo, taskID);
}

Status listTasks(std::ostream& out, std::ostream& err, const forgejoClient& client,
                 const LogsFlags& flags) {
  auto tasks = client.tasksForRun(flags.run);
  if (!tasks) return fail(Error::wrap("fetching tasks", tasks.error()));
  if (tasks->empty()) {
    write(out, fmt::format("no tasks found for run {}\n", flags.run));
    return {};
  }
  if (flags.logs) {
    for (const ciTask& task : *tasks) {
      write(out, fmt::format("=== Task {}: {} [{}] ===\n", task.ID, task.Name, task.Status));
      Result<std::string> log = fetchLogs(out, flags, task.ID);
      if (!log) {
        write(err, fmt::format("  error fetching logs: {}\n", log.error().text()));
        continue;
      }
      write(out, *log);
      write(out, "\n");
    }
    return {};
  }
  // The header is a courtesy: the task table stands on its own when the run cannot be read.
  if (Result<workflowRun> run = client.runByIndex(flags.run)) {
    write(out, fmt::format("Run {}: {} [{}] {}\n\n", run->IndexInRepo, run->Status, run->PrettyRef,
                           run->Title));
  }
  printTaskList(out, *tasks);
  write(out, fmt::format("\nUse --run {} --logs to print all logs, or --task <TASK_ID> --logs for "
                         "one task.\n",
                         flags.run));
  return {};
}

Status listRuns(std::ostream& out, const forgejoClient& client, const LogsFlags& flags,
                const std::string& branch) {
  Result<std::vector<workflowRun>> runs;
  if (flags.pr > 0) {
    write(out, fmt::format("PR #{} → branch: {}\n\n", flags.pr, branch));
    runs = client.runsForPR(flags.pr, branch);
  } else if (!branch.empty()) {
    runs = client.runsForBranch(branch);
  } else {
    runs = client.runsForBranch("main");
  }
  if (!runs) return fail(Error::wrap("fetching runs", runs.error()));
  if (runs->empty()) {
    write(out, "no runs found\n");
    return {};
  }
  printRuns(out, *runs);
  write(out, "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  return {};
}

Status runLogs(const cli::Invocation& invocation) {
  const LogsFlags flags{
      .host = invocation.string("host"),
      .repo = invocation.string("repo"),
      .namespace_ = invocation.string("namespace"),
      .deployment = invocation.string("deployment"),
      .container = invocation.string("container"),
      .logPrefix = invocation.string("log-prefix"),
      .pr = invocation.integer("pr"),
      .branch = invocation.string("branch"),
      .run = invocation.integer("run"),
      .task = invocation.integer("task"),
      .logs = invocation.boolean("logs"),
  };

  // The token is required even by the one mode that makes no API request.
  Result<forgejoClient> client = newForgejoClient(flags.host, flags.repo);
  if (!client) return fail(client.error());

  if (flags.task != 0 && flags.logs) {
    Result<std::string> log = fetchLogs(invocation.out(), flags, flags.task);
    if (!log) return fail(log.error());
    write(invocation.out(), *log);
    return {};
  }

  std::string branch = flags.branch;
  if (flags.pr > 0 && branch.empty()) {
    Result<std::string> head = client->prBranch(flags.pr);
    if (!head) return fail(Error::wrap("fetching PR", head.error()));
    branch = std::move(*head);
  }

  if (flags.run != 0) return listTasks(invocation.out(), invocation.err(), *client, flags);
  return listRuns(invocation.out(), *client, flags, branch);
}

}  // namespace

void printRuns(std::ostream& out, const std::vector<workflowRun>& runs) {
  auto row = [](std::string_view index, std::string_view status, std::string_view ref,
                std::string_view event, std::string_view title) {
    return padRight(index, 6) + " " + padRight(status, 12) + " " + padRight(ref, 14) + " " +
           padRight(event, 10) + " " + std::string(title) + "\n";
  };
  write(out, row("INDEX", "STATUS", "REF", "EVENT", "TITLE"));
  write(out, std::string(90, '-') + "\n");
  for (const workflowRun& run : runs) {
    write(out, row(std::to_string(run.IndexInRepo), run.Status, shorten(run.PrettyRef, 14),
                   run.Event, shorten(run.Title, 40)));
  }
}

void printTaskList(std::ostream& out, const std::vector<ciTask>& tasks) {
  auto row = [](std::string_view id, std::string_view status, std::string_view name) {
    return padRight(id, 8) + " " + padRight(status, 12) + " " + std::string(name) + "\n";
  };
  write(out, row("TASK_ID", "STATUS", "NAME"));
  write(out, std::string(60, '-') + "\n");
  for (const ciTask& task : tasks) {
    write(out, row(std::to_string(task.ID), task.Status, task.Name));
  }
}

cli::Command newLogsCommand() {
  using cli::FlagType;
  cli::Command logs;
  logs.use = "logs";
  logs.shortText = "View Forgejo Actions run/task logs";
  logs.longText =
      "View CI run and task logs from Forgejo Actions.\n"
      "\n"
      "Token is read from the tea config file or $FORGEJO_TOKEN.\n"
      "kubectl context must have access to the Forgejo pod.\n"
      "\n"
      "Examples:\n"
      "  norvo ci logs --pr 42              # list runs for a PR\n"
      "  norvo ci logs --branch feat/foo    # list push-event runs for a branch\n"
      "  norvo ci logs --run 862            # list tasks for run 862\n"
      "  norvo ci logs --run 862 --logs     # print logs for all tasks in run 862\n"
      "  norvo ci logs --task 1326 --logs   # print logs for a specific task";
  logs.flags = {
      {"host", FlagType::kString, config::kForgejoHost, "Forgejo hostname"},
      {"repo", FlagType::kString, "hollin/norvo", "repo in owner/name form"},
      {"namespace", FlagType::kString, "dev", "Kubernetes namespace of the Forgejo pod"},
      {"deployment", FlagType::kString, "forgejo", "Deployment name for kubectl exec"},
      {"container", FlagType::kString, "forgejo", "Container name inside the pod"},
      {"log-prefix", FlagType::kString, "/data/gitea/actions_log",
       "path prefix in pod where action logs are stored"},
      {"pr", FlagType::kInt, "0", "PR number"},
      {"branch", FlagType::kString, "", "branch name (push-event runs only)"},
      {"run", FlagType::kInt, "0", "run index (user-visible number)"},
      {"task", FlagType::kInt, "0", "task (job) ID"},
      {"logs", FlagType::kBool, "false", "fetch and print logs for selected task(s)"},
  };
  logs.run = runLogs;
  return logs;
}

}  // namespace norvo::forgejo
