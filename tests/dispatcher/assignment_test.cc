// Dispatching issues to slots and stopping them, driven through the dispatcher's HTTP API
// against stand-in slots.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/dispatcher/dispatcher.h"
#include "tests/dispatcher/dispatcher_fixture.h"
#include "tests/support/binary_runner.h"
#include "tests/support/recording_sender.h"

namespace norvo::dispatcher::test {
namespace {

// An em dash, used to build the expected pick-up comment.
constexpr char kEm[] = "\u2014";

// Reads one key of one slot's row from a snapshot's JSON. Strings come back bare and other values
// as their JSON text, so an issue number reads as "144", and a key the row lacks reads as
// "<absent>".
std::string field(const std::string& snapshot, const std::string& slot, const std::string& key) {
  nlohmann::json json = nlohmann::json::parse(snapshot);
  if (!json[slot].contains(key)) return "<absent>";
  const nlohmann::json& v = json[slot][key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Counts the recorded requests whose path equals path, used to tell how many health checks a slot
// received.
std::size_t count(const std::vector<http::Request>& requests, const std::string& path) {
  std::size_t n = 0;
  for (const http::Request& r : requests) n += r.path == path ? 1 : 0;
  return n;
}

// Fixture that shares one recording commenter and one log capture across the dispatchers a test
// serves, so comments and log lines can be compared after each event.
class AssignmentTest : public ::testing::Test {
 protected:
  // Starts a dispatcher over the given slots with the fixture's commenter and logger.
  std::unique_ptr<ServedDispatcher> serve(const std::vector<SlotConfig>& slots) {
    return std::make_unique<ServedDispatcher>(slots, commenter, log.logger());
  }
  // Posts a comment event for issue to /wakeup and expects 200 with an empty body, which is also
  // the answer when no slot takes the issue.
  void postComment(const ServedDispatcher& d, std::int64_t issue, const std::string& comment) {
    http::ClientResponse r = d.post("/wakeup", commentEvent(issue, comment));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }

  std::shared_ptr<RecordingCommenter> commenter = std::make_shared<RecordingCommenter>();
  LogCapture log;
};

// A new issue costs one health check and one JSON wakeup POST to the slot. The slot's row then
// holds the issue, the repository and an assignment time past the zero time, and one pick-up
// comment and one log line are written.
TEST_F(AssignmentTest, NewIssueGoesToAFreeSlotThatIsMarkedBusy) {
  StandInSlot slot("slot-1");
  auto d = serve({{"slot-1", slot.url()}});

  postComment(*d, 144, "/claude fix the flaky test");

  // The wakeup body has its keys in sorted order, carries the dispatcher's own URL, and takes the
  // intent from the comment text after the command word.
  EXPECT_EQ(slot.wakeups(),
            (Lines{"{\"dispatcher_url\":\"http://192.168.1.20:18081\",\"event\":\"dispatch\","
                   "\"intent\":\"fix the flaky test\",\"issue\":144,\"repo\":\"hollin/norvo\","
                   "\"title\":\"Flaky test in CI\",\"user\":\"dev1\"}"}));
  std::vector<http::Request> requests = slot.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/healthz");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");

  EXPECT_EQ(commenter->comments(), (Comments{{"hollin/norvo", 144,
                                              std::string("Picked up by **slot-1** ") + kEm +
                                                  " I'll get started on: fix the flaky test"}}));
  EXPECT_EQ(log.lines(),
            (Lines{"dispatcher: assigned issue=144 repo=hollin/norvo to slot=slot-1"}));
  std::string snapshot = d->snapshot();
  EXPECT_EQ(field(snapshot, "slot-1", "status"), "busy");
  EXPECT_EQ(field(snapshot, "slot-1", "assigned_issue"), "144");
  EXPECT_EQ(field(snapshot, "slot-1", "assigned_repo"), "hollin/norvo");
  EXPECT_NE(field(snapshot, "slot-1", "assigned_at"), "0001-01-01T00:00:00Z");
}

// An event with no issue number is dispatched as issue 0 with an empty title and user. The second
// identical event is then a follow-up for issue 0 and reaches the same slot, instead of becoming a
// new assignment.
TEST_F(AssignmentTest, EventWithoutIssueNumberIsDispatchedAsIssueZeroAndStaysSticky) {
  StandInSlot slot("slot-1");
  auto d = serve({{"slot-1", slot.url()}});
  const std::string event =
      R"({"event":"issue_comment","repo":"other/repo","comment":"/claude <go> & see"})";

  ASSERT_EQ(d->post("/wakeup", event).status, 200);
  ASSERT_EQ(d->post("/wakeup", event).status, 200);

  const std::string message =
      "{\"dispatcher_url\":\"http://192.168.1.20:18081\",\"event\":\"dispatch\","
      "\"intent\":\"\\u003cgo\\u003e \\u0026 see\",\"issue\":0,\"repo\":\"other/repo\","
      "\"title\":\"\",\"user\":\"\"}";
  EXPECT_EQ(slot.wakeups(), (Lines{message, message}));
  EXPECT_EQ(log.lines(),
            (Lines{"dispatcher: assigned issue=0 repo=other/repo to slot=slot-1",
                   "dispatcher: routed follow-up for issue=0 repo=other/repo to existing "
                   "slot=slot-1"}));
}

// With two free slots the choice is not fixed, so the test first finds which slot took the issue
// and then checks that only that slot gets the follow-up.
TEST_F(AssignmentTest, FollowUpGoesToTheStickySlotWithoutRenewingItsAssignment) {
  StandInSlot first("slot-1");
  StandInSlot second("slot-2");
  auto d = serve({{"slot-1", first.url()}, {"slot-2", second.url()}});
  postComment(*d, 144, "/claude fix it");
  // Whichever slot took the issue must get the follow-up, and only it.
  bool firstTook = first.wakeups().size() == 1;
  StandInSlot& sticky = firstTook ? first : second;
  StandInSlot& other = firstTook ? second : first;
  const std::string name = firstTook ? "slot-1" : "slot-2";
  const std::size_t otherRequests = other.requests().size();
  // Taken before the follow-up, to show that the follow-up leaves the assignment, including its
  // time, unchanged.
  const std::string before = d->snapshot();

  postComment(*d, 144, "/claude also add a test");

  ASSERT_EQ(sticky.wakeups().size(), 2u);
  EXPECT_NE((sticky.wakeups()[1]).find("\"intent\":\"also add a test\""), std::string::npos);
  // Only the first dispatch ran a health check; the follow-up went straight to wakeup.
  EXPECT_EQ(count(sticky.requests(), "/healthz"), 1u) << "a follow-up skips the identity check";
  EXPECT_EQ(other.requests().size(), otherRequests);
  EXPECT_EQ(d->snapshot(), before);
  EXPECT_EQ(commenter->comments().back(),
            (PostedComment{"hollin/norvo", 144,
                           "**" + name + "** received your follow-up: also add a test"}));
  EXPECT_EQ(log.lines().back(),
            "dispatcher: routed follow-up for issue=144 repo=hollin/norvo to "
            "existing slot=" +
                name);
}

// When the sticky slot refuses a follow-up, the issue is not moved, even though slot-2 is healthy
// and free by then. The dispatcher logs the failure, reports no free slot, posts the no-slot
// notice, and slot-1 stays busy with the issue.
TEST_F(AssignmentTest, StickySlotThatNoLongerAnswersKeepsTheIssueAndNoFreeSlotStandsIn) {
  StandInSlot first("slot-1");
  StandInSlot second("slot-2");
  second.setHealthz(500, "");  // so the first dispatch can only go to slot-1
  auto d = serve({{"slot-1", first.url()}, {"slot-2", second.url()}});
  postComment(*d, 144, "/claude fix it");
  ASSERT_EQ(first.wakeups().size(), 1u);
  second.setHealthz(200, R"({"slot":"slot-2"})");
  // From here on slot-1 answers wakeups with 503, and its trailing newline is trimmed in the log
  // line.
  first.setWakeup(503, "gone\n");
  const std::size_t secondRequests = second.requests().size();

  postComment(*d, 144, "/claude and then this");

  EXPECT_EQ(second.requests().size(), secondRequests);
  std::vector<std::string> lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (Lines{"dispatcher: sticky slot slot-1 unreachable: slot returned HTTP 503: gone",
                   "dispatcher: no free slot for issue=144 repo=hollin/norvo"}));
  EXPECT_EQ(
      commenter->comments().back(),
      (PostedComment{"hollin/norvo", 144,
                     "No agent slots are available right now. Please try again in a moment."}));
  std::string snapshot = d->snapshot();
  EXPECT_EQ(field(snapshot, "slot-1", "status"), "busy");
  EXPECT_EQ(field(snapshot, "slot-1", "assigned_issue"), "144");
  EXPECT_EQ(field(snapshot, "slot-2", "status"), "free");
}

// The check fails on any status other than 200 and on a body naming another slot, including a name
// that differs only in case. A body that is not JSON, or has a missing, empty or non-string slot
// member, passes.
TEST_F(AssignmentTest, IdentityCheck) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string failure;  // "" when the check passes
  };
  const Case cases[] = {
      {"named itself", 200, R"({"slot":"slot-1","port":19999})", ""},
      {"key in capitals", 200, R"({"SLOT":"slot-1"})", ""},
      {"not JSON", 200, "ok", ""},
      {"no slot member", 200, R"({"status":"ok"})", ""},
      {"empty slot", 200, R"({"slot":""})", ""},
      {"slot not a string", 200, R"({"slot":7})", ""},
      {"other name", 200, R"({"slot":"slot-2"})",
       R"(identity mismatch: expected "slot-1", got "slot-2")"},
      {"name differs in case", 200, R"({"slot":"Slot-1"})",
       R"(identity mismatch: expected "slot-1", got "Slot-1")"},
      {"204", 204, "", "healthz returned 204"},
      {"500", 500, R"({"slot":"slot-1"})", "healthz returned 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own log and slot but shares the fixture's commenter, so comments are
    // counted from the size before the case.
    RecordingCommenter& comments = *commenter;
    const std::size_t before = comments.comments().size();
    LogCapture caseLog;
    StandInSlot slot("slot-1");
    slot.setHealthz(c.status, c.body);
    ServedDispatcher d({{"slot-1", slot.url()}}, commenter, caseLog.logger());

    ASSERT_EQ(d.post("/wakeup", commentEvent(7, "/claude go")).status, 200);

    if (c.failure.empty()) {
      EXPECT_EQ(slot.wakeups().size(), 1u);
      EXPECT_EQ(caseLog.lines(),
                (Lines{"dispatcher: assigned issue=7 repo=hollin/norvo to slot=slot-1"}));
    } else {
      EXPECT_TRUE((slot.wakeups()).empty());
      EXPECT_EQ(caseLog.lines(),
                (Lines{"dispatcher: slot slot-1 identity check failed: " + c.failure,
                       "dispatcher: no free slot for issue=7 repo=hollin/norvo"}));
      EXPECT_EQ(field(d.snapshot(), "slot-1", "status"), "free");
    }
    // Exactly one comment is posted either way: the pick-up on success or the no-slot notice on
    // failure.
    EXPECT_EQ(comments.comments().size(), before + 1);
  }
}

// Nothing listens on the port from freeLoopbackPort, so the health GET fails to connect. The
// dispatcher treats that as a failed identity check and quotes the request in the error.
TEST_F(AssignmentTest, UnreachableHealthzFailsTheIdentityCheck) {
  const std::string url = "http://127.0.0.1:" + std::to_string(norvo::test::freeLoopbackPort());
  auto d = serve({{"slot-1", url}});

  postComment(*d, 7, "/claude go");

  EXPECT_EQ(log.lines(),
            (Lines{"dispatcher: slot slot-1 identity check failed: healthz unreachable: "
                   "Get \"" +
                       url + "/healthz\": connection refused",
                   "dispatcher: no free slot for issue=7 repo=hollin/norvo"}));
}

// Each slot's URL points at the other slot, so each health check names the wrong slot and no
// wakeup is sent.
TEST_F(AssignmentTest, SlotsWithSwappedURLsBothFailTheIdentityCheck) {
  StandInSlot first("slot-1");
  StandInSlot second("slot-2");
  auto d = serve({{"slot-1", second.url()}, {"slot-2", first.url()}});

  postComment(*d, 144, "/claude go");

  EXPECT_TRUE((first.wakeups()).empty());
  EXPECT_TRUE((second.wakeups()).empty());
  // The two free slots are tried in either order; the no-slot line comes last.
  Lines lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Sorting all but the last line removes any dependence on which free slot was tried first.
  std::sort(lines.begin(), lines.end() - 1);
  EXPECT_EQ(
      lines,
      (Lines{
          R"(dispatcher: slot slot-1 identity check failed: identity mismatch: expected "slot-1", got "slot-2")",
          R"(dispatcher: slot slot-2 identity check failed: identity mismatch: expected "slot-2", got "slot-1")",
          "dispatcher: no free slot for issue=144 repo=hollin/norvo"}));
  EXPECT_EQ(commenter->comments(),
            (Comments{{"hollin/norvo", 144,
                       "No agent slots are available right now. Please try again in a moment."}}));
}

// A slot answering its wakeup with 500 is passed over for the next free slot and left free, not
// marked busy. When it is the only free slot it is tried again and refuses again. The log trims
// the blanks and newline around its body.
TEST_F(AssignmentTest, SlotRefusingTheDispatchIsSkippedAndStaysFree) {
  StandInSlot refusing("slot-1");
  StandInSlot accepting("slot-2");
  refusing.setWakeup(500, " busy \n");
  auto d = serve({{"slot-1", refusing.url()}, {"slot-2", accepting.url()}});

  postComment(*d, 144, "/claude first");
  EXPECT_EQ(field(d->snapshot(), "slot-2", "status"), "busy");
  EXPECT_EQ(field(d->snapshot(), "slot-1", "status"), "free");

  // Now only the refusing slot is free: it is tried again, and refuses again.
  postComment(*d, 145, "/claude second");
  EXPECT_EQ(field(d->snapshot(), "slot-1", "status"), "free");
  std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (Lines{"dispatcher: slot slot-1 unreachable: slot returned HTTP 500: busy",
                   "dispatcher: no free slot for issue=145 repo=hollin/norvo"}));
  EXPECT_EQ(accepting.wakeups().size(), 1u);
}

