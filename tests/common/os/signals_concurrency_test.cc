#include "src/common/os/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include <unistd.h>

namespace norvo {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<SignalQueue> subscribeOrFail() {
  auto queue = SignalQueue::subscribe();
  EXPECT_TRUE(queue) << queue.error().text();
  return queue ? std::move(*queue) : nullptr;
}

TEST(SignalQueueTest, DeliversTheFirstSignalOnceAndDropsLaterOnes) {
  auto queue = subscribeOrFail();
  ASSERT_TRUE(queue);
  auto waited = std::async(std::launch::async, [&] { return queue->wait(); });
  std::atomic<bool> taken{false};
  std::thread sender([&taken] {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer may hand a process-wide signal to its own background thread, which never
    // runs the deferred handler; aim it at this thread, still not the waiting one.
    ::raise(SIGTERM);
#else
    ::kill(::getpid(), SIGTERM);
#endif
    // Stay alive until the signal was taken: the kernel may pick this very thread, and a runtime
    // that defers handlers (ThreadSanitizer does) runs them only at its next intercepted call.
    while (!taken.load()) std::this_thread::sleep_for(10ms);
  });
  // Poll with sleeps rather than block in the future's own wait: that wait is a bare futex call,
  // and a runtime that defers handlers (ThreadSanitizer) would hold a signal the kernel handed to
  // this thread until the wait ends.
  std::future_status status = std::future_status::timeout;
  for (auto end = std::chrono::steady_clock::now() + 30s;
       status != std::future_status::ready && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    status = waited.wait_for(0s);
  }
  taken = true;
  sender.join();
  if (status != std::future_status::ready) queue->cancel();  // fail, never hang
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_EQ(waited.get(), SIGTERM);

  // raise() runs the handler before it returns, so these are handled by the time cancel() runs;
  // the process lives on and the queue does not hold them.
  ::raise(SIGINT);
  ::raise(SIGTERM);
  std::thread([] { ::raise(SIGINT); }).join();
  queue->cancel();
  EXPECT_EQ(queue->wait(), std::nullopt);
}

TEST(SignalQueueTest, KeepsASignalThatArrivesBeforeTheWait) {
  auto queue = subscribeOrFail();
  ASSERT_TRUE(queue);
  // From a thread of its own, as a library's worker thread would receive it.
  std::thread([] { ::raise(SIGINT); }).join();
  ::raise(SIGTERM);
  EXPECT_EQ(queue->wait(), SIGINT);
}

TEST(SignalQueueTest, TimedWaitGivesUpOrTakesTheSignal) {
  auto queue = subscribeOrFail();
  ASSERT_TRUE(queue);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(queue->waitFor(50ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::thread([] { ::raise(SIGTERM); }).join();
  EXPECT_EQ(queue->waitFor(30s), SIGTERM);
}

TEST(SignalQueueTest, CancelWakesTheWaiter) {
  auto queue = subscribeOrFail();
  ASSERT_TRUE(queue);
  auto waited = std::async(std::launch::async, [&] { return queue->wait(); });
  queue->cancel();
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waited.get(), std::nullopt);
}

TEST(SignalQueueTest, OneQueueAtATimeAndAFreshQueueStartsEmpty) {
  {
    auto queue = subscribeOrFail();
    ASSERT_TRUE(queue);
    auto second = SignalQueue::subscribe();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(),
              "subscribing to signals: a signal queue is already subscribed");
    queue->cancel();  // left unread
  }
  ::raise(SIGTERM);  // no queue: dropped, and the process lives on

  auto queue = subscribeOrFail();
  ASSERT_TRUE(queue);
  ::raise(SIGINT);
  EXPECT_EQ(queue->wait(), SIGINT);
}

}  // namespace
}  // namespace norvo
