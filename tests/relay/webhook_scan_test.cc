#include "src/relay/webhook_scan.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/relay/webhook.h"
#include "tests/relay/forgejo_payloads.h"

namespace norvo::relay {
namespace {

using Kind = PayloadScan::Value::Kind;

constexpr std::string_view kPaths[] = {"action", "comment.user.login", "comment.body", "number"};

// Both translations of one payload agree: the same event, the same "not forwarded" or the same
// error text.
void expectSameTranslation(std::string_view eventName, const std::string& payload,
                           const std::string& label) {
  Result<std::optional<wakeupEvent>> quick = translateWebhook(eventName, payload);
  Result<std::optional<wakeupEvent>> full = translateWebhookFully(eventName, payload);
  ASSERT_EQ(quick.has_value(), full.has_value()) << label;
  if (!quick) {
    EXPECT_EQ(quick.error().text(), full.error().text()) << label;
    return;
  }
  ASSERT_EQ(quick->has_value(), full->has_value()) << label;
  if (*quick) {
    EXPECT_EQ(wakeupEventJson(**quick), wakeupEventJson(**full)) << label;
  }
}

TEST(PayloadScanTest, ReadsTheLastMemberOfEachPathInAnyLetterCase) {
  const PayloadPaths paths(kPaths);
  std::optional<PayloadScan> scan = PayloadScan::scan(paths, R"( {
    "ACTION": "edited", "comment": {"body": "first", "user": {"login": "a"}},
    "Action": "created", "comment": {"Body": "x\ty\u00e9 \ud83d\ude00"},
    "number": -0, "other": [{"comment": 1}, "}", {"a": [[]]}]
  } )");
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->at("action")->kind, Kind::kString);
  EXPECT_EQ(PayloadScan::decodeString(scan->at("action")->raw), "created");
  // The second comment replaced the first, user and all.
  EXPECT_EQ(PayloadScan::decodeString(scan->at("comment.body")->raw), "x\ty\u00e9 \U0001F600");
  EXPECT_EQ(scan->at("comment.user.login")->kind, Kind::kAbsent);
  EXPECT_EQ(PayloadScan::decodeInteger(scan->at("number")->raw), 0);

  // A later null, or a member of another kind, replaces an object too.
  scan = PayloadScan::scan(paths, R"({"comment": {"body": "x"}, "comment": null})");
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->at("comment.body")->kind, Kind::kAbsent);
  scan = PayloadScan::scan(paths, R"({"comment": {"body": "x"}, "comment": [1]})");
  ASSERT_TRUE(scan.has_value());
  EXPECT_FALSE(scan->at("comment.body").has_value()) << "the full reader words that error";
  scan = PayloadScan::scan(paths, R"({"comment": 5, "comment": {"body": "x"}})");
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->at("comment.body")->kind, Kind::kString);

  for (std::string_view number : {"1.0", "1e2", "9223372036854775808", "-9223372036854775809"}) {
    EXPECT_EQ(PayloadScan::decodeInteger(number), std::nullopt) << number;
  }
  EXPECT_EQ(PayloadScan::decodeInteger("-9223372036854775808"), INT64_MIN);
}

TEST(PayloadScanTest, GivesUpOnWhatItDoesNotSettle) {
  const PayloadPaths paths(kPaths);
  const std::vector<std::string> cases = {
      "", " ", "[]", "null", "\"x\"", "{", "{}x", "{} {}", R"({"a":1,})", R"({"a" 1})",
      R"({"a":01})", R"({"a":-})", R"({"a":1.})", R"({"a":1e})", R"({"a":.5})", R"({"a":tru})",
      R"({"a":nul})", R"({"a":"\x"})", R"({"a":"\u12G4"})", "{\"a\":\"\x01\"}", R"({"a":[1,]})",
      R"({"a":[1 2]})", R"({'a':1})", "\xef\xbb\xbf{}", R"({"a":"unterminated)",
      // Valid, but for the full reader: escaped or non-ASCII keys where a path may match, and
      // nesting deeper than the scan follows.
      R"({"\u0061ction":"created"})", "{\"\xc5\xbf\":1}",
      "{\"a\":" + std::string(kMaxScanDepth, '[') + std::string(kMaxScanDepth, ']') + "}"};
  for (const std::string& text : cases) {
    EXPECT_FALSE(PayloadScan::scan(paths, text).has_value()) << text;
  }
  // Keys of objects off the paths are only checked.
  EXPECT_TRUE(PayloadScan::scan(paths, "{\"x\":{\"\\u0061\xc3\xa9\":1}}").has_value());
}

