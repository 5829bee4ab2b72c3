// `norvo relay import`: moving an SQLite relay's state into PostgreSQL once, so that the relays
// started on it carry on where the single relay stopped.
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/relay/relay_cluster.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/postgres_server.h"

namespace norvo::relay {
namespace {

using namespace std::chrono_literals;
using test::RecordingTarget;
using test::RelayNode;

const std::vector<std::string> kPaths = {"/first", "/second"};
constexpr int kEvents = 5;

// An SQLite relay database holding both targets' registrations, kEvents undelivered events for
// each (the target refused them) and their delivery ids. `listed` is what it answered for
// /registrations.
void makeSqliteRelay(const std::string& file, RecordingTarget& target, std::string& listed) {
  target.setStatus(503);
  RelayNode relay(file);
  ASSERT_TRUE(relay.start());
  ASSERT_TRUE(relay.serving()) << relay.err();
  for (const std::string& path : kPaths) {
    Status registered = test::registerTarget(relay.url(), target.url() + path);
    ASSERT_TRUE(registered) << registered.error().text();
  }
  const http::Client client(10s);
  for (int n = 1; n <= kEvents; ++n) {
    ASSERT_EQ(test::sendWebhook(client, relay.url(), n, fmt::format("import-{}", n)), 200);
  }
  ASSERT_TRUE(norvo::test::eventually([&] { return !target.arrivals(kPaths[1]).empty(); }))
      << relay.err();
  Result<http::ClientResponse> list = client.send({"GET", relay.url() + "/registrations", {}, ""});
  ASSERT_TRUE(list && list->status == 200);
  listed = list->body;
  ASSERT_EQ(relay.stop(), 0) << relay.err();
}

norvo::test::RunResult runImport(const std::string& from, const std::string& db) {
  return norvo::test::runNorvo({"relay", "import", "--from", from, "--db", db});
}

TEST(RelayImportTest, CopiesRegistrationsUndeliveredEventsInOrderAndSeenDeliveryIds) {
  NORVO_REQUIRE_POSTGRES(server);
  Result<norvo::test::PostgresDatabase> db = server.createDatabase();
  ASSERT_TRUE(db) << db.error().text();
  relay::test::TempDir dir;
  RecordingTarget target;
  const std::string file = dir.file("relay.db");
  std::string listed;
  makeSqliteRelay(file, target, listed);
  if (HasFatalFailure()) return;

  norvo::test::RunResult imported = runImport(file, db->uri());
  ASSERT_EQ(imported.exitStatus, 0) << imported.err;
  EXPECT_EQ(imported.err.find(db->password), std::string::npos) << imported.err;
  EXPECT_EQ(imported.out.find(db->password), std::string::npos) << imported.out;

  // A relay on PostgreSQL lists the registrations as the SQLite one did, and delivers every
  // event once, in order, to each target.
  std::map<std::string, std::size_t> before;
  for (const std::string& path : kPaths) before[path] = target.arrivals(path).size();
  target.setStatus(200);
  RelayNode relay(db->uri());
  ASSERT_TRUE(relay.start());
  ASSERT_TRUE(relay.serving()) << relay.err();
  const http::Client client(10s);
  Result<http::ClientResponse> list = client.send({"GET", relay.url() + "/registrations", {}, ""});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, listed);
  for (const std::string& path : kPaths) {
    auto delivered = [&] {
      std::vector<int> numbers;
      std::vector<RecordingTarget::Arrival> all = target.arrivals(path);
      for (std::size_t i = before[path]; i < all.size(); ++i) numbers.push_back(all[i].n);
      return numbers;
    };
    EXPECT_TRUE(norvo::test::eventually([&] { return delivered().size() >= kEvents; }))
        << path << "\n" << relay.err();
    std::this_thread::sleep_for(200ms);  // room for a wrong extra delivery to show
    EXPECT_EQ(delivered(), (std::vector<int>{1, 2, 3, 4, 5})) << path;
  }

  // A delivery id the SQLite relay had seen is a duplicate here.
  EXPECT_EQ(test::sendWebhook(client, relay.url(), 3, "import-3"), 200);
  EXPECT_TRUE(relay.process().waitForStderr("delivery=\"import-3\" seen before", 5s)) << relay.err();
  EXPECT_EQ(relay.stop(), 0);
}

TEST(RelayImportTest, RefusesADatabaseThatHoldsDataAlready) {
  NORVO_REQUIRE_POSTGRES(server);
  relay::test::TempDir dir;
  RecordingTarget target;
  const std::string file = dir.file("relay.db");
  std::string listed;
  makeSqliteRelay(file, target, listed);
  if (HasFatalFailure()) return;

  // Imported once already; and a database where a relay took one registration.
  Result<norvo::test::PostgresDatabase> imported = server.createDatabase();
  ASSERT_TRUE(imported) << imported.error().text();
  ASSERT_EQ(runImport(file, imported->uri()).exitStatus, 0);
  Result<norvo::test::PostgresDatabase> used = server.createDatabase();
  ASSERT_TRUE(used) << used.error().text();
  {
    RelayNode relay(used->uri());
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(relay.serving()) << relay.err();
    ASSERT_TRUE(test::registerTarget(relay.url(), target.url() + "/elsewhere"));
    ASSERT_EQ(relay.stop(), 0);
  }
  for (const norvo::test::PostgresDatabase* db : {&*imported, &*used}) {
    Result<std::string> before = server.query(
        db->name, "SELECT (SELECT count(*) FROM registrations) || ' ' || "
                  "(SELECT count(*) FROM outbox) || ' ' || (SELECT count(*) FROM seen_deliveries)");
    ASSERT_TRUE(before) << before.error().text();
    norvo::test::RunResult again = runImport(file, db->uri());
    EXPECT_EQ(again.exitStatus, 1) << again.err;
    EXPECT_FALSE(again.err.empty());
    EXPECT_EQ(again.err.find(db->password), std::string::npos) << again.err;
    Result<std::string> after = server.query(
        db->name, "SELECT (SELECT count(*) FROM registrations) || ' ' || "
                  "(SELECT count(*) FROM outbox) || ' ' || (SELECT count(*) FROM seen_deliveries)");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before) << "a refused import changed " << db->name;
  }

  // A source that is not a relay database is refused without touching the target.
  Result<norvo::test::PostgresDatabase> fresh = server.createDatabase();
  ASSERT_TRUE(fresh);
  std::ofstream(dir.file("not-a-db")) << "hello\n";
  EXPECT_EQ(runImport(dir.file("not-a-db"), fresh->uri()).exitStatus, 1);
  EXPECT_EQ(runImport(dir.file("missing.db"), fresh->uri()).exitStatus, 1);
}

}  // namespace
}  // namespace norvo::relay
