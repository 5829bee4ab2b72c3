// The store's behaviour, the same on SQLite and on PostgreSQL.
#include "src/relay/store/relay_store.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/relay/store_kinds.h"

namespace norvo::relay {
namespace {

// Issue 0 with an empty branch is the wildcard: in the accept test it alone takes a comment on
// issue 7.
const agentRegistration kWildcard{.Repo = "hollin/norvo", .Issue = 0, .Branch = "",
                                  .URL = "http://10.0.0.1:18081/wakeup"};
// kIssue and kBranch share one URL, so the tests can check that an event matched by both is queued
// once for that URL.
const agentRegistration kIssue{.Repo = "hollin/norvo", .Issue = 144, .Branch = "",
                               .URL = "http://10.0.0.2:19999/wakeup"};
const agentRegistration kBranch{.Repo = "hollin/norvo", .Issue = 0, .Branch = "main",
                                .URL = "http://10.0.0.2:19999/wakeup"};

// The repository defaults to the lower-case name the registrations use; the text matters only
// where a test reads the body back.
wakeupEvent comment(std::int64_t issue, const std::string& text = "/claude go",
                    const std::string& repo = "hollin/norvo") {
  return wakeupEvent{.Event = "issue_comment", .Repo = repo, .Issue = issue, .Title = "T",
                     .User = "dev1", .Comment = text};
}

class RelayStoreTest : public test::StoreKindTest {};

// Adds kIssue twice and then reopens the store; the expected list holds it once, ordered by
// repository, then by issue and branch (wildcard, branch main, issue 144).
TEST_P(RelayStoreTest, RegistrationsAreStoredOnceSortedAndSurviveReopening) {
  {
    auto store = openTestStore();
    ASSERT_TRUE(store);
    for (const agentRegistration& r : {kIssue, kWildcard, kIssue, kBranch}) {
      ASSERT_TRUE(store->addRegistration(r));
    }
    ASSERT_TRUE(store->addRegistration(
        {.Repo = "alpha/zeta", .Issue = 0, .Branch = "", .URL = "http://10.0.0.9/w"}));
  }
  auto store = openTestStore();
  ASSERT_TRUE(store);
  Result<std::vector<agentRegistration>> all = store->registrations();
  ASSERT_TRUE(all);
  std::vector<std::string> json;
  for (const agentRegistration& r : *all) json.push_back(registrationJson(r));
  // The JSON leaves out an issue of 0 and an empty branch, as the wildcard entry shows.
  EXPECT_EQ(json, (std::vector<std::string>{
                      R"({"repo":"alpha/zeta","url":"http://10.0.0.9/w"})",
                      R"({"repo":"hollin/norvo","url":"http://10.0.0.1:18081/wakeup"})",
                      R"({"repo":"hollin/norvo","branch":"main","url":"http://10.0.0.2:19999/wakeup"})",
                      R"({"repo":"hollin/norvo","issue":144,"url":"http://10.0.0.2:19999/wakeup"})",
                  }));
}

TEST_P(RelayStoreTest, AcceptQueuesOncePerUrlAndRemembersDeliveryIds) {
  auto store = openTestStore();
  ASSERT_TRUE(store);
  for (const agentRegistration& r : {kWildcard, kIssue, kBranch}) ASSERT_TRUE(store->addRegistration(r));
  // Issue and branch registrations share a URL: the event goes there once.
  const agentRegistration both{.Repo = "hollin/norvo", .Issue = 144, .Branch = "main",
                               .URL = kWildcard.URL};
  ASSERT_TRUE(store->addRegistration(both));

  Result<AcceptResult> first = store->acceptEvent("d-1", comment(144), 1000);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->duplicate);
  // Four registrations match and only two URLs come back, sorted, each listed once: the wildcard
  // and `both` share one URL, and kIssue and kBranch share the other.
  EXPECT_EQ(first->urls, (std::vector<std::string>{kWildcard.URL, kIssue.URL}));

  // The repeated id is reported as a duplicate with no URLs even though its time is later, so
  // nothing is queued again.
  Result<AcceptResult> again = store->acceptEvent("d-1", comment(144), 2000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->duplicate);
  EXPECT_TRUE(again->urls.empty());

