// The answer of the wakeup listener's GET /pending: the stored notification bodies, oldest
// first, as one JSON array.
//
// A pure function, safe to call from any thread. A large answer is built by this thread and one
// helper it starts and joins, where the machine has more than one core.
#pragma once

#include <string>
#include <vector>

namespace norvo::agent {

// One JSON array of the bodies and a line feed. A body that is one JSON text goes in compacted;
// any other body (the empty one included) goes in as a JSON string of its bytes, so that no
// notification is lost and the answer stays one valid JSON array.
//
// Takes the bodies to release each one as soon as it is written: the answer of a long list is
// about as large as the list, and both are not held whole at once.
std::string pendingJson(std::vector<std::string> bodies);

}  // namespace norvo::agent
