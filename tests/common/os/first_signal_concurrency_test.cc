#include "src/common/os/first_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace norvo {
namespace {

using namespace std::chrono_literals;

TEST(FirstSignalTest, RunsTheActionOnceOnTheFirstSignal) {
  std::atomic<int> calls{0};
  auto watcher = FirstSignal::watch([&calls] { ++calls; });
  ASSERT_TRUE(watcher) << watcher.error().text();
  // raise() runs the handler before it returns; the task then wakes on its own thread.
  ::raise(SIGTERM);
  for (auto end = std::chrono::steady_clock::now() + 30s;
       calls.load() == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ::raise(SIGINT);  // dropped: the process lives on and the action does not run again
  (*watcher)->stop();
  EXPECT_EQ(calls.load(), 1);
}

TEST(FirstSignalTest, StopWithoutASignalNeverRunsTheAction) {
  std::atomic<int> calls{0};
  {
    auto watcher = FirstSignal::watch([&calls] { ++calls; });
    ASSERT_TRUE(watcher) << watcher.error().text();
    (*watcher)->stop();
    (*watcher)->stop();  // a second stop, and the destructor's, are harmless
  }
  // A new watch starts clean: nothing the last one left in the queue counts as a signal.
  auto next = FirstSignal::watch([&calls] { ++calls; });
  ASSERT_TRUE(next) << next.error().text();
  (*next)->stop();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace norvo
