#include "src/common/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);

  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  std::remove(path);
  expectWholeLines(content.str());
}

}  // namespace
}  // namespace norvo
