// Running two programs as a pipeline, `first | second`.
//
// runPipeline runs them: the first one's standard output is the second one's
// standard input, a pipe between the two children that never passes through this
// process, so both run at once and neither side's output is ever held whole in between. Only the
// second one's standard output is collected, in blocks (no single growing buffer, whose
// reallocation would briefly need room for two copies).
//
// Thread-safety: runPipeline may be called from several threads at once; each call owns its
// children.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "src/common/error.h"
#include "src/common/os/process_spec.h"

namespace norvo {

// How one child of a pipeline ended.
struct PipelineChild {
  bool started = false;
  // Success (exit status 0), or why not, worded as runProcess words it. A child that was not
  // started because the other one could not be found or started stays a success here.
  Status status = {};
  // Ended by SIGPIPE: it wrote after its reader had gone.
  bool brokenPipe = false;
};

// Large enough to hold whole huge pages, small enough to waste little at the end.
inline constexpr std::size_t kPipelineBlockSize = std::size_t{4} << 20;

struct PipelineOutput {
  PipelineChild first;
  PipelineChild second;
  // The second child's standard output, in order, in blocks of at most kPipelineBlockSize bytes.
  std::vector<std::string> out;
  std::string err;  // the second child's standard error; empty unless StderrMode::kCapture
  // The first child's standard error; empty unless its spec says StderrMode::kCapture.
  std::string firstErr;
};

// Runs `first | second` to the end of both. Both programs are looked up before either starts:
// when one is missing, neither runs and that child's status says why. The first child's standard
// input is /dev/null (its spec's input is not used); the second one's is the pipe (its spec's
// input is not used either). Each child's standard error is ours or captured, as its spec says. A child that ends early never leaves the other blocked: when the
// second one exits, the first one's next write fails (SIGPIPE); when the first one exits, the
// second one reads the end of its input. Both children are always reaped.
PipelineOutput runPipeline(const ProcessSpec& first, const ProcessSpec& second);

}  // namespace norvo
