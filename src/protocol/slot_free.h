// The slot-free request: a slot telling the dispatcher that its work is done, {"slot":"<name>"}
// posted to the dispatcher's kSlotFreePath. `agent done` and `agent wakeup` at its end send it;
// the dispatcher marks the named slot free.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace norvo::protocol {

inline constexpr std::string_view kSlotFreePath = "/slot/free";

struct slotFreeRequest {
  std::string Slot;
};

// {"slot":"<name>"} without white space or trailing line feed.
std::string slotFreeJson(const slotFreeRequest& request);

// The request in a body. Only the first JSON value counts and whatever follows it is ignored;
// a body that is not JSON, not an object, or whose "slot" (any letter case) is absent, null or
// not a string, gives an empty Slot, which names no slot.
slotFreeRequest decodeSlotFree(std::string_view body);

}  // namespace norvo::protocol
