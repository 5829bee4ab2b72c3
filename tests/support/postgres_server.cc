#include "tests/support/postgres_server.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "tests/support/binary_runner.h"

namespace norvo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSuperuser = "postgres";
constexpr const char* kRole = "norvo_test";

std::string binary(const std::string& name) { return std::string(kPostgresBinDir) + "/" + name; }

std::string randomHex(std::size_t bytes) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto byte = static_cast<unsigned char>(random.get());
    out += fmt::format("{:02x}", byte);
  }
  return out;
}

std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// The variables that would point psql or the server elsewhere than the fixture means.
const std::vector<std::string> kUnsetForPostgres = {
    "PGHOST",     "PGHOSTADDR", "PGPORT",    "PGDATABASE", "PGUSER",        "PGPASSWORD",
    "PGPASSFILE", "PGSERVICE",  "PGOPTIONS", "PGDATA",     "PGSSLMODE",     "PGSERVICEFILE",
    "LANG",       "LC_ALL",     "LC_CTYPE",  "LC_COLLATE", "LC_MESSAGES"};

}  // namespace

std::string PostgresDatabase::uri() const {
  return fmt::format("postgresql://{}:{}@{}:{}/{}", user, password, host, port, name);
}

std::string PostgresDatabase::uriWithoutPassword() const {
  return fmt::format("postgresql://{}@{}:{}/{}", user, host, port, name);
}

Result<ForwardedDatabase> forwardTo(const PostgresDatabase& database) {
  ForwardedDatabase out{
      .forwarder = std::make_unique<TcpForwarder>(
          std::vector<TcpBackend>{{database.host, database.port}}),
      .database = database};
  if (!out.forwarder->listening()) return fail("the forwarder to PostgreSQL could not listen");
  out.database.port = out.forwarder->port();
  return out;
}

PostgresServer& PostgresServer::shared() {
  // A static with a destructor, so the server is stopped when the program exits.
  static PostgresServer server;
  return server;
}

PostgresServer::PostgresServer() { start(); }

PostgresServer::~PostgresServer() { stop(); }

PostgresServer::Run PostgresServer::runAsOwner(const std::string& program,
                                               std::vector<std::string> args,
                                               const std::string& stdinFile) {
  RunOptions options;
  options.unsetEnv = kUnsetForPostgres;
  options.env = {{"LC_ALL", "C"}};
  options.stdinFile = stdinFile;
  options.workingDirectory = dir_;
  options.timeout = 120s;
  RunResult result;
  if (runAsUser_.empty()) {
    result = runProgram(binary(program), std::move(args), std::move(options));
  } else {
    std::vector<std::string> all = {fmt::format("--reuid={}", ownerUid_),
                                    fmt::format("--regid={}", ownerGid_), "--clear-groups", "--",
                                    binary(program)};
    all.insert(all.end(), args.begin(), args.end());
    options.env["HOME"] = dir_;
    options.env["USER"] = runAsUser_;
    options.env["LOGNAME"] = runAsUser_;
    result = runProgram("/usr/bin/setpriv", std::move(all), std::move(options));
  }
  return {result.exitStatus, result.out + result.err};
}

