// What only the PostgreSQL store does: several relays on one database, the password kept out of
// every message, and a database that stops answering.
#include "src/relay/store/postgres_store.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/relay/relay_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/postgres_server.h"

namespace norvo::relay {
namespace {

using namespace std::chrono_literals;

const agentRegistration kTarget{.Repo = "hollin/norvo", .Issue = 0, .Branch = "",
                                .URL = "http://10.0.0.1:18081/wakeup"};

wakeupEvent comment(std::int64_t issue) {
  return wakeupEvent{.Event = "issue_comment", .Repo = "hollin/norvo", .Issue = issue,
                     .Title = "T", .User = "dev1", .Comment = "/claude go"};
}

// Each store opened from here on gets this lease time.
class ShortLease {
 public:
  explicit ShortLease(std::chrono::milliseconds lease) {
    ::setenv("NORVO_RELAY_LEASE_MS", std::to_string(lease.count()).c_str(), 1);
  }
  ~ShortLease() { ::unsetenv("NORVO_RELAY_LEASE_MS"); }
};

std::unique_ptr<PostgresStore> openPostgres(const std::string& uri) {
  Result<std::unique_ptr<PostgresStore>> store = PostgresStore::open(uri, std::nullopt);
  EXPECT_TRUE(store) << store.error().text();
  return store ? std::move(*store) : nullptr;
}

// Two relays' stores on one fresh database.
struct TwoRelays {
  norvo::test::PostgresDatabase db;
  std::unique_ptr<PostgresStore> a;
  std::unique_ptr<PostgresStore> b;
};

Result<TwoRelays> openTwoRelays(norvo::test::PostgresServer& server) {
  Result<norvo::test::PostgresDatabase> db = server.createDatabase();
  if (!db) return fail(std::move(db.error()));
  TwoRelays relays{*db, openPostgres(db->uri()), openPostgres(db->uri())};
  if (!relays.a || !relays.b) return fail("opening the two stores failed");
  return relays;
}

TEST(PostgresStoreTest, PasswordsAreMaskedWhereverTheyAre) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://norvo:s3cr%40t@db:5432/relay", "postgresql://norvo:***@db:5432/relay"},
      {"postgres://norvo:p@ss@db/relay", "postgres://norvo:***@db/relay"},
      {"postgres://norvo@db/relay?password=s3cret&sslmode=require",
       "postgres://norvo@db/relay?password=***&sslmode=require"},
      {"postgres://norvo@db/relay?sslmode=require&password=s3cret",
       "postgres://norvo@db/relay?sslmode=require&password=***"},
      {"postgres://norvo@db/relay", "postgres://norvo@db/relay"},
      {"postgres://db:5432/relay", "postgres://db:5432/relay"},
      {"/var/lib/norvo/relay.db", "/var/lib/norvo/relay.db"},
      {"postgress://u:secret@db/x", "postgress://u:***@db/x"},  // a misspelt scheme: a file
  };
  for (const auto& [db, shown] : cases) EXPECT_EQ(maskDbPassword(db), shown) << db;
  EXPECT_TRUE(isPostgresUri("postgres://db/x"));
  EXPECT_TRUE(isPostgresUri("postgresql://db/x"));
  EXPECT_FALSE(isPostgresUri("relay.db"));

  // A server that is not there: the error names the database without its password, quickly.
  const auto started = std::chrono::steady_clock::now();
  Result<std::unique_ptr<RelayStore>> store =
      openStore("postgresql://norvo:hunter2@127.0.0.1:1/relay", {});
  ASSERT_FALSE(store);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(store.error().text().find("hunter2"), std::string::npos) << store.error().text();
  EXPECT_NE(store.error().text().find("postgresql://norvo:***@127.0.0.1:1/relay"),
            std::string::npos)
      << store.error().text();
}