  // Another repository's event, and one in other letter case.
  EXPECT_TRUE(store->acceptEvent("d-2", comment(144, "x", "hollin/other"), 3000)->urls.empty());
  EXPECT_EQ(store->acceptEvent("d-3", comment(7, "x", "Hollin/NORVO"), 3000)->urls,
            (std::vector<std::string>{kWildcard.URL}));

  // nextFor returns the oldest entry for the URL; its body is the event's JSON with only the
  // fields that comment() sets, and branch is left out.
  Result<std::optional<OutboxEntry>> next = store->nextFor(kIssue.URL);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->body, R"({"event":"issue_comment","repo":"hollin/norvo","issue":144,)"
                           R"("title":"T","user":"dev1","comment":"/claude go"})");
  // Nothing has been finished, so both URLs still have pending entries; each is listed once, in
  // sorted order.
  EXPECT_EQ(*store->pendingUrls(), (std::vector<std::string>{kWildcard.URL, kIssue.URL}));
}

// After kIssue is removed, the comment "a" is dropped because no remaining registration wants it.
// The action run "b" is kept because kBranch, on the same URL, still matches it.
TEST_P(RelayStoreTest, RemovingARegistrationDropsOnlyEventsNoRemainingOneWants) {
  auto store = openTestStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->addRegistration(kIssue));
  ASSERT_TRUE(store->addRegistration(kBranch));  // same URL
  ASSERT_TRUE(store->acceptEvent("a", comment(144), 1));
  ASSERT_TRUE(store->acceptEvent(
      "b", {.Event = "action_run", .Repo = "hollin/norvo", .Branch = "main", .Status = "success"},
      2));

  // Issue 145 matches no stored registration, so removal reports false and changes nothing.
  EXPECT_FALSE(*store->removeRegistration(
      {.Repo = "hollin/norvo", .Issue = 145, .Branch = "", .URL = kIssue.URL}));
  EXPECT_TRUE(*store->removeRegistration(kIssue));
  // The comment was for the issue registration only; the run is still wanted by the branch one.
  Result<std::optional<OutboxEntry>> next = store->nextFor(kIssue.URL);
  ASSERT_TRUE(next && *next);
  // Entries come out in accepted order, so getting the later run first shows that the comment is
  // gone.
  EXPECT_NE((*next)->body.find("action_run"), std::string::npos);
  // finish removes the entry and records its result and time for the target.
  ASSERT_TRUE(store->finish(**next, "delivered", 5));
  EXPECT_FALSE(*store->nextFor(kIssue.URL));

  // The target of a removed registration is still listed, now with nothing queued and its last
  // result.
  Result<std::vector<TargetState>> states = store->targetStates();
  ASSERT_TRUE(states && states->size() == 1);
  EXPECT_EQ((*states)[0].url, kIssue.URL);
  EXPECT_EQ((*states)[0].queued, 0);
  EXPECT_EQ((*states)[0].lastResult, "delivered");
}

