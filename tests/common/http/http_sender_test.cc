// The one "did the peer accept it" step: thresholds, the body in the error, and the wording.

#include "src/common/http/http_sender.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/recording_sender.h"

namespace norvo::http {
namespace {

// A StatusCheck gives which statuses count as accepted, how the response body enters the error,
// and the text put before the status. Here, 300 with the body " moved \n" gives "peer returned
// HTTP 300: moved".
constexpr StatusCheck kBelow300Trimmed{Accepted::kBelow300, BodyInError::kTrimmed,
                                       "peer returned HTTP "};
// As received, the body follows ": " byte for byte, so a 400 keeps its leading blank and its line
// end.
constexpr StatusCheck kBelow400AsReceived{Accepted::kBelow400, BodyInError::kAsReceived,
                                          "HTTP "};
// With no body, the error is the prefix and the status alone, with no colon: 201 gives "healthz
// returned 201".
constexpr StatusCheck kExactly200NoBody{Accepted::kExactly200, BodyInError::kNone,
                                        "healthz returned "};

TEST(CheckStatusTest, ThresholdsBodiesAndWording) {
  struct Case {
    const char* name;
    StatusCheck check;
    int status;
    std::string body;
    std::string error;  // "" for success
  };
  // An empty error means the check must pass. A blank body trims to nothing, but the ": "
  // separator stays.
  const Case cases[] = {
      {"299 is below 300", kBelow300Trimmed, 299, "x", ""},
      {"300 is not", kBelow300Trimmed, 300, " moved \n", "peer returned HTTP 300: moved"},
      {"blank body trims to nothing", kBelow300Trimmed, 500, " \r\n\t", "peer returned HTTP 500: "},
      {"399 is below 400", kBelow400AsReceived, 399, "", ""},
      {"400 keeps the body byte for byte", kBelow400AsReceived, 400, " {\"message\":\"x\"}\n",
       "HTTP 400:  {\"message\":\"x\"}\n"},
      {"200 exactly", kExactly200NoBody, 200, "", ""},
      {"201 is not 200", kExactly200NoBody, 201, "created", "healthz returned 201"},
      {"below 200 is not 200 either", kExactly200NoBody, 199, "", "healthz returned 199"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked = checkStatus(ClientResponse{.status = c.status, .headers = {}, .body = c.body},
                                 c.check);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

// sendChecked sends once and returns an accepted response unchanged. It turns a refused status
// into the checkStatus error, and it passes the sender's own failure through with its text and
// kind.
TEST(SendCheckedTest, PassesTheAnswerOrTheSendersErrorUnchanged) {
  const ClientRequest request{.method = "POST", .url = "http://peer/x", .headers = {}, .body = "b"};

  test::RecordingSender accepting(test::RecordingSender::answer(204, "done"));
  Result<ClientResponse> answer = sendChecked(accepting, request, kBelow300Trimmed);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(answer->body, "done");
  // The recorder shows that exactly one request went out, with its body as given.
  ASSERT_EQ(accepting.requests().size(), 1u);
  EXPECT_EQ(accepting.requests()[0].body, "b");

  test::RecordingSender refusing(test::RecordingSender::answer(503, "later\n"));
  answer = sendChecked(refusing, request, kBelow300Trimmed);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), "peer returned HTTP 503: later");

  // The failure is built by the sender itself, so the checks below show it is neither rewrapped
  // nor given another kind.
  test::RecordingSender unreachable([](const ClientRequest&) -> Result<ClientResponse> {
    return fail(Error("Post \"http://peer/x\": timeout after 5s", ErrorKind::kTimeout));
  });
  answer = sendChecked(unreachable, request, kBelow300Trimmed);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), "Post \"http://peer/x\": timeout after 5s");
  EXPECT_EQ(answer.error().kind(), ErrorKind::kTimeout);
}

}  // namespace
}  // namespace norvo::http