// Two relays on one database: a delivery id is queued once whichever relay sees it, a URL is
// delivered by one of them at a time, the other takes it when the lease runs out, and an outcome
// whose lease was lost is not recorded, so the new owner delivers the event again.
TEST(PostgresStoreTest, TwoRelaysShareIntakeAndTakeTurnsAtEachUrl) {
  NORVO_REQUIRE_POSTGRES(server);
  ShortLease lease(600ms);
  Result<TwoRelays> relays = openTwoRelays(server);
  ASSERT_TRUE(relays) << relays.error().text();
  auto& [db, a, b] = *relays;
  std::atomic<int> told{0};
  b->setChangeListener([&] { ++told; });

  ASSERT_TRUE(a->addRegistration(kTarget));
  Result<std::vector<agentRegistration>> seenAtB = b->registrations();
  ASSERT_TRUE(seenAtB);
  EXPECT_EQ(seenAtB->size(), 1u);

  Result<AcceptResult> first = a->acceptEvent("d-1", comment(1), 1000);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->urls, std::vector<std::string>{kTarget.URL});
  Result<AcceptResult> again = b->acceptEvent("d-1", comment(1), 1001);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->duplicate);
  ASSERT_TRUE(b->acceptEvent("d-2", comment(2), 1002));
  // b heard of a's intake at once, not at its next look round.
  EXPECT_TRUE(norvo::test::eventually([&] { return told > 0; }, 2s));

  EXPECT_EQ(*a->pendingUrls(), std::vector<std::string>{kTarget.URL});
  EXPECT_TRUE(b->pendingUrls()->empty());
  EXPECT_FALSE(*b->nextFor(kTarget.URL));
  Result<std::optional<OutboxEntry>> held = a->nextFor(kTarget.URL);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->deliveryId, "d-1");
  // a renews its lease while it holds queued events: b stays out past the lease time.
  std::this_thread::sleep_for(900ms);
  EXPECT_FALSE(*b->nextFor(kTarget.URL));

  // a's lease is lost (it ran out while a was cut off, and another relay came and went); b takes
  // the URL and starts at the lowest event.
  ASSERT_TRUE(server.query(
      db.name, "UPDATE leases SET owner = 'gone', expires_at = now() - interval '1 s'"));
  Result<std::optional<OutboxEntry>> taken = b->nextFor(kTarget.URL);
  ASSERT_TRUE(taken && *taken) << (taken ? "" : taken.error().text());
  EXPECT_EQ((*taken)->id, (*held)->id);
  // a's late outcome is left out; the event is still b's to deliver.
  ASSERT_TRUE(a->finish(**held, "delivered", 2000));
  Result<std::optional<OutboxEntry>> still = b->nextFor(kTarget.URL);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->id, (*held)->id);
  ASSERT_TRUE(b->finish(**still, "delivered", 2001));
  Result<std::optional<OutboxEntry>> next = b->nextFor(kTarget.URL);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->deliveryId, "d-2");
  EXPECT_TRUE(a->pendingUrls()->empty());

  // b goes away without a word: a gets the URL back once the lease has run out.
  b.reset();
  EXPECT_TRUE(norvo::test::eventually(
      [&] {
        Result<std::vector<std::string>> urls = a->pendingUrls();
        return urls && *urls == std::vector<std::string>{kTarget.URL};
      },
      3s));
  Result<std::optional<OutboxEntry>> back = a->nextFor(kTarget.URL);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->deliveryId, "d-2");
}

// Events claimed ahead go out only while each outcome's commit names the next one as the URL's
// oldest; an outcome of a URL another relay took is left out and names none.
TEST(PostgresStoreTest, OutcomesNameTheOldestEventLeftForClaimsAhead) {
  NORVO_REQUIRE_POSTGRES(server);
  Result<TwoRelays> relays = openTwoRelays(server);
  ASSERT_TRUE(relays) << relays.error().text();
  auto& [db, a, b] = *relays;
  ASSERT_TRUE(a->addRegistration(kTarget));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(a->acceptEvent("d-" + std::to_string(i), comment(i), 1000 + i));
  }
  const std::string none = "http://10.0.0.9/none";
  Result<std::vector<std::vector<OutboxEntry>>> claimed = a->claim({kTarget.URL, none}, 2);
  ASSERT_TRUE(claimed) << claimed.error().text();
  ASSERT_EQ(claimed->size(), 2u);
  ASSERT_EQ((*claimed)[0].size(), 2u);
  EXPECT_TRUE((*claimed)[1].empty());
  const OutboxEntry first = (*claimed)[0][0];
  const OutboxEntry second = (*claimed)[0][1];
  EXPECT_EQ(first.deliveryId, "d-1");
  EXPECT_EQ(second.deliveryId, "d-2");
  EXPECT_TRUE((*b->claim({kTarget.URL}, 2))[0].empty());  // a holds the URL

  auto outcome = [](const OutboxEntry& entry, bool delivered, std::int64_t at) {
    return AttemptRecord{.entry = entry, .done = delivered, .delivered = delivered,
                         .result = delivered ? "delivered" : "HTTP 503", .atMs = at,
                         .expireBeforeMs = 0};
  };
  Result<RecordedAttempts> recorded = a->recordAttempts({outcome(first, true, 2000)});
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(recorded->nextIds, std::vector<std::optional<std::int64_t>>{second.id});
  // A failure keeps the event first; two outcomes of one URL in one call count in order.
  OutboxEntry failed = second;
  failed.attempts = 1;
  failed.firstFailureAtMs = 2001;
  recorded = a->recordAttempts({outcome(failed, false, 2001), outcome(second, true, 2002)});
  ASSERT_TRUE(recorded) << recorded.error().text();
  ASSERT_EQ(recorded->nextIds.size(), 2u);
  EXPECT_EQ(recorded->nextIds[0], second.id);
  Result<std::optional<OutboxEntry>> third = a->nextFor(kTarget.URL);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(recorded->nextIds[1], (*third)->id);
  EXPECT_EQ(a->counts().queued, 1);
  Result<std::vector<TargetState>> states = a->targetStates();
  ASSERT_TRUE(states && states->size() == 1);
  EXPECT_EQ((*states)[0].lastResult, "delivered");
  EXPECT_EQ((*states)[0].failingSinceMs, 0);

  // The lease lost: a's outcome is left out and names nothing; b has the event still.
  ASSERT_TRUE(server.query(
      db.name, "UPDATE leases SET owner = 'gone', expires_at = now() - interval '1 s'"));
  Result<std::vector<std::vector<OutboxEntry>>> taken = b->claim({kTarget.URL}, 2);
  ASSERT_TRUE(taken && (*taken)[0].size() == 1);
  recorded = a->recordAttempts({outcome(**third, true, 3000)});
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(recorded->nextIds, std::vector<std::optional<std::int64_t>>{0});
  recorded = b->recordAttempts({outcome((*taken)[0][0], true, 3001)});
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(recorded->nextIds, std::vector<std::optional<std::int64_t>>{0});  // none left
  EXPECT_FALSE(*b->nextFor(kTarget.URL));
}

