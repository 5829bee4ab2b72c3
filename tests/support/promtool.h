// Checking a /metrics page with Prometheus's own linter, `promtool check metrics`.
//
// promtoolCheck writes the text to a temporary file, runs promtool on it as standard input and
// returns what promtool said. Tests skip (GTEST_SKIP) when promtool is not installed.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/binary_runner.h"

namespace norvo::test {

inline constexpr const char* kPromtool = "/usr/bin/promtool";

inline bool havePromtool() { return access(kPromtool, X_OK) == 0; }

struct PromtoolResult {
  int exitStatus = -1;
  std::string output;  // standard output and error together
};

// The value of one sample line ("name{labels} value") of a metrics page, or "<absent>".
inline std::string metricSample(const std::string& page, const std::string& series) {
  const std::string prefix = series + " ";
  for (std::size_t at = 0; at < page.size();) {
    std::size_t end = page.find('\n', at);
    if (end == std::string::npos) end = page.size();
    std::string_view line(page.data() + at, end - at);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return "<absent>";
}

inline PromtoolResult promtoolCheck(const std::string& text) {
  std::string path = (std::filesystem::temp_directory_path() / "norvo-metrics-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return {};
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  RunOptions options;
  options.stdinFile = path;
  options.timeout = std::chrono::seconds(30);
  RunResult result = runProgram(kPromtool, {"check", "metrics"}, options);
  std::filesystem::remove(path);
  return {result.exitStatus, result.out + result.err};
}

}  // namespace norvo::test
