// Two relays on one PostgreSQL database behind a round-robin balancer act as one: a relay killed,
// or cut off the network while it delivers, loses no webhook it answered 200, the other takes its
// targets over within the lease time, and order per target holds. Also: relays starting together
// make the schema once, and a schema newer than the relay stops it.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/relay/relay_cluster.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/network_namespace.h"
#include "tests/support/postgres_server.h"
#include "tests/support/tcp_forwarder.h"

namespace norvo::relay {
namespace {

using namespace std::chrono_literals;
using test::RecordingTarget;
using test::RelayNode;
using test::WebhookStream;

// Short, so that a takeover fits in a test; the bound the tests hold the relays to is this plus a
// second.
constexpr std::chrono::milliseconds kLease = 2000ms;
constexpr std::chrono::milliseconds kMaxGap = kLease + 1000ms;
const std::map<std::string, std::string> kLeaseEnv = {
    {"NORVO_RELAY_LEASE_MS", std::to_string(kLease.count())}};

const std::vector<std::string> kPaths = {"/first", "/second"};

// Both relays list both targets: a registration made at one is seen at the other.
void expectBothRegistered(RelayNode& a, RelayNode& b) {
  const http::Client client(5s);
  for (RelayNode* node : {&a, &b}) {
    EXPECT_TRUE(norvo::test::eventually(
        [&] {
          Result<http::ClientResponse> list = client.send({"GET", node->url() + "/registrations", {}, ""});
          return list && list->body.find(kPaths[0]) != std::string::npos &&
                 list->body.find(kPaths[1]) != std::string::npos;
        },
        2s))
        << node->url() << " does not list both targets";
  }
}

void expectStreamDelivered(RecordingTarget& target, WebhookStream& stream) {
  const std::vector<int> answered = stream.answered();
  ASSERT_GT(answered.size(), 20u) << "too few webhooks answered 200 of " << stream.sent();
  for (const std::string& path : kPaths) {
    EXPECT_TRUE(norvo::test::eventually(
        [&] {
          for (const auto& arrival : target.arrivals(path)) {
            if (arrival.n == answered.back()) return true;
          }
          return false;
        },
        15s))
        << path << ": the last webhook answered 200 was not delivered";
    test::expectDeliveredInOrder(target.arrivals(path), answered, kMaxGap, path);
  }
}

TEST(RelayFailoverTest, KilledRelaysLoseNothingAndTheOtherTakesOverWithinTheLease) {
  NORVO_REQUIRE_POSTGRES(server);
  Result<norvo::test::PostgresDatabase> db = server.createDatabase();
  ASSERT_TRUE(db) << db.error().text();
  RecordingTarget target;
  RelayNode a(db->uri(), kLeaseEnv);
  RelayNode b(db->uri(), kLeaseEnv);
  norvo::test::TcpForwarder balancer({a.backend(), b.backend()}, "127.0.0.1", 500ms);
  ASSERT_TRUE(balancer.listening());

  // a alone at first, so that it owns both targets when it is killed.
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.serving()) << a.err();
  for (const std::string& path : kPaths) {
    Status registered = test::registerTarget(balancer.url(), target.url() + path);
    ASSERT_TRUE(registered) << registered.error().text();
  }
  WebhookStream stream(balancer.url(), 20ms);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.serving()) << b.err();
  expectBothRegistered(a, b);
  std::this_thread::sleep_for(1s);

  a.kill();
  std::this_thread::sleep_for(kMaxGap + 500ms);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.serving()) << a.err();
  std::this_thread::sleep_for(1s);
  b.kill();
  std::this_thread::sleep_for(kMaxGap + 500ms);
  stream.stop();

  expectStreamDelivered(target, stream);
  EXPECT_GT(balancer.forwarded()[1], 0u) << "b never took a webhook";
  const std::string password = db->password;
  EXPECT_EQ(a.err().find(password), std::string::npos);
  EXPECT_EQ(b.err().find(password), std::string::npos);
  if (HasFailure()) ADD_FAILURE() << "a:\n" << a.notableErr() << "\nb:\n" << b.notableErr();
}

