// Who may trigger an agent: the trigger rules and the /wakeup source guard, against a stand-in
// Forgejo that answers the account calls and counts them.

#include "src/dispatcher/trigger_policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/dispatcher/dispatcher.h"
#include "tests/dispatcher/dispatcher_fixture.h"

namespace norvo::dispatcher::test {
namespace {

using namespace std::chrono_literals;

// Checks who may wake a slot with a /claude comment. Each case builds a dispatcher, with or
// without a TriggerPolicy over HTTPForgejoAccounts, posts a comment event to /wakeup, and compares
// the status, the slot's wakeups, the acknowledgement comments and the log line with the refusal
// it expects. StandInForgejo is the HTTP side those accounts talk to: it serves the own-login call
// and the per-user permission call from answers set before the requests arrive, and it records
// every request so the tests can count calls and check headers and targets. The later tests call
// TriggerPolicy::refusal directly to pin down caching, timeouts and path escaping. kEm is the
// separator character expected inside the acknowledgement.
constexpr char kEm[] = "\u2014";

// Forgejo's answer to a token that lacks a scope the call needs.
std::string scopeRefusal(std::string_view scope) {
  // The doubled braces are fmt escapes for literal braces, so only the scope fills the one {}
  // slot. The expected refusal texts end at the closing bracket, without the body's trailing
  // newline.
  return fmt::format(R"({{"message":"token does not have at least one of required scope(s): )"
                     R"([{}]","url":"https://forgejo.example.com/api/swagger"}})"
                     "\n",
                     scope);
}

// Answers GET /api/v1/user with the login "norvo-bot" (or what setUserAnswer says) and the
// permission calls with a per-user answer: a permission word, or "403", "500", "scope" (the
// token lacks read:repository) or "hang" (no answer until the test ends).
class StandInForgejo {
 public:
  // Requests are answered through answer(), which reads answers_ and userAnswer_ under mu_,
  // because setAnswer and setUserAnswer may run while a request is being served.
  StandInForgejo() {
    server_.setHandler([this](const http::Request& r) { return answer(r); });
  }
  // Setting release_ in the destructor body, before any member is destroyed, makes a handler still
  // in the hang loop return within about 10 ms instead of running out its full 5 s.
  ~StandInForgejo() { release_ = true; }

  std::string url() const { return server_.url(); }
  // A later call for the same user replaces the earlier answer. Users that were never set answer
  // as permission "none".
  void setAnswer(const std::string& user, const std::string& answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[user] = answer;
  }
  // Replaces the reply to GET /api/v1/user for every later call; the permission answers are not
  // affected.
  void setUserAnswer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    userAnswer_ = http::Response{.status = status, .headers = {}, .body = std::move(body)};
  }
  // Counts every recorded request whose path ends in /permission, whatever it was answered with.
  // Failed calls, 404s for other repositories and timed-out calls are all counted.
  std::size_t permissionCalls() const {
    std::size_t n = 0;
    for (const http::Request& r : server_.requests()) n += r.path.ends_with("/permission") ? 1 : 0;
    return n;
  }
  std::vector<http::Request> requests() const { return server_.requests(); }

 private:
  // Routes by path: first the own-login call, then the one permission route of the repository this
  // class serves. Any other path, including another repository's permission call, gets 404.
  http::Response answer(const http::Request& r) {
    if (r.path == "/api/v1/user") {
      std::lock_guard<std::mutex> lock(mu_);
      return userAnswer_;
    }
    const std::string prefix = "/api/v1/repos/hollin/norvo/collaborators/";
    if (!r.path.starts_with(prefix) || !r.path.ends_with("/permission")) {
      return http::Response{.status = 404, .headers = {}, .body = "not found"};
    }
    // The user is the text between the prefix and the 11 characters of "/permission". For
    // .../collaborators/dev1/permission that leaves "dev1".
    std::string user = r.path.substr(prefix.size(), r.path.size() - prefix.size() - 11);
    std::string answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      answer = answers_.contains(user) ? answers_[user] : "none";
    }
    if (answer == "hang") {
      // Checks release_ every 10 ms for at most 500 rounds, so a hanging answer lasts up to 5 s.
      // That is far beyond the 300 ms passed to accountsFor's clients, and the wait ends early
      // once the destructor runs.
      for (int i = 0; i < 500 && !release_; ++i) std::this_thread::sleep_for(10ms);
      return http::Response{};
    }
    // These are bare HTTP errors with the body "no\n". The expected refusals show "no" without its
    // newline.
    if (answer == "403" || answer == "500") {
      return http::Response{.status = std::stoi(answer), .headers = {}, .body = "no\n"};
    }
    // This is a 403 whose body carries Forgejo's scope message. The policy reports it as a missing
    // scope instead of asking for a repository administrator.
    if (answer == "scope") {
      return http::Response{.status = 403, .headers = {}, .body = scopeRefusal("read:repository")};
    }
    // Any other word is sent as the permission value, so "superuser" reaches the policy as an
    // unknown permission.
    return http::Response{.status = 200,
                          .headers = {},
                          .body = R"({"permission":")" + answer + R"(","role_name":"x"})"};
  }

  std::atomic<bool> release_{false};
  mutable std::mutex mu_;  // guards answers_
  std::map<std::string, std::string> answers_;
  http::Response userAnswer_{.status = 200, .headers = {}, .body = R"({"id":7,"login":"norvo-bot"})"};
  StubServer server_;  // last: its threads use the fields above
};

