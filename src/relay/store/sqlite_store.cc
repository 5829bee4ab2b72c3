#include "src/relay/store/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <tuple>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "src/common/quote.h"
#include "src/common/text.h"
#include "src/relay/registration_check.h"
#include "src/relay/target.h"

namespace norvo::relay {
namespace {

constexpr int kSchemaVersion = 2;

constexpr const char* kSchema = R"sql(
CREATE TABLE schema_version(version INTEGER NOT NULL);
CREATE TABLE registrations(
  repo TEXT NOT NULL,
  repo_key TEXT NOT NULL,  -- lower case, for matching events
  issue INTEGER NOT NULL,
  branch TEXT NOT NULL,
  url TEXT NOT NULL,
  PRIMARY KEY(repo, issue, branch, url)) WITHOUT ROWID;
CREATE INDEX registrations_by_repo_key ON registrations(repo_key);
CREATE INDEX registrations_by_url ON registrations(url);
CREATE TABLE outbox(
  id INTEGER PRIMARY KEY AUTOINCREMENT,  -- acceptance order, never reused
  url TEXT NOT NULL,
  body TEXT NOT NULL,
  repo_key TEXT NOT NULL,  -- what the event was matched on, to re-match after a deregistration
  event TEXT NOT NULL,
  issue INTEGER NOT NULL,
  branch TEXT NOT NULL,
  accepted_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  first_failure_at INTEGER NOT NULL DEFAULT 0,
  delivery_id TEXT NOT NULL DEFAULT '');
CREATE INDEX outbox_by_url ON outbox(url, id);
CREATE TABLE seen_deliveries(
  id TEXT PRIMARY KEY,
  seen_at INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX seen_deliveries_by_time ON seen_deliveries(seen_at);
CREATE TABLE targets(
  url TEXT PRIMARY KEY,
  last_attempt_at INTEGER NOT NULL,
  last_result TEXT NOT NULL,
  failing_since INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
)sql";

// Readable by the owner only: registration URLs may carry passwords.
constexpr mode_t kFileMode = 0600;

void restrictMode(const std::string& file) {
  ::chmod(file.c_str(), kFileMode);  // best effort: a missing -wal or -shm is fine
}


}  // namespace

struct SqliteStore::Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

struct SqliteStore::PendingAccept {
  const std::string& deliveryId;
  const wakeupEvent& event;
  // Worked out before mu_ is taken, which they do not need: the event's repository key and the
  // record its targets receive.
  std::string key;
  std::string body;
  std::int64_t nowMs;
  std::optional<Result<AcceptResult>> result;  // set by the committing caller, under queueMu_
  bool done = false;                           // guarded by queueMu_
};

namespace {

// One use of a prepared statement: bindings, steps, and a reset when the use ends, so the
// statement is ready for the next caller.
class Use {
 public:
  explicit Use(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& text(int index, std::string_view value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Use& integer(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  std::string columnText(int index) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return data == nullptr ? std::string()
                           : std::string(data, static_cast<std::size_t>(
                                                   sqlite3_column_bytes(stmt_, index)));
  }
  std::int64_t columnInt(int index) { return sqlite3_column_int64(stmt_, index); }

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace

Error SqliteStore::dbError(std::string_view context) const {
  return Error(fmt::format("relay database {}: {}: {}", path_, context,
                           db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
}

Result<std::optional<std::int64_t>> SqliteStore::queryInt(const char* sql,
                                                        std::string_view context) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) return fail(dbError(context));
  Statement statement{raw};
  Use use(statement.stmt);
  const int rc = use.step();
  if (rc == SQLITE_DONE) return std::optional<std::int64_t>();
  if (rc != SQLITE_ROW) return fail(dbError(context));
  return std::optional<std::int64_t>(use.columnInt(0));
}

Status SqliteStore::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(dbError(sql));
  }
  return {};
}

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path, bool fsync,
                                                     Logger* logger) {
  std::unique_ptr<SqliteStore> store(new SqliteStore());
  store->path_ = path;
  // The lock comes first: nothing of the file is touched while another relay holds it.
  const std::string lockPath = path + ".lock";
  store->lock_ = UniqueFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
  if (!store->lock_.valid()) {
    return fail(fmt::format("relay database {}: creating lock file {}: {}", path, lockPath,
                            systemErrorMessage(errno)));
  }
  if (::flock(store->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(fmt::format("database {} {}", path, kInUse));
    return fail(fmt::format("relay database {}: locking {}: {}", path, lockPath,
                            systemErrorMessage(errno)));
  }
  // Created with the owner's permissions only; SQLite gives -wal and -shm the same.
  if (UniqueFd created(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
      created.valid()) {
    ::fchmod(created.get(), kFileMode);
  }
  int rc = sqlite3_open_v2(path.c_str(), &store->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return fail(store->dbError("opening"));
  sqlite3_busy_timeout(store->db_, 5000);
  sqlite3_extended_result_codes(store->db_, 1);

  // Reading the journal mode is the first read of the file: a file that is not a database (or
  // whose header is damaged) fails here.
  {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(store->db_, "PRAGMA journal_mode=WAL", -1, &raw, nullptr) != SQLITE_OK) {
      return fail(store->dbError("opening"));
    }
    Statement pragma{raw};
    Use use(pragma.stmt);
    if (use.step() != SQLITE_ROW) return fail(store->dbError("opening"));
    if (use.columnText(0) != "wal") {
      return fail(Error(fmt::format("relay database {}: cannot switch to WAL mode", path)));
    }
  }
  restrictMode(path + "-wal");
  restrictMode(path + "-shm");
  if (Status s = store->exec(fsync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
      !s) {
    return fail(std::move(s.error()));
  }

  // The schema: created in an empty file, checked in an existing one.
  if (Status s = store->exec("BEGIN IMMEDIATE"); !s) return fail(std::move(s.error()));
  auto rollback = [&] { sqlite3_exec(store->db_, "ROLLBACK", nullptr, nullptr, nullptr); };
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(store->db_,
                         "SELECT (SELECT count(*) FROM sqlite_master),"
                         " (SELECT count(*) FROM sqlite_master WHERE name='schema_version')",
                         -1, &raw, nullptr) != SQLITE_OK) {
    Error error = store->dbError("reading the schema");
    rollback();
    return fail(std::move(error));
  }
  std::int64_t objects = 0, versionTables = 0;
  {
    Statement count{raw};
    Use use(count.stmt);
    if (use.step() != SQLITE_ROW) {
      Error error = store->dbError("reading the schema");
      rollback();
      return fail(std::move(error));
    }
    objects = use.columnInt(0);
    versionTables = use.columnInt(1);
  }
  bool migrated = false;
  if (objects == 0) {
    const std::string create =
        std::string("PRAGMA auto_vacuum=INCREMENTAL;") + kSchema + fmt::format("INSERT INTO schema_version VALUES({});", kSchemaVersion);
    if (Status s = store->exec(create.c_str()); !s) {
      rollback();
      return fail(std::move(s.error()));
    }
  } else if (versionTables == 0) {
    rollback();
    return fail(Error(fmt::format("relay database {}: not a relay database", path)));
  } else {
    Result<std::optional<std::int64_t>> found =
        store->queryInt("SELECT version FROM schema_version", "reading the schema version");
    if (!found) {
      rollback();
      return fail(std::move(found.error()));
    }
    if (*found == 1) {
      if (Status s = store->migrateFrom1(logger); !s) {
        rollback();
        return fail(std::move(s.error()));
      }
      migrated = true;
    } else if (*found != kSchemaVersion) {
      rollback();
      return fail(Error(fmt::format("relay database {}: unsupported schema version {} (want {})",
                                    path, *found ? std::to_string(**found) : "none",
                                    kSchemaVersion)));
    }
  }
  if (Status s = store->exec("COMMIT"); !s) {
    rollback();
    return fail(std::move(s.error()));
  }
  if (migrated && logger != nullptr) {
    logger->logf("relay: database {} upgraded to schema version {}", path, kSchemaVersion);
  }
  // A file made before freed pages were handed back is switched over once, by a full VACUUM.
  Result<std::optional<std::int64_t>> autoVacuum =
      store->queryInt("PRAGMA auto_vacuum", "reading auto_vacuum");
  if (!autoVacuum) return fail(std::move(autoVacuum.error()));
  if (*autoVacuum != 2) {
    if (Status s = store->exec("PRAGMA auto_vacuum=INCREMENTAL"); !s) {
      return fail(std::move(s.error()));
    }
    if (Status s = store->exec("VACUUM"); !s) return fail(std::move(s.error()));
  }
  if (Status s = store->prepareAll(); !s) return fail(std::move(s.error()));
  if (Status s = store->loadCounts(); !s) return fail(std::move(s.error()));
  return store;
}

SqliteStore::~SqliteStore() {
  // Statements first: a connection with live statements does not close.
  for (auto* s : {&insertRegistration_, &deleteRegistration_, &selectRegistrations_,
                  &selectRegistrationsByRepo_, &selectRegistrationsByUrl_, &selectSeen_,
                  &insertSeen_, &insertOutbox_, &selectOutboxKeysByUrl_, &deleteOutbox_,
                  &selectPendingUrls_, &selectNext_, &updateFailure_, &upsertTarget_,
                  &selectTargetStates_, &deleteSeenBefore_, &expireOutbox_}) {
    s->reset();
  }
  sqlite3_close(db_);
}

Status SqliteStore::migrateFrom1(Logger* logger) {
  for (const char* sql :
       {"ALTER TABLE outbox ADD COLUMN delivery_id TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE targets ADD COLUMN failing_since INTEGER NOT NULL DEFAULT 0"}) {
    if (Status s = exec(sql); !s) return s;
  }
  // Runs sql with the bindings set by bind, handing each row to row (when given).
  auto run = [&](const char* sql, const std::function<void(Use&)>& bind,
                 const std::function<void(Use&)>& row = {}) -> Status {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) {
      return fail(dbError("upgrading the schema"));
    }
    Statement statement{raw};
    Use use(statement.stmt);
    if (bind) bind(use);
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
      if (row) row(use);
    }
    if (rc != SQLITE_DONE) return fail(dbError("upgrading the schema"));
    return {};
  };
  // Older versions stored URLs as registered; fragments, which no request carries, are dropped.
  std::set<std::string> fragments;
  auto normal = [&](const std::string& url) {
    std::string_view rest = url;
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
      fragments.insert(url);
      rest = rest.substr(0, hash);
    }
    Result<std::string> normalized = normalizeTargetUrl(rest);
    return normalized ? std::move(*normalized) : std::string(rest);
  };

