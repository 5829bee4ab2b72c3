// What to run as a child process and what comes back from it: the argument vector, the input,
// where standard error goes, and the collected output. Plain values, shared by runProcess
// (process.h) and runPipeline (pipeline.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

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

}  // namespace norvo
