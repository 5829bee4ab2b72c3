/*
 * Starts one child with pipes for its standard input (only when the spec has input), its standard
 * output and, when captured, its standard error, pumps them with SIGPIPE blocked, closes our ends,
 * reaps the child and turns the outcome into a Result. SystemProcessRunner only forwards the
 * ProcessRunner calls to runProcess and runPipeline.
 */
#include "src/common/os/process.h"

#include <string>
#include <utility>

#include "src/common/os/child_status.h"
#include "src/common/os/fd.h"
#include "src/common/os/pump.h"
#include "src/common/os/sigpipe_guard.h"
#include "src/common/os/spawn.h"

namespace norvo {

Result<ProcessOutput> runProcess(const ProcessSpec& spec) {
  if (spec.args.empty()) return fail("exec: no command");
  Result<std::string> path = lookPath(spec.args[0]);
  if (!path) return fail(path.error());

  Result<Pipe> in = pipeIf(spec.input.has_value());
  if (!in) return fail(in.error());
  Result<Pipe> out = makePipe();
  if (!out) return fail(out.error());
  Result<Pipe> err = pipeIf(spec.stderrMode == StderrMode::kCapture);
  if (!err) return fail(err.error());
  UniqueFd &inRead = in->read, &inWrite = in->write, &outRead = out->read,
           &outWrite = out->write, &errRead = err->read, &errWrite = err->write;

  Result<pid_t> pid = startChild(*path, spec.args, inRead.get(), outWrite.get(), errWrite.get());
  if (!pid) return fail(pid.error());
  // Our copies of the child's ends must go now: while we still held outWrite, reading outRead
  // would never reach end of file.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();

  ProcessOutput output;
  Status pumped;
  {
    // Blocked for the pump only, so a write after the child closed its input fails with EPIPE
    // instead of raising SIGPIPE here.
    SigpipeGuard guard;
    pumped = pump(inWrite, spec.input ? *spec.input : std::string(), outRead, output.out, errRead,
                  output.err);
  }
  // Close our ends before waiting, so a child still writing ends rather than blocks.
  inWrite.reset();
  outRead.reset();
  errRead.reset();
  // Reached whether or not pumping failed, so a started child is reaped before any error is
  // returned.
  Result<int> status = waitForChild(*pid);
  if (!status) return fail(status.error());
  // Failures are reported in this order: waiting, then pumping, then the exit status.
  if (!pumped) return fail(pumped.error());
  if (Status ended = exitStatusResult(*status); !ended) return fail(ended.error());
  return output;
}

namespace {

class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const ProcessSpec& spec) const override { return runProcess(spec); }
  PipelineOutput runPipeline(const ProcessSpec& first, const ProcessSpec& second) const override {
    return norvo::runPipeline(first, second);
  }
};

}  // namespace

const ProcessRunner& systemProcessRunner() {
  // A function-local static: built once on first call, even with several threads calling at once.
  static const SystemProcessRunner runner;
  return runner;
}

}  // namespace norvo