// A stop sends a stop message to the slot, frees it and drops the issue and repository from its
// row, but keeps assigned_at; the later /slot/free resets assigned_at to the zero time. Comparing
// the whole snapshot text also fixes the row layout, key order and trailing newline.
TEST_F(AssignmentTest, StopFreesTheBusySlotAndKeepsItsAssignmentTime) {
  StandInSlot slot("slot-1");
  auto d = serve({{"slot-1", slot.url()}});
  postComment(*d, 144, "/claude fix it");
  const std::string assignedAt = field(d->snapshot(), "slot-1", "assigned_at");

  // The stop command is recognised in any letter case.
  postComment(*d, 144, "/CLAUDE Stop");

  EXPECT_EQ(slot.wakeups().back(), R"({"event":"stop","issue":144,"repo":"hollin/norvo"})");
  EXPECT_EQ(d->snapshot(), "{\"slot-1\":{\"Config\":{\"Name\":\"slot-1\",\"URL\":\"" + slot.url() +
                               "\"},\"status\":\"free\",\"assigned_at\":\"" + assignedAt +
                               "\"}}\n");
  std::vector<std::string> lines = log.lines();
  EXPECT_EQ(lines.back(), "dispatcher: slot slot-1 marked free after stop");
  EXPECT_EQ(commenter->comments().back(),
            (PostedComment{"hollin/norvo", 144, "Stopping work on this issue."}));

  // A slot-free request, unlike a stop, also clears the assignment time.
  ASSERT_EQ(d->post("/slot/free", R"({"slot":"slot-1"})").status, 200);
  EXPECT_EQ(d->snapshot(),
            "{\"slot-1\":{\"Config\":{\"Name\":\"slot-1\",\"URL\":\"" + slot.url() +
                "\"},\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\"}}\n");
}

