#include "src/common/log/logger.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "src/common/os/after_round.h"
#include "src/common/time_format.h"

namespace norvo {

namespace {

// Writes all of bytes; a short write or a signal continues, and an output another process made
// non-blocking is waited for. False on any other failure: nowhere is left to report it.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd out{fd, POLLOUT, 0};
        ::poll(&out, 1, -1);
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string stampedLine(std::string_view message) {
  std::string line = formatLogStamp(std::chrono::system_clock::now());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

std::atomic<Logger*> gStandard{nullptr};

}  // namespace

// The queue between log() and the writer thread. Shared by the logger and the thread, so a
// writer left in a write that never returns reaches no freed memory.
struct Logger::Writer {
  explicit Writer(int out) : fd(out) {}

  const int fd;
  std::mutex mu;
  std::condition_variable work;      // a line arrived, or the logger is ending
  std::condition_variable progress;  // lines were written
  // Guarded by mu:
  std::vector<std::string> lines;
  std::size_t queuedBytes = 0;
  std::size_t dropped = 0;   // lines left out since the queue was last taken
  std::uint64_t queued = 0;  // lines ever queued
  std::uint64_t done = 0;    // of those, lines written (or failed)
  bool started = false;
  bool stopping = false;
  bool wakeDue = false;  // a wake-up of the writer is put off to the end of a round

  // Wakes the writer for the lines queued so far; see Logger::log.
  static void wake(void* writer) {
    auto* self = static_cast<Writer*>(writer);
    {
      std::lock_guard<std::mutex> lock(self->mu);
      self->wakeDue = false;
    }
    self->work.notify_one();
  }

  static void run(const std::shared_ptr<Writer>& self) { self->loop(); }

  void loop() {
    std::vector<std::string> batch;
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [&] { return !lines.empty() || stopping; });
      if (lines.empty()) return;
      batch.swap(lines);
      queuedBytes = 0;
      const std::size_t real = batch.size();
      if (dropped > 0) {
        // Lines are left out only while the queue is full, so they all came after this batch.
        batch.push_back(stampedLine("logger: " + std::to_string(dropped) +
                                    " lines left out while standard error was blocked"));
        dropped = 0;
      }
      const std::uint64_t base = done;
      lock.unlock();
      writeBatch(batch, [&](std::size_t written) {
        std::lock_guard<std::mutex> relock(mu);
        done = base + std::min(written, real);
        progress.notify_all();
      });
      batch.clear();
      lock.lock();
    }
  }

  // Writes lines in order, several per write(2) while they fit in PIPE_BUF, which a pipe takes
  // whole: lines from other processes sharing the output never land inside one of ours. A longer
  // line goes alone. After each write, wrote(lines written so far).
  template <typename Wrote>
  void writeBatch(const std::vector<std::string>& batch, Wrote&& wrote) {
    std::string group;
    std::size_t i = 0;
    while (i < batch.size()) {
      if (batch[i].size() > PIPE_BUF) {
        writeAll(fd, batch[i]);
        wrote(++i);
        continue;
      }
      group.clear();
      while (i < batch.size() && group.size() + batch[i].size() <= PIPE_BUF) group += batch[i++];
      writeAll(fd, group);
      wrote(i);
    }
  }
};

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

Logger::Logger(int fd) : writer_(std::make_shared<Writer>(fd)) {}

Logger::~Logger() {
  if (writer_ == nullptr) return;
  flush();
  {
    std::lock_guard<std::mutex> lock(writer_->mu);
    writer_->stopping = true;
  }
  writer_->work.notify_all();
}

Logger& Logger::standard() {
  // Never destroyed: threads left running at exit (see Server's abandonHandlersOnDestroy) may
  // still log. The normal exit writes out what is queued.
  static Logger* const logger = [] {
    auto* made = new Logger(STDERR_FILENO);
    gStandard.store(made);
    std::atexit(flushStandard);
    return made;
  }();
  return *logger;
}

void Logger::flushStandard() {
  if (Logger* logger = gStandard.load(); logger != nullptr) logger->flush();
}

void Logger::log(std::string_view message) {
  std::string line = stampedLine(message);
  if (writer_ == nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    sink_(line);
    return;
  }
  Writer& w = *writer_;
  std::unique_lock lock(w.mu);
  if (w.queuedBytes + line.size() > kMaxQueuedBytes && !w.lines.empty()) {
    ++w.dropped;
    return;
  }
  if (!w.started) {
    try {
      std::thread(Writer::run, writer_).detach();
      w.started = true;
    } catch (const std::system_error&) {
      // No thread to be had: write on this thread, as a logger without a writer would.
      writeAll(w.fd, line);
      return;
    }
  }
  w.queuedBytes += line.size();
  w.lines.push_back(std::move(line));
  ++w.queued;
  const bool wake = !w.wakeDue;
  w.wakeDue = true;
  lock.unlock();
  // On an I/O thread the writer is woken once the thread has served its round of ready
  // connections: the round's lines go out together, and the wake-up never stands between a
  // request and its answer. Elsewhere at once. A line queued while a wake-up is due goes with
  // that one.
  if (wake) afterRound(&Writer::wake, &w, writer_);
}

bool Logger::flush(std::chrono::milliseconds stall) {
  if (writer_ == nullptr) return true;
  Writer& w = *writer_;
  std::unique_lock lock(w.mu);
  const std::uint64_t target = w.queued;
  // Lines of this thread's round may not have woken the writer yet.
  if (w.done < target) w.work.notify_one();
  while (w.done < target) {
    const std::uint64_t before = w.done;
    if (!w.progress.wait_for(lock, stall, [&] { return w.done != before; })) return false;
  }
  return true;
}

}  // namespace norvo
