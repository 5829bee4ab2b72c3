// Process-wide settings that the two long-running services make at start.
//
// This is the one place that knows platform differences in these limits; the rest of the code
// asks it. Call from the command's own thread before any server starts.
#pragma once

#include <cstddef>

namespace norvo {

// Raises the soft limit on open files towards the hard limit (on macOS at most OPEN_MAX, as
// setrlimit refuses more there), so that connection caps in the thousands are real. Returns the
// soft limit in force afterwards; a refusal leaves the old limit, which is returned.
std::size_t raiseOpenFileLimit();

// The soft limit on open files now in force.
std::size_t openFileLimit();

// A connection cap of `wanted`, lowered so that connections leave `reserve` descriptors of the
// open-file limit for everything else (the listening socket, pipes, outgoing calls, logs).
std::size_t connectionCapWithin(std::size_t wanted, std::size_t reserve = 64);

// Large allocations (bodies, their copies) are taken from and returned to the system directly
// instead of staying in the allocator's heap after they are freed. For a service that receives
// large bodies now and then.
void returnLargeAllocationsToTheSystem();

// Hands memory the allocator holds but no longer uses back to the system. Costs a walk of the
// heap: for after a large body, not after every request.
void releaseFreedMemory();

// Writing to a pipe or socket whose reader is gone then fails with EPIPE instead of ending the
// process with SIGPIPE.
void ignoreBrokenPipes();

}  // namespace norvo
