// SIGINT and SIGTERM delivered to a queue with room for one signal.
//
// Once subscribe() returns, neither signal ends the process any more: the first one is queued
// for wait(), later ones are dropped. Delivery works whichever thread the kernel picks. One task
// waits; cancel() wakes it without a signal (for a command that ends for another reason).
#pragma once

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
  void cancel();

 private:
  SignalQueue() = default;
};

}  // namespace norvo
