// `agent register` and `agent deregister`: one relay call each, for scripts and for cleaning up a
// registration that a listener left behind.
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "src/agent/agent_commands.h"
#include "src/relay/relay_client.h"

namespace norvo::agent {

using relay::agentRegistration;
using relay::registrationFromFlags;
using relay::addRelayFlags;
using relay::relayRegister;
using relay::relayDeregister;
namespace {

struct OneShot {
  std::string_view verb;     // "register": in "--url is required for register"
  std::string_view context;  // "registering": wraps the relay's error
  std::string_view done;     // "registered": the confirmation line
  Status (*call)(std::string_view relayURL, const agentRegistration& record);
};

constexpr OneShot kRegister{"register", "registering", "registered", &relayRegister};
constexpr OneShot kDeregister{"deregister", "deregistering", "deregistered", &relayDeregister};

Status runOneShot(const OneShot& kind, const cli::Invocation& flags) {
  // Any non-zero issue counts as set, negative numbers included.
  if (flags.integer("issue") == 0 && flags.string("branch").empty()) {
    return fail("one of --issue or --branch is required");
  }
  const std::string& url = flags.string("url");
  if (url.empty()) return fail(fmt::format("--url is required for {}", kind.verb));

  const std::string& relay = flags.string("relay");
  agentRegistration record = registrationFromFlags(flags, url);
  if (Status sent = kind.call(relay, record); !sent) {
    return fail(Error::wrap(kind.context, sent.error()));
  }
  fmt::print(stdout, "{}: relay={} repo={} url={}\n", kind.done, relay, record.Repo, record.URL);
  std::fflush(stdout);
  return {};
}

cli::Command oneShotCommand(const OneShot& kind, std::string shortText) {
  cli::Command command;
  command.use = std::string(kind.verb);
  command.shortText = std::move(shortText);
  command.run = [&kind](const cli::Invocation& flags) { return runOneShot(kind, flags); };
  addRelayFlags(command);
  return command;
}

}  // namespace

void addRelayCommands(cli::Command& agent) {
  agent.add(oneShotCommand(kRegister, "Register a wakeup URL with the relay (one-shot)"));
  agent.add(oneShotCommand(kDeregister, "Deregister a wakeup URL from the relay (one-shot)"));
}

}  // namespace norvo::agent