TEST(RelayFailoverTest, ARelayCutOffWhileDeliveringLosesItsTargetsWithinTheLease) {
  NORVO_REQUIRE_POSTGRES(server);
  Result<std::unique_ptr<norvo::test::NetworkNamespace>> made =
      norvo::test::NetworkNamespace::create();
  if (!made) GTEST_SKIP() << made.error().text();
  norvo::test::NetworkNamespace& ns = **made;
  Result<norvo::test::PostgresDatabase> db = server.createDatabase();
  ASSERT_TRUE(db) << db.error().text();
  RecordingTarget target;

  // From inside the namespace the database and the target are reached at the host's end of the
  // link; the relay on the host uses the same addresses, so both store the same target URLs.
  norvo::test::TcpForwarder toDatabase({{"127.0.0.1", db->port}}, ns.hostAddress());
  norvo::test::TcpForwarder toTarget({{"127.0.0.1", target.port()}}, ns.hostAddress());
  ASSERT_TRUE(toDatabase.listening() && toTarget.listening());
  norvo::test::PostgresDatabase inner = *db;
  inner.host = ns.hostAddress();
  inner.port = toDatabase.port();

  RelayNode cut(inner.uri(), kLeaseEnv, {}, &ns);
  RelayNode host(db->uri(), kLeaseEnv);
  norvo::test::TcpForwarder balancer({cut.backend(), host.backend()}, "127.0.0.1", 500ms);
  ASSERT_TRUE(balancer.listening());

  // The relay to be cut off starts alone and owns both targets.
  ASSERT_TRUE(cut.start());
  ASSERT_TRUE(cut.serving()) << cut.err();
  for (const std::string& path : kPaths) {
    Status registered = test::registerTarget(balancer.url(), toTarget.url() + path);
    ASSERT_TRUE(registered) << registered.error().text();
  }
  WebhookStream stream(balancer.url(), 20ms);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.serving()) << host.err();
  expectBothRegistered(cut, host);
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(target.arrivals(kPaths[0]).empty()) << cut.err();

  ASSERT_TRUE(ns.linkDown());
  std::this_thread::sleep_for(kMaxGap + 1500ms);
  EXPECT_TRUE(cut.process().running()) << "the cut-off relay died: " << cut.err();
  stream.stop();

  expectStreamDelivered(target, stream);
  cut.kill();
  if (HasFailure()) {
    ADD_FAILURE() << "cut off:\n" << cut.notableErr() << "\non the host:\n" << host.notableErr();
  }
}

// Relays started together on an empty database: one makes the schema, the others wait for it
// and use it; none fails on a table another just made.
TEST(RelayFailoverTest, RelaysStartingTogetherMakeTheSchemaOnce) {
  NORVO_REQUIRE_POSTGRES(server);
  for (int round = 0; round < 3; ++round) {
    Result<norvo::test::PostgresDatabase> db = server.createDatabase();
    ASSERT_TRUE(db) << db.error().text();
    relay::test::TempDir dir;
    const std::string passwordFile = dir.file("password");
    std::ofstream(passwordFile) << db->password << "\n";
    // One of them takes its password from a file, the URI without one.
    std::vector<std::unique_ptr<RelayNode>> relays;
    relays.push_back(std::make_unique<RelayNode>(db->uri()));
    relays.push_back(std::make_unique<RelayNode>(db->uri()));
    relays.push_back(std::make_unique<RelayNode>(
        db->uriWithoutPassword(), std::map<std::string, std::string>{},
        std::vector<std::string>{"--db-password-file", passwordFile}));
    for (auto& relay : relays) ASSERT_TRUE(relay->start());
    for (auto& relay : relays) EXPECT_TRUE(relay->serving()) << relay->err();
    Result<std::string> versions = server.query(db->name, "SELECT count(*) FROM schema_version");
    ASSERT_TRUE(versions) << versions.error().text();
    EXPECT_EQ(*versions, "1\n");
    for (auto& relay : relays) {
      EXPECT_EQ(relay->stop(), 0);
      EXPECT_EQ(relay->err().find(db->password), std::string::npos) << relay->err();
    }
  }
}

TEST(RelayFailoverTest, ASchemaNewerThanTheRelayOrAMissingDatabaseStopsItWithoutThePassword) {
  NORVO_REQUIRE_POSTGRES(server);
  Result<norvo::test::PostgresDatabase> db = server.createDatabase();
  ASSERT_TRUE(db) << db.error().text();
  {
    RelayNode first(db->uri());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.serving()) << first.err();
    EXPECT_EQ(first.stop(), 0);
  }
  ASSERT_TRUE(server.query(db->name, "UPDATE schema_version SET version = 99, compatible = 99"));
  norvo::test::RunOptions options;
  options.env = {{"NORVO_WEBHOOK_SECRET", test::kClusterSecret}};
  const std::string port = std::to_string(norvo::test::freeLoopbackPort());
  norvo::test::RunResult newer =
      norvo::test::runNorvo({"relay", "run", "--port", port, "--db", db->uri()}, options);
  EXPECT_EQ(newer.exitStatus, 1);
  EXPECT_NE(newer.err.find("database schema version 99 is newer than this relay ("),
            std::string::npos)
      << newer.err;
  EXPECT_EQ(newer.err.find(db->password), std::string::npos) << newer.err;

  norvo::test::PostgresDatabase missing = *db;
  missing.name = "no_such_database";
  norvo::test::RunResult absent =
      norvo::test::runNorvo({"relay", "run", "--port", port, "--db", missing.uri()}, options);
  EXPECT_EQ(absent.exitStatus, 1);
  EXPECT_EQ(absent.err.find(db->password), std::string::npos) << absent.err;
  EXPECT_NE(absent.err.find("no_such_database"), std::string::npos) << absent.err;
}

}  // namespace
}  // namespace norvo::relay
