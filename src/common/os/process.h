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
// runPipeline runs two programs as `first | second`: the first one's standard output is the
// second one's standard input, a pipe between the two children that never passes through this
// process, so both run at once and neither side's output is ever held whole in between. Only the
// second one's standard output is collected, in blocks (no single growing buffer, whose
// reallocation would briefly need room for two copies).
//
// ProcessRunner is the seam in front of both: logic that runs programs takes one, so that a test
// can hand it a fake that records what would run and answers as the programs would. The children
// themselves are started by spawnChild (spawn.h).
//
// Thread-safety: runProcess and runPipeline may be called from several threads at once; each call
// owns its children. So may systemProcessRunner()'s methods.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"

namespace norvo {

enum class StderrMode {
  kInherit,  // the child writes to our standard error
  kCapture,  // collected into ProcessOutput::err (and kept out of sight)
};

struct ProcessSpec {
  // args[0] names the program: looked up on PATH unless it contains a "/".
  std::vector<std::string> args;
  // Bytes written to the child's standard input, which is then closed; nullopt connects it to
  // /dev/null.
  std::optional<std::string> input = std::nullopt;
  StderrMode stderrMode = StderrMode::kInherit;
};

struct ProcessOutput {
  std::string out;
  std::string err;  // empty unless StderrMode::kCapture
};

// The full path of the executable that runs for name. Names containing "/" are taken as given.
// A program found through an empty or relative PATH entry is refused ('exec: "tool": cannot run
// executable found relative to current directory'), so nothing is picked up from the working
// directory by accident.
Result<std::string> lookPath(std::string_view name);

// Runs the program to its end. On exit status 0 returns what it wrote; otherwise an error as
// listed above. A child whose standard input closes early (it exited without reading all of it)
// is judged by its exit status alone.
Result<ProcessOutput> runProcess(const ProcessSpec& spec);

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
