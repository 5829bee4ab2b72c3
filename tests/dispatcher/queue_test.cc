// The request queue: new issues wait while every slot is busy and start when one is freed.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/dispatcher/dispatcher.h"
#include "tests/dispatcher/dispatcher_fixture.h"

namespace norvo::dispatcher::test {
namespace {

using namespace std::chrono_literals;

// The em dash appears in the acknowledgement and queue texts.
const std::string kEm = "\u2014";

std::string pickedUp(const std::string& slot, const std::string& intent) {
  return "Picked up by **" + slot + "** " + kEm + " I'll get started on: " + intent;
}
// Positions start at 1: the first request waiting in the queue is "#1".
std::string queuedAs(int position) {
  return "All slots are busy " + kEm + " queued as #" + std::to_string(position) +
         "; I'll start as soon as a slot is free.";
}

// "repo#issue:intent" for each queued request, oldest first.
std::vector<std::string> queueOf(const ServedDispatcher& d) {
  std::vector<std::string> out;
  // The issue is read as an int, which is enough for the small issue numbers used in these tests.
  nlohmann::json json = nlohmann::json::parse(d.send("GET", "/queue").body);
  for (const auto& entry : json) {
    out.push_back(entry["repo"].get<std::string>() + "#" + std::to_string(entry["issue"].get<int>()) +
                  ":" + entry["intent"].get<std::string>());
  }
  return out;
}

// The queueLimit passed in decides whether there is a queue at all: with 0 there is none and
// /queue answers 404. The 30 s default retry is long enough that the periodic retry never fires
// within a test that does not pass a shorter one.
class QueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServedDispatcher> serve(const std::vector<SlotConfig>& slots, std::size_t limit,
                                          std::chrono::milliseconds retry = 30s) {
    DispatcherOptions options;
    options.queueLimit = limit;
    options.queueRetry = retry;
    return std::make_unique<ServedDispatcher>(slots, commenter, std::move(options), log.logger());
  }
  void comment(const ServedDispatcher& d, std::int64_t issue, const std::string& text) {
    EXPECT_EQ(d.post("/wakeup", commentEvent(issue, text)).status, 200);
  }
  // An empty string stands for "no comment yet" and never matches an expected text.
  std::string lastComment() const {
    Comments all = commenter->comments();
    return all.empty() ? "" : all.back().body;
  }
  bool commented(std::int64_t issue, const std::string& body) const {
    for (const PostedComment& c : commenter->comments()) {
      if (c.issue == issue && c.body == body) return true;
    }
    return false;
  }
  bool logged(const std::string& line) const {
    for (const std::string& l : log.lines()) {
      if (l == line) return true;
    }
    return false;
  }