// Each call builds a new client on the same server. All clients share one recorded request list,
// which UsersAgainstRules checks for the token at the end.
std::shared_ptr<HTTPForgejoAccounts> accountsFor(const StandInForgejo& forgejo) {
  return std::make_shared<HTTPForgejoAccounts>(forgejo.url(), "s3cret-token", 300ms);
}

TEST(TriggerPolicyTest, UsersAgainstRules) {
  StandInForgejo forgejo;
  forgejo.setAnswer("dev1", "write");
  forgejo.setAnswer("reader", "read");
  forgejo.setAnswer("owner1", "owner");
  forgejo.setAnswer("guest403", "403");
  forgejo.setAnswer("scopeless", "scope");
  forgejo.setAnswer("guest500", "500");
  forgejo.setAnswer("slowpoke", "hang");
  forgejo.setAnswer("odd", "superuser");
  Result<std::string> self = accountsFor(forgejo)->OwnLogin();
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_EQ(*self, "norvo-bot");

  struct Case {
    const char* name;
    TriggerRules rules;
    std::vector<std::string> allowFrom;
    std::string user;
    std::string refusal;  // "" when the comment acts; "403" for the /wakeup guard
  };
  const TriggerRules noRules;
  // "Dev1" is on the list while the case posts "dev1", and "RENOVATE" is ignored while the case
  // posts "renovate": both lists match without regard to letter case.
  const TriggerRules allow{.allowUsers = {"Dev1", "carol"}};
  const TriggerRules ignore{.ignoreUsers = {"RENOVATE"}};
  // The self rule uses the login OwnLogin just read, and the case posts it with different
  // capitals.
  const TriggerRules selfOnly{.selfLogin = *self};
  const TriggerRules write{.minPermission = Permission::kWrite};
  // Both rules must pass: being on the allow-list does not lift the permission bar, as the
  // "allowed but below" case shows.
  const TriggerRules allowAndWrite{.allowUsers = {"reader"}, .minPermission = Permission::kWrite};
  const std::string belowWrite = "permission read is below --min-permission write";
  const std::vector<Case> cases = {
      {"no rules: anyone", noRules, {}, "stranger", ""},
      {"no rules: no user", noRules, {}, "", ""},
      {"on the allow-list, other letter case", allow, {}, "dev1", ""},
      {"not on the allow-list", allow, {}, "mallory", "user is not in --allow-user"},
      {"a rule and no user", allow, {}, "", "the event names no user"},
      {"ignored user", ignore, {}, "renovate", "user is ignored (--ignore-user)"},
      {"not ignored", ignore, {}, "dev1", ""},
      {"own login", selfOnly, {}, "Norvo-Bot",
       "user is the dispatcher's own login (--ignore-self)"},
      {"write permission", write, {}, "dev1", ""},
      {"owner is above write", write, {}, "owner1", ""},
      {"read is below write", write, {}, "reader", belowWrite},
      {"no permission", write, {}, "stranger", "permission none is below --min-permission write"},
      {"allowed but below", allowAndWrite, {}, "reader", belowWrite},
      {"Forgejo refuses the token",
       write,
       {},
       "guest403",
       "checking permission: Forgejo returned HTTP 403: no (the token's user must be a repository "
       "administrator)"},
      // No administrator can help a token without the scope: the log names what is missing.
      {"the token lacks a scope",
       write,
       {},
       "scopeless",
       "checking permission: the token lacks a scope Forgejo requires: token does not have at "
       "least one of required scope(s): [read:repository]"},
      {"Forgejo fails", write, {}, "guest500", "checking permission: Forgejo returned HTTP 500: no"},
      {"unknown answer", write, {}, "odd", R"(checking permission: unknown permission "superuser")"},
      {"poster inside the allowed network", noRules, {"127.0.0.0/8"}, "dev1", ""},
      {"poster outside the allowed networks", noRules, {"10.0.0.0/8", "fc00::/7"}, "dev1", "403"},
  };
  // Every case gets its own slot, commenter, log and dispatcher, so their counts start at zero.
  // Only forgejo's request list carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInSlot slot("slot-1");
    auto commenter = std::make_shared<RecordingCommenter>();
    LogCapture log;
    DispatcherOptions options;
    // A policy is attached only when some rule is set. The "no rules" cases run without one, which
    // is why an event with no user acts there but is refused under an allow-list.
    if (c.rules.minPermission || !c.rules.allowUsers.empty() || !c.rules.ignoreUsers.empty() ||
        !c.rules.selfLogin.empty()) {
      options.policy = std::make_shared<TriggerPolicy>(c.rules, accountsFor(forgejo));
    }
    for (const std::string& network : c.allowFrom) {
      options.wakeupAllowFrom.push_back(*IpNetwork::parse(network));
    }
    ServedDispatcher d({{"slot-1", slot.url()}}, commenter, std::move(options), log.logger());

    http::ClientResponse r =
        d.post("/wakeup", commentEvent(144, "/claude fix it", "hollin/norvo", c.user));

    // The source guard answers before any trigger rule runs: a plain 403 with no log line, and the
    // slot is never contacted.
    if (c.refusal == "403") {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "forbidden\n");
      EXPECT_TRUE(log.lines().empty());
      EXPECT_TRUE(slot.requests().empty());
      continue;
    }
    // A refused comment is still answered 200, and only the log says why.
    EXPECT_EQ(r.status, 200);
    if (c.refusal.empty()) {
      EXPECT_EQ(slot.wakeups().size(), 1u);
      EXPECT_EQ(commenter->comments().size(), 1u);
    } else {
      EXPECT_TRUE(slot.requests().empty());
      EXPECT_TRUE(commenter->comments().empty());
      EXPECT_EQ(log.lines(), (Lines{"dispatcher: ignoring /claude from \"" + c.user +
                                    "\" on issue=144 repo=hollin/norvo: " + c.refusal}));
    }
  }
  // The token goes in the Authorization header, never in a URL.
  for (const http::Request& r : forgejo.requests()) {
    EXPECT_EQ(r.header("Authorization"), "token s3cret-token");
    EXPECT_EQ(r.target.find("s3cret"), std::string::npos);
  }
}

