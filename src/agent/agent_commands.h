// The `agent` command group: what runs inside a slot's worktree.
#pragma once

#include "src/cli/command.h"

namespace norvo::agent {

// Adds the `agent` group with wakeup, register, deregister, slot-info and done, in that order.
void registerAgentCommands(cli::Command& root);

// Each adds its leaf to the `agent` group; each is defined beside the concept it runs.
void addWakeupCommand(cli::Command& agent);    // wakeup_listener.cc
void addRelayCommands(cli::Command& agent);    // relay_commands.cc: register, deregister
void addSlotInfoCommand(cli::Command& agent);  // slot_identity.cc
void addDoneCommand(cli::Command& agent);      // slot_release.cc

}  // namespace norvo::agent
