// Running a child process to completion and collecting its output.
//
// runProcess starts one program from an argument vector with posix_spawn (never through a shell),
// looking the program up on PATH, feeds its standard input from a buffer (or connects it to
// /dev/null), collects its standard output whole and either passes its standard error through to
// ours or captures it. Input is written while output is read, so a child that writes a lot before
// it has read all of its input never blocks either side. The child inherits our environment; our
// own ends of its pipes are close-on-exec, so other children never hold them open.
//
// Failures read as the platform words them:
//   exec: "kubectl": executable file not found in $PATH   (not on PATH)
//   fork/exec /usr/bin/tool: permission denied             (found but could not be started)
//   exit status 1                                          (ran and failed)
//   signal: killed                                         (ended by a signal)
//
// runPipeline (pipeline.h) runs two programs as `first | second`.
//
// ProcessRunner is the seam in front of both: logic that runs programs takes one, so that a test
// can hand it a fake that records what would run and answers as the programs would. The children
// themselves are started by spawnChild (spawn.h).
//
// Thread-safety: runProcess and runPipeline may be called from several threads at once; each call
// owns its children. So may systemProcessRunner()'s methods.
#pragma once

#include "src/common/error.h"
#include "src/common/os/look_path.h"
#include "src/common/os/pipeline.h"
#include "src/common/os/process_spec.h"

namespace norvo {

// Runs the program to its end. On exit status 0 returns what it wrote; otherwise an error as
// listed above. A child whose standard input closes early (it exited without reading all of it)
// is judged by its exit status alone.
Result<ProcessOutput> runProcess(const ProcessSpec& spec);

// Runs programs to their end, as runProcess and runPipeline describe.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual Result<ProcessOutput> run(const ProcessSpec& spec) const = 0;
  virtual PipelineOutput runPipeline(const ProcessSpec& first, const ProcessSpec& second) const = 0;
};

// The runner that starts real children (runProcess and runPipeline); lives as long as the process.
const ProcessRunner& systemProcessRunner();

}  // namespace norvo
