#include "src/relay/store/sqlite_store.h"

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "tests/relay/relay_fixture.h"

namespace norvo::relay {
namespace {

using test::TempDir;

const agentRegistration kWildcard{.Repo = "hollin/norvo", .Issue = 0, .Branch = "",
                                  .URL = "http://10.0.0.1:18081/wakeup"};
const agentRegistration kIssue{.Repo = "hollin/norvo", .Issue = 144, .Branch = "",
                               .URL = "http://10.0.0.2:19999/wakeup"};
const agentRegistration kBranch{.Repo = "hollin/norvo", .Issue = 0, .Branch = "main",
                                .URL = "http://10.0.0.2:19999/wakeup"};

wakeupEvent comment(std::int64_t issue, const std::string& text = "/claude go",
                    const std::string& repo = "hollin/norvo") {
  return wakeupEvent{.Event = "issue_comment", .Repo = repo, .Issue = issue, .Title = "T",
                     .User = "dev1", .Comment = text};
}

std::unique_ptr<SqliteStore> openSqlite(const std::string& path) {
  Result<std::unique_ptr<SqliteStore>> store = SqliteStore::open(path, false);
  EXPECT_TRUE(store.has_value()) << store.error().text();
  return store ? std::move(*store) : nullptr;
}

TEST(RelayStoreTest, RegistrationsAreStoredOnceSortedAndSurviveReopening) {
  TempDir dir;
  {
    auto store = openSqlite(dir.file("relay.db"));
    ASSERT_TRUE(store);
    for (const agentRegistration& r : {kIssue, kWildcard, kIssue, kBranch}) {
      ASSERT_TRUE(store->addRegistration(r));
    }
    ASSERT_TRUE(store->addRegistration(
        {.Repo = "alpha/zeta", .Issue = 0, .Branch = "", .URL = "http://10.0.0.9/w"}));
  }
  auto store = openSqlite(dir.file("relay.db"));
  ASSERT_TRUE(store);
  Result<std::vector<agentRegistration>> all = store->registrations();
  ASSERT_TRUE(all);
  std::vector<std::string> json;
  for (const agentRegistration& r : *all) json.push_back(registrationJson(r));
  EXPECT_EQ(json, (std::vector<std::string>{
                      R"({"repo":"alpha/zeta","url":"http://10.0.0.9/w"})",
                      R"({"repo":"hollin/norvo","url":"http://10.0.0.1:18081/wakeup"})",
                      R"({"repo":"hollin/norvo","branch":"main","url":"http://10.0.0.2:19999/wakeup"})",
                      R"({"repo":"hollin/norvo","issue":144,"url":"http://10.0.0.2:19999/wakeup"})",
                  }));
}

TEST(RelayStoreTest, AcceptQueuesOncePerUrlAndRemembersDeliveryIds) {
  TempDir dir;
  auto store = openSqlite(dir.file("relay.db"));
  ASSERT_TRUE(store);
  for (const agentRegistration& r : {kWildcard, kIssue, kBranch}) ASSERT_TRUE(store->addRegistration(r));
  // Issue and branch registrations share a URL: the event goes there once.
  const agentRegistration both{.Repo = "hollin/norvo", .Issue = 144, .Branch = "main",
                               .URL = kWildcard.URL};
  ASSERT_TRUE(store->addRegistration(both));

  Result<AcceptResult> first = store->acceptEvent("d-1", comment(144), 1000);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->duplicate);
  EXPECT_EQ(first->urls, (std::vector<std::string>{kWildcard.URL, kIssue.URL}));

  Result<AcceptResult> again = store->acceptEvent("d-1", comment(144), 2000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->duplicate);
  EXPECT_TRUE(again->urls.empty());

  // Another repository's event, and one in other letter case.
  EXPECT_TRUE(store->acceptEvent("d-2", comment(144, "x", "hollin/other"), 3000)->urls.empty());
  EXPECT_EQ(store->acceptEvent("d-3", comment(7, "x", "Hollin/NORVO"), 3000)->urls,
            (std::vector<std::string>{kWildcard.URL}));

  Result<std::optional<OutboxEntry>> next = store->nextFor(kIssue.URL);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->body, R"({"event":"issue_comment","repo":"hollin/norvo","issue":144,)"
                           R"("title":"T","user":"dev1","comment":"/claude go"})");
  EXPECT_EQ(*store->pendingUrls(), (std::vector<std::string>{kWildcard.URL, kIssue.URL}));
}

