// What the dispatcher reports about itself: the recent events at /events, the metrics at
// /metrics (checked by promtool), and both answering while a dispatch holds the slot table.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/common/http/http_client.h"
#include "src/dispatcher/dispatcher.h"
#include "tests/dispatcher/dispatcher_fixture.h"
#include "tests/support/promtool.h"

namespace norvo::dispatcher::test {
namespace {

using namespace std::chrono_literals;

// Returns the value text of the named series on a metrics page, so the expected values below are
// strings such as "1".
std::string sample(const std::string& page, const std::string& series) {
  return norvo::test::metricSample(page, series);
}

// Builds a minimal event for repo hollin/norvo. The status stays empty unless given; the closing
// events here pass "closed" or "merged".
std::string event(const std::string& kind, std::int64_t issue, const std::string& status = "") {
  JsonWriter w;
  w.beginObject().key("event").string(kind).key("repo").string("hollin/norvo");
  w.key("issue").integer(issue).key("status").string(status).endObject();
  return w.take();
}

class StatusTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingCommenter> commenter = std::make_shared<RecordingCommenter>();
  LogCapture log;
};

// Each step lists what /events should report for it. A bare "/claude" shows as "(no specific
// instructions)". Issue 145 gets no_slot because slot-1 is busy with 144. "/claude stop" frees
// slot-1 again, and an unknown kind such as "<b>odd</b>" is kept verbatim in /events.
TEST_F(StatusTest, EventsAndMetricsFollowEachOutcome) {
  StandInSlot slot("slot-1");
  ServedDispatcher d({{"slot-1", slot.url()}}, commenter, log.logger());

  struct Step {
    std::string body;
    std::string kind, command, outcome, slot;
    std::int64_t issue;
  };
  const std::vector<Step> steps = {
      {commentEvent(144, "/claude fix it"), "issue_comment", "/claude fix it", "dispatched",
       "slot-1", 144},
      {commentEvent(144, "/claude and the docs"), "issue_comment", "/claude and the docs",
       "follow_up", "slot-1", 144},
      {commentEvent(145, "/claude"), "issue_comment", "/claude (no specific instructions)",
       "no_slot", "", 145},
      {commentEvent(145, "just talk"), "issue_comment", "", "ignored", "", 145},
      {commentEvent(144, "/claude stop"), "issue_comment", "/claude stop", "stopped", "", 144},
      {event("issue_closed", 10, "closed"), "issue_closed", "", "stopped", "", 10},
      {event("pull_request_closed", 9, "merged"), "pull_request_closed", "", "stopped", "", 9},
      {event("action_run", 0), "action_run", "", "ignored", "", 0},
      {event("<b>odd</b>", 0), "<b>odd</b>", "", "ignored", "", 0},
  };
  for (const Step& s : steps) ASSERT_EQ(d.post("/wakeup", s.body).status, 200) << s.body;
  // From here every comment post fails. Issue 146 is still dispatched to slot-1, which "/claude
  // stop" freed, and the request still answers 200.
  commenter->failWith("Forgejo returned HTTP 500: down");
  ASSERT_EQ(d.post("/wakeup", commentEvent(146, "/claude go")).status, 200);

  http::ClientResponse events = d.send("GET", "/events");
  ASSERT_EQ(events.status, 200);
  EXPECT_EQ(http::findHeader(events.headers, "Content-Type"), "application/json");
  nlohmann::json json = nlohmann::json::parse(events.body);
  // One event per step plus the failed one. "now" is checked only for its shape: a dash at index 4
  // and a T at index 10.
  ASSERT_EQ(json["events"].size(), steps.size() + 1) << events.body;
  const std::string now = json["now"].get<std::string>();
  EXPECT_TRUE(now.size() >= 20 && now[4] == '-' && now[10] == 'T') << now;
  // Newest first: the failed comment, then the steps backwards.
  const nlohmann::json& failed = json["events"][0];
  EXPECT_EQ(failed["outcome"], "comment_failed");
  EXPECT_EQ(failed["slot"], "slot-1");
  EXPECT_EQ(failed["detail"], "dispatched; comment failed: Forgejo returned HTTP 500: down");
  // Step number steps.size()-1-i appears at events[i+1]. With nine steps, events[1] is the
  // "<b>odd</b>" step and events[9] the first dispatch.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[steps.size() - 1 - i];
    const nlohmann::json& e = json["events"][i + 1];
    SCOPED_TRACE(s.body);
    EXPECT_EQ(e["kind"], s.kind);
    EXPECT_EQ(e["repo"], "hollin/norvo");
    EXPECT_EQ(e["issue"], s.issue);
    EXPECT_EQ(e["command"], s.command);
    EXPECT_EQ(e["outcome"], s.outcome);
    EXPECT_EQ(e["slot"], s.slot);
  }
  // events[3] is the seventh step, the merged pull request, and events[4] the sixth, the closed
  // issue. Their detail text comes from the status field.
  EXPECT_EQ(json["events"][3]["detail"], "pull request merged");
  EXPECT_EQ(json["events"][4]["detail"], "issue closed");