void PostgresServer::start() {
  if (::access(binary("initdb").c_str(), X_OK) != 0 ||
      ::access(binary("pg_ctl").c_str(), X_OK) != 0 || ::access(binary("psql").c_str(), X_OK) != 0) {
    reason_ = fmt::format(
        "PostgreSQL 15 is not installed ({}/initdb, pg_ctl or psql missing; "
        "apt-get install postgresql-15): skipping the tests that need it",
        kPostgresBinDir);
    return;
  }
  if (::geteuid() == 0) {
    // The server will not run as root: hand the cluster to an unprivileged system user.
    for (const char* name : {"postgres", "nobody"}) {
      if (const passwd* user = ::getpwnam(name); user != nullptr) {
        runAsUser_ = name;
        ownerUid_ = user->pw_uid;
        ownerGid_ = user->pw_gid;
        break;
      }
    }
    if (runAsUser_.empty()) {
      reason_ = "running as root and neither a postgres nor a nobody user exists to run "
                "PostgreSQL as: skipping the tests that need it";
      return;
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
      reason_ = "running as root without /usr/bin/setpriv to run PostgreSQL as another user: "
                "skipping the tests that need it";
      return;
    }
  }
  startFailed_ = true;  // from here on, anything that goes wrong is a fault of the fixture or host

  std::string pattern = (std::filesystem::temp_directory_path() / "norvo-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    reason_ = fmt::format("postgres fixture: cannot make a temporary directory: {}",
                          std::strerror(errno));
    return;
  }
  dir_ = pattern;
  if (!runAsUser_.empty() && ::chown(dir_.c_str(), ownerUid_, ownerGid_) != 0) {
    reason_ = fmt::format("postgres fixture: cannot hand {} to {}: {}", dir_, runAsUser_,
                          std::strerror(errno));
    return;
  }
  const std::string data = dir_ + "/data";
  const std::string log = dir_ + "/server.log";

  // --no-sync only spares initdb's own flush of the fresh cluster; the server it starts keeps
  // fsync and synchronous_commit on.
  Run init = runAsOwner("initdb", {"-D", data, "-U", kSuperuser, "-E", "UTF8", "--locale=C",
                                   "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync"});
  if (init.exitStatus != 0) {
    reason_ = "postgres fixture: initdb failed:\n" + init.output;
    return;
  }

  // A free port can be taken by someone else before the server binds it: try a few.
  for (int attempt = 0; attempt < 5 && !available_; ++attempt) {
    port_ = freeLoopbackPort();
    Run started = runAsOwner(
        "pg_ctl", {"-D", data, "-l", log, "-w", "-t", "60", "-o",
                   fmt::format("-p {} -k {} -c listen_addresses=127.0.0.1", port_, dir_), "start"});
    if (started.exitStatus == 0) {
      available_ = true;
    } else {
      reason_ = "postgres fixture: pg_ctl start failed:\n" + started.output + "\n" + tail(log);
    }
  }
  if (!available_) return;

  rolePassword_ = randomHex(16);
  const std::string sql = dir_ + "/role.sql";
  {
    std::ofstream out(sql);
    out << fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}';\n", kRole, rolePassword_);
  }
  ::chmod(sql.c_str(), 0600);
  Result<std::string> role = query("postgres", "");  // connectivity check
  if (role) {
    // The password goes in on standard input, which we open before the user changes: never in
    // an argument.
    Run made = runAsOwner("psql",
                          {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-p",
                           std::to_string(port_), "-U", kSuperuser, "-d", "postgres"},
                          sql);
    if (made.exitStatus != 0) role = fail("creating the test role: " + made.output);
  }
  std::filesystem::remove(sql);
  if (!role) {
    available_ = false;
    reason_ = "postgres fixture: " + role.error().text();
    return;
  }
  startFailed_ = false;
  reason_.clear();
}

Result<PostgresDatabase> PostgresServer::createDatabase() {
  if (!available_) return fail(reason_);
  int number = 0;
  {
    std::lock_guard lock(mu_);
    number = ++databases_;
  }
  PostgresDatabase db{"127.0.0.1", port_, fmt::format("norvo_test_{}", number), kRole,
                      rolePassword_};
  Result<std::string> made =
      query("postgres", fmt::format("CREATE DATABASE {} OWNER {}", db.name, kRole));
  if (!made) return fail(made.error());
  return db;
}

Result<std::string> PostgresServer::query(const std::string& database, const std::string& sql) {
  std::lock_guard lock(mu_);
  if (stopped_) return fail("postgres fixture: the server is stopped");
  std::vector<std::string> args = {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", dir_,
                                   "-p", std::to_string(port_), "-U", kSuperuser, "-d", database};
  args.push_back("-c");
  args.push_back(sql.empty() ? "SELECT 1" : sql);
  Run run = runAsOwner("psql", std::move(args));
  if (run.exitStatus != 0) return fail(fmt::format("psql in {}: {}", database, run.output));
  return run.output;
}

void PostgresServer::stop() {
  std::lock_guard lock(mu_);
  if (stopped_ || dir_.empty()) return;
  stopped_ = true;
  // An immediate shutdown: the cluster is thrown away, so nothing is worth a checkpoint. The
  // postmaster is signalled directly rather than through pg_ctl so that this also works while the
  // program exits.
  std::ifstream pidFile(dir_ + "/data/postmaster.pid");
  pid_t pid = 0;
  if (pidFile >> pid && pid > 0 && ::kill(pid, SIGQUIT) == 0) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The postmaster removes its pid file as it ends; kill(0) alone would take a zombie for a
    // living server where nobody reaps it.
    while (::kill(pid, 0) == 0 && std::filesystem::exists(dir_ + "/data/postmaster.pid") &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    if (std::filesystem::exists(dir_ + "/data/postmaster.pid")) ::kill(pid, SIGKILL);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  available_ = false;
}

}  // namespace norvo::test