  struct Registration {
    std::string repo, key;
    std::int64_t issue;
    std::string branch, url;
  };
  std::vector<Registration> registrations;
  if (Status s = run("SELECT repo, repo_key, issue, branch, url FROM registrations", {},
                     [&](Use& use) {
                       registrations.push_back({use.columnText(0), use.columnText(1),
                                                use.columnInt(2), use.columnText(3),
                                                use.columnText(4)});
                     });
      !s) {
    return s;
  }
  if (Status s = exec("DELETE FROM registrations"); !s) return s;
  for (const Registration& r : registrations) {
    if (Status s = run("INSERT OR IGNORE INTO registrations(repo, repo_key, issue, branch, url)"
                       " VALUES(?1, ?2, ?3, ?4, ?5)",
                       [&](Use& use) {
                         use.text(1, r.repo).text(2, r.key).integer(3, r.issue).text(4, r.branch)
                             .text(5, normal(r.url));
                       });
        !s) {
      return s;
    }
  }

  // Queues of URLs that now read alike become one, in acceptance order (ids only grow). One
  // webhook was queued for each URL with the same body and time, which is how its copies are
  // told apart from another event: the first copy stays.
  struct Queued {
    std::int64_t id;
    std::string url, body;
    std::int64_t acceptedAt;
  };
  std::vector<Queued> queued;
  if (Status s = run("SELECT id, url, body, accepted_at FROM outbox ORDER BY id", {},
                     [&](Use& use) {
                       queued.push_back({use.columnInt(0), use.columnText(1), use.columnText(2),
                                         use.columnInt(3)});
                     });
      !s) {
    return s;
  }
  std::set<std::tuple<std::string, std::int64_t, std::string>> kept;
  std::int64_t merged = 0;
  for (Queued& q : queued) {
    std::string url = normal(q.url);
    if (!kept.emplace(url, q.acceptedAt, std::move(q.body)).second) {
      ++merged;
      if (Status s = run("DELETE FROM outbox WHERE id=?1", [&](Use& use) { use.integer(1, q.id); });
          !s) {
        return s;
      }
    } else if (url != q.url) {
      if (Status s = run("UPDATE outbox SET url=?2 WHERE id=?1",
                         [&](Use& use) { use.integer(1, q.id).text(2, url); });
          !s) {
        return s;
      }
    }
  }

