#include "src/relay/webhook.h"

#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/relay/forgejo_payloads.h"

namespace norvo::relay {
namespace {

using test::actionRunPayload;
using test::issueCommentPayload;
using test::issuesPayload;
using test::pullRequestPayload;
using test::pushPayload;
using test::reviewPayload;

TEST(WebhookTest, TranslatesEachEventKindAndAction) {
  struct Case {
    const char* name;
    std::string eventName;
    std::string payload;
    std::optional<std::string> record;  // nullopt: acknowledged, not forwarded
  };
  const std::vector<Case> cases = {
      {"comment created", "issue_comment",
       issueCommentPayload("created", "hollin/norvo", 144, "/claude fix it"),
       R"({"event":"issue_comment","repo":"hollin/norvo","issue":144,"title":"Flaky test in CI",)"
       R"("user":"dev1","comment":"/claude fix it"})"},
      {"comment on a pull request", "issue_comment",
       issueCommentPayload("created", "hollin/norvo", 150, "/claude stop", true),
       R"({"event":"issue_comment","repo":"hollin/norvo","issue":150,"title":"Flaky test in CI",)"
       R"("user":"dev1","comment":"/claude stop"})"},
      {"comment with escapes", "issue_comment",
       issueCommentPayload("created", "hollin/norvo", 1, R"(line\n<b> \"q\" & more)"),
       R"({"event":"issue_comment","repo":"hollin/norvo","issue":1,"title":"Flaky test in CI",)"
       R"("user":"dev1","comment":"line\n\u003cb\u003e \"q\" \u0026 more"})"},
      {"comment edited", "issue_comment", issueCommentPayload("edited", "hollin/norvo", 1, "x"),
       std::nullopt},
      {"comment deleted", "issue_comment", issueCommentPayload("deleted", "hollin/norvo", 1, "x"),
       std::nullopt},
      {"pull request merged", "pull_request", pullRequestPayload("closed", "hollin/norvo", 151, true),
       R"({"event":"pull_request_closed","repo":"hollin/norvo","issue":151,"status":"merged"})"},
      {"pull request closed unmerged", "pull_request",
       pullRequestPayload("closed", "hollin/norvo", 152, false),
       R"({"event":"pull_request_closed","repo":"hollin/norvo","issue":152,"status":"closed"})"},
      {"pull request opened", "pull_request", pullRequestPayload("opened", "hollin/norvo", 153, false),
       std::nullopt},
      {"run succeeded", "action_run_success", actionRunPayload("hollin/norvo", "main", "success"),
       R"({"event":"action_run","repo":"hollin/norvo","branch":"main","status":"success"})"},
      {"run failed", "action_run_failure",
       actionRunPayload("hollin/norvo", "agent/norvo-slot-1", "failure"),
       R"({"event":"action_run","repo":"hollin/norvo","branch":"agent/norvo-slot-1",)"
       R"("status":"failure"})"},
      {"run of a pull request", "action_run_success",
       actionRunPayload("hollin/norvo", "#151", "success"),
       R"({"event":"action_run","repo":"hollin/norvo","branch":"#151","status":"success"})"},
      // Sent beside action_run_success for the same run: forwarding both would wake the agent
      // twice for one run.
      {"recover twin of a success", "action_run_recover",
       actionRunPayload("hollin/norvo", "#151", "success", "recover"), std::nullopt},
      {"push", "push", pushPayload("hollin/norvo"), std::nullopt},
      {"empty event name (the UI's test delivery without header)", "", pushPayload("hollin/norvo"),
       std::nullopt},
      {"issue closed", "issues", issuesPayload("closed", "hollin/norvo", 144),
       R"({"event":"issue_closed","repo":"hollin/norvo","issue":144,"status":"closed"})"},
      {"issue closed by a merged pull request", "issues",
       issuesPayload("closed", "hollin/norvo", 144, "89abcdef0123456789abcdef0123456789abcdef"),
       R"({"event":"issue_closed","repo":"hollin/norvo","issue":144,"status":"closed"})"},
      {"issue opened", "issues", issuesPayload("opened", "hollin/norvo", 144), std::nullopt},
      {"issue reopened", "issues", issuesPayload("reopened", "hollin/norvo", 144), std::nullopt},
      {"issue edited", "issues", issuesPayload("edited", "hollin/norvo", 144), std::nullopt},
      // The review's author is the sender, not the pull request's author (dev1).
      {"review approved with text", "pull_request_approved",
       reviewPayload("pull_request_review_approved", "hollin/norvo", 151, "LGTM"),
       R"({"event":"issue_comment","repo":"hollin/norvo","issue":151,)"
       R"("title":"Fix the flaky test","user":"reviewer1","comment":"LGTM"})"},
      {"review requesting changes", "pull_request_rejected",
       reviewPayload("pull_request_review_rejected", "hollin/norvo", 151,
                     R"(/claude address these comments\n\nThe retry loop never ends.)"),
       R"({"event":"issue_comment","repo":"hollin/norvo","issue":151,)"
       R"("title":"Fix the flaky test","user":"reviewer1",)"
       R"("comment":"/claude address these comments\n\nThe retry loop never ends."})"},
      {"review comment", "pull_request_comment",
       reviewPayload("pull_request_review_comment", "hollin/norvo", 151, "/claude fix the nit"),
       R"({"event":"issue_comment","repo":"hollin/norvo","issue":151,)"
       R"("title":"Fix the flaky test","user":"reviewer1","comment":"/claude fix the nit"})"},
      {"approval without text", "pull_request_approved",
       reviewPayload("pull_request_review_approved", "hollin/norvo", 151, ""), std::nullopt},
      // The X-Forgejo-Event-Type names are no X-Forgejo-Event names.
      {"event type name instead of event name", "pull_request_review_comment",
       reviewPayload("pull_request_review_comment", "hollin/norvo", 151, "/claude go"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::optional<wakeupEvent>> event = translateWebhook(c.eventName, c.payload);
    ASSERT_TRUE(event.has_value()) << c.name << ": " << event.error().text();
    if (!c.record) {
      EXPECT_FALSE(event->has_value()) << c.name;
    } else {
      ASSERT_TRUE(event->has_value()) << c.name;
      EXPECT_EQ(wakeupEventJson(**event), *c.record) << c.name;
    }
  }
}

TEST(WebhookTest, RefusesPayloadsOfTheWrongShape) {
  struct Case {
    const char* name;
    std::string eventName;
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not JSON", "issue_comment", "{", "invalid JSON: unexpected end of JSON input"},
      {"array", "issue_comment", "[]", "invalid JSON: not an object"},
      {"number as string", "issue_comment",
       R"({"action":"created","issue":{"number":"144"},"repository":{"full_name":"a/b"}})",
       "issue.number: not an integer"},
      {"merged as string", "pull_request",
       R"({"action":"closed","number":1,"pull_request":{"merged":"yes"},)"
       R"("repository":{"full_name":"a/b"}})",
       "pull_request.merged: not a boolean"},
      {"no repository", "action_run_success", R"({"action":"success","run":{"status":"success"}})",
       "repository name missing"},
      {"review content as number", "pull_request_comment",
       R"({"action":"reviewed","review":{"content":1},"repository":{"full_name":"a/b"}})",
       "review.content: not a string"},
      {"review as string", "pull_request_approved",
       R"({"action":"reviewed","review":"LGTM","repository":{"full_name":"a/b"}})",
       "review.content: not an object"},
      {"closed issue number as string", "issues",
       R"({"action":"closed","number":"144","repository":{"full_name":"a/b"}})",
       "number: not an integer"},
      {"closed issue without repository", "issues", R"({"action":"closed","number":144})",
       "repository name missing"},
  };
  for (const Case& c : cases) {
    Result<std::optional<wakeupEvent>> event = translateWebhook(c.eventName, c.payload);
    ASSERT_FALSE(event.has_value()) << c.name;
    EXPECT_EQ(event.error().text(), c.error) << c.name;
  }
}

TEST(WebhookTest, MatchesRegistrationsByRepoIssueAndBranch) {
  struct Case {
    const char* name;
    agentRegistration registration;
    std::string event;
    std::int64_t issue;
    std::string branch;
    bool matches;
  };
  const agentRegistration wildcard{.Repo = "hollin/norvo", .Issue = 0, .Branch = "", .URL = "u"};
  const agentRegistration issue{.Repo = "hollin/norvo", .Issue = 144, .Branch = "", .URL = "u"};
  const agentRegistration branch{.Repo = "hollin/norvo", .Issue = 0, .Branch = "main", .URL = "u"};
  const agentRegistration both{.Repo = "hollin/norvo", .Issue = 144, .Branch = "main", .URL = "u"};
  const agentRegistration prBranch{.Repo = "hollin/norvo", .Issue = 0, .Branch = "#151", .URL = "u"};
  const std::vector<Case> cases = {
      {"wildcard gets a comment", wildcard, "issue_comment", 144, "", true},
      {"wildcard gets a run", wildcard, "action_run", 0, "main", true},
      {"wildcard gets a close", wildcard, "pull_request_closed", 9, "", true},
      {"wildcard gets a closed issue", wildcard, "issue_closed", 9, "", true},
      {"issue gets its comment", issue, "issue_comment", 144, "", true},
      {"issue gets its close", issue, "pull_request_closed", 144, "", true},
      {"issue gets its closed issue", issue, "issue_closed", 144, "", true},
      {"issue skips another closed issue", issue, "issue_closed", 145, "", false},
      {"issue skips another issue", issue, "issue_comment", 145, "", false},
      {"issue skips runs", issue, "action_run", 144, "main", false},
      {"issue gets the run of its pull request", issue, "action_run", 0, "#144", true},
      {"issue skips another pull request's run", issue, "action_run", 0, "#1444", false},
      {"issue skips a branch named like its number", issue, "action_run", 0, "144", false},
      {"issue skips a comment carrying its #N branch", issue, "issue_comment", 0, "#144", false},
      {"branch skips a closed issue", branch, "issue_closed", 144, "", false},
      {"branch gets its run", branch, "action_run", 0, "main", true},
      {"branch skips another branch's run", branch, "action_run", 0, "dev", false},
      {"branch skips comments", branch, "issue_comment", 144, "", false},
      {"both: the comment", both, "issue_comment", 144, "", true},
      {"both: the run", both, "action_run", 0, "main", true},
      {"both: neither", both, "issue_comment", 1, "", false},
      {"a pull request's run reaches its #N branch", prBranch, "action_run", 0, "#151", true},
      {"a pull request's run reaches the agent registered for its number",
       {.Repo = "hollin/norvo", .Issue = 151, .Branch = "", .URL = "u"}, "action_run", 0, "#151",
       true},
      {"both: the run of the issue's pull request", both, "action_run", 0, "#144", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registrationMatches(c.registration, "hollin/norvo", c.event, c.issue, c.branch),
              c.matches)
        << c.name;
  }
  EXPECT_FALSE(registrationMatches(wildcard, "hollin/other", "issue_comment", 1, ""))
      << "other repository";
  EXPECT_TRUE(registrationMatches({.Repo = "Hollin/Norvo", .Issue = 0, .Branch = "", .URL = "u"},
                                  repoKey("HOLLIN/norvo"), "issue_comment", 1, ""))
      << "letter case";
}

// The keyed HMAC context a thread keeps must follow the secret of each call, also when calls with
// different secrets (an empty one among them) alternate on one thread.
TEST(WebhookTest, SignaturesAreCheckedUnderTheSecretOfEachCall) {
  const std::string payload = issueCommentPayload("created", "hollin/norvo", 1, "/claude go");
  const std::string secrets[] = {"s3cret", "other", "", "s3cret", std::string(200, 'k'), "s3cret"};
  for (const std::string& secret : secrets) {
    const std::string good = signPayload(secret, payload);
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(signatureValid(secret, payload, good)) << secret;
    EXPECT_TRUE(signatureValid(secret, payload, upper)) << secret;
    EXPECT_FALSE(signatureValid(secret + "x", payload, good)) << secret;
    EXPECT_FALSE(signatureValid(secret, payload + " ", good)) << secret;
    EXPECT_FALSE(signatureValid(secret, payload, good.substr(1))) << secret;
  }
  std::thread other(
      [&] { EXPECT_TRUE(signatureValid("other", payload, signPayload("other", payload))); });
  other.join();
  EXPECT_TRUE(signatureValid("s3cret", payload, signPayload("s3cret", payload)));
}

TEST(WebhookTest, FormBodiesCarryTheJsonInTheirPayloadField) {
  EXPECT_EQ(*webhookPayload("application/json", "{\"a\":1}"), "{\"a\":1}");
  EXPECT_EQ(*webhookPayload("application/x-www-form-urlencoded",
                            "x=1&payload=%7B%22a%22%3A+1%7D&y=2"),
            "{\"a\": 1}");
  EXPECT_EQ(*webhookPayload("Application/X-WWW-Form-Urlencoded; charset=utf-8", "payload=%41"),
            "A");
  EXPECT_EQ(webhookPayload("application/x-www-form-urlencoded", "a=b").error().text(),
            "missing payload field");
}

}  // namespace
}  // namespace norvo::relay