  std::shared_ptr<RecordingCommenter> commenter = std::make_shared<RecordingCommenter>();
  LogCapture log;
};

// There is one slot and room for three in the queue. Issue 1 takes the slot, and issues 2 and 3
// wait.
TEST_F(QueueTest, OrderPositionsFollowUpAndStopOnQueuedIssues) {
  StandInSlot slot("slot-1");
  auto d = serve({{"slot-1", slot.url()}}, 3);

  comment(*d, 1, "/claude one");
  EXPECT_EQ(lastComment(), pickedUp("slot-1", "one"));
  comment(*d, 2, "/claude two");
  EXPECT_EQ(lastComment(), queuedAs(1));
  comment(*d, 3, "/claude three");
  EXPECT_EQ(lastComment(), queuedAs(2));
  EXPECT_EQ(log.lines().back(), "dispatcher: queued issue=3 repo=hollin/norvo as #2");
  // A new command on a queued issue replaces its intent and keeps its place in the queue.
  comment(*d, 3, "/claude three, but faster");
  EXPECT_EQ(lastComment(), "Still queued as #2; I'll start with: three, but faster");
  EXPECT_EQ(queueOf(*d),
            (Lines{"hollin/norvo#2:two", "hollin/norvo#3:three, but faster"}));

  http::ClientResponse listing = d->send("GET", "/queue");
  EXPECT_EQ(http::findHeader(listing.headers, "Content-Type"), "application/json");
  EXPECT_TRUE(listing.body.starts_with(
      R"([{"repo":"hollin/norvo","issue":2,"user":"dev1","intent":"two","queued_at":")"))
      << listing.body;
  EXPECT_TRUE(listing.body.ends_with("\"}]\n")) << listing.body;

  // The stop removes issue 2 from the queue. Issue 3 then moves up, as the next comment shows at
  // #1.
  comment(*d, 2, "/claude stop");
  EXPECT_EQ(lastComment(), "Removed from the queue.");
  EXPECT_EQ(log.lines().back(), "dispatcher: removed issue=2 repo=hollin/norvo from the queue");
  comment(*d, 3, "/claude go");
  EXPECT_EQ(lastComment(), "Still queued as #1; I'll start with: go");
  // Only the dispatch of issue 1 reached the slot: nothing queued was sent, no stop for issue 2.
  EXPECT_EQ(slot.wakeups().size(), 1u);

  // Only GET is served at /queue.
  EXPECT_EQ(d->send("POST", "/queue").status, 405);
}

TEST_F(QueueTest, WithoutTheFlagThereIsNoQueue) {
  StandInSlot slot("slot-1");
  auto d = serve({{"slot-1", slot.url()}}, 0);
  comment(*d, 1, "/claude one");
  comment(*d, 2, "/claude two");
  EXPECT_EQ(lastComment(), "No agent slots are available right now. Please try again in a moment.");
  EXPECT_EQ(d->send("GET", "/queue").status, 404);
}

// The queue holds one entry: issue 2 takes it, and issue 3 is refused.
TEST_F(QueueTest, AFullQueueAndAFailingStickySlotGiveTheNoSlotComment) {
  const std::string noSlot = "No agent slots are available right now. Please try again in a moment.";
  StandInSlot slot("slot-1");
  auto d = serve({{"slot-1", slot.url()}}, 1);
  comment(*d, 1, "/claude one");
  comment(*d, 2, "/claude two");
  comment(*d, 3, "/claude three");
  EXPECT_EQ(lastComment(), noSlot);
  EXPECT_EQ(log.lines().back(),
            "dispatcher: no free slot for issue=3 repo=hollin/norvo and the queue is full");

  // The queue is for new issues: a follow-up whose slot fails is answered as always.
  comment(*d, 2, "/claude stop");
  // The stop emptied the queue, so the follow-up on issue 1 could be queued if follow-ups were
  // queued. The slot already assigned to issue 1 now answers 500, and the follow-up gets the
  // no-slot comment and stays out of the queue.
  slot.setWakeup(500, "busy");
  comment(*d, 1, "/claude more");
  EXPECT_EQ(lastComment(), noSlot);
  EXPECT_EQ(log.lines().back(), "dispatcher: no free slot for issue=1 repo=hollin/norvo");
  EXPECT_TRUE(queueOf(*d).empty());
}

// A slot-free request, a stop and a closed pull request each hand the freed slot to the head.
TEST_F(QueueTest, EachWayOfFreeingASlotStartsTheHead) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"slot-free request", "/slot/free", R"({"slot":"slot-1"})"},
      {"stop comment", "/wakeup", commentEvent(1, "/claude stop")},
      {"closed pull request", "/wakeup",
       R"({"event":"pull_request_closed","repo":"hollin/norvo","issue":1,"status":"merged"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // serve reads this member, so each case's dispatcher records into its own commenter.
    commenter = std::make_shared<RecordingCommenter>();
    StandInSlot slot("slot-1");
    auto d = serve({{"slot-1", slot.url()}}, 2);
    comment(*d, 1, "/claude one");
    comment(*d, 2, "/claude two");
    comment(*d, 3, "/claude three");

    EXPECT_EQ(d->post(c.path, c.body).status, 200);

    // The head starts after the freeing request is answered, so the test polls until the pick-up
    // comment appears.
    ASSERT_TRUE(eventually([&] { return commented(2, pickedUp("slot-1", "two")); }));
    EXPECT_EQ(slot.wakeups().back(),
              R"({"dispatcher_url":"http://192.168.1.20:18081","event":"dispatch","intent":"two",)"
              R"("issue":2,"repo":"hollin/norvo","title":"Flaky test in CI","user":"dev1"})");
    EXPECT_EQ(queueOf(*d), (Lines{"hollin/norvo#3:three"}));
    nlohmann::json slots = nlohmann::json::parse(d->snapshot());
    EXPECT_EQ(slots["slot-1"]["status"], "busy");
    EXPECT_EQ(slots["slot-1"]["assigned_issue"], 2);
  }
}

