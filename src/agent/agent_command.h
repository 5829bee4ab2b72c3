// The `agent` command group: what runs inside a slot's worktree (the wakeup listener, one-shot
// relay registration, the slot's identity and the end of its work).
#pragma once

#include "src/cli/command.h"

namespace norvo::agent {

// The group with wakeup, register, deregister, slot-info and done, in that order.
cli::Command agentCommand();

// The long-running leaf, kept in its own file (wakeup_command.cc).
cli::Command wakeupCommand();

}  // namespace norvo::agent
