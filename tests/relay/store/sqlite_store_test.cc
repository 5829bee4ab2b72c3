/*
 * These tests cover what only the SQLite store does. Opening must refuse a file that is not a
 * database or that has a newer schema version, with an error that names the file. One store may
 * hold a file at a time, and the file and its companions must be readable by the owner only. When
 * the database refuses one webhook of a batch, the others must still be committed. A schema-1 file
 * must be upgraded in place, with target URLs normalised and their queues merged. Several tests
 * change the file through the raw sqlite3 API while no store has it open, then open a store again
 * to see the effect.
 */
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

const agentRegistration kIssue{.Repo = "hollin/norvo", .Issue = 144, .Branch = "",
                               .URL = "http://10.0.0.2:19999/wakeup"};

// On failure this records a test failure and returns null, so callers check the pointer before
// using it.
std::unique_ptr<SqliteStore> openSqlite(const std::string& path) {
  Result<std::unique_ptr<SqliteStore>> store = SqliteStore::open(path, false);
  EXPECT_TRUE(store.has_value()) << store.error().text();
  return store ? std::move(*store) : nullptr;
}

TEST(SqliteStoreTest, DamagedOrForeignFilesAreErrorsNamingTheFile) {
  TempDir dir;
  const std::string garbage = dir.file("garbage.db");
  // 8192 bytes of 'x' carry no SQLite header, so the open fails with SQLite's own "file is not a
  // database" message.
  std::ofstream(garbage) << std::string(8192, 'x');
  Result<std::unique_ptr<SqliteStore>> store = SqliteStore::open(garbage, false);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(),
            "relay database " + garbage + ": opening: file is not a database");

  const std::string newer = dir.file("newer.db");
  // This creates a fresh database at the current schema version, then raises the stored version
  // through a separate connection.
  ASSERT_TRUE(SqliteStore::open(newer, false));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version=3", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  store = SqliteStore::open(newer, false);
  ASSERT_FALSE(store);
  // A version above the one supported is refused rather than opened or downgraded.
  EXPECT_EQ(store.error().text(),
            "relay database " + newer + ": unsupported schema version 3 (want 2)");
}

TEST(SqliteStoreTest, OneStorePerFileAndOnlyTheOwnerMayReadIt) {
  TempDir dir;
  const std::string path = dir.file("relay.db");
  {
    auto store = openSqlite(path);
    ASSERT_TRUE(store);
    // After the first write the -wal and -shm files exist, so the permission loop below can stat
    // them.
    ASSERT_TRUE(store->addRegistration(kIssue));  // the -wal and -shm files exist now
    // The second open of the same path fails while the first store is still alive.
    Result<std::unique_ptr<SqliteStore>> second = SqliteStore::open(path, false);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "database " + path + " is in use by another relay");
    // The database, its two log files and the lock file must each have mode 0600.
    for (const std::string& file : {path, path + "-wal", path + "-shm", path + ".lock"}) {
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
      EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
  }
  // The first store was closed at the end of the block, so the same path opens again.
  EXPECT_TRUE(openSqlite(path)) << "the lock goes with the store";
}

