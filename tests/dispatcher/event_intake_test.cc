// Reading forge events at /wakeup and finding the "/claude" command in a comment.

#include "src/dispatcher/event_intake.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/dispatcher/dispatcher.h"
#include "tests/dispatcher/dispatcher_fixture.h"
#include "tests/support/stub_server.h"

namespace norvo::dispatcher::test {
namespace {

// Each case gives a comment and the command the parser should find in it. The cases expect the
// command word to match in any case, at its first occurrence anywhere in the text, even with no
// blank after it. The intent is the rest of that line, trimmed of white space including Unicode
// blanks and a carriage return. When that rest is empty, the intent is the first non-blank line
// that follows. Stop is set only when the whole intent is "stop" or "cancel" in any case, and the
// intent is then empty.
TEST(ParseClaudeCommandTest, Cases) {
  struct Case {
    const char* name;
    std::string comment;
    bool found;
    bool stop;
    std::string intent;
  };
  // "stop with more words" and "only the first line counts" show where stop ends: "stop now" is an
  // intent, and a "stop" on a later line is never read.
  const Case cases[] = {
      {"no command", "please fix the build", false, false, ""},
      {"empty comment", "", false, false, ""},
      {"command alone", "/claude", true, false, ""},
      {"command and blanks", "/claude  \n\t ", true, false, ""},
      {"intent", "/claude fix the flaky test", true, false, "fix the flaky test"},
      {"stop", "/claude stop", true, true, ""},
      {"stop in capitals", "/CLAUDE Stop", true, true, ""},
      {"cancel", "/claude cancel", true, true, ""},
      {"stop with blanks", "/claude   STOP  \nthanks", true, true, ""},
      {"stop with more words", "/claude stop now", true, false, "stop now"},
      {"first non-blank line", "/claude\n\n  \nfix the build\nand more\n", true, false,
       "fix the build"},
      {"only the first line counts", "/claude fix it\nstop", true, false, "fix it"},
      {"text before on the same line", "please /claude fix it", true, false, "fix it"},
      {"no blank after the word", "/claudefix it", true, false, "fix it"},
      {"mixed case word", "Hey /ClAuDe Fix It", true, false, "Fix It"},
      {"only the first occurrence", "/claude one /claude stop", true, false, "one /claude stop"},
      {"unicode white space", "/claude\u00a0\u2003do it\u3000\r\nmore", true, false, "do it"},
      {"carriage return kept off", "/claude go\r\n", true, false, "go"},
      {"slash missing", "claude fix it", false, false, ""},
      {"other slashes first", "see a/b and //claude go", true, false, "go"},
      {"word cut off at the end", "try /clau", false, false, ""},
      {"slash at the very end", "and/", false, false, ""},
  };
  for (const Case& c : cases) {
    // All cases share one test, so the trace names the failing case in each message.
    SCOPED_TRACE(c.name);
    ClaudeCommand command = parseClaudeCommand(c.comment);
    EXPECT_EQ(command.found, c.found);
    EXPECT_EQ(command.stop, c.stop);
    EXPECT_EQ(command.intent, c.intent);
  }
}

// gtest builds a new fixture for each TEST_F, so every test starts with no recorded comments and
// no log lines.
class EventIntakeTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingCommenter> commenter = std::make_shared<RecordingCommenter>();
  LogCapture log;
};

// Each body is posted to its own dispatcher, and the status, answer text and log lines are
// compared. The cases show which bodies are refused: anything but one JSON object (or null) with
// nothing after it but white space, a known field of the wrong type even when the event never uses
// it, and an issue that is not a whole int64. The key names match in any case, but the event name
// must match exactly.
TEST_F(EventIntakeTest, DecodingAndClassification) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    std::vector<std::string> lines;
  };
  // A missing or null event field is logged as the empty event type.
  const std::string ignoringEmpty = R"(dispatcher: ignoring event type "")";
  const Case cases[] = {
      {"empty object", "{}", 200, "", {ignoringEmpty}},
      {"null body", "null", 200, "", {ignoringEmpty}},
      {"null event", R"({"event":null,"issue":null})", 200, "", {ignoringEmpty}},
      {"white space around",
       " \n{\"event\":\"push\"}\n\t",
       200,
       "",
       {R"(dispatcher: ignoring event type "push")"}},
      {"event name in other case",
       R"({"event":"Issue_Comment","comment":"/claude go"})",
       200,
       "",
       {R"(dispatcher: ignoring event type "Issue_Comment")"}},
      {"event name quoted",
       "{\"event\":\"a\\\"b\\n\"}",
       200,
       "",
       {R"(dispatcher: ignoring event type "a\"b\n")"}},
      {"action run, keys in any case",
       R"({"EVENT":"action_run","Repo":"hollin/norvo","branch":"main","STATUS":"failure","x":[1]})",
       200,
       "",
       {"dispatcher: action_run event repo=hollin/norvo branch=main status=failure (no action)"}},
      {"comment without command",
       R"({"event":"issue_comment","repo":"hollin/norvo","issue":3,"comment":"thanks"})",
       200,
       "",
       {}},
      {"issue as a string",
       R"({"event":"issue_comment","issue":"144"})",
       400,
       "invalid JSON\n",
       {}},
      {"issue not whole", R"({"event":"issue_comment","issue":1.5})", 400, "invalid JSON\n", {}},
      {"issue out of range",
       R"({"event":"x","issue":9223372036854775808})",
       400,
       "invalid JSON\n",
       {}},
      {"repo as a number", R"({"event":"x","repo":5})", 400, "invalid JSON\n", {}},
      {"unused field of wrong type", R"({"event":"x","branch":true})", 400, "invalid JSON\n", {}},
      {"array", R"([{"event":"x"}])", 400, "invalid JSON\n", {}},
      {"string", R"("issue_comment")", 400, "invalid JSON\n", {}},
      {"number", "1", 400, "invalid JSON\n", {}},
      {"empty body", "", 400, "invalid JSON\n", {}},
      {"second value", R"({"event":"x"} {"event":"y"})", 400, "invalid JSON\n", {}},
      {"trailing text", R"({"event":"x"}x)", 400, "invalid JSON\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log and dispatcher for each case keep one case's lines out of the next case's
    // expectation. The slot address on port 1 is never contacted, since no case dispatches.
    LogCapture caseLog;
    ServedDispatcher d({{"slot-1", "http://127.0.0.1:1"}}, commenter, caseLog.logger());

    http::ClientResponse r = d.post("/wakeup", c.body);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // The content type is checked only on refusals, because an accepted event is answered with an
    // empty body.
    if (c.status == 400) {
      EXPECT_EQ(http::findHeader(r.headers, "Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(caseLog.lines(), c.lines);
  }
  // The commenter is shared by all cases and is checked once at the end. Even the "Issue_Comment"
  // body holding "/claude go" must post nothing, because its event type is not recognised.
  EXPECT_TRUE((commenter->comments()).empty());
}

// The server reads a body only up to kMaxEventBytes and decodes what it read, rather than refusing
// a longer body outright.
TEST_F(EventIntakeTest, OnlyTheFirst64KiBAreRead) {
  ServedDispatcher d({}, commenter, log.logger());
  // A record of exactly the limit is whole; one byte more cuts its closing brace off.
  auto record = [](std::size_t size) {
    std::string head = R"({"event":"big","comment":")";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  EXPECT_EQ(d.post("/wakeup", record(kMaxEventBytes)).status, 200);
  // At one byte over the limit, the read stops before the final '}', so the decoder sees an
  // unterminated object.
  http::ClientResponse over = d.post("/wakeup", record(kMaxEventBytes + 1));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "invalid JSON\n");
  // Only white space lies past the cut: what is read is one whole record.
  EXPECT_EQ(d.post("/wakeup", R"({"event":"padded"})" + std::string(100000, ' ')).status, 200);

  // Only the two accepted bodies log a line; the refused one leaves no trace in the log.
  EXPECT_EQ(log.lines(), (Lines{R"(dispatcher: ignoring event type "big")",
                                R"(dispatcher: ignoring event type "padded")"}));
}

// A body that breaks off is not an event: the relay hears so, and nothing is logged or posted.
TEST_F(EventIntakeTest, TruncatedBodyIsRefused) {
  ServedDispatcher d({}, commenter, log.logger());
  std::string url = d.url();
  // The port is taken from the text after the last colon of the server's URL.
  auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  RawConnection c(port);
  // The header promises 100 bytes, but only the shorter JSON follows. Closing the write side makes
  // the server reach end of input before the promised length.
  ASSERT_TRUE(c.send("POST /wakeup HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"
                     R"({"event":"issue_comment","comment":"/claude go"})"));
  c.shutdownWrite();
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // This refusal comes from the body read, so the decoder never sees the partial event.
  EXPECT_EQ(r->body, "failed to read body\n");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE((commenter->comments()).empty());
}

// The command has no text on its line and nothing after it. The cases above show that this leaves
// the intent empty, and the dispatcher fills in a default text for both the slot and the
// acknowledgement.
TEST_F(EventIntakeTest, CommandWithoutIntentDispatchesWithDefaultIntent) {
  StandInSlot slot("slot-1");
  ServedDispatcher d({{"slot-1", slot.url()}}, commenter, log.logger());

  ASSERT_EQ(d.post("/wakeup", commentEvent(9, "Thanks!\n/Claude\n")).status, 200);

  ASSERT_EQ(slot.wakeups().size(), 1u);
  // Only the intent field of the dispatch body is checked here; the full dispatch body is checked
  // in queue_test.
  EXPECT_NE((slot.wakeups()[0]).find("\"intent\":\"(no specific instructions)\""),
            std::string::npos);
  EXPECT_EQ(commenter->comments(), (Comments{{"hollin/norvo", 9,
                                              "Picked up by **slot-1** \u2014 I'll get started on: "
                                              "(no specific instructions)"}}));
}

// The issue is assigned in "other/repo", which differs from the dispatcher's own repository. So
// the stop must find the slot by the repository named in the event.
TEST_F(EventIntakeTest, ClosedPullRequestStopsItsSlotWithoutAComment) {
  StandInSlot slot("slot-1");
  ServedDispatcher d({{"slot-1", slot.url()}}, commenter, log.logger());
  ASSERT_EQ(d.post("/wakeup", commentEvent(150, "/claude review", "other/repo")).status, 200);

  http::ClientResponse r = d.post(
      "/wakeup",
      R"({"event":"pull_request_closed","repo":"other/repo","issue":150,"status":"merged"})");

  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(slot.wakeups().back(), R"({"event":"stop","issue":150,"repo":"other/repo"})");
  std::vector<std::string> lines = log.lines();
  // The first log line belongs to the assignment, so only the lines after it are compared.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (Lines{"dispatcher: PR#150 merged in repo=other/repo \u2014 stopping any "
                   "assigned slot",
                   "dispatcher: slot slot-1 marked free after stop"}));
  // The single comment is the pick-up for issue 150; the close posts nothing.
  EXPECT_EQ(commenter->comments().size(), 1u) << "only the assignment's acknowledgement";

  // A second close finds nothing to stop.
  d.post("/wakeup", R"({"event":"pull_request_closed","repo":"other/repo","issue":150})");
  // Once the slot is marked free, nothing is busy with the issue, so no stop request is sent.
  EXPECT_EQ(log.lines().back(),
            "dispatcher: no busy slot found for stop: repo=other/repo issue=150");
}

