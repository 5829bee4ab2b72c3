// The `agent` group and its one-shot leaves: register and deregister (one relay call each, for
// scripts and for cleaning up a registration that a listener left behind), slot-info and done.
#include "src/agent/agent_command.h"

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "src/agent/slot_identity.h"
#include "src/common/build_config.h"
#include "src/agent/slot_release.h"
#include "src/relay/relay_client.h"

namespace norvo::agent {

namespace {

// One row per relay verb, so register and deregister share one run function and differ only in
// their wording and in which relay call they make.
struct OneShot {
  std::string_view verb;     // "register": in "--url is required for register"
  std::string_view context;  // "registering": wraps the relay's error
  std::string_view done;     // "registered": the confirmation line
  Status (*call)(std::string_view relayURL, const relay::agentRegistration& record);
};

// Both rows have static storage, which the reference captured in oneShotCommand's run relies on:
// the command may run long after oneShotCommand returns.
constexpr OneShot kRegister{"register", "registering", "registered", &relay::relayRegister};
constexpr OneShot kDeregister{"deregister", "deregistering", "deregistered", &relay::relayDeregister};

// Both checks come before any network call, and a missing --issue and --branch is reported ahead
// of a missing --url; unlike wakeup, no URL is auto-detected here.
Status runOneShot(const OneShot& kind, const cli::Invocation& flags) {
  // Any non-zero issue counts as set, negative numbers included.
  if (flags.integer("issue") == 0 && flags.string("branch").empty()) {
    return fail("one of --issue or --branch is required");
  }
  const std::string& url = flags.string("url");
  if (url.empty()) return fail(fmt::format("--url is required for {}", kind.verb));

  const std::string& relayURL = flags.string("relay");
  // The record holds the --repo, --issue and --branch values with the given url.
  relay::agentRegistration record = registrationFromFlags(flags, url);
  if (Status sent = kind.call(relayURL, record); !sent) {
    // The relay's error is prefixed with the row's context, e.g. "registering: <cause>".
    return fail(Error::wrap(kind.context, sent.error()));
  }
  // For register this prints e.g. "registered: relay=<relay URL> repo=hollin/norvo url=<url>"; the
  // flush lets a script reading the output see the line at once.
  flags.out() << fmt::format("{}: relay={} repo={} url={}\n", kind.done, relayURL, record.Repo,
                             record.URL)
              << std::flush;
  return {};
}

// The relay flags are appended after any flags already on the command.
cli::Command oneShotCommand(const OneShot& kind, std::string shortText) {
  cli::Command command;
  command.use = std::string(kind.verb);
  command.shortText = std::move(shortText);
  // kind is captured by reference, so only objects that outlive the command, such as kRegister and
  // kDeregister, may be passed in.
  command.run = [&kind](const cli::Invocation& flags) { return runOneShot(kind, flags); };
  addRelayFlags(command);
  return command;
}

// An explicit --slot wins; otherwise the slot is the whole base name of the enclosing slot
// directory, e.g. "norvo-slot-2", so a failed auto-detection ends the command before anything is
// sent.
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
  // --dispatcher-url defaults to kDefaultDispatcherURL here, so done always notifies, unlike
  // wakeup, whose empty default skips the notification.
  if (Status sent = notifyDispatcherDone(flags.string("dispatcher-url"), slot); !sent) {
    return fail(Error::wrap("notifying dispatcher", sent.error()));
  }
  flags.out() << fmt::format("slot {} marked free\n", slot) << std::flush;
  return {};
}

// The printed name is the whole directory base name and the port is N + 19998, e.g. norvo-slot-2
// gives slot=norvo-slot-2 and port=20000.
cli::Command slotInfoCommand() {
  cli::Command command;
  command.use = "slot-info";
  command.shortText = "Print the slot name and wakeup listener port for the current worktree";
  command.longText =
      "Derives the slot name and wakeup listener port from the current working\n"
      "directory path. Slot directories follow the naming convention norvo-slot-N,\n"
      "where N maps to a fixed port: slot-1=19999, slot-2=20000, slot-3=20001, etc.\n"
      "\n"
      "Prints two lines:\n"
      "  slot=slot-N\n"
      "  port=NNNNN\n"
      "\n"
      "Use this at the start of a session to discover your slot's identity without\n"
      "consulting the documentation:\n"
      "\n"
      "  eval $(norvo agent slot-info)   # sets $slot and $port in your shell\n"
      "  norvo agent wakeup --branch feat/foo --slot $slot --dispatcher-url http://127.0.0.1:18081";
  // slot-info has no flags, and its failure is currentSlotInfo's own error, unwrapped.
  command.run = [](const cli::Invocation& flags) -> Status {
    Result<SlotInfo> info = currentSlotInfo();
    if (!info) return fail(info.error());
    flags.out() << fmt::format("slot={}\nport={}\n", info->name, info->port) << std::flush;
    return {};
  };
  return command;
}

cli::Command doneCommand() {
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
  // The empty --slot default is what runDone reads as "auto-detect".
  command.flags = {
      {"slot", cli::FlagType::kString, "", "slot name (default: auto-detected from worktree path)"},
      {"dispatcher-url", cli::FlagType::kString, std::string(kDefaultDispatcherURL),
       "dispatcher base URL"},
  };
  command.run = runDone;
  return command;
}

}  // namespace