// A stop for an issue that no slot holds, given here as cancel, changes nothing and sends nothing,
// yet still posts the stopping comment.
TEST_F(AssignmentTest, StopWithoutABusySlotOnlyLogsAndAcknowledges) {
  StandInSlot slot("slot-1");
  auto d = serve({{"slot-1", slot.url()}});
  postComment(*d, 143, "/claude other issue");
  const std::string before = d->snapshot();

  postComment(*d, 144, "/claude cancel");

  EXPECT_EQ(slot.wakeups().size(), 1u);
  EXPECT_EQ(d->snapshot(), before);
  EXPECT_EQ(log.lines().back(),
            "dispatcher: no busy slot found for stop: repo=hollin/norvo issue=144");
  EXPECT_EQ(commenter->comments().back(),
            (PostedComment{"hollin/norvo", 144, "Stopping work on this issue."}));
}

// A stop message the slot refuses is logged, and the slot is freed anyway.
TEST_F(AssignmentTest, FailedStopMessageStillFreesTheSlot) {
  StandInSlot slot("slot-1");
  auto d = serve({{"slot-1", slot.url()}});
  postComment(*d, 144, "/claude fix it");
  slot.setWakeup(500, "nope");

  postComment(*d, 144, "/claude stop");

  std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (Lines{"dispatcher: stop signal to slot slot-1 failed: slot returned HTTP 500: nope",
                   "dispatcher: slot slot-1 marked free after stop"}));
  EXPECT_EQ(field(d->snapshot(), "slot-1", "status"), "free");
  EXPECT_EQ(field(d->snapshot(), "slot-1", "assigned_issue"), "<absent>");
}

