// Serving until the first signal: a task that waits for the first SIGINT or SIGTERM and then runs
// the command's stop action while the server still serves.
//
// Every long-running command has the same shape: subscribe to the signals before serving, stop
// from a task when the first one arrives, and make sure that task is gone before anything it uses
// is destroyed. FirstSignal is that task; declare it after what its action uses, so it is stopped
// first.
//
// Thread-safety: onSignal runs at most once, on the task's own thread. stop() and the destructor
// are for the owning thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "src/common/error.h"
#include "src/common/os/signals.h"

namespace norvo {

class FirstSignal {
 public:
  // Subscribes to SIGINT and SIGTERM (from then on neither ends the process by itself) and starts
  // the task that calls onSignal on the first of them. Fails with "handling signals: <cause>".
  static Result<std::unique_ptr<FirstSignal>> watch(std::function<void()> onSignal);
  // Ends the task: onSignal either has returned or will never run. Later signals are still
  // dropped until this object is destroyed, so a command winding down is not killed by one.
  void stop();
  ~FirstSignal();
  FirstSignal(const FirstSignal&) = delete;
  FirstSignal& operator=(const FirstSignal&) = delete;

 private:
  explicit FirstSignal(std::unique_ptr<SignalQueue> queue) : queue_(std::move(queue)) {}

  std::unique_ptr<SignalQueue> queue_;
  std::thread task_;  // joined by stop()
};

}  // namespace norvo
