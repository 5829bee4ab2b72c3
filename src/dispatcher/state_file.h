// The dispatcher's durable state: slot assignments and the queue of waiting requests, kept in a
// JSON file (--state-file) so that a restarted dispatcher knows which slots are still at work.
//
// The file is one JSON object followed by a line feed:
//   {"version":1,
//    "slots":{"<name>":{"status":"busy","assigned_issue":144,"assigned_repo":"o/r",
//                       "assigned_at":"<RFC 3339>"},...},
//    "queue":[{"repo":"o/r","issue":145,"title":"...","user":"...","intent":"...",
//              "queued_at":"<RFC 3339>"},...]}
// "assigned_issue" and "assigned_repo" are left out when 0 or empty, as in GET /slots; the queue
// is oldest first. The file is replaced atomically on every change (atomic_file.h).
//
// Thread-safety: the free functions are pure or touch only the named file. A StateWriter may be
// called from several threads; it writes one snapshot at a time and never lets an older snapshot
// replace a newer one.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/common/time_format.h"
#include "src/dispatcher/queued_request.h"
#include "src/dispatcher/slot_status.h"

namespace norvo::dispatcher {

struct savedSlot {
  std::string Name;
  SlotStatus Status = SlotStatus::kFree;
  std::int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  WallTime AssignedAt = kZeroTime;
};

struct savedState {
  std::vector<savedSlot> Slots;  // in byte-wise order of name
  std::vector<queuedRequest> Queue;
};

std::string encodeState(const savedState& state);
// Fails on anything encodeState could not have written, and on a state that breaks the
// dispatcher's rules (two busy slots, or a busy slot and a queued request, for one issue; the
// same issue queued twice).
Result<savedState> decodeState(std::string_view text);

// Reads the file at start-up: nullopt when it does not exist (a first start). An unreadable,
// empty or corrupt file fails with `loading state file "<path>": <reason>`.
Result<std::optional<savedState>> loadStateFile(const std::string& path);

class StateWriter {
 public:
  explicit StateWriter(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // Writes text, the encoding of the state as of change number generation, unless a snapshot
  // of that generation or a later one has already been written. Returns once the file holds this
  // generation or a later one, or fails with the write's error.
  Status write(std::uint64_t generation, std::string_view text);

 private:
  const std::string path_;  // constant after construction

  std::mutex mu_;  // guards written_ and serialises the writes to path_
  std::uint64_t written_ = 0;
};

}  // namespace norvo::dispatcher
