#include "src/agent/slot_release.h"

#include <ostream>
#include <string>

#include <fmt/format.h>

#include "src/agent/agent_commands.h"
#include "src/agent/slot_identity.h"
#include "src/common/http_client.h"
#include "src/common/json_writer.h"

namespace norvo::agent {

namespace {

// The dispatcher's refusals are plain text ending in a line feed, kept as received.
constexpr http::StatusCheck kDispatcherAnswer{.accepted = http::Accepted::kBelow300,
                                              .body = http::BodyInError::kAsReceived,
                                              .wording = "HTTP "};

}  // namespace

Status notifyDispatcherDone(std::string_view dispatcherURL, std::string_view slot) {
  // The agent waits for the dispatcher however long it takes: the slot must not stay busy
  // because an answer was slow.
  const http::Client client(std::nullopt);
  return notifyDispatcherDone(client, dispatcherURL, slot);
}

Status notifyDispatcherDone(const http::Sender& sender, std::string_view dispatcherURL,
                            std::string_view slot) {
  JsonWriter body;
  body.beginObject().key("slot").string(slot).endObject();
  Result<http::ClientResponse> response =
      http::sendChecked(sender,
                        http::ClientRequest{
                            .method = "POST",
                            .url = std::string(dispatcherURL) + "/slot/free",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = body.take(),
                        },
                        kDispatcherAnswer);
  if (!response) return fail(response.error());
  return {};
}

namespace {

Status runDone(const cli::Invocation& flags) {
  std::string slot = flags.string("slot");
  if (slot.empty()) {
    Result<SlotInfo> info = currentSlotInfo();
    if (!info) {
      return fail(Error::wrap("--slot not set and could not auto-detect from path",
                              info.error()));
    }
    slot = std::move(info->name);
  }
  if (Status sent = notifyDispatcherDone(flags.string("dispatcher-url"), slot); !sent) {
    return fail(Error::wrap("notifying dispatcher", sent.error()));
  }
  flags.out() << fmt::format("slot {} marked free\n", slot) << std::flush;
  return {};
}

}  // namespace

void addDoneCommand(cli::Command& agent) {
  cli::Command command;
  command.use = "done";
  command.shortText = "Signal the dispatcher that this slot has finished its assigned work";
  command.longText =
      "Marks this slot as free in the dispatcher, making it available for the next\n"
      "assignment. Auto-detects the slot name from the current worktree path.\n"
      "\n"
      "Call this when the agent has finished its assigned work:\n"
      "\n"
      "  norvo agent done\n"
      "  norvo agent done --dispatcher-url http://127.0.0.1:18081";
  command.flags = {
      {"slot", cli::FlagType::kString, "", "slot name (default: auto-detected from worktree path)"},
      {"dispatcher-url", cli::FlagType::kString, std::string(kDefaultDispatcherURL),
       "dispatcher base URL"},
  };
  command.run = runDone;
  agent.add(std::move(command));
}

}  // namespace norvo::agent