TEST_F(EventIntakeTest, ClosedIssueStopsItsSlotWithoutAComment) {
  StandInSlot slot("slot-1");
  ServedDispatcher d({{"slot-1", slot.url()}}, commenter, log.logger());
  ASSERT_EQ(d.post("/wakeup", commentEvent(144, "/claude fix it")).status, 200);
  // The only slot is busy with 144 and no queue is set, so 145 gets the no-slot comment. That is
  // the second comment counted below.
  ASSERT_EQ(d.post("/wakeup", commentEvent(145, "/claude and this")).status, 200);  // no slot left
  // The count before the close lets the comparison skip the lines of both earlier events.
  const std::size_t before = log.lines().size();

  http::ClientResponse r = d.post(
      "/wakeup", R"({"event":"issue_closed","repo":"hollin/norvo","issue":144,"status":"closed"})");

  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(slot.wakeups().back(), R"({"event":"stop","issue":144,"repo":"hollin/norvo"})");
  std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                     lines.end()),
            (Lines{"dispatcher: issue #144 closed in repo=hollin/norvo \u2014 stopping any "
                   "assigned slot",
                   "dispatcher: slot slot-1 marked free after stop"}));
  EXPECT_EQ(commenter->comments().size(), 2u) << "only the two acknowledgements";

  // The slot is free again: the next request takes it.
  ASSERT_EQ(d.post("/wakeup", commentEvent(146, "/claude go")).status, 200);
  // The freed slot takes 146, so the last comment posted is its pick-up.
  EXPECT_EQ(commenter->comments().back().issue, 146);
}