  // Delivery state: per normalised URL, the latest attempt.
  std::map<std::string, std::pair<std::int64_t, std::string>> targets;
  if (Status s = run("SELECT url, last_attempt_at, last_result FROM targets", {},
                     [&](Use& use) {
                       auto& latest = targets[normal(use.columnText(0))];
                       if (use.columnInt(1) >= latest.first) {
                         latest = {use.columnInt(1), use.columnText(2)};
                       }
                     });
      !s) {
    return s;
  }
  if (Status s = exec("DELETE FROM targets"); !s) return s;
  for (const auto& [url, latest] : targets) {
    if (Status s = run("INSERT INTO targets(url, last_attempt_at, last_result) VALUES(?1, ?2, ?3)",
                       [&](Use& use) {
                         use.text(1, url).integer(2, latest.first).text(3, latest.second);
                       });
        !s) {
      return s;
    }
  }
  if (Status s = run("UPDATE schema_version SET version=?1",
                     [&](Use& use) { use.integer(1, kSchemaVersion); });
      !s) {
    return s;
  }
  if (logger != nullptr) {
    for (const std::string& url : fragments) {
      logger->logf("relay: upgrade: dropped the fragment of target URL {}",
                   quote(displayUrl(url)));
    }
    if (merged > 0) {
      logger->logf("relay: upgrade: merged the queues of URLs that differed only in spelling "
                   "({} duplicate event(s) removed)",
                   merged);
    }
  }
  return {};
}

Status SqliteStore::prepareAll() {
  const std::pair<std::unique_ptr<Statement>*, const char*> all[] = {
      {&insertRegistration_,
       "INSERT OR IGNORE INTO registrations(repo, repo_key, issue, branch, url)"
       " VALUES(?1, ?2, ?3, ?4, ?5)"},
      {&deleteRegistration_,
       "DELETE FROM registrations WHERE repo=?1 AND issue=?2 AND branch=?3 AND url=?4"},
      {&selectRegistrations_,
       "SELECT repo, issue, branch, url FROM registrations ORDER BY repo, url, issue, branch"},
      {&selectRegistrationsByRepo_,
       "SELECT repo, issue, branch, url FROM registrations WHERE repo_key=?1 ORDER BY url"},
      {&selectRegistrationsByUrl_,
       "SELECT repo, issue, branch, url FROM registrations WHERE url=?1"},
      {&selectSeen_, "SELECT 1 FROM seen_deliveries WHERE id=?1"},
      {&insertSeen_, "INSERT INTO seen_deliveries(id, seen_at) VALUES(?1, ?2)"},
      {&insertOutbox_,
       "INSERT INTO outbox(url, body, repo_key, event, issue, branch, accepted_at, delivery_id)"
       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {&selectOutboxKeysByUrl_,
       "SELECT id, repo_key, event, issue, branch FROM outbox WHERE url=?1"},
      {&deleteOutbox_, "DELETE FROM outbox WHERE id=?1"},
      {&selectPendingUrls_, "SELECT DISTINCT url FROM outbox ORDER BY url"},
      {&selectNext_,
       "SELECT id, url, body, accepted_at, attempts, first_failure_at, delivery_id FROM outbox"
       " WHERE url=?1 ORDER BY id LIMIT 1"},
      {&updateFailure_, "UPDATE outbox SET attempts=?2, first_failure_at=?3 WHERE id=?1"},
      {&upsertTarget_,
       "INSERT INTO targets(url, last_attempt_at, last_result, failing_since)"
       " VALUES(?1, ?2, ?3, CASE WHEN ?4 THEN 0 ELSE ?2 END)"
       " ON CONFLICT(url) DO UPDATE SET last_attempt_at=excluded.last_attempt_at,"
       " last_result=excluded.last_result, failing_since=CASE WHEN ?4 THEN 0"
       " WHEN targets.failing_since=0 THEN excluded.last_attempt_at"
       " ELSE targets.failing_since END"},
      {&selectTargetStates_,
       "SELECT u.url, coalesce(o.n, 0), coalesce(o.oldest, 0), coalesce(t.last_attempt_at, 0),"
       " coalesce(t.last_result, ''), coalesce(t.failing_since, 0)"
       " FROM (SELECT url FROM outbox UNION SELECT url FROM targets) u"
       " LEFT JOIN (SELECT url, count(*) AS n, min(accepted_at) AS oldest FROM outbox"
       "            GROUP BY url) o ON o.url = u.url"
       " LEFT JOIN targets t ON t.url = u.url ORDER BY u.url"},
      {&deleteSeenBefore_, "DELETE FROM seen_deliveries WHERE seen_at < ?1"},
      {&expireOutbox_, "DELETE FROM outbox WHERE url=?1 AND accepted_at < ?2 AND id != ?3"},
  };
  for (const auto& [slot, sql] : all) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
      return fail(dbError("preparing statements"));
    }
    *slot = std::make_unique<Statement>();
    (*slot)->stmt = raw;
  }
  return {};
}

namespace {

std::int64_t changes(sqlite3* db) { return sqlite3_changes64(db); }

agentRegistration registrationRow(Use& use) {
  return agentRegistration{.Repo = use.columnText(0),
                           .Issue = use.columnInt(1),
                           .Branch = use.columnText(2),
                           .URL = use.columnText(3)};
}

}  // namespace

Status SqliteStore::addRegistration(const agentRegistration& registration) {
  std::lock_guard lock(mu_);
  Use use(insertRegistration_->stmt);
  use.text(1, registration.Repo)
      .text(2, repoKey(registration.Repo))
      .integer(3, registration.Issue)
      .text(4, registration.Branch)
      .text(5, registration.URL);
  if (use.step() != SQLITE_DONE) return fail(dbError("storing a registration"));
  registrationCount_ += changes(db_);  // 0 when an equal one was there already
  return {};
}

Status SqliteStore::loadCounts() {
  std::lock_guard lock(mu_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT (SELECT count(*) FROM registrations),"
                         " (SELECT count(*) FROM outbox)",
                         -1, &raw, nullptr) != SQLITE_OK) {
    return fail(dbError("counting rows"));
  }
  Statement count{raw};
  Use use(count.stmt);
  if (use.step() != SQLITE_ROW) return fail(dbError("counting rows"));
  registrationCount_ = use.columnInt(0);
  queuedCount_ = use.columnInt(1);
  return {};
}

