// The answer of the wakeup listener's GET /pending: the stored notification bodies, oldest
// first, as one JSON array.
//
// Pure functions, safe to call from any thread. A long list is compacted by this thread and one
// helper it starts and joins, where the machine has more than one core.
#pragma once

#include <string>
#include <vector>

namespace norvo::agent {

// One JSON array of the bodies and a line feed, as pieces to send one after the other: each
// body's piece is its separator ("[" before the first, "," before the others) and the body
// compacted when it is one JSON text, or else (the empty body included) a JSON string of its
// bytes, so that no notification is lost and the answer stays one valid JSON array; the last
// piece closes the array.
//
// Each body is rewritten over its own storage where its piece fits there (compaction only
// shrinks a pretty-printed body), so the answer needs no buffer of its own: the bodies become it.
std::vector<std::string> pendingJsonPieces(std::vector<std::string> bodies);

// The same answer as one string.
std::string pendingJson(std::vector<std::string> bodies);

}  // namespace norvo::agent
