// A real PostgreSQL server for tests: Debian's postgresql-15 binaries, a cluster made by initdb in
// a temporary directory and started by pg_ctl on a free port of 127.0.0.1, with the server's
// default durability settings (fsync and synchronous_commit on), so what the tests see is what a
// deployment sees.
//
// One server serves a whole test program: PostgresServer::shared() starts it on first use and it
// is stopped, and its directory removed, when the program ends. Each test takes a fresh database
// of its own from it (createDatabase), owned by a login role with a password the fixture made, so
// tests never see each other's rows. Connections over TCP need that password; the fixture itself
// talks to the server as its superuser over a Unix socket in the temporary directory.
//
// The server refuses to run as root. Run as root (as CI does), the fixture runs the server's
// binaries as the `postgres` system user the package creates (or `nobody` without it), in a
// directory that user owns; run as anyone else, it runs them as that user.
//
// Where the binaries are missing, tests skip with a message saying so:
//
//   TEST(StoreTest, Something) {
//     NORVO_REQUIRE_POSTGRES(server);  // PostgresServer& server, or GTEST_SKIP with the reason
//     Result<PostgresDatabase> db = server.createDatabase();
//     ASSERT_TRUE(db) << db.error().text();
//     ... db->uri() ...
//   }
//
// Thread-safety: shared() and every method may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/common/error.h"
#include "tests/support/tcp_forwarder.h"

namespace norvo::test {

// The directory of the PostgreSQL 15 server binaries (initdb, pg_ctl, postgres, psql).
inline constexpr const char* kPostgresBinDir = "/usr/lib/postgresql/15/bin";

// One database of the shared server and the role that owns it.
struct PostgresDatabase {
  std::string host;  // "127.0.0.1"
  int port = 0;
  std::string name;
  std::string user;
  std::string password;

  // "postgresql://USER:PASSWORD@127.0.0.1:PORT/NAME".
  std::string uri() const;
  // The same without the password, for tests that hand it over another way.
  std::string uriWithoutPassword() const;
};

// A database reached through a TCP forwarder of its own, so that a test can cut the way to it
// (forwarder.reset() closes every connection) while the server runs on.
struct ForwardedDatabase {
  std::unique_ptr<TcpForwarder> forwarder;
  PostgresDatabase database;  // the same database, its port the forwarder's
};
Result<ForwardedDatabase> forwardTo(const PostgresDatabase& database);

class PostgresServer {
 public:
  // The program's server, started on first use. When it cannot be had, `available()` is false and
  // `unavailableReason()` says why (binaries missing: a skip; a failed start: a test failure).
  static PostgresServer& shared();

  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool available() const { return available_; }
  // True when the binaries are installed but the server did not start: a fault to report, not a
  // reason to skip.
  bool startFailed() const { return startFailed_; }
  const std::string& unavailableReason() const { return reason_; }

  int port() const { return port_; }
  // A new, empty database owned by the fixture's login role.
  Result<PostgresDatabase> createDatabase();
  // Runs SQL as the superuser in `database` and returns psql's unaligned, tuples-only output (one
  // row a line, columns separated by '|'), or psql's error.
  Result<std::string> query(const std::string& database, const std::string& sql);

  // Stops the server at once and removes its directory; the destructor does it too. Safe to call
  // twice.
  void stop();

 private:
  PostgresServer();
  void start();
  // Runs one of the server's binaries as the user that owns the cluster.
  struct Run {
    int exitStatus;
    std::string output;
  };
  Run runAsOwner(const std::string& binary, std::vector<std::string> args,
                 const std::string& stdinFile = "");

  std::mutex mu_;  // serializes createDatabase, query and stop
  bool available_ = false;
  bool startFailed_ = false;
  std::string reason_;
  std::string dir_;        // the temporary directory: data/, the socket, the log
  std::string runAsUser_;  // empty: the binaries run as we do
  unsigned ownerUid_ = 0;
  unsigned ownerGid_ = 0;
  int port_ = 0;
  std::string rolePassword_;
  int databases_ = 0;  // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace norvo::test

// Binds `var` (a PostgresServer&) to the program's server, or skips the test when PostgreSQL is
// not installed, or fails it when the server would not start.
#define NORVO_REQUIRE_POSTGRES(var)                                                   \
  ::norvo::test::PostgresServer& var = ::norvo::test::PostgresServer::shared();       \
  if (!var.available()) {                                                             \
    if (var.startFailed()) FAIL() << var.unavailableReason();                         \
    GTEST_SKIP() << var.unavailableReason();                                          \
  }                                                                                   \
  static_assert(true)
