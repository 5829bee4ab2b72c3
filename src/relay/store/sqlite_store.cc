/*
 * Opens the relay's single SQLite file and builds the store around it, with the operations' bodies
 * in the store's other files. open first takes an exclusive, non-blocking flock on "<path>.lock"
 * and narrows the file modes. It then opens the connection and runs ensureSchema, switches old
 * files to incremental auto-vacuum, prepares every statement, loads the counters and starts the
 * checkpointer. Each step relies on the one before it: the statements name columns that only exist
 * after the schema step. prepareAll fills the statement members declared in the header, and these
 * live as long as the connection.
 */
#include "src/relay/store/sqlite_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "src/common/text.h"
#include "src/relay/store/sqlite_schema.h"

namespace norvo::relay {
namespace {

// Readable by the owner only: registration URLs may carry passwords.
constexpr mode_t kFileMode = 0600;

// The return value of chmod is ignored, so a missing file is not an error.
void restrictMode(const std::string& file) {
  ::chmod(file.c_str(), kFileMode);  // best effort: a missing -wal or -shm is fine
}

}  // namespace

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path, bool fsync,
                                                     Logger* logger) {
  std::unique_ptr<SqliteStore> store(new SqliteStore());
  // The lock comes first: nothing of the file is touched while another relay holds it.
  const std::string lockPath = path + ".lock";
  // O_CREAT with kFileMode creates the lock file with owner-only permissions; the descriptor is
  // kept in lock_ to hold the flock.
  store->lock_ = UniqueFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
  if (!store->lock_.valid()) {
    return fail(fmt::format("relay database {}: creating lock file {}: {}", path, lockPath,
                            systemErrorMessage(errno)));
  }
  // LOCK_NB makes a second relay fail at once with kInUse instead of waiting; any other errno is
  // reported with the lock path.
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
  // Opened only after the lock is held, so two processes never open the connection to the same
  // file.
  sqlite::Database& db = store->db_;
  if (Status s = db.open(path, fsync); !s) return fail(std::move(s.error()));
  // Narrows the -wal and -shm files only after db.open, since that is when SQLite may create them.
  restrictMode(path + "-wal");
  restrictMode(path + "-shm");
  // Must run before prepareAll: upsertTarget_ and insertOutbox_ name failing_since and
  // delivery_id, which a version-1 file gains only here.
  if (Status s = ensureSchema(db, logger); !s) return fail(std::move(s.error()));

  // A file made before freed pages were handed back is switched over once, by a full VACUUM.
  Result<std::optional<std::int64_t>> autoVacuum =
      db.queryInt("PRAGMA auto_vacuum", "reading auto_vacuum");
  if (!autoVacuum) return fail(std::move(autoVacuum.error()));
  if (*autoVacuum != 2) {
    if (Status s = db.exec("PRAGMA auto_vacuum=INCREMENTAL"); !s) {
      return fail(std::move(s.error()));
    }
    if (Status s = db.exec("VACUUM"); !s) return fail(std::move(s.error()));
  }
  // loadCounts and the checkpointer come after prepareAll, once the schema and statements are in
  // place.
  if (Status s = store->prepareAll(); !s) return fail(std::move(s.error()));
  if (Status s = store->loadCounts(); !s) return fail(std::move(s.error()));
  Result<std::unique_ptr<SqliteCheckpointer>> checkpointer =
      SqliteCheckpointer::start(db, path, fsync);
  if (!checkpointer) return fail(std::move(checkpointer.error()));
  store->checkpointer_ = std::move(*checkpointer);
  return store;
}

// Does nothing while checkpointer_ is null, which it is only until open() has set it.
void SqliteStore::restartLogIfDueLocked() {
  if (checkpointer_) checkpointer_->restartIfDue();
}

// Every statement the operations use, prepared once for the life of the connection.
Status SqliteStore::prepareAll() {
  // upsertTarget_ passes ?4 true for a success. Failures at 100 and then 200 give failing_since
  // 100 both times, because the stored value is already non-zero; a success at 300 resets it to 0.
  // selectTargetStates_ lists every URL found in either the outbox or targets, giving 0 or ''
  // where one side has no row.
  const std::pair<sqlite::Statement*, const char*> all[] = {
      {&insertRegistration_,
       "INSERT OR IGNORE INTO registrations(repo, repo_key, issue, branch, url)"
       " VALUES(?1, ?2, ?3, ?4, ?5)"},
      {&deleteRegistration_,
       "DELETE FROM registrations WHERE repo_key=?1 AND issue=?2 AND branch=?3 AND url=?4"},
      {&selectRegistrations_,
       "SELECT repo, issue, branch, url FROM registrations ORDER BY repo, url, issue, branch"},
      {&selectRegistrationsByRepo_,
       "SELECT repo, issue, branch, url FROM registrations WHERE repo_key=?1 ORDER BY url"},
      {&selectRegistrationsByUrl_,
       "SELECT repo, issue, branch, url FROM registrations WHERE url=?1"},
      {&insertSeen_,
       "INSERT INTO seen_deliveries(id, seen_at) VALUES(?1, ?2) ON CONFLICT(id) DO NOTHING"},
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
      // Around each webhook of an intake batch, once per webhook: prepared, not parsed each time.
      {&savepointAccept_, "SAVEPOINT accept"},
      {&releaseAccept_, "RELEASE accept"},
      {&rollbackToAccept_, "ROLLBACK TO accept"},
  };
  // Lifetime::kConnection keeps each statement for the life of the connection; the first failure
  // stops the loop and leaves later slots unprepared.
  for (const auto& [slot, sql] : all) {
    Result<sqlite::Statement> statement =
        db_.prepare(sql, "preparing statements", sqlite::Database::Lifetime::kConnection);
    if (!statement) return fail(std::move(statement.error()));
    *slot = std::move(*statement);
  }
  return {};
}

}  // namespace norvo::relay