StoreCounts SqliteStore::counts() const {
  return StoreCounts{.registrations = registrationCount_.load(), .queued = queuedCount_.load()};
}

Result<bool> SqliteStore::removeRegistration(const agentRegistration& registration) {
  std::lock_guard lock(mu_);
  if (Status s = exec("BEGIN IMMEDIATE"); !s) return fail(std::move(s.error()));
  auto failed = [&](std::string_view context) {
    Error error = dbError(context);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(error));
  };
  {
    Use use(deleteRegistration_->stmt);
    use.text(1, registration.Repo)
        .integer(2, registration.Issue)
        .text(3, registration.Branch)
        .text(4, registration.URL);
    if (use.step() != SQLITE_DONE) return failed("removing a registration");
  }
  if (sqlite3_changes(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  std::vector<agentRegistration> remaining;
  {
    Use use(selectRegistrationsByUrl_->stmt);
    use.text(1, registration.URL);
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) remaining.push_back(registrationRow(use));
    if (rc != SQLITE_DONE) return failed("reading registrations");
  }
  std::vector<std::int64_t> unwanted;
  {
    Use use(selectOutboxKeysByUrl_->stmt);
    use.text(1, registration.URL);
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
      const std::string key = use.columnText(1);
      const std::string event = use.columnText(2);
      const std::int64_t issue = use.columnInt(3);
      const std::string branch = use.columnText(4);
      bool wanted = false;
      for (const agentRegistration& r : remaining) {
        wanted = wanted || registrationMatches(r, key, event, issue, branch);
      }
      if (!wanted) unwanted.push_back(use.columnInt(0));
    }
    if (rc != SQLITE_DONE) return failed("reading the outbox");
  }
  std::int64_t dropped = 0;
  for (std::int64_t id : unwanted) {
    Use use(deleteOutbox_->stmt);
    use.integer(1, id);
    if (use.step() != SQLITE_DONE) return failed("dropping queued events");
    dropped += changes(db_);
  }
  if (Status s = exec("COMMIT"); !s) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(s.error()));
  }
  registrationCount_ -= 1;
  queuedCount_ -= dropped;
  return true;
}