// An exception while a well-formed event is handled is the dispatcher's failure, not the
// sender's: logged once with its text and answered 200, so that the relay does not post the
// event again.
TEST_F(EventIntakeTest, AnExceptionAfterDecodingIsLoggedAndAnswered200) {
  // The class throws either a standard exception or a plain int, so both ways of reporting the
  // failure text are exercised.
  class ThrowingCommenter : public ForgejoCommenter {
   public:
    explicit ThrowingCommenter(bool standard) : standard_(standard) {}
    Status PostComment(std::string_view, std::int64_t, std::string_view) override {
      if (standard_) throw std::runtime_error("comment boom");
      throw 7;
    }

   private:
    bool standard_;
  };
  struct Case {
    bool standard;
    std::string failure;
  };
  // A non-standard exception has no text of its own, so "unknown exception" is expected in its
  // place.
  for (const Case& c : {Case{true, "comment boom"}, Case{false, "unknown exception"}}) {
    SCOPED_TRACE(c.failure);
    LogCapture caseLog;
    ServedDispatcher d({{"slot-1", "http://127.0.0.1:1"}},
                       std::make_shared<ThrowingCommenter>(c.standard), caseLog.logger());
    // Standard error is captured so that a second report from the HTTP server layer would show up
    // in the check below.
    testing::internal::CaptureStderr();

    // The stop finds no busy slot and logs that first. The dispatcher then tries to post a reply,
    // and the commenter throws, which gives the second expected line.
    http::ClientResponse r = d.post("/wakeup", commentEvent(7, "/claude stop"));

    const std::string serverLog = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(caseLog.lines(),
              (Lines{"dispatcher: no busy slot found for stop: repo=hollin/norvo issue=7",
                     "dispatcher: handling \"issue_comment\" event issue=7 repo=hollin/norvo "
                     "failed: " + c.failure}));
    EXPECT_EQ(serverLog, "") << "logged once, by the dispatcher";
  }
}

