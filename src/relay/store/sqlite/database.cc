#include "src/relay/store/sqlite/database.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace norvo::relay::sqlite {

Database::~Database() { sqlite3_close(db_); }

Status Database::open(const std::string& path, bool fsync) {
  path_ = path;
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return fail(error("opening"));
  }
  sqlite3_busy_timeout(db_, 5000);
  sqlite3_extended_result_codes(db_, 1);

  // Reading the journal mode is the first read of the file: a file that is not a database (or
  // whose header is damaged) fails here.
  {
    Result<Statement> pragma = prepare("PRAGMA journal_mode=WAL", "opening");
    if (!pragma) return fail(std::move(pragma.error()));
    Use use(*pragma);
    if (use.step() != SQLITE_ROW) return fail(error("opening"));
    if (use.columnText(0) != "wal") {
      return fail(Error(fmt::format("relay database {}: cannot switch to WAL mode", path)));
    }
  }
  return exec(fsync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

Error Database::error(std::string_view context) const {
  return Error(fmt::format("relay database {}: {}: {}", path_, context,
                           db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
}

Status Database::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error(sql));
  return {};
}

void Database::execIgnoringErrors(const char* sql) {
  sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

Result<Statement> Database::prepare(const char* sql, std::string_view context,
                                    Lifetime lifetime) {
  sqlite3_stmt* raw = nullptr;
  const unsigned int flags = lifetime == Lifetime::kConnection ? SQLITE_PREPARE_PERSISTENT : 0;
  if (sqlite3_prepare_v3(db_, sql, -1, flags, &raw, nullptr) != SQLITE_OK) {
    return fail(error(context));
  }
  return Statement(raw);
}

Result<std::optional<std::int64_t>> Database::queryInt(const char* sql, std::string_view context) {
  Result<Statement> statement = prepare(sql, context);
  if (!statement) return fail(std::move(statement.error()));
  Use use(*statement);
  const int rc = use.step();
  if (rc == SQLITE_DONE) return std::optional<std::int64_t>();
  if (rc != SQLITE_ROW) return fail(error(context));
  return std::optional<std::int64_t>(use.columnInt(0));
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t Database::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace norvo::relay::sqlite