Result<std::vector<agentRegistration>> SqliteStore::registrations() {
  std::lock_guard lock(mu_);
  std::vector<agentRegistration> out;
  Use use(selectRegistrations_->stmt);
  int rc;
  while ((rc = use.step()) == SQLITE_ROW) out.push_back(registrationRow(use));
  if (rc != SQLITE_DONE) return fail(dbError("reading registrations"));
  return out;
}

Result<AcceptResult> SqliteStore::acceptLocked(const PendingAccept& job) {
  const std::string& deliveryId = job.deliveryId;
  const wakeupEvent& event = job.event;
  const std::string& key = job.key;
  const std::int64_t nowMs = job.nowMs;
  AcceptResult result;
  if (!deliveryId.empty()) {
    Use seen(selectSeen_->stmt);
    seen.text(1, deliveryId);
    const int rc = seen.step();
    if (rc == SQLITE_ROW) {
      result.duplicate = true;
      return result;
    }
    if (rc != SQLITE_DONE) return fail(dbError("reading seen deliveries"));
    Use insert(insertSeen_->stmt);
    insert.text(1, deliveryId).integer(2, nowMs);
    if (insert.step() != SQLITE_DONE) return fail(dbError("recording the delivery id"));
  }
  {
    Use use(selectRegistrationsByRepo_->stmt);
    use.text(1, key);
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
      const agentRegistration r = registrationRow(use);
      // Rows come sorted by URL: one entry per distinct URL, however many registrations match.
      if (registrationMatches(r, key, event.Event, event.Issue, event.Branch) &&
          (result.urls.empty() || result.urls.back() != r.URL)) {
        result.urls.push_back(r.URL);
      }
    }
    if (rc != SQLITE_DONE) return fail(dbError("reading registrations"));
  }
  for (const std::string& url : result.urls) {
    Use use(insertOutbox_->stmt);
    use.text(1, url)
        .text(2, job.body)
        .text(3, key)
        .text(4, event.Event)
        .integer(5, event.Issue)
        .text(6, event.Branch)
        .integer(7, nowMs)
        .text(8, deliveryId);
    if (use.step() != SQLITE_DONE) return fail(dbError("queueing an event"));
    result.ids.push_back(sqlite3_last_insert_rowid(db_));
  }
  return result;
}

