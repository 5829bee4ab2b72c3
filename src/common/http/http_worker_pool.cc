#include "src/common/http/http_worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace norvo::http {

namespace {
// How long a thread waits for work before it ends.
constexpr auto kIdleTime = std::chrono::seconds(30);
}  // namespace

struct WorkerPool::State {
  explicit State(std::size_t cap) : maxThreads(cap == 0 ? 1 : cap) {}

  const std::size_t maxThreads;  // constant after construction

  std::mutex mu;
  std::condition_variable work;   // a task arrived, or the pool is stopping
  std::condition_variable ended;  // a thread ended
  // Guarded by mu:
  std::deque<std::function<void()>> tasks;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;
  bool stopping = false;

  static void threadMain(std::shared_ptr<State> self) {
    std::unique_lock lock(self->mu);
    while (true) {
      if (self->tasks.empty()) {
        if (self->stopping) break;
        ++self->idle;
        bool woken = self->work.wait_for(lock, kIdleTime,
                                         [&] { return !self->tasks.empty() || self->stopping; });
        --self->idle;
        if (!woken) break;
        continue;
      }
      std::function<void()> task = std::move(self->tasks.front());
      self->tasks.pop_front();
      ++self->running;
      lock.unlock();
      task();
      task = nullptr;  // whatever the task holds goes before the thread counts as free
      lock.lock();
      --self->running;
    }
    --self->threads;
    self->ended.notify_all();
  }
};

WorkerPool::WorkerPool(std::size_t maxThreads) : state_(std::make_shared<State>(maxThreads)) {}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
}

bool WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  if (state_->idle >= state_->tasks.size()) {
    state_->work.notify_one();
    return true;
  }
  if (state_->threads < state_->maxThreads) {
    try {
      std::thread(State::threadMain, state_).detach();
      ++state_->threads;
    } catch (const std::system_error&) {
      // Out of threads for now: a running thread takes the task when it is done.
    }
  }
  if (state_->threads == 0) {
    state_->tasks.pop_back();
    return false;
  }
  state_->work.notify_one();
  return true;
}

void WorkerPool::waitForThreads() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

std::size_t WorkerPool::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->running + state_->tasks.size();
}

}  // namespace norvo::http
