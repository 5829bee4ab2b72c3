#include "src/common/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/os/after_round.h"
#include "tests/support/eventually.h"

namespace norvo {
namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 200;

std::string messageFor(int thread, int i) {
  // Long enough that an interleaved write would show inside a line.
  return "dispatcher: writer " + std::to_string(thread) + " line " + std::to_string(i) + " " +
         std::string(200, static_cast<char>('a' + thread));
}

void writeConcurrently(Logger& logger) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLinesPerThread; ++i) logger.log(messageFor(t, i));
    });
  }
  for (auto& th : threads) th.join();
}

// Every line must be exactly one whole message after its 20-byte time stamp.
void expectWholeLines(const std::string& output) {
  std::map<std::string, int> seen;
  std::istringstream in(output);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ASSERT_GE(line.size(), 20u) << line;
    ++seen[line.substr(20)];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLinesPerThread);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesPerThread; ++i) EXPECT_EQ(seen[messageFor(t, i)], 1);
  }
}

TEST(LoggerConcurrencyTest, SinkSeesWholeLines) {
  std::string output;  // appended only by the sink, which the logger serialises
  Logger logger([&](std::string_view line) { output.append(line); });
  writeConcurrently(logger);
  expectWholeLines(output);
}

TEST(LoggerConcurrencyTest, StandardLoggerWritesWholeLinesToStandardError) {
  char path[] = "/tmp/norvo-logger-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fd, STDERR_FILENO), 0);
  writeConcurrently(Logger::standard());
  ASSERT_TRUE(Logger::standard().flush());
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);

  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  std::remove(path);
  expectWholeLines(content.str());
}

TEST(LoggerConcurrencyTest, DescriptorLoggerWritesWholeLines) {
  char path[] = "/tmp/norvo-logger-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    Logger logger(fd);
    writeConcurrently(logger);
  }  // the destructor writes out what is queued
  close(fd);
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  std::remove(path);
  expectWholeLines(content.str());
}

// On a server thread (inside a Round) the writer is woken when the round ends, so no line waits
// for longer than its round, and a flush within the round does not wait on a wake-up put off.
TEST(LoggerConcurrencyTest, LinesOfARoundGoOutWhenItEndsOrOnAFlush) {
  char path[] = "/tmp/norvo-logger-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto content = [&] {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  {
    Logger logger(fd);
    {
      Round round;
      logger.log("flushed within the round");
      EXPECT_TRUE(logger.flush());
      EXPECT_NE(content().find("flushed within the round"), std::string::npos);
      logger.log("written once the round ends");
    }
    EXPECT_TRUE(test::eventually([&] {
      return content().find("written once the round ends") != std::string::npos;
    }));
  }  // the writer is done with fd before it closes
  close(fd);
  std::remove(path);
}

// A pipe whose reader does not read yet, filled so that the next write blocks.
class FullPipe {
 public:
  FullPipe() {
    if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe failed";
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'f');
    for (ssize_t n; (n = ::write(fds_[1], filler.data(), filler.size())) > 0;) filled_ += n;
    ::fcntl(fds_[1], F_SETFL, 0);
  }
  ~FullPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writer() const { return fds_[1]; }
  // Reads until what came after the filler holds `text`, or the pipe ends; returns all of that.
  std::string drainUntil(std::string_view text) {
    char buffer[65536];
    while (output_.size() < filled_ || output_.find(text, filled_) == std::string::npos) {
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return output_.size() < filled_ ? "" : output_.substr(filled_);
  }

 private:
  int fds_[2] = {-1, -1};
  std::size_t filled_ = 0;
  std::string output_;
};

std::vector<std::string> messagesOf(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) messages.push_back(line.size() >= 20 ? line.substr(20) : line);
  return messages;
}

// Logging never waits for an output nobody reads: only the writer does. A flush gives up once
// the writer makes no progress; once the reader reads, every line arrives whole and in order.
TEST(LoggerConcurrencyTest, BlockedOutputHoldsOnlyTheWriter) {
  FullPipe pipe;
  constexpr int kLines = 50;
  std::vector<std::string> want;
  {
    Logger logger(pipe.writer());
    auto logged = std::async(std::launch::async, [&] {
      for (int i = 0; i < kLines; ++i) logger.log(messageFor(i % kThreads, i));
    });
    ASSERT_EQ(logged.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "log() waited for the blocked output";
    EXPECT_FALSE(logger.flush(std::chrono::milliseconds(100)));
    for (int i = 0; i < kLines; ++i) want.push_back(messageFor(i % kThreads, i));
    EXPECT_EQ(messagesOf(pipe.drainUntil(want.back() + "\n")), want);
    EXPECT_TRUE(logger.flush());
  }
}

// Past the queue's bound, lines are left out and counted, never half written; the count follows
// the lines that were kept.
TEST(LoggerConcurrencyTest, OverfullQueueLeavesOutWholeLinesAndSaysHowMany) {
  FullPipe pipe;
  const std::string big(64 * 1024, 'b');
  // The writer's blocked batch and the queue behind it hold at most the bound each.
  const std::size_t total = 2 * (Logger::kMaxQueuedBytes / big.size()) + 40;
  Logger logger(pipe.writer());
  for (std::size_t i = 0; i < total; ++i) logger.log(std::to_string(i) + " " + big);
  std::vector<std::string> lines =
      messagesOf(pipe.drainUntil(" lines left out while standard error was blocked\n"));
  ASSERT_GE(lines.size(), 2u);
  const std::size_t kept = lines.size() - 1;
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(lines[i], std::to_string(i) + " " + big) << i;
  EXPECT_EQ(lines.back(), "logger: " + std::to_string(total - kept) +
                              " lines left out while standard error was blocked");
  EXPECT_LT(kept, total);
}

}  // namespace
}  // namespace norvo