// A webhook of a batch that the database refuses gets its error, and the others of the batch are
// committed all the same, each once, with the counts following only them.
TEST(SqliteStoreTest, AWebhookThatFailsLeavesTheRestOfItsBatchCommitted) {
  TempDir dir;
  const std::string path = dir.file("relay.db");
  {
    auto store = openSqlite(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->addRegistration(kIssue));
  }
  // The trigger is added while no store has the file open. It aborts any insert of the delivery id
  // "bad" into seen_deliveries, so only the middle intake fails.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse BEFORE INSERT ON seen_deliveries"
                         " WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  auto store = openSqlite(path);
  ASSERT_TRUE(store);
  const wakeupEvent event{.Event = "issue_comment", .Repo = "hollin/norvo", .Issue = 144,
                          .Comment = "/claude go"};
  const std::vector<RelayStore::Intake> batch = {
      {.deliveryId = "good1", .event = event, .nowMs = 1},
      {.deliveryId = "bad", .event = event, .nowMs = 2},
      {.deliveryId = "good2", .event = event, .nowMs = 3},
  };
  // Each intake gets its own result: "bad" carries the trigger's message, and the two good ids are
  // each queued once for kIssue's URL.
  std::vector<Result<AcceptResult>> results = store->acceptEvents(batch);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_FALSE(results[1]);
  EXPECT_NE(results[1].error().text().find("refused"), std::string::npos)
      << results[1].error().text();
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    EXPECT_FALSE(results[i]->duplicate);
    EXPECT_EQ(results[i]->urls, std::vector<std::string>{kIssue.URL});
  }
  EXPECT_EQ(store->counts().queued, 2);

  // Repeating the batch makes the good ids duplicates, while "bad" fails again, so the queue stays
  // at two.
  results = store->acceptEvents(batch);
  ASSERT_TRUE(results[0] && results[2]);
  EXPECT_TRUE(results[0]->duplicate);
  EXPECT_TRUE(results[2]->duplicate);
  EXPECT_FALSE(results[1]);
  EXPECT_EQ(store->counts().queued, 2);
  std::vector<std::int64_t> accepted;
  while (Result<std::optional<OutboxEntry>> next = store->nextFor(kIssue.URL)) {
    if (!*next) break;
    accepted.push_back((*next)->acceptedAtMs);
    ASSERT_TRUE(store->finish(**next, "delivered", 20));
  }
  // Only times 1 and 3 come out, so nothing of the refused webhook was left queued.
  EXPECT_EQ(accepted, (std::vector<std::int64_t>{1, 3}));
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

// The test seeds a schema-1 file through the raw API and loosens its mode to 0644, then opens it
// with a logger. The upgrade must collapse the three spellings of the agent URL into one, merge
// their queues, log what it changed, and set the mode back to 0600.
TEST(SqliteStoreTest, Schema1IsUpgradedWithUrlsNormalisedAndQueuesMerged) {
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
  // The three copies of n:1 queued for the three spellings merge into one, and n:2 and n:3 follow
  // in accepted order.
  while (Result<std::optional<OutboxEntry>> next = store.nextFor("http://agent.lan/wakeup")) {
    if (!*next) break;
    bodies.push_back((*next)->body);
    ASSERT_TRUE(store.finish(**next, "delivered", 400));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  // After the drain only the other target still has an entry, its copy of n:2, so queued is 1.
  EXPECT_EQ(*store.pendingUrls(), std::vector<std::string>{"http://other.lan:8080/w"});
  EXPECT_EQ(store.counts().queued, 1);

  const std::string text = log.text();
  // The log gives the URL with its fragment, as it was stored before the upgrade.
  EXPECT_NE(text.find("relay: upgrade: dropped the fragment of target URL "
                      "\"http://agent.lan/wakeup#x\""),
            std::string::npos)
      << text;
  // Two of the three n:1 copies were removed as duplicates.
  EXPECT_NE(text.find("(2 duplicate event(s) removed)"), std::string::npos) << text;
  EXPECT_NE(text.find("upgraded to schema version 2"), std::string::npos) << text;

  // The store is closed so that the raw connection reads the file as the upgrade left it.
  opened->reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  auto single = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    // This returns -1 when the query yields no row, which no checked value here can equal.
    const std::int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return value;
  };
  EXPECT_EQ(single("SELECT version FROM schema_version"), 2);
  // An auto_vacuum value of 2 is SQLite's incremental mode.
  EXPECT_EQ(single("PRAGMA auto_vacuum"), 2) << "incremental";
  // The two target rows named spellings of the same URL, so after normalising only one row is
  // left.
  EXPECT_EQ(single("SELECT count(*) FROM targets"), 1);
  sqlite3_close(db);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The upgrade sets the mode back to 0600 from the 0644 set before opening.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace norvo::relay