TEST(PayloadScanTest, RealPayloadsAreSettledByTheScan) {
  const std::string payloads[] = {
      test::issueCommentPayload("created", "hollin/norvo", 144, R"(/claude fix \"it\"\n)"),
      test::pullRequestPayload("closed", "hollin/norvo", 151, true),
      test::actionRunPayload("hollin/norvo", "main", "success"),
      test::reviewPayload("pull_request_review_approved", "hollin/norvo", 151, "LGTM"),
      test::issuesPayload("closed", "hollin/norvo", 144),
  };
  const PayloadPaths paths(kPaths);
  for (const std::string& payload : payloads) {
    EXPECT_TRUE(PayloadScan::scan(paths, payload).has_value()) << payload;
  }
}

// The scan decides most webhooks, the full reader the rest: every payload gets the answer the full
// reader alone gives, whether the scan settled it or gave up.
TEST(PayloadScanTest, WebhooksAreAnsweredAsTheFullReaderAnswers) {
  struct Case {
    std::string eventName;
    std::string payload;
  };
  std::vector<Case> cases = {
      {"issue_comment", R"({"action":"created","repository":{"full_name":"a/b"},)"
                        R"("issue":{"number":1.0}})"},
      {"issue_comment", R"({"action":"created","repository":{"full_name":"a/b"},)"
                        R"("comment":{"body":"x"},"comment":7})"},
      {"issue_comment", R"({"action":"created","Repository":{"full_name":"a/b"},)"
                        R"("repository":null,"issue":{"number":-0}})"},
      {"issue_comment", "{\"action\":\"created\",\"repository\":{\"full_name\":\"a/\xff\"}}"},
      {"issue_comment", "{\"\xc5\xbf\x65nder\":1,\"action\":\"created\","
                        "\"repository\":{\"full_name\":\"a/b\"}}"},
      {"issue_comment", R"({"action":"created","repository":{"full_name":"a/b"}} x)"},
      {"issue_comment", R"({"action":5})"},
      {"issue_comment", R"({"action":"created","repository":[]})"},
      {"pull_request", R"({"action":"closed","number":3,"repository":{"full_name":"a/b"},)"
                       R"("pull_request":{"merged":null}})"},
      {"pull_request", R"({"action":"closed","number":3,"repository":{"full_name":"a/b"},)"
                       R"("pull_request":true})"},
      {"pull_request", R"({"action":"closed","number":3,"repository":{"full_name":"a/b"},)"
                       R"("pull_request":{"merged":1}})"},
      {"pull_request_comment", R"({"action":"reviewed","review":{"content":""},)"
                               R"("repository":{"full_name":"a/b"}})"},
      {"action_run_failure", R"({"run":{"repository":{"full_name":"a/b"},"status":"failure"}})"},
      {"issues", "null"},
      // Where simdjson, when built, answers otherwise than the reader or not at all: escaped and
      // non-ASCII keys, integers past 64 bits or written as doubles, deep nesting, a lone
      // surrogate, invalid UTF-8 in a member that is read.
      {"issue_comment", R"({"\u0061ction":"created","repository":{"full_name":"a/b"}})"},
      {"issue_comment", R"({"action":"created","repository":{"full_name":"a/b"},)"
                        R"("issue":{"number":18446744073709551616}})"},
      {"issue_comment", R"({"action":"created","repository":{"full_name":"a/b"},)"
                        R"("issue":{"number":9223372036854775808}})"},
      {"issue_comment", R"({"action":"created","repository":{"full_name":"a/b"},)"
                        R"("issue":{"number":1E2}})"},
      {"issue_comment", R"({"action":"created","repository":{"full_name":"a/b"},)"
                        R"("comment":{"body":"\ud800"}})"},
      {"issue_comment", "{\"action\":\"created\",\"repository\":{\"full_name\":\"a/b\"},"
                        "\"comment\":{\"body\":\"\xc3\x28\"}}"},
      {"issue_comment", R"({"action":"created","repository":{"full_name":"a/b"},"x":)" +
                            std::string(300, '[') + std::string(300, ']') + "}"},
  };
  // Every byte of a real payload in turn cut off there or replaced by a byte that changes the
  // syntax.
  const std::string real =
      test::issueCommentPayload("created", "hollin/norvo", 144, R"(/claude \"q\" \u00e9)");
  for (std::size_t i = 0; i < real.size(); ++i) {
    cases.push_back({"issue_comment", real.substr(0, i)});
    for (char c : {'"', '\\', '}', ',', '\x01', 'A'}) {
      std::string changed = real;
      changed[i] = c;
      cases.push_back({"issue_comment", changed});
    }
  }
  for (const Case& c : cases) expectSameTranslation(c.eventName, c.payload, c.payload);
}

}  // namespace
}  // namespace norvo::relay
