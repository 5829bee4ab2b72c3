/*
 * Builds the `workflow` command group, whose `list` and `run` subcommands share the --host and
 * --repo flags. Each run function makes a Forgejo client from those two flags, calls it once, and
 * writes its result to the invocation's output stream. `list` prints either a padded table or a
 * JSON array. `run` checks its --input items before any client is made.
 */
#include "src/forgejo/workflow_command.h"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "src/common/build_config.h"
#include "src/common/json/json_writer.h"
#include "src/common/quote.h"
#include "src/common/text.h"

namespace norvo::forgejo {
namespace {

constexpr const char* kDefaultRepo = "hollin/norvo";

// Writes exactly text.size() bytes, so text that is not NUL-terminated is written as it is.
void write(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Each subcommand receives its own copy of these two flags and then appends its own flags after
// them.
std::vector<cli::Flag> clientFlags() {
  return {
      {"host", cli::FlagType::kString, config::kForgejoHost, "Forgejo hostname"},
      {"repo", cli::FlagType::kString, kDefaultRepo, "repo in owner/name form"},
  };
}

Status runList(const cli::Invocation& invocation) {
  Result<forgejoClient> client =
      newForgejoClient(invocation.string("host"), invocation.string("repo"));
  if (!client) return fail(client.error());
  auto files = client->listWorkflows();
  if (!files) return fail(Error::wrap("listing workflows", files.error()));
  // JSON is checked before emptiness, so an empty repository prints "[]" rather than the message,
  // and a JSON reader always gets an array.
  if (invocation.boolean("json")) {
    printWorkflowsJson(invocation.out(), *files);
    return {};
  }
  if (files->empty()) {
    write(invocation.out(), "no workflows found\n");
    return {};
  }
  printWorkflows(invocation.out(), *files);
  return {};
}

Status runDispatch(const cli::Invocation& invocation) {
  // Inputs are parsed before the client is made, so a malformed --input fails without reaching the
  // server.
  auto inputs = parseInputs(invocation.list("input"));
  if (!inputs) return fail(inputs.error());
  Result<forgejoClient> client =
      newForgejoClient(invocation.string("host"), invocation.string("repo"));
  if (!client) return fail(client.error());
  // at(0) cannot throw here because exactArgs = 1 makes the command layer refuse any other
  // argument count first.
  const std::string& workflow = invocation.args().at(0);
  const std::string& ref = invocation.string("ref");
  if (Status sent = client->dispatchWorkflow(workflow, ref, *inputs); !sent) {
    return fail(Error::wrap("dispatching workflow", sent.error()));
  }
  write(invocation.out(), fmt::format("Dispatched {} on ref {}\n", workflow, quote(ref)));
  return {};
}

}  // namespace

void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files) {
  write(out, padRight("FILE", 40) + " PATH\n");
  // The rule is always 80 dashes, however long the names or paths are.
  write(out, std::string(80, '-') + "\n");
  for (const workflowFile& file : files) {
    write(out, padRight(file.Name, 40) + " " + file.Path + "\n");
  }
}

void printWorkflowsJson(std::ostream& out, const std::vector<workflowFile>& files) {
  JsonWriter json;
  json.beginArray();
  for (const workflowFile& file : files) {
    json.beginObject().key("name").string(file.Name).key("path").string(file.Path).endObject();
  }
  json.endArray();
  write(out, json.take() + "\n");
}

Result<std::map<std::string, std::string>> parseInputs(const std::vector<std::string>& items) {
  std::map<std::string, std::string> inputs;
  for (const std::string& item : items) {
    // The split is at the first "=": "a=b=c" gives key "a" and value "b=c", "a=" gives an empty
    // value, and "=x" is refused because its key is empty.
    std::size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) {
      return fail(fmt::format("invalid argument {} for \"--input\" flag: want key=value",
                              quote(item)));
    }
    inputs.insert_or_assign(item.substr(0, eq), item.substr(eq + 1));
  }
  return inputs;
}

cli::Command newWorkflowCommand() {
  cli::Command group;
  group.use = "workflow";
  group.shortText = "Manage Forgejo Actions workflows";

  cli::Command list;
  list.use = "list";
  list.shortText = "List all workflows in the repo";
  list.flags = clientFlags();
  // The kBool flag defaults to "false", so without --json the table is printed.
  list.flags.push_back({"json", cli::FlagType::kBool, "false",
                        "print the workflows as one JSON array (keys: name, path)"});
  list.run = runList;
  group.add(std::move(list));

  cli::Command run;
  run.use = "run <workflow-file>";
  run.shortText = "Dispatch a workflow_dispatch event";
  run.longText =
      "Trigger a workflow_dispatch event for a workflow.\n"
      "\n"
      "The workflow argument is the filename of the workflow (e.g. "
      "publish-homebrew-packages.yml).\n"
      "\n"
      "Examples:\n"
      "  norvo ci workflow run publish-homebrew-packages.yml\n"
      "  norvo ci workflow run ci.yml --ref feat/my-branch";
  run.flags = clientFlags();
  run.flags.push_back({"ref", cli::FlagType::kString, "main",
                       "git ref (branch, tag, or SHA) to run the workflow on"});
  run.flags.push_back({"input", cli::FlagType::kStringList, "",
                       "workflow input as key=value, split at the first \"=\" (repeatable)"});
  run.run = runDispatch;
  // The argument count is checked before the run function, so no token is looked up for a
  // malformed call.
  run.exactArgs = 1;
  group.add(std::move(run));
  return group;
}

}  // namespace norvo::forgejo
