/*
 * Subscribes to signals, then starts a thread that waits on the queue once and calls the action;
 * stop() cancels that wait and joins the thread.
 */
#include "src/common/os/first_signal.h"

#include <utility>

namespace norvo {

Result<std::unique_ptr<FirstSignal>> FirstSignal::watch(std::function<void()> onSignal) {
  Result<std::unique_ptr<SignalQueue>> queue = SignalQueue::subscribe();
  if (!queue) return fail(Error::wrap("handling signals", std::move(queue.error())));
  std::unique_ptr<FirstSignal> watcher(new FirstSignal(std::move(*queue)));
  SignalQueue& signals = *watcher->queue_;
  // signals is owned by queue_, which outlives the thread because the destructor joins it first.
  watcher->task_ = std::thread([&signals, onSignal = std::move(onSignal)] {
    if (signals.wait()) onSignal();  // nullopt: cancelled by stop() before any signal
  });
  return watcher;
}

void FirstSignal::stop() {
  if (!task_.joinable()) return;
  queue_->cancel();
  task_.join();
}

FirstSignal::~FirstSignal() { stop(); }

}  // namespace norvo
