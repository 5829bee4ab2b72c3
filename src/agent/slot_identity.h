// Slot identity: which slot a process runs in, learned from the path of its worktree.
//
// Slot N's worktree lives in a directory whose base name is "norvo-slot-N" (anywhere on disk);
// its wakeup listener listens on port N + 19998. The slot's name is that whole base name as
// spelled in the path, so the dispatcher must be configured with the directory names.
//
// slotPort and slotInfoFromPath are pure functions of their arguments; currentSlotInfo reads the
// process's working directory and the PWD variable. All are safe to call from any thread, but
// the working directory itself is process-wide state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/error.h"

namespace norvo::agent {

inline constexpr std::int64_t kSlotPortBase = 19998;

struct SlotInfo {
  std::string name;  // the whole base name of the slot directory, e.g. "norvo-slot-2"
  std::int64_t port = 0;
};

// n + 19998, without a range check (slot numbers past 45537 give no valid TCP port).
std::int64_t slotPort(std::int64_t n);

// Walks from path outwards, element by element, and returns the innermost element whose name
// scans as "norvo-slot-" followed by a positive number. Looks only at the text, never at the
// file system. Fails with "not inside a norvo-slot-N worktree (current path: <path>)".
Result<SlotInfo> slotInfoFromPath(std::string_view path);

// The working directory: PWD when it is absolute and names the same directory (so a slot reached
// through a symbolic link keeps the link's name), else the system's own path. Fails with
// "getting working directory: <cause>".
Result<std::string> workingDirectory();

// slotInfoFromPath of the working directory.
Result<SlotInfo> currentSlotInfo();

}  // namespace norvo::agent
