#include "src/relay/webhook.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/relay/forgejo_payloads.h"

namespace norvo::relay {
namespace {

using test::actionRunPayload;
using test::issueCommentPayload;
using test::pullRequestPayload;
using test::pushPayload;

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
      {"run recovered on a pull request", "action_run_recover",
       actionRunPayload("hollin/norvo", "#151", "success"),
       R"({"event":"action_run","repo":"hollin/norvo","branch":"#151","status":"success"})"},
      {"push", "push", pushPayload("hollin/norvo"), std::nullopt},
      {"empty event name (the UI's test delivery without header)", "", pushPayload("hollin/norvo"),
       std::nullopt},
      {"issues", "issues", R"({"action": "edited"})", std::nullopt},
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
      {"issue gets its comment", issue, "issue_comment", 144, "", true},
      {"issue gets its close", issue, "pull_request_closed", 144, "", true},
      {"issue skips another issue", issue, "issue_comment", 145, "", false},
      {"issue skips runs", issue, "action_run", 144, "main", false},
      {"branch gets its run", branch, "action_run", 0, "main", true},
      {"branch skips another branch's run", branch, "action_run", 0, "dev", false},
      {"branch skips comments", branch, "issue_comment", 144, "", false},
      {"both: the comment", both, "issue_comment", 144, "", true},
      {"both: the run", both, "action_run", 0, "main", true},
      {"both: neither", both, "issue_comment", 1, "", false},
      {"a pull request's run reaches its #N branch", prBranch, "action_run", 0, "#151", true},
      {"a pull request's run skips the issue registration",
       {.Repo = "hollin/norvo", .Issue = 151, .Branch = "", .URL = "u"}, "action_run", 0, "#151",
       false},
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
