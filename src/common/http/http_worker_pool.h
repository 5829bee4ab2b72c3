// Threads for request handlers that may block.
//
// A handler may wait for seconds on a mutex or an outgoing call; it runs here, never on the
// server's I/O threads. A thread is added whenever a task arrives and no thread is idle, up to a
// cap (the server's connection cap, so a request in progress always gets a thread); a thread
// idle for a while ends. Threads are detached and share the pool's state, so the pool can be
// let go while tasks still run (see Server's abandonHandlersOnDestroy).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace norvo::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads);
  // Waits for the threads only if waitForThreads() was asked for; otherwise running tasks go on
  // and idle threads end by themselves.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task; false when no thread exists and none could be started, so the task would
  // never run (the caller then answers for it).
  bool submit(std::function<void()> task);
  // Lets idle threads end at once and waits until every thread has ended.
  void waitForThreads();
  // Tasks running or queued right now.
  std::size_t busy() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace norvo::http