void SqliteStore::commitBatch(std::vector<std::shared_ptr<PendingAccept>>& batch) {
  std::lock_guard lock(mu_);
  auto failAll = [&](const Error& error) {
    for (auto& job : batch) job->result = std::unexpected(error);
  };
  if (Status s = exec("BEGIN IMMEDIATE"); !s) return failAll(s.error());
  // Each intake in its own savepoint: one that fails leaves the others in the commit.
  for (auto& job : batch) {
    if (Status s = exec("SAVEPOINT accept"); !s) {
      job->result = std::unexpected(s.error());
      continue;
    }
    job->result = acceptLocked(*job);
    if (!*job->result) sqlite3_exec(db_, "ROLLBACK TO accept", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "RELEASE accept", nullptr, nullptr, nullptr);
  }
  if (Status s = exec("COMMIT"); !s) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    failAll(s.error());
    return;
  }
  for (const auto& job : batch) {
    if (*job->result) queuedCount_ += static_cast<std::int64_t>((*job->result)->ids.size());
  }
}

Result<AcceptResult> SqliteStore::acceptEvent(const std::string& deliveryId,
                                             const wakeupEvent& event, std::int64_t nowMs) {
  auto job = std::make_shared<PendingAccept>(PendingAccept{
      deliveryId, event, repoKey(event.Repo), wakeupEventJson(event), nowMs, {}, false});
  std::unique_lock lock(queueMu_);
  queue_.push_back(job);
  // Whoever finds no commit running takes everything queued so far and commits it in one
  // transaction; the others wait for theirs to be done, or take the next batch.
  while (!job->done) {
    if (committing_) {
      queueChanged_.wait(lock);
      continue;
    }
    committing_ = true;
    std::vector<std::shared_ptr<PendingAccept>> batch = std::move(queue_);
    queue_.clear();
    lock.unlock();
    commitBatch(batch);
    lock.lock();
    for (auto& done : batch) done->done = true;
    committing_ = false;
    queueChanged_.notify_all();
  }
  return std::move(*job->result);
}

