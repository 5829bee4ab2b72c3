// Forge events as the relay posts them to the dispatcher's /wakeup, and the "/claude" command.
//
// The record and its decoder are shared with the relay (src/protocol/forge_event.h), named here as
// the dispatcher uses them. decodeWakeupEvent and parseClaudeCommand are pure functions, safe
// from any thread. The handler that acts on an event, Dispatcher::HandleWakeup, lives with the
// Dispatcher (dispatcher.h).
#pragma once

#include <string>
#include <string_view>

#include "src/protocol/forge_event.h"

namespace norvo::dispatcher {

using protocol::decodeWakeupEvent;
using protocol::wakeupEvent;

struct ClaudeCommand {
  bool found = false;
  bool stop = false;   // "/claude stop" or "/claude cancel"
  std::string intent;  // the rest of the command's line; empty for a stop
};

// Finds the first "/claude" (any letter case) in a comment. The command runs to the end of the
// first non-blank line after it.
ClaudeCommand parseClaudeCommand(std::string_view comment);

}  // namespace norvo::dispatcher