  http::ClientResponse metrics = d.send("GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  const std::string& page = metrics.body;
  // Pairs that never occurred, such as issue_closed with dispatched, still appear with 0. The
  // unknown kind is counted under "other". The healthz count of 2 matches the two new dispatches
  // (144 and 146); the follow-up made no health call.
  const std::pair<std::string, std::string> expected[] = {
      {R"(norvo_dispatcher_events_total{kind="issue_comment",outcome="dispatched"})", "1"},
      {R"(norvo_dispatcher_events_total{kind="issue_comment",outcome="follow_up"})", "1"},
      {R"(norvo_dispatcher_events_total{kind="issue_comment",outcome="no_slot"})", "1"},
      {R"(norvo_dispatcher_events_total{kind="issue_comment",outcome="ignored"})", "1"},
      {R"(norvo_dispatcher_events_total{kind="issue_comment",outcome="stopped"})", "1"},
      {R"(norvo_dispatcher_events_total{kind="issue_comment",outcome="comment_failed"})", "1"},
      {R"(norvo_dispatcher_events_total{kind="pull_request_closed",outcome="stopped"})", "1"},
      {R"(norvo_dispatcher_events_total{kind="issue_closed",outcome="stopped"})", "1"},
      {R"(norvo_dispatcher_events_total{kind="issue_closed",outcome="dispatched"})", "0"},
      {R"(norvo_dispatcher_events_total{kind="action_run",outcome="ignored"})", "1"},
      {R"(norvo_dispatcher_events_total{kind="other",outcome="ignored"})", "1"},
      {R"(norvo_dispatcher_events_total{kind="other",outcome="queued"})", "0"},
      {R"(norvo_dispatcher_dispatches_total{type="new"})", "2"},
      {R"(norvo_dispatcher_dispatches_total{type="follow_up"})", "1"},
      {"norvo_dispatcher_no_slot_total", "1"},
      {"norvo_dispatcher_slots", "1"},
      {"norvo_dispatcher_busy_slots", "1"},
      {R"(norvo_dispatcher_slot_call_duration_seconds_count{call="healthz"})", "2"},
      // two dispatches, one follow-up, one stop
      {R"(norvo_dispatcher_slot_call_duration_seconds_count{call="wakeup"})", "4"},
      {R"(norvo_dispatcher_slot_call_failures_total{call="wakeup"})", "0"},
      // acks for dispatch, follow-up, no slot, stop, and the failed one
      {"norvo_dispatcher_comment_post_duration_seconds_count", "5"},
      {"norvo_dispatcher_comment_failures_total", "1"},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(sample(page, series), value) << series;

  // A slot that refuses counts as a failed call.
  ASSERT_EQ(d.post("/slot/free", R"({"slot":"slot-1"})").status, 200);
  // slot-1 is freed first so that issue 147 gets a new dispatch. The slot then answers 500, which
  // adds one wakeup failure, yet the event request itself still gets 200.
  slot.setWakeup(500, "busy");
  ASSERT_EQ(d.post("/wakeup", commentEvent(147, "/claude x")).status, 200);
  const std::string after = d.send("GET", "/metrics").body;
  EXPECT_EQ(sample(after, R"(norvo_dispatcher_slot_call_failures_total{call="wakeup"})"), "1");

  // The promtool check runs last, so the checks above still count when the tool is absent and the
  // test is skipped.
  if (!norvo::test::havePromtool()) {
    GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  }
  // promtool must accept the page without warnings: exit status 0 and empty output.
  norvo::test::PromtoolResult checked = norvo::test::promtoolCheck(after);
  EXPECT_EQ(checked.exitStatus, 0) << checked.output;
  EXPECT_EQ(checked.output, "");
}

// The 104 ignored comments overfill the 100-row ring, pushing out issues 1 to 4. Events 105 and
// 106 then push out 5 and 6, leaving 7 as the oldest row.
TEST_F(StatusTest, RingKeepsTheLastHundredEventsWithCappedTexts) {
  ServedDispatcher d({{"slot-1", "http://127.0.0.1:1"}}, commenter, log.logger());
  for (int issue = 1; issue <= 104; ++issue) {
    ASSERT_EQ(d.post("/wakeup", commentEvent(issue, "no command")).status, 200);
  }
  JsonWriter w;
  w.beginObject().key("event").string("issue_comment").key("repo").string("hollin/norvo");
  // The user is 1023 'x' bytes plus é, which is two bytes in UTF-8, so 1025 bytes in all.
  w.key("issue").integer(105).key("user").string(std::string(1023, 'x') + "\u00e9");
  w.key("comment").string("hello").endObject();
  ASSERT_EQ(d.post("/wakeup", w.take()).status, 200);
  // Takes the place of the row of issue 6, whose user and detail were set: none of them stays.
  ASSERT_EQ(d.post("/wakeup", event("branch_deleted", 106)).status, 200);

  nlohmann::json json = nlohmann::json::parse(d.send("GET", "/events").body);
  ASSERT_EQ(json["events"].size(), 100u);
  EXPECT_EQ(json["events"][0]["issue"], 106);
  EXPECT_EQ(json["events"][0]["kind"], "branch_deleted");
  EXPECT_EQ(json["events"][0]["user"], "");
  EXPECT_EQ(json["events"][0]["detail"], "");
  EXPECT_EQ(json["events"][1]["issue"], 105);
  // events[2] is issue 104, a comment without a /claude command.
  EXPECT_EQ(json["events"][2]["detail"], "no /claude command");
  EXPECT_EQ(json["events"][99]["issue"], 7);
  // The two bytes of the é would straddle the 1024-byte limit: the text is cut before it.
  EXPECT_EQ(json["events"][1]["user"], std::string(1023, 'x') + "\u2026");
}

// A dispatch holds the slot table while its slot takes its time; /metrics and /events answer
// meanwhile, and the busy gauge is already up to date afterwards.
TEST_F(StatusTest, MetricsAndEventsDoNotWaitForTheSlotTable) {
  // The slot waits 3 seconds before answering a wakeup, so the dispatch holds the slot table that
  // long.
  StandInSlot slot("slot-1");
  slot.setWakeupDelay(3s);
  ServedDispatcher d({{"slot-1", slot.url()}}, commenter, log.logger());

  // The dispatch runs on another thread. The loop below waits up to about 2 seconds for the slot
  // to record the wakeup, so the table is surely held before the reads start.
  std::future<http::ClientResponse> dispatch = std::async(std::launch::async, [&] {
    return d.post("/wakeup", commentEvent(144, "/claude slow one"));
  });
  for (int i = 0; i < 200 && slot.wakeups().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(slot.wakeups().size(), 1u);

  // The 2-second timeout is shorter than the slot's 3-second delay, so any read that waited for
  // the table would fail.
  http::Client quick(2000ms);
  for (const char* path : {"/metrics", "/events", "/"}) {
    Result<http::ClientResponse> r =
        quick.send({.method = "GET", .url = d.url() + path, .headers = {}, .body = ""});
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().text();
    EXPECT_EQ(r->status, 200) << path;
  }
  EXPECT_EQ(dispatch.get().status, 200);
  // Right after the slow dispatch returns, the gauge already shows slot-1 busy, with no other
  // request in between.
  EXPECT_EQ(sample(d.send("GET", "/metrics").body, "norvo_dispatcher_busy_slots"), "1");
}

// A POST to /, /events or /metrics is refused with 405, and /index.html is not served as / but
// answers 404.
TEST_F(StatusTest, NewPathsTakeOnlyGet) {
  ServedDispatcher d({{"slot-1", "http://127.0.0.1:1"}}, commenter, log.logger());
  for (const char* path : {"/", "/events", "/metrics"}) {
    http::ClientResponse r = d.send("POST", path, "{}");
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.body, "method not allowed\n") << path;
  }
  EXPECT_EQ(d.send("GET", "/queue").status, 404);  // no queue in this dispatcher
  EXPECT_EQ(d.send("GET", "/index.html").status, 404);
}

}  // namespace
}  // namespace norvo::dispatcher::test
