// The dispatcher's standard logger.
//
// Each message becomes one line, "YYYY/MM/DD HH:MM:SS <message>\n" in local time, handed to the
// sink whole. Thread-safe: lines from concurrent callers are never interleaved.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace norvo {

class Logger {
 public:
  // Receives each finished line, line feed included.
  using Sink = std::function<void(std::string_view line)>;

  explicit Logger(Sink sink);
  // A logger writing each line to standard error with a single write.
  static Logger& standard();

  void log(std::string_view message);
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    log(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;  // guards calls of sink_
  Sink sink_;
};

}  // namespace norvo
