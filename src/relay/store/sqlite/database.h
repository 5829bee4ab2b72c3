// One connection to the relay's SQLite database file.
//
// open() sets the connection up the way the store relies on: WAL mode, synchronous=NORMAL (FULL
// with fsync, so a commit also survives a power loss), a busy timeout and extended result codes.
// Every error names the file: "relay database <file>: <context>: <SQLite's message>".
//
// Thread-safety: none of its own; its owner serialises every call (the store's mu).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/error.h"
#include "src/relay/store/sqlite/statement.h"

struct sqlite3;

namespace norvo::relay::sqlite {

class Database {
 public:
  Database() = default;
  // Closes the connection; every Statement of it must be gone by then.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when missing) the file at path. A file that is not a database, or whose
  // header is damaged, fails here, as does one that cannot switch to WAL mode.
  Status open(const std::string& path, bool fsync);

  const std::string& path() const { return path_; }

  // "relay database <file>: <context>: <SQLite's last message>".
  Error error(std::string_view context) const;

  // Runs sql, one or more statements without results; an error's context is sql itself.
  Status exec(const char* sql);
  // Runs sql and ignores a failure: for undoing work that has failed already.
  void execIgnoringErrors(const char* sql);

  enum class Lifetime {
    kOnce,        // used once and finalised
    kConnection,  // kept for the life of the connection
  };
  // Prepares one statement; on failure error(context).
  Result<Statement> prepare(const char* sql, std::string_view context,
                            Lifetime lifetime = Lifetime::kOnce);
  // The first column of the first row of sql; nullopt when there is no row.
  Result<std::optional<std::int64_t>> queryInt(const char* sql, std::string_view context);

  // The rows the last INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const;
  // The rowid of the last row inserted.
  std::int64_t lastInsertRowid() const;
  // The connection itself, for the few calls this class does not wrap.
  sqlite3* handle() const { return db_; }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace norvo::relay::sqlite