// The drain runs off the request that freed the slot: the slot-free request is answered while
// the queued dispatch still waits on the slot's identity check.
TEST_F(QueueTest, TheSlotFreeRequestDoesNotWaitForTheDrain) {
  std::atomic<bool> holdHealthz{false};
  std::atomic<bool> release{false};
  StubServer slot;
  slot.handle("/healthz", [&](const http::Request&) {
    // While held, the identity check answers only after release, or after 400 waits of 10 ms. The
    // hold starts after both comments, so the first dispatch is not held back.
    for (int i = 0; i < 400 && holdHealthz && !release; ++i) std::this_thread::sleep_for(10ms);
    return http::Response{.status = 200, .headers = {}, .body = R"({"slot":"slot-1"})"};
  });
  auto d = serve({{"slot-1", slot.url()}}, 2);
  comment(*d, 1, "/claude one");
  comment(*d, 2, "/claude two");
  holdHealthz = true;

  EXPECT_EQ(d->post("/slot/free", R"({"slot":"slot-1"})").status, 200);
  EXPECT_FALSE(release);
  // The freeing request has been answered, but the pick-up for issue 2 still waits on the held
  // check.
  EXPECT_FALSE(commented(2, pickedUp("slot-1", "two")));
  release = true;
  EXPECT_TRUE(eventually([&] { return commented(2, pickedUp("slot-1", "two")); }));
}

TEST_F(QueueTest, AFailedQueuedDispatchStaysAtTheHeadUntilTheRetry) {
  StandInSlot slot("slot-1");
  auto d = serve({{"slot-1", slot.url()}}, 3, 200ms);
  comment(*d, 1, "/claude one");
  comment(*d, 2, "/claude two");
  comment(*d, 3, "/claude three");
  // From here on the slot refuses every wakeup, so the drain set off by the free fails.
  slot.setWakeup(500, "not now");

  EXPECT_EQ(d->post("/slot/free", R"({"slot":"slot-1"})").status, 200);
  ASSERT_TRUE(eventually(
      [&] { return logged("dispatcher: queued issue=2 repo=hollin/norvo found no slot yet"); }));
  // The failed head keeps its place, and the order of the queue is unchanged.
  EXPECT_EQ(queueOf(*d), (Lines{"hollin/norvo#2:two", "hollin/norvo#3:three"}));
  EXPECT_TRUE(logged("dispatcher: slot slot-1 unreachable: slot returned HTTP 500: not now"));

  // Nothing frees a slot now: only the periodic retry can start the head.
  slot.setWakeup(200);
  // Once the slot accepts wakeups again, the 200 ms retry starts the head with no further free.
  ASSERT_TRUE(eventually([&] { return commented(2, pickedUp("slot-1", "two")); }));
  EXPECT_EQ(queueOf(*d), (Lines{"hollin/norvo#3:three"}));
}

}  // namespace
}  // namespace norvo::dispatcher::test
