// The forge event record: what the relay posts to every URL registered for a repository (the
// dispatcher's /wakeup among them), one JSON object per event.
//
// The relay writes it with wakeupEventJson and the dispatcher reads it with decodeWakeupEvent;
// a record written by the one reads back whole in the other. Pure functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo::protocol {

// One forge event. Optional fields are empty (or 0) when absent or null.
struct wakeupEvent {
  std::string Event{};
  std::string Repo{};  // owner/name, straight from the sender
  std::int64_t Issue = 0;
  std::string Title{};
  std::string User{};
  std::string Comment{};
  std::string Branch{};
  std::string Status{};
};

// The record as JSON: members in field order, "event" and "repo" always, the others left out
// when empty or 0. No white space, no trailing line feed.
std::string wakeupEventJson(const wakeupEvent& event);

// Decodes exactly one JSON value (white space around it allowed) into an event. Keys match
// without regard to letter case; null counts as absent, and so does a whole body of null. A
// value of the wrong type, or a body that is not an object, fails.
Result<wakeupEvent> decodeWakeupEvent(std::string_view body);

}  // namespace norvo::protocol