// A batch is matched by the one rule (registrationMatches) on every store, queues each event once
// per URL in the batch's order, and takes a delivery id once even when it comes twice in the
// batch.
TEST_P(RelayStoreTest, ABatchMatchesByTheRuleAndKeepsItsOrder) {
  auto store = openTestStore();
  ASSERT_TRUE(store);
  const std::vector<agentRegistration> registered = {
      {.Repo = "hollin/norvo", .Issue = 0, .Branch = "", .URL = "http://10.0.0.1/all"},
      {.Repo = "Hollin/Norvo", .Issue = 7, .Branch = "", .URL = "http://10.0.0.2/issue7"},
      {.Repo = "hollin/norvo", .Issue = 12, .Branch = "", .URL = "http://10.0.0.3/pr12"},
      {.Repo = "hollin/norvo", .Issue = 0, .Branch = "main", .URL = "http://10.0.0.4/main"},
      {.Repo = "hollin/other", .Issue = 7, .Branch = "", .URL = "http://10.0.0.5/other7"},
  };
  for (const agentRegistration& r : registered) ASSERT_TRUE(store->addRegistration(r));
  // These run events carry branches such as "#12" and "dev" and some carry issues; the expected
  // URLs come from registrationMatches itself, so the test does not fix which of these match.
  auto run = [](std::string branch, std::int64_t issue = 0) {
    return wakeupEvent{.Event = "action_run", .Repo = "hollin/norvo", .Issue = issue,
                       .Branch = std::move(branch), .Status = "failure"};
  };
  auto event = [](std::string name, std::int64_t issue) {
    return wakeupEvent{.Event = std::move(name), .Repo = "hollin/norvo", .Issue = issue};
  };
  // Two intakes have an empty delivery id, and neither counts as a duplicate, because only index 3
  // is expected to be one.
  const std::vector<RelayStore::Intake> intakes = {
      {.deliveryId = "d1", .event = comment(7), .nowMs = 1},
      {.deliveryId = "d2", .event = event("issue_closed", 7), .nowMs = 2},
      {.deliveryId = "d3", .event = event("pull_request_closed", 12), .nowMs = 3},
      {.deliveryId = "d1", .event = comment(12), .nowMs = 4},  // the id again: a duplicate
      {.deliveryId = "d4", .event = run("main"), .nowMs = 5},
      {.deliveryId = "d5", .event = run("#12"), .nowMs = 6},
      {.deliveryId = "", .event = run("#7", 7), .nowMs = 7},
      {.deliveryId = "", .event = run("dev", 12), .nowMs = 8},
      {.deliveryId = "d6", .event = event("issue_reopened", 7), .nowMs = 9},
      {.deliveryId = "d7", .event = comment(7, "x", "HOLLIN/other"), .nowMs = 10},
  };
  std::vector<Result<AcceptResult>> results = store->acceptEvents(intakes);
  ASSERT_EQ(results.size(), intakes.size());
  // Each URL gets the nowMs of every intake queued for it, in batch order, which is the order the
  // drain below must reproduce.
  std::map<std::string, std::vector<std::int64_t>> queuedAt;  // per URL, the intakes' times
  for (std::size_t i = 0; i < intakes.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    SCOPED_TRACE(wakeupEventJson(intakes[i].event));
    EXPECT_EQ(results[i]->duplicate, i == 3);
    std::set<std::string> expected;
    if (i != 3) {
      const wakeupEvent& e = intakes[i].event;
      for (const agentRegistration& r : registered) {
        // The registration is passed as stored (one is spelled "Hollin/Norvo"); only the event's
        // repository goes through repoKey.
        if (registrationMatches(r, repoKey(e.Repo), e.Event, e.Issue, e.Branch)) {
          expected.insert(r.URL);
        }
      }
    }
    EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.end()), results[i]->urls);
    // The result has one outbox id for each URL queued.
    ASSERT_EQ(results[i]->ids.size(), results[i]->urls.size());
    for (const std::string& url : results[i]->urls) queuedAt[url].push_back(intakes[i].nowMs);
  }
  // Five distinct URLs received events, and 15 entries are queued in total across them.
  EXPECT_EQ(queuedAt.size(), 5u);
  EXPECT_EQ(store->counts().queued, 15);
  for (const auto& [url, times] : queuedAt) {
    std::vector<std::int64_t> delivered;
    // The loop drains each URL until nextFor returns an empty optional or an error; acceptedAtMs
    // carries each intake's nowMs, so equal lists show that the queue keeps the batch's order.
    while (Result<std::optional<OutboxEntry>> next = store->nextFor(url)) {
      if (!*next) break;
      delivered.push_back((*next)->acceptedAtMs);
      ASSERT_TRUE(store->finish(**next, "delivered", 20));
    }
    EXPECT_EQ(delivered, times) << url;
  }
}

