// A slot's status in the dispatcher's table: free for the next issue, or busy with one. The JSON
// of /slots and of the state file spell it "free" and "busy".
#pragma once

#include <optional>
#include <string_view>

namespace norvo::dispatcher {

enum class SlotStatus { kFree, kBusy };

constexpr std::string_view slotStatusName(SlotStatus status) {
  return status == SlotStatus::kBusy ? "busy" : "free";
}

// The status a name spells exactly, or nullopt.
constexpr std::optional<SlotStatus> parseSlotStatus(std::string_view name) {
  if (name == "free") return SlotStatus::kFree;
  if (name == "busy") return SlotStatus::kBusy;
  return std::nullopt;
}

}  // namespace norvo::dispatcher