// With every comment post failing, each table change still happens. Each failure is logged right
// after the line for its step and names which comment failed.
TEST_F(AssignmentTest, FailedCommentsAreLoggedAndTheTableChangeStands) {
  StandInSlot slot("slot-1");
  auto d = serve({{"slot-1", slot.url()}});
  commenter->failWith("Forgejo returned HTTP 500: down");

  postComment(*d, 1, "/claude a");  // assigned
  postComment(*d, 1, "/claude b");  // follow-up
  postComment(*d, 2, "/claude c");  // no slot left
  postComment(*d, 1, "/claude stop");

  EXPECT_EQ(
      log.lines(),
      (Lines{"dispatcher: assigned issue=1 repo=hollin/norvo to slot=slot-1",
             "dispatcher: post ack comment failed: Forgejo returned HTTP 500: down",
             "dispatcher: routed follow-up for issue=1 repo=hollin/norvo to existing slot=slot-1",
             "dispatcher: post follow-up ack comment failed: Forgejo returned HTTP 500: down",
             "dispatcher: no free slot for issue=2 repo=hollin/norvo",
             "dispatcher: post no-slot comment failed: Forgejo returned HTTP 500: down",
             "dispatcher: slot slot-1 marked free after stop",
             "dispatcher: post stop-ack comment failed: Forgejo returned HTTP 500: down"}));
  // The commenter records all four attempts even though each failed, so this counts tries, not
  // successes.
  EXPECT_EQ(commenter->comments().size(), 4u);
}