TEST(TriggerPolicyTest, OwnLoginNamesAMissingScope) {
  StandInForgejo forgejo;
  forgejo.setUserAnswer(403, scopeRefusal("read:user"));
  Result<std::string> self = accountsFor(forgejo)->OwnLogin();
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().text(),
            "the token lacks a scope Forgejo requires: token does not have at least one of "
            "required scope(s): [read:user]");

  // Any other refusal reads as before.
  forgejo.setUserAnswer(401, R"({"message":"token is required","url":"x"})");
  self = accountsFor(forgejo)->OwnLogin();
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().text(),
            R"(Forgejo returned HTTP 401: {"message":"token is required","url":"x"})");
}

TEST(TriggerPolicyTest, AHangingPermissionCallMeansNotAllowed) {
  StandInForgejo forgejo;
  forgejo.setAnswer("slowpoke", "hang");
  TriggerPolicy policy(TriggerRules{.minPermission = Permission::kRead}, accountsFor(forgejo));
  std::optional<std::string> refusal = policy.refusal("hollin/norvo", "slowpoke");
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("checking permission: Get \"" + forgejo.url() +
                                   "/api/v1/repos/hollin/norvo/collaborators/slowpoke/permission"
                                   "\": timeout"))
      << *refusal;
}

TEST(TriggerPolicyTest, SuccessesAreCachedPerUserAndRepositoryFailuresAreNot) {
  StandInForgejo forgejo;
  forgejo.setAnswer("dev1", "write");
  forgejo.setAnswer("reader", "read");
  forgejo.setAnswer("guest500", "500");
  TriggerPolicy policy(TriggerRules{.minPermission = Permission::kWrite, .cacheLifetime = 300ms},
                       accountsFor(forgejo));

  EXPECT_EQ(policy.refusal("hollin/norvo", "dev1"), std::nullopt);
  // Letter case is folded in the cache key, so DEV1 hits the entry dev1 created and the call count
  // stays at 1.
  EXPECT_EQ(policy.refusal("hollin/norvo", "DEV1"), std::nullopt);  // one login, one entry
  EXPECT_EQ(forgejo.permissionCalls(), 1u);
  EXPECT_TRUE(policy.refusal("hollin/norvo", "reader"));  // an answer below the bar is cached too
  EXPECT_TRUE(policy.refusal("hollin/norvo", "reader"));
  EXPECT_EQ(forgejo.permissionCalls(), 2u);
  // A 500 is not cached: both calls reach the server, which takes the count from 2 to 4.
  EXPECT_TRUE(policy.refusal("hollin/norvo", "guest500"));
  EXPECT_TRUE(policy.refusal("hollin/norvo", "guest500"));
  EXPECT_EQ(forgejo.permissionCalls(), 4u);
  // Another repository is asked about separately (the stand-in knows only hollin/norvo).
  EXPECT_TRUE(policy.refusal("hollin/other", "dev1"));
  EXPECT_EQ(forgejo.permissionCalls(), 5u);

  // A revoked permission is noticed once the entry expires.
  forgejo.setAnswer("dev1", "read");
  // 350 ms outlasts the 300 ms cache lifetime, so the next call asks again and sees the lowered
  // permission.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(policy.refusal("hollin/norvo", "dev1"),
            "permission read is below --min-permission write");
  EXPECT_EQ(forgejo.permissionCalls(), 6u);
}

