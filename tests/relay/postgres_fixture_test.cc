// The PostgreSQL test server itself: what the store tests rely on (a database of their own, a
// password that is needed, the server's default durability, no server running as root).
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/binary_runner.h"
#include "tests/support/postgres_server.h"

namespace norvo::test {
namespace {

RunResult psqlOverTcp(const std::string& uri, const std::string& password, const std::string& sql) {
  RunOptions options;
  options.unsetEnv = {"PGPASSFILE", "PGSERVICE", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"};
  options.env = {{"PGPASSWORD", password}, {"PGCONNECT_TIMEOUT", "10"}};
  return runProgram(std::string(kPostgresBinDir) + "/psql",
                    {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", uri, "-c", sql},
                    options);
}

TEST(PostgresFixtureTest, EachTestGetsItsOwnDatabaseBehindAPassword) {
  NORVO_REQUIRE_POSTGRES(server);
  Result<PostgresDatabase> first = server.createDatabase();
  Result<PostgresDatabase> second = server.createDatabase();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(first->name, second->name);
  EXPECT_EQ(first->uri(), fmt::format("postgresql://{}:{}@127.0.0.1:{}/{}", first->user,
                                      first->password, server.port(), first->name));

  // The role owns its database: it can make tables there, and they are not in the other one.
  RunResult made = psqlOverTcp(first->uriWithoutPassword(), first->password,
                               "CREATE TABLE t (x int); INSERT INTO t VALUES (7); SELECT x FROM t");
  EXPECT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_EQ(made.out, "7\n");
  RunResult other = psqlOverTcp(second->uriWithoutPassword(), second->password, "SELECT x FROM t");
  EXPECT_NE(other.exitStatus, 0);
  EXPECT_NE(other.err.find("relation \"t\" does not exist"), std::string::npos) << other.err;

  // Over TCP the password is required.
  RunResult refused = psqlOverTcp(first->uriWithoutPassword(), "wrong", "SELECT 1");
  EXPECT_NE(refused.exitStatus, 0);
  EXPECT_NE(refused.err.find("password authentication failed"), std::string::npos) << refused.err;

  Result<std::string> rows = server.query(first->name, "SELECT x FROM t");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(*rows, "7\n");
}

TEST(PostgresFixtureTest, ServerKeepsDefaultDurabilityAndDoesNotRunAsRoot) {
  NORVO_REQUIRE_POSTGRES(server);
  Result<std::string> settings = server.query(
      "postgres",
      "SELECT current_setting('fsync') || ' ' || current_setting('synchronous_commit') || ' ' || "
      "current_setting('full_page_writes') || ' ' || current_setting('listen_addresses')");
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(*settings, "on on on 127.0.0.1\n");
  // The server's processes run as the cluster's owner, never as root.
  Result<std::string> owner = server.query("postgres", "SELECT pg_read_file('postmaster.pid')");
  ASSERT_TRUE(owner) << owner.error().text();
  const std::string pid = owner->substr(0, owner->find('\n'));
  RunResult status = runProgram("/usr/bin/stat", {"-c", "%u", "/proc/" + pid});
  ASSERT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_NE(status.out, "0\n");
}

}  // namespace
}  // namespace norvo::test