// Slot calls through a recording sender given in the options: the requests as built, and the
// wakeup threshold (below 300) with the refusal's trimmed body in the log.
TEST_F(AssignmentTest, SlotCallsGoThroughTheGivenSender) {
  struct Case {
    int wakeupStatus;
    std::string firstLine;
  };
  // Status 299 still counts as accepted and 300 as refused; the log trims the body's tab and
  // newline.
  const Case cases[] = {
      {299, "dispatcher: assigned issue=7 repo=hollin/norvo to slot=slot-1"},
      {300, "dispatcher: slot slot-1 unreachable: slot returned HTTP 300: moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wakeupStatus);
    // The sender answers health checks with the right slot name and every other request with the
    // case's status, so the .invalid host needs no network.
    auto sender = std::make_shared<norvo::test::RecordingSender>(
        [&c](const http::ClientRequest& r) -> Result<http::ClientResponse> {
          if (r.url.ends_with("/healthz")) {
            return http::ClientResponse{.status = 200, .headers = {}, .body = R"({"slot":"slot-1"})"};
          }
          return http::ClientResponse{.status = c.wakeupStatus, .headers = {}, .body = "\tmoved\n"};
        });
    DispatcherOptions options;
    // Passing the sender in the options routes both slot calls through it instead of a real
    // client.
    options.slotSender = sender;
    LogCapture caseLog;
    ServedDispatcher d({{"slot-1", "http://slot-1.invalid:19999"}}, commenter, std::move(options),
                       caseLog.logger());

    ASSERT_EQ(d.post("/wakeup", commentEvent(7, "/claude go")).status, 200);

    // Checks the requests as built: a GET of /healthz, then a POST of /wakeup whose only header is
    // the JSON Content-Type.
    std::vector<http::ClientRequest> requests = sender->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].url, "http://slot-1.invalid:19999/healthz");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].url, "http://slot-1.invalid:19999/wakeup");
    EXPECT_EQ(requests[1].headers, (http::Headers{{"Content-Type", "application/json"}}));
    ASSERT_FALSE(caseLog.lines().empty());
    EXPECT_EQ(caseLog.lines().front(), c.firstLine);
  }
}

}  // namespace
}  // namespace norvo::dispatcher::test
