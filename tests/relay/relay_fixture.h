// Shared pieces of the relay tests: a temporary directory for databases and a logger that keeps
// its lines.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/logger.h"

namespace norvo::relay::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "norvo-relay-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A logger whose lines a test can read.
class RecordingLogger {
 public:
  RecordingLogger()
      : logger_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {}
  Logger& logger() { return logger_; }
  std::string text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& line : lines_) out += line;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  Logger logger_;
};

}  // namespace norvo::relay::test
