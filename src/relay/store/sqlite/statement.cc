#include "src/relay/store/sqlite/statement.h"

#include <utility>

namespace norvo::relay::sqlite {

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Use::~Use() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Use& Use::text(int index, std::string_view value) {
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

Use& Use::textKept(int index, std::string_view value) {
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  return *this;
}

Use& Use::integer(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

int Use::step() { return sqlite3_step(stmt_); }

bool Use::run() { return step() == SQLITE_DONE; }

std::string Use::columnText(int index) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return data == nullptr
             ? std::string()
             : std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::int64_t Use::columnInt(int index) { return sqlite3_column_int64(stmt_, index); }

}  // namespace norvo::relay::sqlite
