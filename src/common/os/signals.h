// SIGINT and SIGTERM delivered to a queue with room for one signal.
//
// Once subscribe() returns, neither signal ends the process any more: the first one is queued
// for wait(), later ones are dropped. Delivery works whichever thread the kernel picks. One task
// waits; cancel() wakes it without a signal (for a command that ends for another reason).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "src/common/error.h"

namespace norvo {

class SignalQueue {
 public:
  static Result<std::unique_ptr<SignalQueue>> subscribe();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Blocks until the first SIGINT or SIGTERM (returns its number) or cancel() (returns nullopt).
  std::optional<int> wait();
  // The same, giving up after timeout: nullopt then too (for a command that sleeps between
  // rounds of work and must wake at once on a signal).
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  void cancel();

 private:
  SignalQueue() = default;
};

}  // namespace norvo
