// Steps put off to the end of the unit of work a thread is doing.
//
// An I/O thread of the HTTP server works in rounds, each serving the connections that were ready
// together. Some steps are worth taking once per round rather than once per request, or only
// after the round's answers are out: waking a thread that takes everything queued for it (a
// writer of WAKEUP or log lines) is the case. afterRound() queues such a step when the calling
// thread is inside a Round, and runs it at once otherwise, so code that uses it works the same on
// any thread.
//
// Thread-safety: each thread has its own round; steps run on the thread that queued them.
#pragma once

#include <memory>
#include <vector>

namespace norvo {

// Runs fn(arg) when the calling thread's current Round ends, or at once outside a Round. keep
// is held until then (what fn and arg need).
void afterRound(void (*fn)(void*), void* arg, std::shared_ptr<void> keep = nullptr);

// Runs the steps the calling thread's round has put off so far, staying in the round. For a thread
// about to wait for work that such a step starts (a handler waiting for its own answer).
void runPutOffSteps();

// Marks the calling thread as inside a round for the object's life; its end runs the steps
// queued meanwhile, in order, outside the round (a step that queues another runs it at once). A
// Round inside another one adds nothing: the outer one's end runs the steps.
class Round {
 public:
  Round();
  ~Round();
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;

 private:
  bool outer_;
};

}  // namespace norvo
