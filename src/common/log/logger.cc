#include "src/common/log/logger.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include <unistd.h>

#include "src/common/time_format.h"

namespace norvo {

namespace {

// One write(2) per line so that lines from several processes sharing the descriptor stay whole;
// the loop only continues after a short write or a signal.
void writeToStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

Logger& Logger::standard() {
  static Logger logger(writeToStderr);
  return logger;
}

void Logger::log(std::string_view message) {
  std::string line = formatLogStamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line);
}

}  // namespace norvo