// The five flags are appended, so a leaf's own flags, such as wakeup's --port, stay listed before
// them.
void addRelayFlags(cli::Command& command) {
  command.flags.push_back(cli::Flag{
      .name = "relay",
      .type = cli::FlagType::kString,
      .defaultValue = config::kRelayUrl,
      .help = "Relay base URL",
  });
  command.flags.push_back(cli::Flag{
      .name = "repo",
      .type = cli::FlagType::kString,
      .defaultValue = "hollin/norvo",
      .help = "repo in owner/name form",
  });
  // The default 0 is the value runOneShot and runWakeup read as "no issue given".
  command.flags.push_back(cli::Flag{
      .name = "issue",
      .type = cli::FlagType::kInt,
      .defaultValue = "0",
      .help = "issue or PR number to watch (mutually exclusive with --branch)",
  });
  command.flags.push_back(cli::Flag{
      .name = "branch",
      .type = cli::FlagType::kString,
      .defaultValue = "",
      .help = "branch to watch for CI events (mutually exclusive with --issue)",
  });
  // The empty default makes register and deregister fail, while wakeup fills in a URL from the LAN
  // address.
  command.flags.push_back(cli::Flag{
      .name = "url",
      .type = cli::FlagType::kString,
      .defaultValue = "",
      .help = "wakeup URL the relay should POST to (default: auto-detected LAN IP)",
  });
}

// url is passed apart from the flags because a caller may derive it, as wakeup does from the LAN
// IP and port.
relay::agentRegistration registrationFromFlags(const cli::Invocation& flags, std::string url) {
  return relay::agentRegistration{
      .Repo = flags.string("repo"),
      .Issue = flags.integer("issue"),
      .Branch = flags.string("branch"),
      .URL = std::move(url),
  };
}

// The leaves are added in the order the header promises: wakeup, register, deregister, slot-info,
// done.
cli::Command agentCommand() {
  cli::Command agent{
      .use = "agent",
      .shortText = "Agent session utilities (relay registration, wakeup listener)",
  };
  agent.add(wakeupCommand());
  agent.add(oneShotCommand(kRegister, "Register a wakeup URL with the relay (one-shot)"));
  agent.add(oneShotCommand(kDeregister, "Deregister a wakeup URL from the relay (one-shot)"));
  agent.add(slotInfoCommand());
  agent.add(doneCommand());
  return agent;
}

}  // namespace norvo::agent