// Each relay is offered the URLs with queued events that no other relay holds, however many
// events each has queued.
TEST(PostgresStoreTest, PendingUrlsAreTheQueuedOnesNoOtherRelayHolds) {
  NORVO_REQUIRE_POSTGRES(server);
  Result<TwoRelays> relays = openTwoRelays(server);
  ASSERT_TRUE(relays) << relays.error().text();
  auto& [db, a, b] = *relays;
  const std::vector<std::string> urls = {"http://10.0.0.1/a", "http://10.0.0.1/b",
                                         "http://10.0.0.1/c"};
  for (const std::string& url : urls) {
    ASSERT_TRUE(a->addRegistration(agentRegistration{.Repo = "hollin/norvo", .Issue = 0,
                                                     .Branch = "", .URL = url}));
  }
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(a->acceptEvent("d-" + std::to_string(i), comment(i), 1000 + i));
  }
  ASSERT_TRUE(a->claim({urls[1]}, 1));
  EXPECT_EQ(*b->pendingUrls(), (std::vector<std::string>{urls[0], urls[2]}));
  EXPECT_EQ(*a->pendingUrls(), std::vector<std::string>{urls[1]});
}

// An outcome that also drops the URL's expired events names the oldest event past all of them,
// not one the same statement deleted.
TEST(PostgresStoreTest, AnOutcomeThatExpiresEventsNamesTheOldestLeftAfterThem) {
  NORVO_REQUIRE_POSTGRES(server);
  Result<norvo::test::PostgresDatabase> db = server.createDatabase();
  ASSERT_TRUE(db) << db.error().text();
  auto a = openPostgres(db->uri());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->addRegistration(kTarget));
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(a->acceptEvent("d-" + std::to_string(i), comment(i), 1000 * i));
  }
  Result<std::vector<std::vector<OutboxEntry>>> claimed = a->claim({kTarget.URL}, 1);
  ASSERT_TRUE(claimed && (*claimed)[0].size() == 1) << (claimed ? "" : claimed.error().text());
  // d-1 is dropped, taking d-2 to d-4 (accepted before 4500) with it.
  Result<RecordedAttempts> recorded = a->recordAttempts({AttemptRecord{
      .entry = (*claimed)[0][0], .done = true, .delivered = false,
      .result = "dropped: HTTP 503", .atMs = 9000, .expireBeforeMs = 4500}});
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(recorded->expired, std::vector<std::int64_t>{3});
  Result<std::optional<OutboxEntry>> next = a->nextFor(kTarget.URL);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->deliveryId, "d-5");
  EXPECT_EQ(recorded->nextIds, std::vector<std::optional<std::int64_t>>{(*next)->id});
  EXPECT_EQ(a->counts().queued, 2);
}

// The database goes away: calls fail within a webhook's time, healthy() says so, and the store
// does not hang on a connection that is gone.
TEST(PostgresStoreTest, AnUnreachableDatabaseFailsCallsQuicklyAndIsReported) {
  NORVO_REQUIRE_POSTGRES(server);
  Result<norvo::test::PostgresDatabase> db = server.createDatabase();
  ASSERT_TRUE(db) << db.error().text();
  Result<norvo::test::ForwardedDatabase> via = norvo::test::forwardTo(*db);
  ASSERT_TRUE(via) << via.error().text();
  auto store = openPostgres(via->database.uri());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->addRegistration(kTarget));
  EXPECT_TRUE(store->healthy());

  via->forwarder.reset();
  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    Result<AcceptResult> accepted = store->acceptEvent("d-" + std::to_string(i), comment(i), 1);
    EXPECT_FALSE(accepted);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);
    if (!accepted) {
      EXPECT_EQ(accepted.error().text().find(db->password), std::string::npos)
          << accepted.error().text();
    }
  }
  EXPECT_TRUE(norvo::test::eventually([&] { return !store->healthy(); }, 3s));
}

}  // namespace
}  // namespace norvo::relay