// The cost of an event grows with its size, not with the number of its members: a 64 KiB event
// of ~6,600 members against a 64 KiB event of two. Both are timed in this run, in thread CPU
// time, best of several tries; the bound is far above what a linear reader needs and far below
// what one quadratic in the member count takes (hundreds of times the small one).
TEST(EventIntakeCostTest, ManyMembersCostAboutAsMuchAsFewOfTheSameSize) {
  // The head already carries issue 7, so both bodies decode to the same issue, and the loop below
  // can append members after it.
  const std::string head = R"({"event":"issue_comment","issue":7)";
  std::string many = head;
  // Each member ",\"kNNNN\":1" is 10 bytes. Appending stops once fewer than 10 bytes of room
  // remain, which keeps i below 10000 and the names at four digits.
  for (int i = 0; many.size() + 10 < kMaxEventBytes; ++i) many += fmt::format(",\"k{:04}\":1", i);
  // Spaces fill the gap before the closing brace, so the body is exactly kMaxEventBytes long.
  many += std::string(kMaxEventBytes - 1 - many.size(), ' ') + "}";
  std::string few = head + R"(,"comment":")";
  // Two bytes are kept back for the closing quote and brace.
  few += std::string(kMaxEventBytes - few.size() - 2, 'x') + "\"}";
  ASSERT_EQ(many.size(), kMaxEventBytes);
  ASSERT_EQ(few.size(), kMaxEventBytes);
  // Every member has one colon, so more than 6500 colons means more than 6500 members.
  ASSERT_GT(std::count(many.begin(), many.end(), ':'), 6500);

  // Thread CPU time leaves out time the thread spends waiting and the work of other threads.
  auto cpuSeconds = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  // The decoder is called directly, with no HTTP in between. Keeping the fastest of five runs
  // damps scheduling noise.
  auto bestOf = [&](const std::string& body) {
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
      const double start = cpuSeconds();
      Result<wakeupEvent> event = decodeWakeupEvent(body);
      best = std::min(best, cpuSeconds() - start);
      EXPECT_TRUE(event) << event.error().text();
      EXPECT_EQ(event->Issue, 7);
    }
    return best;
  };
  // This first round is thrown away, so first-use costs do not inflate the figure for the
  // few-member body.
  bestOf(few);  // warm up the allocator
  const double fewSeconds = bestOf(few);
  const double manySeconds = bestOf(many);
  // The 2 ms term keeps the bound meaningful when the small body decodes in only microseconds.
  EXPECT_LT(manySeconds, 40 * fewSeconds + 0.002)
      << "many members: " << manySeconds << " s, few members: " << fewSeconds << " s";
}

}  // namespace
}  // namespace norvo::dispatcher::test
