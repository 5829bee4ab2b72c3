// Forge events as the relay posts them to the dispatcher's /wakeup, and the "/claude" command.
//
// decodeWakeupEvent and parseClaudeCommand are pure functions, safe from any thread. The handler
// that acts on an event, Dispatcher::HandleWakeup, lives with the Dispatcher (dispatcher.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo::dispatcher {

// One forge event. Optional fields are empty (or 0) when absent or null.
struct wakeupEvent {
  std::string Event;
  std::string Repo;  // owner/name, straight from the sender
  std::int64_t Issue = 0;
  std::string Title;
  std::string User;
  std::string Comment;
  std::string Branch;
  std::string Status;
};

// Decodes exactly one JSON value (white space around it allowed) into an event. Keys match
// without regard to letter case; null counts as absent, and so does a whole body of null. A
// value of the wrong type, or a body that is not an object, fails.
Result<wakeupEvent> decodeWakeupEvent(std::string_view body);

struct ClaudeCommand {
  bool found = false;
  bool stop = false;   // "/claude stop" or "/claude cancel"
  std::string intent;  // the rest of the command's line; empty for a stop
};

// Finds the first "/claude" (any letter case) in a comment. The command runs to the end of the
// first non-blank line after it.
ClaudeCommand parseClaudeCommand(std::string_view comment);

}  // namespace norvo::dispatcher