TEST(RelayStoreTest, RemovingARegistrationDropsOnlyEventsNoRemainingOneWants) {
  TempDir dir;
  auto store = openSqlite(dir.file("relay.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->addRegistration(kIssue));
  ASSERT_TRUE(store->addRegistration(kBranch));  // same URL
  ASSERT_TRUE(store->acceptEvent("a", comment(144), 1));
  ASSERT_TRUE(store->acceptEvent(
      "b", {.Event = "action_run", .Repo = "hollin/norvo", .Branch = "main", .Status = "success"},
      2));

  EXPECT_FALSE(*store->removeRegistration(
      {.Repo = "hollin/norvo", .Issue = 145, .Branch = "", .URL = kIssue.URL}));
  EXPECT_TRUE(*store->removeRegistration(kIssue));
  // The comment was for the issue registration only; the run is still wanted by the branch one.
  Result<std::optional<OutboxEntry>> next = store->nextFor(kIssue.URL);
  ASSERT_TRUE(next && *next);
  EXPECT_NE((*next)->body.find("action_run"), std::string::npos);
  ASSERT_TRUE(store->finish(**next, "delivered", 5));
  EXPECT_FALSE(*store->nextFor(kIssue.URL));

  Result<std::vector<TargetState>> states = store->targetStates();
  ASSERT_TRUE(states && states->size() == 1);
  EXPECT_EQ((*states)[0].url, kIssue.URL);
  EXPECT_EQ((*states)[0].queued, 0);
  EXPECT_EQ((*states)[0].lastResult, "delivered");
}

// Events match a registration's repository in any letter case, so removing one does too: a
// registration made as "Hollin/Norvo" is gone, with its queued events, when "hollin/norvo" asks.
TEST(RelayStoreTest, RemovingARegistrationComparesTheRepositoryInAnyLetterCase) {
  TempDir dir;
  auto store = openSqlite(dir.file("relay.db"));
  ASSERT_TRUE(store);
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
  EXPECT_FALSE(*store->removeRegistration(stored));
}

// The counts behind the gauges are kept without querying the tables, so they must follow every
// change exactly: equal registrations, duplicates, drops by deregistration, an entry finished
// after a deregistration already dropped it, and a reopen.
TEST(RelayStoreTest, CountsFollowEveryChangeAndSurviveReopening) {
  TempDir dir;
  using Counts = std::pair<std::int64_t, std::int64_t>;  // registrations, queued
  auto counts = [](RelayStore& store) {
    const StoreCounts c = store.counts();
    return Counts(c.registrations, c.queued);
  };
  {
    auto store = openSqlite(dir.file("relay.db"));
    ASSERT_TRUE(store);
    EXPECT_EQ(counts(*store), Counts(0, 0));
    for (const agentRegistration& r : {kWildcard, kIssue, kBranch, kWildcard}) {
      ASSERT_TRUE(store->addRegistration(r));
    }
    EXPECT_EQ(counts(*store).first, 3);
    Result<AcceptResult> first = store->acceptEvent("a", comment(144), 1);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->ids.size(), 2u);
    EXPECT_LT(first->ids[0], first->ids[1]);
    ASSERT_TRUE(store->acceptEvent("a", comment(144), 2));  // duplicate
    ASSERT_TRUE(store->acceptEvent("b", comment(7), 3));    // the wildcard only
    EXPECT_EQ(counts(*store), Counts(3, 3));

    Result<std::optional<OutboxEntry>> held = store->nextFor(kIssue.URL);
    ASSERT_TRUE(held && *held);
    // Dropping the issue registration drops its comment: the branch one does not want it.
    ASSERT_TRUE(*store->removeRegistration(kIssue));
    EXPECT_EQ(counts(*store), Counts(2, 2));
    ASSERT_TRUE(store->finish(**held, "delivered", 4));  // already gone: nothing to subtract
    EXPECT_EQ(counts(*store), Counts(2, 2));
    Result<std::optional<OutboxEntry>> next = store->nextFor(kWildcard.URL);
    ASSERT_TRUE(next && *next);
    ASSERT_TRUE(store->noteFailure(**next, "HTTP 503", 5));
    ASSERT_TRUE(store->finish(**next, "delivered", 6));
    EXPECT_EQ(counts(*store), Counts(2, 1));
  }
  auto reopened = openSqlite(dir.file("relay.db"));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(counts(*reopened), Counts(2, 1));
}

TEST(RelayStoreTest, DamagedOrForeignFilesAreErrorsNamingTheFile) {
  TempDir dir;
  const std::string garbage = dir.file("garbage.db");
  std::ofstream(garbage) << std::string(8192, 'x');
  Result<std::unique_ptr<SqliteStore>> store = SqliteStore::open(garbage, false);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(),
            "relay database " + garbage + ": opening: file is not a database");

  const std::string newer = dir.file("newer.db");
  ASSERT_TRUE(SqliteStore::open(newer, false));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version=3", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  store = SqliteStore::open(newer, false);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(),
            "relay database " + newer + ": unsupported schema version 3 (want 2)");
}

TEST(RelayStoreTest, OneStorePerFileAndOnlyTheOwnerMayReadIt) {
  TempDir dir;
  const std::string path = dir.file("relay.db");
  {
    auto store = openSqlite(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->addRegistration(kIssue));  // the -wal and -shm files exist now
    Result<std::unique_ptr<SqliteStore>> second = SqliteStore::open(path, false);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "database " + path + " is in use by another relay");
    for (const std::string& file : {path, path + "-wal", path + "-shm", path + ".lock"}) {
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
      EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
  }
  EXPECT_TRUE(openSqlite(path)) << "the lock goes with the store";
}