Result<std::vector<std::string>> SqliteStore::pendingUrls() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  Use use(selectPendingUrls_->stmt);
  int rc;
  while ((rc = use.step()) == SQLITE_ROW) out.push_back(use.columnText(0));
  if (rc != SQLITE_DONE) return fail(dbError("reading the outbox"));
  return out;
}

Result<std::optional<OutboxEntry>> SqliteStore::nextFor(const std::string& url) {
  std::lock_guard lock(mu_);
  Use use(selectNext_->stmt);
  use.text(1, url);
  const int rc = use.step();
  if (rc == SQLITE_DONE) return std::optional<OutboxEntry>();
  if (rc != SQLITE_ROW) return fail(dbError("reading the outbox"));
  return OutboxEntry{.id = use.columnInt(0),
                     .url = use.columnText(1),
                     .body = use.columnText(2),
                     .acceptedAtMs = use.columnInt(3),
                     .attempts = use.columnInt(4),
                     .firstFailureAtMs = use.columnInt(5),
                     .deliveryId = use.columnText(6)};
}

Result<std::int64_t> SqliteStore::recordLocked(const AttemptRecord& record) {
  const OutboxEntry& entry = record.entry;
  std::int64_t removed = 0;
  if (record.done) {
    Use use(deleteOutbox_->stmt);
    use.integer(1, entry.id);
    if (use.step() != SQLITE_DONE) return fail(dbError("removing a delivered event"));
    // 0 when a deregistration dropped the entry while it was being delivered.
    removed = changes(db_);
  } else {
    Use use(updateFailure_->stmt);
    use.integer(1, entry.id).integer(2, entry.attempts).integer(3, entry.firstFailureAtMs);
    if (use.step() != SQLITE_DONE) return fail(dbError("recording a failed delivery"));
  }
  std::int64_t expired = 0;
  if (record.expireBeforeMs != 0) {
    Use use(expireOutbox_->stmt);
    use.text(1, entry.url).integer(2, record.expireBeforeMs).integer(3, entry.id);
    if (use.step() != SQLITE_DONE) return fail(dbError("dropping expired events"));
    expired = changes(db_);
  }
  {
    Use use(upsertTarget_->stmt);
    use.text(1, entry.url).integer(2, record.atMs).text(3, record.result).integer(
        4, record.delivered ? 1 : 0);
    if (use.step() != SQLITE_DONE) return fail(dbError("recording a delivery result"));
  }
  queuedCount_ -= removed + expired;  // undone by the caller if the commit fails
  return expired;
}

Result<std::vector<std::int64_t>> SqliteStore::recordAttempts(
    const std::vector<AttemptRecord>& records) {
  std::lock_guard lock(mu_);
  const std::int64_t queuedBefore = queuedCount_.load();
  if (Status s = exec("BEGIN IMMEDIATE"); !s) return fail(std::move(s.error()));
  auto rollback = [&] {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    queuedCount_ = queuedBefore;
  };
  std::vector<std::int64_t> expired;
  expired.reserve(records.size());
  for (const AttemptRecord& record : records) {
    Result<std::int64_t> n = recordLocked(record);
    if (!n) {
      rollback();
      return fail(std::move(n.error()));
    }
    expired.push_back(*n);
  }
  if (Status s = exec("COMMIT"); !s) {
    rollback();
    return fail(std::move(s.error()));
  }
  return expired;
}

