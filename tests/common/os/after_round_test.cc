#include "src/common/os/after_round.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvo {
namespace {

std::vector<std::string> gLog;

void note(void* what) { gLog.push_back(static_cast<const char*>(what)); }
// A step that queues another: it runs at once, as the round is over.
void noteAndQueue(void* what) {
  note(what);
  afterRound(note, const_cast<char*>("queued by a step"));
}

TEST(AfterRoundTest, StepsWaitForTheOutermostRoundAndRunInOrder) {
  gLog.clear();
  afterRound(note, const_cast<char*>("outside"));
  EXPECT_EQ(gLog, std::vector<std::string>{"outside"});
  {
    Round round;
    afterRound(note, const_cast<char*>("first"));
    {
      Round inner;
      afterRound(noteAndQueue, const_cast<char*>("second"));
    }
    gLog.push_back("waits");
    runPutOffSteps();  // a thread about to wait runs what it put off, and stays in the round
    afterRound(note, const_cast<char*>("third"));
    gLog.push_back("round ends");
  }
  gLog.push_back("after");
  EXPECT_EQ(gLog, (std::vector<std::string>{"outside", "waits", "first", "second",
                                             "queued by a step", "round ends", "third", "after"}));
  {
    Round again;  // a round after one leaves nothing behind
  }
  EXPECT_EQ(gLog.size(), 8u);
}

}  // namespace
}  // namespace norvo