// The tables of schema version 1, as older relays made them.
constexpr const char* kSchema1 = R"sql(
CREATE TABLE schema_version(version INTEGER NOT NULL);
CREATE TABLE registrations(repo TEXT NOT NULL, repo_key TEXT NOT NULL, issue INTEGER NOT NULL,
  branch TEXT NOT NULL, url TEXT NOT NULL, PRIMARY KEY(repo, issue, branch, url)) WITHOUT ROWID;
CREATE INDEX registrations_by_repo_key ON registrations(repo_key);
CREATE INDEX registrations_by_url ON registrations(url);
CREATE TABLE outbox(id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, body TEXT NOT NULL,
  repo_key TEXT NOT NULL, event TEXT NOT NULL, issue INTEGER NOT NULL, branch TEXT NOT NULL,
  accepted_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
  first_failure_at INTEGER NOT NULL DEFAULT 0);
CREATE INDEX outbox_by_url ON outbox(url, id);
CREATE TABLE seen_deliveries(id TEXT PRIMARY KEY, seen_at INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX seen_deliveries_by_time ON seen_deliveries(seen_at);
CREATE TABLE targets(url TEXT PRIMARY KEY, last_attempt_at INTEGER NOT NULL,
  last_result TEXT NOT NULL) WITHOUT ROWID;
INSERT INTO schema_version VALUES(1);
INSERT INTO registrations VALUES('hollin/norvo', 'hollin/norvo', 0, '', 'HTTP://Agent.LAN:80/wakeup');
INSERT INTO registrations VALUES('hollin/norvo', 'hollin/norvo', 0, '', 'http://agent.lan/wakeup');
INSERT INTO registrations VALUES('hollin/norvo', 'hollin/norvo', 0, '', 'http://agent.lan/wakeup#x');
INSERT INTO registrations VALUES('hollin/norvo', 'hollin/norvo', 7, '', 'http://other.lan:8080/w');
-- One webhook queued for the three spellings (same body and time), then two more events.
INSERT INTO outbox(url, body, repo_key, event, issue, branch, accepted_at) VALUES
  ('http://agent.lan/wakeup', '{"n":1}', 'hollin/norvo', 'issue_comment', 1, '', 100),
  ('HTTP://Agent.LAN:80/wakeup', '{"n":1}', 'hollin/norvo', 'issue_comment', 1, '', 100),
  ('http://agent.lan/wakeup#x', '{"n":1}', 'hollin/norvo', 'issue_comment', 1, '', 100),
  ('HTTP://Agent.LAN:80/wakeup', '{"n":2}', 'hollin/norvo', 'issue_comment', 1, '', 200),
  ('http://other.lan:8080/w', '{"n":2}', 'hollin/norvo', 'issue_comment', 7, '', 200),
  ('http://agent.lan/wakeup#x', '{"n":3}', 'hollin/norvo', 'issue_comment', 1, '', 300);
INSERT INTO targets VALUES('HTTP://Agent.LAN:80/wakeup', 50, 'delivered');
INSERT INTO targets VALUES('http://agent.lan/wakeup', 60, 'HTTP 503');
)sql";

TEST(RelayStoreTest, Schema1IsUpgradedWithUrlsNormalisedAndQueuesMerged) {
  TempDir dir;
  const std::string path = dir.file("relay.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kSchema1, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    ::chmod(path.c_str(), 0644);
  }
  test::RecordingLogger log;
  Result<std::unique_ptr<SqliteStore>> opened = SqliteStore::open(path, false, &log.logger());
  ASSERT_TRUE(opened) << opened.error().text();
  RelayStore& store = **opened;

  std::vector<std::string> urls;
  Result<std::vector<agentRegistration>> registrations = store.registrations();
  ASSERT_TRUE(registrations);
  for (const agentRegistration& r : *registrations) urls.push_back(r.URL);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://agent.lan/wakeup", "http://other.lan:8080/w"}));

  std::vector<std::string> bodies;
  while (Result<std::optional<OutboxEntry>> next = store.nextFor("http://agent.lan/wakeup")) {
    if (!*next) break;
    bodies.push_back((*next)->body);
    ASSERT_TRUE(store.finish(**next, "delivered", 400));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  EXPECT_EQ(*store.pendingUrls(), std::vector<std::string>{"http://other.lan:8080/w"});
  EXPECT_EQ(store.counts().queued, 1);

  const std::string text = log.text();
  EXPECT_NE(text.find("relay: upgrade: dropped the fragment of target URL "
                      "\"http://agent.lan/wakeup#x\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(2 duplicate event(s) removed)"), std::string::npos) << text;
  EXPECT_NE(text.find("upgraded to schema version 2"), std::string::npos) << text;

  opened->reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  auto single = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    const std::int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return value;
  };
  EXPECT_EQ(single("SELECT version FROM schema_version"), 2);
  EXPECT_EQ(single("PRAGMA auto_vacuum"), 2) << "incremental";
  EXPECT_EQ(single("SELECT count(*) FROM targets"), 1);
  sqlite3_close(db);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace norvo::relay
