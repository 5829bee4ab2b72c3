// A request waiting for a free slot, and how it is written as JSON: the same object in the
// state file's queue and in GET /queue (which leaves the title out).
//
// Thread-safety: plain values and a pure function.
#pragma once

#include <cstdint>
#include <string>

#include "src/common/json/json_writer.h"
#include "src/common/time_format.h"

namespace norvo::dispatcher {

// A request waiting for a slot: what a dispatch message needs, and when it joined the queue.
struct queuedRequest {
  std::string Repo;
  std::int64_t Issue = 0;
  std::string Title;
  std::string User;
  std::string Intent;
  WallTime QueuedAt = kZeroTime;
};

// Which fields a written request carries beyond repo, issue, user, intent and queued_at.
enum class QueuedTitle {
  kOmit,     // GET /queue
  kInclude,  // the state file, which must hold all a dispatch message needs
};

// Writes the request as one JSON object, keys in the order repo, issue, [title,] user, intent,
// queued_at.
void writeQueuedRequest(JsonWriter& w, const queuedRequest& request, QueuedTitle title);

}  // namespace norvo::dispatcher
