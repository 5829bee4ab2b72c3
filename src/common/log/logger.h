// The dispatcher's standard logger.
//
// Each message becomes one line, "YYYY/MM/DD HH:MM:SS <message>\n" in local time, handed to the
// sink whole. Thread-safe: lines from concurrent callers are never interleaved.
//
// A logger writing to a descriptor (the standard one writes to standard error) never writes on
// the caller's thread: log() queues the line and one writer thread, started with the first
// line, writes the queue in order. A caller on an I/O thread therefore never blocks on a
// standard error that a terminal or monitor has stopped reading; only the writer waits. The
// writer never sets O_NONBLOCK: the descriptor is shared with whoever else writes to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace norvo {

class Logger {
 public:
  // Receives each finished line, line feed included.
  using Sink = std::function<void(std::string_view line)>;

  // How long flush() waits for the writer to make progress before it gives up.
  static constexpr std::chrono::milliseconds kFlushStall{1000};
  // Queued bytes past which new lines are left out (and counted) while the output is blocked.
  static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

  // A logger handing each line to sink on the caller's thread, one call at a time.
  explicit Logger(Sink sink);
  // A logger writing each line to fd through its own writer thread. The descriptor stays the
  // caller's; it must stay open while the logger lives.
  explicit Logger(int fd);
  // Flushes (see flush) and ends the writer; a writer stuck in a write is left to end on its own.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The logger writing to standard error. It is never destroyed; the process's normal exit
  // flushes it (see flushStandard).
  static Logger& standard();
  // Flushes the standard logger if it was ever used. Anything else writing to standard error
  // calls this first, so its text comes after the lines logged before it.
  static void flushStandard();

  void log(std::string_view message);
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    log(fmt::format(format, std::forward<Args>(args)...));
  }

  // Waits until every line logged before the call is written. Returns false when the writer
  // wrote nothing for `stall` (an output nobody reads), so an exit is never held for long.
  // Immediate for a sink logger.
  bool flush(std::chrono::milliseconds stall = kFlushStall);

 private:
  struct Writer;

  std::mutex mu_;  // guards calls of sink_
  Sink sink_;
  std::shared_ptr<Writer> writer_;  // set for a descriptor logger; shared with its thread
};

}  // namespace norvo