Result<std::vector<std::string>> SqliteStore::forgetFailingSince(std::int64_t cutoffMs) {
  std::lock_guard lock(mu_);
  if (Status s = exec("BEGIN IMMEDIATE"); !s) return fail(std::move(s.error()));
  auto failed = [&](std::string_view context) {
    Error error = dbError(context);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(error));
  };
  std::vector<std::string> urls;
  {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT url FROM targets WHERE failing_since != 0 AND failing_since < ?1"
                           " AND url IN (SELECT url FROM registrations) ORDER BY url",
                           -1, &raw, nullptr) != SQLITE_OK) {
      return failed("reading failing targets");
    }
    Statement select{raw};
    Use use(select.stmt);
    use.integer(1, cutoffMs);
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) urls.push_back(use.columnText(0));
    if (rc != SQLITE_DONE) return failed("reading failing targets");
  }
  std::int64_t registrations = 0, queued = 0;
  for (const std::string& url : urls) {
    for (const auto& [sql, counter] :
         {std::pair<const char*, std::int64_t*>{"DELETE FROM registrations WHERE url=?1",
                                                &registrations},
          {"DELETE FROM outbox WHERE url=?1", &queued},
          {"DELETE FROM targets WHERE url=?1", nullptr}}) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) {
        return failed("forgetting a failing target");
      }
      Statement statement{raw};
      Use use(statement.stmt);
      use.text(1, url);
      if (use.step() != SQLITE_DONE) return failed("forgetting a failing target");
      if (counter != nullptr) *counter += changes(db_);
    }
  }
  if (Status s = exec("COMMIT"); !s) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(s.error()));
  }
  registrationCount_ -= registrations;
  queuedCount_ -= queued;
  return urls;
}

Status SqliteStore::compact() {
  std::lock_guard lock(mu_);
  if (Status s = exec("PRAGMA incremental_vacuum"); !s) return s;
  // Busy readers only make the checkpoint partial; that is no error.
  return exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

Result<std::vector<TargetState>> SqliteStore::targetStates() {
  std::lock_guard lock(mu_);
  std::vector<TargetState> out;
  Use use(selectTargetStates_->stmt);
  int rc;
  while ((rc = use.step()) == SQLITE_ROW) {
    out.push_back(TargetState{.url = use.columnText(0),
                              .queued = use.columnInt(1),
                              .oldestQueuedAtMs = use.columnInt(2),
                              .lastAttemptAtMs = use.columnInt(3),
                              .lastResult = use.columnText(4),
                              .failingSinceMs = use.columnInt(5)});
  }
  if (rc != SQLITE_DONE) return fail(dbError("reading delivery state"));
  return out;
}

Status SqliteStore::forgetSeenBefore(std::int64_t cutoffMs) {
  std::lock_guard lock(mu_);
  Use use(deleteSeenBefore_->stmt);
  use.integer(1, cutoffMs);
  if (use.step() != SQLITE_DONE) return fail(dbError("forgetting old delivery ids"));
  return {};
}

Result<StoreSnapshot> SqliteStore::snapshot() {
  std::lock_guard lock(mu_);
  if (Status s = exec("BEGIN"); !s) return fail(std::move(s.error()));
  StoreSnapshot out;
  auto failed = [&](std::string_view context) {
    Error error = dbError(context);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(error));
  };
  // Runs sql, handing each row to take; false when reading failed.
  auto each = [&](const char* sql, const std::function<void(Use&)>& take) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
    Statement statement{raw};
    Use use(statement.stmt);
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) take(use);
    return rc == SQLITE_DONE;
  };
  if (!each("SELECT repo, issue, branch, url FROM registrations ORDER BY repo, url, issue, branch",
            [&](Use& use) { out.registrations.push_back(registrationRow(use)); })) {
    return failed("reading registrations");
  }
  if (!each("SELECT id, url, body, accepted_at, attempts, first_failure_at, delivery_id,"
            " repo_key, event, issue, branch FROM outbox ORDER BY id",
            [&](Use& use) {
              out.outbox.push_back(StoredEvent{
                  .entry = OutboxEntry{.id = use.columnInt(0),
                                       .url = use.columnText(1),
                                       .body = use.columnText(2),
                                       .acceptedAtMs = use.columnInt(3),
                                       .attempts = use.columnInt(4),
                                       .firstFailureAtMs = use.columnInt(5),
                                       .deliveryId = use.columnText(6)},
                  .repoKey = use.columnText(7),
                  .event = use.columnText(8),
                  .issue = use.columnInt(9),
                  .branch = use.columnText(10)});
            })) {
    return failed("reading the outbox");
  }
  if (!each("SELECT id, seen_at FROM seen_deliveries ORDER BY seen_at, id", [&](Use& use) {
        out.seen.push_back(SeenDelivery{.id = use.columnText(0), .seenAtMs = use.columnInt(1)});
      })) {
    return failed("reading seen deliveries");
  }
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return out;
}

}  // namespace norvo::relay
