#include "src/common/os/after_round.h"

#include <utility>

namespace norvo {

namespace {

struct Step {
  void (*fn)(void*);
  void* arg;
  std::shared_ptr<void> keep;
};

// The steps queued during the calling thread's round, and whether it is inside one. The list
// keeps its room between rounds, so a busy thread allocates nothing here.
thread_local std::vector<Step> tSteps;
thread_local bool tInRound = false;

}  // namespace

void afterRound(void (*fn)(void*), void* arg, std::shared_ptr<void> keep) {
  if (!tInRound) return fn(arg);
  tSteps.push_back(Step{fn, arg, std::move(keep)});
}

void runPutOffSteps() {
  if (!tInRound || tSteps.empty()) return;
  // Run outside the round, as at its end, so none adds to the list while it is walked.
  std::vector<Step> steps;
  steps.swap(tSteps);
  tInRound = false;
  for (Step& step : steps) step.fn(step.arg);
  tInRound = true;
  steps.clear();
  if (tSteps.empty()) tSteps.swap(steps);  // keeps the room
}

Round::Round() : outer_(!tInRound) { tInRound = true; }

Round::~Round() {
  if (!outer_) return;
  tInRound = false;
  // Steps run outside the round, so none can add to the list while it is walked.
  for (Step& step : tSteps) step.fn(step.arg);
  tSteps.clear();
}

}  // namespace norvo
