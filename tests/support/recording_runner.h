// A ProcessRunner that starts nothing: it records each program it is asked to run and answers
// from a table set up by the test, so logic that runs children is tested in-process, down to the
// exact argument vector, without the programs on PATH.
//
// A program is known by its name (args[0]). One without an answer is "not on PATH", worded as the
// real runner words it, and in a pipeline then keeps the other one from starting, as there.
// Thread-safe: the record is guarded by a mutex, so code under test may run programs from several
// threads.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/common/error.h"
#include "src/common/os/process.h"

namespace norvo::test {

class RecordingRunner final : public ProcessRunner {
 public:
  // What one program does when run.
  struct Answer {
    Status status = {};  // exit status 0, or why not ("exit status 1", "signal: broken pipe")
    std::string out = {};
    std::string err = {};  // handed back only when the process is set to capture standard error
    bool brokenPipe = false;  // in a pipeline: ended by SIGPIPE (status should say so too)
  };
  // What the code under test asked for.
  struct Call {
    std::vector<std::string> args;
    std::optional<std::string> input;
    StderrMode stderrMode;
  };

  void answer(const std::string& program, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[program] = std::move(answer);
  }

  // Every program asked for, in order (both of a pipeline, first one first).
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<ProcessOutput> run(const ProcessSpec& spec) const override {
    std::optional<Answer> a = record(spec);
    if (!a) return fail(notFound(spec));
    if (!a->status) return fail(a->status.error());
    return ProcessOutput{a->out, spec.stderrMode == StderrMode::kCapture ? a->err : ""};
  }

  PipelineOutput runPipeline(const ProcessSpec& first, const ProcessSpec& second) const override {
    std::optional<Answer> a = record(first);
    std::optional<Answer> b = record(second);
    PipelineOutput result;
    if (!a) {
      result.first.status = fail(notFound(first));
      return result;
    }
    if (!b) {
      result.second.status = fail(notFound(second));
      return result;
    }
    result.first = {.started = true, .status = a->status, .brokenPipe = a->brokenPipe};
    result.second = {.started = true, .status = b->status, .brokenPipe = b->brokenPipe};
    for (std::size_t at = 0; at < b->out.size(); at += kPipelineBlockSize) {
      result.out.push_back(b->out.substr(at, kPipelineBlockSize));
    }
    if (second.stderrMode == StderrMode::kCapture) result.err = b->err;
    if (first.stderrMode == StderrMode::kCapture) result.firstErr = a->err;
    return result;
  }

 private:
  static std::string programName(const ProcessSpec& spec) {
    return spec.args.empty() ? std::string() : spec.args[0];
  }
  static Error notFound(const ProcessSpec& spec) {
    if (spec.args.empty()) return Error("exec: no command");
    return Error("exec: \"" + programName(spec) + "\": executable file not found in $PATH");
  }
  std::optional<Answer> record(const ProcessSpec& spec) const {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{spec.args, spec.input, spec.stderrMode});
    auto it = answers_.find(programName(spec));
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  mutable std::vector<Call> calls_;        // guarded by mu_
};

}  // namespace norvo::test
