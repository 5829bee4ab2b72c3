// The `agent` command group: what runs inside a slot's worktree (the wakeup listener, one-shot
// relay registration, the slot's identity and the end of its work).
#pragma once

#include <string>

#include "src/cli/command.h"
#include "src/relay/relay_client.h"

namespace norvo::agent {

// The group with wakeup, register, deregister, slot-info and done, in that order.
cli::Command agentCommand();

// The long-running leaf, kept in its own file (wakeup_command.cc).
cli::Command wakeupCommand();

// The flags the relay-facing leaves share: --relay, --repo, --issue, --branch, --url.
void addRelayFlags(cli::Command& command);
// The registration those flags describe, with url as the URL.
relay::agentRegistration registrationFromFlags(const cli::Invocation& flags, std::string url);

}  // namespace norvo::agent