// Events match a registration's repository in any letter case, so removing one does too: a
// registration made as "Hollin/Norvo" is gone, with its queued events, when "hollin/norvo" asks.
TEST_P(RelayStoreTest, RemovingARegistrationComparesTheRepositoryInAnyLetterCase) {
  auto store = openTestStore();
  ASSERT_TRUE(store);
  // The stored spelling differs from kIssue only in letter case, and the removal below asks with
  // kIssue's lower-case spelling.
  agentRegistration stored = kIssue;
  stored.Repo = "Hollin/Norvo";
  ASSERT_TRUE(store->addRegistration(stored));
  ASSERT_EQ(store->acceptEvent("a", comment(144), 1)->urls,
            (std::vector<std::string>{kIssue.URL}));

  Result<bool> removed = store->removeRegistration(kIssue);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(store->registrations()->empty());
  EXPECT_FALSE(*store->nextFor(kIssue.URL));
  EXPECT_EQ(store->counts().registrations, 0);
  EXPECT_EQ(store->counts().queued, 0);
  // The registration is already gone, so removing it again, even in its stored spelling, reports
  // false.
  EXPECT_FALSE(*store->removeRegistration(stored));
}

// The counts behind the gauges are kept without querying the tables, so they must follow every
// change exactly: equal registrations, duplicates, drops by deregistration, an entry finished
// after a deregistration already dropped it, and a reopen.
TEST_P(RelayStoreTest, CountsFollowEveryChangeAndSurviveReopening) {
  using Counts = std::pair<std::int64_t, std::int64_t>;  // registrations, queued
  auto counts = [](RelayStore& store) {
    const StoreCounts c = store.counts();
    return Counts(c.registrations, c.queued);
  };
  {
    auto store = openTestStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(counts(*store), Counts(0, 0));
    // kWildcard is added twice and counted once, giving three registrations.
    for (const agentRegistration& r : {kWildcard, kIssue, kBranch, kWildcard}) {
      ASSERT_TRUE(store->addRegistration(r));
    }
    EXPECT_EQ(counts(*store).first, 3);
    // The comment on issue 144 matches the wildcard and kIssue; kBranch shares kIssue's URL but
    // does not take comments. That gives two outbox ids, in increasing order.
    Result<AcceptResult> first = store->acceptEvent("a", comment(144), 1);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->ids.size(), 2u);
    EXPECT_LT(first->ids[0], first->ids[1]);
    ASSERT_TRUE(store->acceptEvent("a", comment(144), 2));  // duplicate
    // The queue now holds three entries: two from "a", none from its duplicate, and one from "b".
    ASSERT_TRUE(store->acceptEvent("b", comment(7), 3));    // the wildcard only
    EXPECT_EQ(counts(*store), Counts(3, 3));

    // This entry is taken before the removal, so that finishing it afterwards tests an entry that
    // is already gone.
    Result<std::optional<OutboxEntry>> held = store->nextFor(kIssue.URL);
    ASSERT_TRUE(held && *held);
    // Dropping the issue registration drops its comment: the branch one does not want it.
    ASSERT_TRUE(*store->removeRegistration(kIssue));
    // Registrations go from 3 to 2, and queued goes from 3 to 2, because the issue-144 comment for
    // kIssue's URL is dropped.
    EXPECT_EQ(counts(*store), Counts(2, 2));
    ASSERT_TRUE(store->finish(**held, "delivered", 4));  // already gone: nothing to subtract
    EXPECT_EQ(counts(*store), Counts(2, 2));
    Result<std::optional<OutboxEntry>> next = store->nextFor(kWildcard.URL);
    ASSERT_TRUE(next && *next);
    // A noted failure leaves the entry queued, so only the finish after it lowers queued from 2 to
    // 1.
    ASSERT_TRUE(store->noteFailure(**next, "HTTP 503", 5));
    ASSERT_TRUE(store->finish(**next, "delivered", 6));
    EXPECT_EQ(counts(*store), Counts(2, 1));
  }
  auto reopened = openTestStore();
  ASSERT_TRUE(reopened);
  // The counts still agree after reopening: 2 registrations and the 1 entry left for the wildcard.
  EXPECT_EQ(counts(*reopened), Counts(2, 1));
}

// This runs every test above once for each store kind.
INSTANTIATE_STORE_KINDS(RelayStoreTest);

}  // namespace
}  // namespace norvo::relay
