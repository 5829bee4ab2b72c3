/*
 * Implements `ci logs`. runLogs parses the two duration flags, gathers all flags into a LogsFlags,
 * refuses misleading flag combinations, creates the Forgejo client, and then picks one mode.
 * --task with --logs prints one task's log blocks. --watch polls a run until it ends. --run alone
 * lists the run's tasks or prints their logs. Otherwise it lists the runs for a PR's branch, a
 * given branch, or main. The table and JSON printers sit outside the anonymous namespace, and
 * newLogsCommand ties the flag table to runLogs.
 */
#include "src/forgejo/ci_logs_command.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "src/common/build_config.h"
#include "src/common/json/json_writer.h"
#include "src/common/os/signals.h"
#include "src/common/quote.h"
#include "src/common/text.h"
#include "src/forgejo/task_logs.h"

namespace norvo::forgejo {
namespace {

constexpr std::string_view kEllipsis = "…";
// Each poll of --watch gives up after this long, so that a Forgejo that stops answering cannot
// hold the wait past a Ctrl-C (the signal is taken between polls).
constexpr std::chrono::seconds kWatchRequestTimeout{30};

// Writes exactly the view's bytes; the view need not end in a null character.
void write(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// text when it fits in limit bytes, else its first limit-1 bytes and "…" (a cut may split a
// character: lengths are counted in bytes).
std::string shorten(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // kEllipsis is three bytes in UTF-8, so a cut result is limit + 2 bytes long. For example, a
  // 20-byte ref with limit 14 keeps 13 bytes and becomes 16.
  return std::string(text.substr(0, limit - 1)) + std::string(kEllipsis);
}

// One snapshot of the command's flags. Zero in pr, run or task means the flag was not given, and
// runLogs chooses its mode from these.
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
  bool json = false;
  bool failed = false;
  bool watch = false;
  std::chrono::milliseconds interval{0};
  std::chrono::milliseconds timeout{0};  // 0: no limit
};

Result<std::vector<std::string>> fetchLogs(std::ostream& out, const LogsFlags& flags,
                                           std::int64_t taskID) {
  // kubectl writes its complaints straight to our standard error; what we printed so far must
  // come out first.
  out.flush();
  // Returns the log helper's error unchanged; the caller decides whether that ends the command or
  // only skips one task.
  return fetchTaskLogBlocks(flags.namespace_, flags.deployment, flags.container, flags.logPrefix,
                            flags.repo, taskID);
}

void writeBlocks(std::ostream& out, const std::vector<std::string>& blocks) {
  for (const std::string& block : blocks) write(out, block);
}

// A number of seconds, fractions allowed ("0.5"); positive, or also zero when zeroAllowed.
Result<std::chrono::milliseconds> parseSeconds(std::string_view flag, std::string_view text,
                                               bool zeroAllowed) {
  double seconds = 0;
  // from_chars must consume the whole text, so "5s" or " 5" fail while "0.5" gives 500 ms.
  // Infinity and NaN fail isfinite, and the 1e9 cap keeps the millisecond count well inside the
  // integer's range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  bool valid = ec == std::errc() && end == text.data() + text.size() && std::isfinite(seconds) &&
               (seconds > 0 || (zeroAllowed && seconds == 0)) && seconds <= 1e9;
  if (!valid) {
    return fail(fmt::format("invalid argument {} for \"--{}\" flag: want a {} number of seconds",
                            quote(text), flag, zeroAllowed ? "non-negative" : "positive"));
  }
  // Never round a positive value down to no wait at all.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(seconds));
  // For example, "0.0004" casts to 0 ms and is raised to 1 ms, while "0" with zeroAllowed stays 0.
  if (seconds > 0 && ms.count() == 0) ms = std::chrono::milliseconds(1);
  return ms;
}

// Combinations of the opt-in flags that could only be misread: refused before anything is
// asked, so an agent never mistakes a listing for the outcome of a wait.
Status checkOptIns(const LogsFlags& flags) {
  // logsMode matches the paths that actually print logs. --logs without --task or --run leads to
  // the run listing, so --json is allowed alongside it.
  const bool logsMode = flags.logs && (flags.task != 0 || flags.run != 0);
  // Checked in order, so --watch without --run is reported before a --watch and --json clash.
  if (flags.watch && flags.run == 0) return fail("--watch needs --run");
  if (flags.watch && (flags.logs || flags.json)) {
    return fail("--watch cannot be combined with --logs or --json");
  }
  if (flags.failed && flags.run == 0) return fail("--failed needs --run");
  if (flags.json && logsMode) return fail("--json cannot be combined with --logs");
  return {};
}

// A run, job or task in one of these states has ended for good.
bool isFinal(std::string_view status) {
  // Any other status keeps --watch polling and makes --logs skip the task's log.
  return status == "success" || status == "failure" || status == "cancelled" ||
         status == "skipped";
}

// Skipped counts as success for --watch's result, as the flag's help text states.
bool taskSucceeded(std::string_view status) { return status == "success" || status == "skipped"; }

// The tasks that say how each job ended: after a re-run the older attempts' tasks stay listed,
// so only the newest task (highest id) of each job name counts.
std::vector<ciTask> newestTaskPerJob(const std::vector<ciTask>& tasks) {
  std::map<std::string, ciTask> newest;
  for (const ciTask& task : tasks) {
    // Keeps the first task of each name and replaces it only with a higher ID. For example, tasks
    // {7 "build" failure, 9 "build" success} leave task 9, so a re-run that passed counts as
    // success.
    auto [at, added] = newest.try_emplace(task.Name, task);
    if (!added && task.ID > at->second.ID) at->second = task;
  }
  std::vector<ciTask> counted;
  // The result is ordered by job name, not by ID.
  for (auto& [name, task] : newest) counted.push_back(std::move(task));
  return counted;
}

// Polls the run and its tasks, printing a line per task status change, until the run itself has
// ended. Its tasks alone cannot tell: a job waiting on another has no task yet, and a job
// cancelled while waiting never gets one.
Status watchRun(std::ostream& out, const forgejoClient& client, const LogsFlags& flags) {
  // Subscribed before polling starts, so that waitFor() below can end a pause early.
  auto signals = SignalQueue::subscribe();
  if (!signals) return fail(signals.error());
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  // A zero timeout leaves deadline empty; the loop then ends only when the run ends, a request
  // fails, or waitFor reports a signal.
  if (flags.timeout.count() > 0) deadline = Clock::now() + flags.timeout;
  std::map<std::int64_t, std::string> shown;  // task id -> status last printed

  for (;;) {
    // The run first: once it has ended, the tasks read after it have ended too.
    auto run = client.runByIndex(flags.run);
    if (!run) return fail(Error::wrap("fetching run", run.error()));
    auto tasks = client.tasksForRun(flags.run);
    if (!tasks) return fail(Error::wrap("fetching tasks", tasks.error()));
    for (const ciTask& task : *tasks) {
      // A task is printed when first seen and whenever its status differs from the last one
      // printed, so unchanged polls print nothing.
      auto [at, added] = shown.try_emplace(task.ID, task.Status);
      if (!added && at->second == task.Status) continue;
      at->second = task.Status;
      write(out, fmt::format("Task {}: {} [{}]\n", task.ID, task.Name, task.Status));
    }
    out.flush();
    // A failed newest task is reported before the run's own status is considered. For example, 3
    // jobs with one newest task in failure give "run 12: 1 of 3 tasks failed" for run 12.
    if (isFinal(run->Status)) {
      std::vector<ciTask> counted = newestTaskPerJob(*tasks);
      auto failed = std::ranges::count_if(
          counted, [](const ciTask& task) { return !taskSucceeded(task.Status); });
      if (failed > 0) {
        return fail(
            fmt::format("run {}: {} of {} tasks failed", flags.run, failed, counted.size()));
      }
      // Covers a run that ended badly while its newest tasks all succeeded, or while it had no
      // tasks at all, as with a job cancelled before it got one.
      if (!taskSucceeded(run->Status)) {
        return fail(fmt::format("run {} ended {}", flags.run, run->Status));
      }
      return {};
    }
    std::chrono::milliseconds pause = flags.interval;
    if (deadline) {
      // Rounded up, so a fraction of a millisecond left still counts as time to wait, and the
      // pause is clipped to the deadline. For example, a 5 s interval with 2 s left waits 2 s; the
      // next pass polls once more and then times out unless the run has ended.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return fail(fmt::format("waiting for run {}: timed out", flags.run));
      pause = std::min(pause, left);
    }
    // A true result from waitFor ends the watch as interrupted.
    if ((*signals)->waitFor(pause)) {
      return fail(fmt::format("waiting for run {}: interrupted", flags.run));
    }
  }
}

Status listTasks(std::ostream& out, std::ostream& err, const forgejoClient& client,
                 const LogsFlags& flags) {
  // Fetched before the --failed filter, so an empty run and a run with no failures give different
  // messages.
  auto tasks = client.tasksForRun(flags.run);
  if (!tasks) return fail(Error::wrap("fetching tasks", tasks.error()));
  if (tasks->empty()) {
    write(out, flags.json ? "[]\n" : fmt::format("no tasks found for run {}\n", flags.run));
    return {};
  }
  if (flags.failed) {
    std::erase_if(*tasks, [](const ciTask& task) { return task.Status != "failure"; });
    // With --json, an empty filtered list still reaches printTaskListJson as an empty array.
    if (tasks->empty() && !flags.json) {
      write(out, fmt::format("no failed tasks in run {}\n", flags.run));
      return {};
    }
  }
  if (flags.json) {
    printTaskListJson(out, *tasks);
    return {};
  }
  if (flags.logs) {
    // Each listed task gets a header. A task not yet final, or a failed fetch, is reported on err
    // and the loop goes on, so the command still succeeds.
    for (const ciTask& task : *tasks) {
      write(out, fmt::format("=== Task {}: {} [{}] ===\n", task.ID, task.Name, task.Status));
      if (!isFinal(task.Status)) {
        // Until the task ends its log lives in Forgejo's database, not in a file in the pod.
        out.flush();
        write(err, fmt::format("task {} is still {}: its log is stored once it ends\n", task.ID,
                               task.Status));
        continue;
      }
      auto log = fetchLogs(out, flags, task.ID);
      if (!log) {
        write(err, fmt::format("  error fetching logs: {}\n", log.error().text()));
        continue;
      }
      writeBlocks(out, *log);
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
  // A PR takes precedence over --branch. The branch passed with it is --branch if given, or else
  // the PR's head branch that runLogs resolved; with neither PR nor branch, the runs for "main"
  // are listed.
  if (flags.pr > 0) {
    // The PR line is left out of --json output so that stdout holds only the JSON array.
    if (!flags.json) write(out, fmt::format("PR #{} → branch: {}\n\n", flags.pr, branch));
    runs = client.runsForPR(flags.pr, branch);
  } else if (!branch.empty()) {
    runs = client.runsForBranch(branch);
  } else {
    runs = client.runsForBranch("main");
  }
  if (!runs) return fail(Error::wrap("fetching runs", runs.error()));
  if (flags.json) {
    printRunsJson(out, *runs);
    return {};
  }
  if (runs->empty()) {
    write(out, "no runs found\n");
    return {};
  }
  printRuns(out, *runs);
  write(out, "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  return {};
}

// Both durations are parsed whatever the mode, so a bad --interval fails every mode, not only
// --watch.
Status runLogs(const cli::Invocation& invocation) {
  auto interval = parseSeconds("interval", invocation.string("interval"), false);
  if (!interval) return fail(interval.error());
  auto timeout = parseSeconds("timeout", invocation.string("timeout"), true);
  if (!timeout) return fail(timeout.error());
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
      .json = invocation.boolean("json"),
      .failed = invocation.boolean("failed"),
      .watch = invocation.boolean("watch"),
      .interval = *interval,
      .timeout = *timeout,
  };
  if (Status checked = checkOptIns(flags); !checked) return fail(checked.error());

  // The token is required even by the one mode that makes no API request.
  Result<forgejoClient> client =
      newForgejoClient(flags.host, flags.repo,
                       flags.watch ? std::optional<std::chrono::milliseconds>(kWatchRequestTimeout)
                                   : std::nullopt);
  if (!client) return fail(client.error());

  // Single-task logs need no run or branch, so this mode returns before the PR look-up.
  if (flags.task != 0 && flags.logs) {
    auto log = fetchLogs(invocation.out(), flags, flags.task);
    if (!log) return fail(log.error());
    writeBlocks(invocation.out(), *log);
    return {};
  }

  std::string branch = flags.branch;
  // The PR's head is fetched before the --watch and --run dispatch, so --pr without --branch costs
  // this request even in those modes.
  if (flags.pr > 0 && branch.empty()) {
    Result<std::string> head = client->prBranch(flags.pr);
    if (!head) return fail(Error::wrap("fetching PR", head.error()));
    branch = std::move(*head);
  }

  // --watch is tested before --run because checkOptIns guarantees that --watch comes with --run.
  if (flags.watch) return watchRun(invocation.out(), *client, flags);
  if (flags.run != 0) return listTasks(invocation.out(), invocation.err(), *client, flags);
  return listRuns(invocation.out(), *client, flags, branch);
}

}  // namespace

// Fixed-width columns are padded by padRight. Only the ref and title are cut, to 14 and 40 bytes
// with shorten; an index, status or event wider than its column pushes the later columns right.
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

// The key names here are the ones the --json help text lists, so renaming one changes the
// documented output.
void printRunsJson(std::ostream& out, const std::vector<workflowRun>& runs) {
  JsonWriter json;
  json.beginArray();
  for (const workflowRun& run : runs) {
    json.beginObject()
        .key("id").integer(run.ID)
        .key("index").integer(run.IndexInRepo)
        .key("status").string(run.Status)
        .key("ref").string(run.PrettyRef)
        .key("event").string(run.Event)
        .key("title").string(run.Title)
        .key("html_url").string(run.HTMLURL)
        .endObject();
  }
  json.endArray();
  write(out, json.take() + "\n");
}

// Like printRunsJson, these keys are listed in the --json help text, so they must change together
// with it.
void printTaskListJson(std::ostream& out, const std::vector<ciTask>& tasks) {
  JsonWriter json;
  json.beginArray();
  for (const ciTask& task : tasks) {
    json.beginObject()
        .key("id").integer(task.ID)
        .key("name").string(task.Name)
        .key("status").string(task.Status)
        .key("run_number").integer(task.RunNumber)
        .key("head_branch").string(task.HeadBranch)
        .endObject();
  }
  json.endArray();
  write(out, json.take() + "\n");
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
  // interval and timeout are string flags because parseSeconds, not the flag parser, reads them as
  // fractional seconds. pr, run and task default to 0, which runLogs reads as not given.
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
      {"json", FlagType::kBool, "false",
       "print the runs or tasks as one JSON array instead of the table; keys of a run: id, "
       "index, status, ref, event, title, html_url; of a task: id, name, status, run_number, "
       "head_branch"},
      {"failed", FlagType::kBool, "false",
       "with --run: only the tasks whose status is failure (listing or --logs)"},
      {"watch", FlagType::kBool, "false",
       "with --run: print each task status change until the run has ended; fails unless the "
       "run and the newest task of each job succeeded (skipped counts as success)"},
      {"interval", FlagType::kString, "5", "seconds between polls of --watch"},
      {"timeout", FlagType::kString, "0", "seconds --watch waits at most (0: no limit)"},
  };
  // runLogs reads flags by these exact names, so renaming a flag here also means changing the key
  // it is read under.
  logs.run = runLogs;
  return logs;
}

}  // namespace norvo::forgejo
