// Polling for a condition that another thread or process makes true, with a time-out, for tests
// that cannot wait on the event itself.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace norvo::test {

// Polls until done() holds; false after the time-out.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace norvo::test