// The repository and the user come from the event; neither may move the authenticated request.
TEST(TriggerPolicyTest, EventFieldsCannotSteerThePermissionCall) {
  StandInForgejo forgejo;
  TriggerPolicy policy(TriggerRules{.minPermission = Permission::kRead}, accountsFor(forgejo));
  // A repository without a slash is rejected before any request is sent. The single request
  // checked below is therefore the second call's.
  EXPECT_EQ(policy.refusal("hollin", "dev1"),
            R"(checking permission: invalid repository "hollin": expected owner/name)");
  EXPECT_TRUE(policy.refusal("hollin/norvo", "../../../user?x"));
  std::vector<http::Request> requests = forgejo.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The slashes and the question mark in the login are percent-encoded. This keeps the login one
  // path segment between collaborators/ and /permission, so it cannot reach another route.
  EXPECT_EQ(requests[0].target,
            "/api/v1/repos/hollin/norvo/collaborators/..%2F..%2F..%2Fuser%3Fx/permission");
}

// The dispatcher's own acknowledgement, relayed back with "/claude" in its intent, must not
// make the bot dispatch (or answer) itself; a closed pull request still stops the slot.
TEST(TriggerPolicyTest, OwnAcknowledgementFedBackDoesNotDispatchAgain) {
  StandInForgejo forgejo;
  Result<std::string> self = accountsFor(forgejo)->OwnLogin();
  ASSERT_TRUE(self) << self.error().text();
  StandInSlot slot("slot-1");
  auto commenter = std::make_shared<RecordingCommenter>();
  LogCapture log;
  DispatcherOptions options;
  // Only the self rule is set, with the login OwnLogin returned.
  options.policy =
      std::make_shared<TriggerPolicy>(TriggerRules{.selfLogin = *self}, accountsFor(forgejo));
  ServedDispatcher d({{"slot-1", slot.url()}}, commenter, std::move(options), log.logger());

  // The first comment is dispatched and acknowledged once. Its intent contains /claude, so the
  // acknowledgement text does too.
  ASSERT_EQ(d.post("/wakeup", commentEvent(144, "/claude add /claude to the docs")).status, 200);
  Comments comments = commenter->comments();
  ASSERT_EQ(comments.size(), 1u);
  const std::string ack = comments[0].body;
  EXPECT_EQ(ack, std::string("Picked up by **slot-1** ") + kEm +
                     " I'll get started on: add /claude to the docs");

  // The acknowledgement comes back as a comment by the dispatcher's own login. The self rule
  // refuses it, so there is no second wakeup and no second acknowledgement.
  ASSERT_EQ(d.post("/wakeup", commentEvent(144, ack, "hollin/norvo", "norvo-bot")).status, 200);
  EXPECT_EQ(slot.wakeups().size(), 1u);
  EXPECT_EQ(commenter->comments().size(), 1u);
  EXPECT_EQ(log.lines().back(),
            "dispatcher: ignoring /claude from \"norvo-bot\" on issue=144 repo=hollin/norvo: user "
            "is the dispatcher's own login (--ignore-self)");

  // A stop written by the bot is ignored too, but a closed pull request is no comment.
  ASSERT_EQ(d.post("/wakeup", commentEvent(144, "/claude stop", "hollin/norvo", "norvo-bot")).status,
            200);
  // The bot's own "/claude stop" is refused like its other commands, so the slot still has only
  // its first wakeup.
  EXPECT_EQ(slot.wakeups().size(), 1u);
  // A pull_request_closed event names no user and is not a comment, so the trigger rules do not
  // apply to it. It sends the slot a stop and frees it.
  ASSERT_EQ(d.post("/wakeup", R"({"event":"pull_request_closed","repo":"hollin/norvo","issue":144})")
                .status,
            200);
  EXPECT_EQ(slot.wakeups().back(), R"({"event":"stop","issue":144,"repo":"hollin/norvo"})");
  EXPECT_EQ(log.lines().back(), "dispatcher: slot slot-1 marked free after stop");
}

}  // namespace
}  // namespace norvo::dispatcher::test
