// A prepared SQLite statement and one use of it.
//
// Statement owns a prepared statement and finalises it when destroyed, which must happen before
// its connection closes. Use is one run of a statement: its bindings, its steps and the columns
// of the current row, and a reset when the use ends, so the statement is ready for the next
// caller even when the use ended early on an error.
//
// Thread-safety: none of their own; the connection's owner serialises every use (the store's mu).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace norvo::relay::sqlite {

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Use {
 public:
  explicit Use(const Statement& statement) : stmt_(statement.get()) {}
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& text(int index, std::string_view value);
  // As text(), without SQLite's copy of value, which must stay unchanged while this Use lives
  // (its end clears the bindings). For large values bound on a hot path.
  Use& textKept(int index, std::string_view value);
  Use& integer(int index, std::int64_t value);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Steps to the end, for a statement that returns no rows: whether it ran to completion.
  bool run();
  // Hands every row to row(*this): whether all rows were read without an error.
  template <typename Row>
  bool rows(Row&& row) {
    int rc;
    while ((rc = step()) == SQLITE_ROW) row(*this);
    return rc == SQLITE_DONE;
  }

  std::string columnText(int index);
  std::int64_t columnInt(int index);

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace norvo::relay::sqlite
