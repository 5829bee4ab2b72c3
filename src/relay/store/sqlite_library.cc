#include "src/relay/store/sqlite_library.h"

#include <sqlite3.h>

#include <string>

#include "src/common/os/lazy_library.h"

namespace norvo::relay {

namespace {

struct SqliteFunctions {
  decltype(&::sqlite3_open) open;
  decltype(&::sqlite3_open_v2) open_v2;
  decltype(&::sqlite3_close) close;
  decltype(&::sqlite3_close_v2) close_v2;
  decltype(&::sqlite3_errmsg) errmsg;
  decltype(&::sqlite3_errcode) errcode;
  decltype(&::sqlite3_extended_errcode) extended_errcode;
  decltype(&::sqlite3_errstr) errstr;
  decltype(&::sqlite3_extended_result_codes) extended_result_codes;
  decltype(&::sqlite3_busy_timeout) busy_timeout;
  decltype(&::sqlite3_exec) exec;
  decltype(&::sqlite3_free) free;
  decltype(&::sqlite3_prepare_v2) prepare_v2;
  decltype(&::sqlite3_prepare_v3) prepare_v3;
  decltype(&::sqlite3_step) step;
  decltype(&::sqlite3_reset) reset;
  decltype(&::sqlite3_finalize) finalize;
  decltype(&::sqlite3_clear_bindings) clear_bindings;
  decltype(&::sqlite3_bind_int) bind_int;
  decltype(&::sqlite3_bind_int64) bind_int64;
  decltype(&::sqlite3_bind_double) bind_double;
  decltype(&::sqlite3_bind_text) bind_text;
  decltype(&::sqlite3_bind_blob) bind_blob;
  decltype(&::sqlite3_bind_null) bind_null;
  decltype(&::sqlite3_bind_parameter_index) bind_parameter_index;
  decltype(&::sqlite3_column_count) column_count;
  decltype(&::sqlite3_column_type) column_type;
  decltype(&::sqlite3_column_int) column_int;
  decltype(&::sqlite3_column_int64) column_int64;
  decltype(&::sqlite3_column_double) column_double;
  decltype(&::sqlite3_column_text) column_text;
  decltype(&::sqlite3_column_blob) column_blob;
  decltype(&::sqlite3_column_bytes) column_bytes;
  decltype(&::sqlite3_changes) changes;
  decltype(&::sqlite3_changes64) changes64;
  decltype(&::sqlite3_last_insert_rowid) last_insert_rowid;
  decltype(&::sqlite3_get_autocommit) get_autocommit;
};

Result<const SqliteFunctions*> load() {
  static LazyLibrary<SqliteFunctions> library(
      "libsqlite3", sharedLibraryFileName("libsqlite3", 0),
      [](SymbolResolver& r, SqliteFunctions& f) {
        r.bind(f.open, "sqlite3_open");
        r.bind(f.open_v2, "sqlite3_open_v2");
        r.bind(f.close, "sqlite3_close");
        r.bind(f.close_v2, "sqlite3_close_v2");
        r.bind(f.errmsg, "sqlite3_errmsg");
        r.bind(f.errcode, "sqlite3_errcode");
        r.bind(f.extended_errcode, "sqlite3_extended_errcode");
        r.bind(f.errstr, "sqlite3_errstr");
        r.bind(f.extended_result_codes, "sqlite3_extended_result_codes");
        r.bind(f.busy_timeout, "sqlite3_busy_timeout");
        r.bind(f.exec, "sqlite3_exec");
        r.bind(f.free, "sqlite3_free");
        r.bind(f.prepare_v2, "sqlite3_prepare_v2");
        r.bind(f.prepare_v3, "sqlite3_prepare_v3");
        r.bind(f.step, "sqlite3_step");
        r.bind(f.reset, "sqlite3_reset");
        r.bind(f.finalize, "sqlite3_finalize");
        r.bind(f.clear_bindings, "sqlite3_clear_bindings");
        r.bind(f.bind_int, "sqlite3_bind_int");
        r.bind(f.bind_int64, "sqlite3_bind_int64");
        r.bind(f.bind_double, "sqlite3_bind_double");
        r.bind(f.bind_text, "sqlite3_bind_text");
        r.bind(f.bind_blob, "sqlite3_bind_blob");
        r.bind(f.bind_null, "sqlite3_bind_null");
        r.bind(f.bind_parameter_index, "sqlite3_bind_parameter_index");
        r.bind(f.column_count, "sqlite3_column_count");
        r.bind(f.column_type, "sqlite3_column_type");
        r.bind(f.column_int, "sqlite3_column_int");
        r.bind(f.column_int64, "sqlite3_column_int64");
        r.bind(f.column_double, "sqlite3_column_double");
        r.bind(f.column_text, "sqlite3_column_text");
        r.bind(f.column_blob, "sqlite3_column_blob");
        r.bind(f.column_bytes, "sqlite3_column_bytes");
        r.bind(f.changes, "sqlite3_changes");
        r.bind(f.changes64, "sqlite3_changes64");
        r.bind(f.last_insert_rowid, "sqlite3_last_insert_rowid");
        r.bind(f.get_autocommit, "sqlite3_get_autocommit");
      });
  return library.load();
}

// The table, or nullptr when the library could not be opened.
const SqliteFunctions* sqlite() {
  Result<const SqliteFunctions*> functions = load();
  return functions ? *functions : nullptr;
}

// The handle a failed open hands out when the library is missing, as SQLite hands out a handle
// with every failed open: the caller can ask it for the message and close it.
char unopenedHandle;
sqlite3* const kUnopened = reinterpret_cast<sqlite3*>(&unopenedHandle);

const char* loadErrorText() {
  static const std::string text = [] {
    Result<const SqliteFunctions*> functions = load();
    return functions ? std::string("not an error") : functions.error().text();
  }();
  return text.c_str();
}

int openFailed(sqlite3** db) {
  if (db != nullptr) *db = kUnopened;
  return SQLITE_CANTOPEN;
}

}  // namespace

Status loadSqlite() {
  Result<const SqliteFunctions*> functions = load();
  if (!functions) return std::unexpected(functions.error());
  return {};
}

}  // namespace norvo::relay

// The forwarders. Past a successful open the library is loaded, so the fallbacks below are met
// only by a caller that ignored a failed open.
using norvo::relay::sqlite;

extern "C" {

int sqlite3_open(const char* filename, sqlite3** db) {
  const auto* f = sqlite();
  return f != nullptr ? f->open(filename, db) : norvo::relay::openFailed(db);
}

int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  const auto* f = sqlite();
  return f != nullptr ? f->open_v2(filename, db, flags, vfs) : norvo::relay::openFailed(db);
}

int sqlite3_close(sqlite3* db) {
  const auto* f = sqlite();
  return f != nullptr ? f->close(db) : SQLITE_OK;
}

int sqlite3_close_v2(sqlite3* db) {
  const auto* f = sqlite();
  return f != nullptr ? f->close_v2(db) : SQLITE_OK;
}

const char* sqlite3_errmsg(sqlite3* db) {
  const auto* f = sqlite();
  return f != nullptr ? f->errmsg(db) : norvo::relay::loadErrorText();
}

int sqlite3_errcode(sqlite3* db) {
  const auto* f = sqlite();
  return f != nullptr ? f->errcode(db) : SQLITE_CANTOPEN;
}

int sqlite3_extended_errcode(sqlite3* db) {
  const auto* f = sqlite();
  return f != nullptr ? f->extended_errcode(db) : SQLITE_CANTOPEN;
}

const char* sqlite3_errstr(int code) {
  const auto* f = sqlite();
  return f != nullptr ? f->errstr(code) : norvo::relay::loadErrorText();
}

int sqlite3_extended_result_codes(sqlite3* db, int on) {
  const auto* f = sqlite();
  return f != nullptr ? f->extended_result_codes(db, on) : SQLITE_MISUSE;
}

int sqlite3_busy_timeout(sqlite3* db, int ms) {
  const auto* f = sqlite();
  return f != nullptr ? f->busy_timeout(db, ms) : SQLITE_MISUSE;
}

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                 void* argument, char** errmsg) {
  const auto* f = sqlite();
  if (f != nullptr) return f->exec(db, sql, callback, argument, errmsg);
  if (errmsg != nullptr) *errmsg = nullptr;
  return SQLITE_MISUSE;
}

void sqlite3_free(void* p) {
  // Memory from SQLite exists only once the library is loaded.
  if (const auto* f = sqlite()) f->free(p);
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** statement,
                       const char** tail) {
  const auto* f = sqlite();
  if (f != nullptr) return f->prepare_v2(db, sql, bytes, statement, tail);
  if (statement != nullptr) *statement = nullptr;
  return SQLITE_MISUSE;
}

int sqlite3_prepare_v3(sqlite3* db, const char* sql, int bytes, unsigned int flags,
                       sqlite3_stmt** statement, const char** tail) {
  const auto* f = sqlite();
  if (f != nullptr) return f->prepare_v3(db, sql, bytes, flags, statement, tail);
  if (statement != nullptr) *statement = nullptr;
  return SQLITE_MISUSE;
}

int sqlite3_step(sqlite3_stmt* s) {
  const auto* f = sqlite();
  return f != nullptr ? f->step(s) : SQLITE_MISUSE;
}

int sqlite3_reset(sqlite3_stmt* s) {
  const auto* f = sqlite();
  return f != nullptr ? f->reset(s) : SQLITE_MISUSE;
}

int sqlite3_finalize(sqlite3_stmt* s) {
  const auto* f = sqlite();
  return f != nullptr ? f->finalize(s) : SQLITE_OK;
}

int sqlite3_clear_bindings(sqlite3_stmt* s) {
  const auto* f = sqlite();
  return f != nullptr ? f->clear_bindings(s) : SQLITE_MISUSE;
}

int sqlite3_bind_int(sqlite3_stmt* s, int i, int value) {
  const auto* f = sqlite();
  return f != nullptr ? f->bind_int(s, i, value) : SQLITE_MISUSE;
}

int sqlite3_bind_int64(sqlite3_stmt* s, int i, sqlite3_int64 value) {
  const auto* f = sqlite();
  return f != nullptr ? f->bind_int64(s, i, value) : SQLITE_MISUSE;
}

int sqlite3_bind_double(sqlite3_stmt* s, int i, double value) {
  const auto* f = sqlite();
  return f != nullptr ? f->bind_double(s, i, value) : SQLITE_MISUSE;
}

int sqlite3_bind_text(sqlite3_stmt* s, int i, const char* text, int bytes,
                      void (*destructor)(void*)) {
  const auto* f = sqlite();
  return f != nullptr ? f->bind_text(s, i, text, bytes, destructor) : SQLITE_MISUSE;
}

int sqlite3_bind_blob(sqlite3_stmt* s, int i, const void* blob, int bytes,
                      void (*destructor)(void*)) {
  const auto* f = sqlite();
  return f != nullptr ? f->bind_blob(s, i, blob, bytes, destructor) : SQLITE_MISUSE;
}

int sqlite3_bind_null(sqlite3_stmt* s, int i) {
  const auto* f = sqlite();
  return f != nullptr ? f->bind_null(s, i) : SQLITE_MISUSE;
}

int sqlite3_bind_parameter_index(sqlite3_stmt* s, const char* name) {
  const auto* f = sqlite();
  return f != nullptr ? f->bind_parameter_index(s, name) : 0;
}

int sqlite3_column_count(sqlite3_stmt* s) {
  const auto* f = sqlite();
  return f != nullptr ? f->column_count(s) : 0;
}

int sqlite3_column_type(sqlite3_stmt* s, int i) {
  const auto* f = sqlite();
  return f != nullptr ? f->column_type(s, i) : SQLITE_NULL;
}

int sqlite3_column_int(sqlite3_stmt* s, int i) {
  const auto* f = sqlite();
  return f != nullptr ? f->column_int(s, i) : 0;
}

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* s, int i) {
  const auto* f = sqlite();
  return f != nullptr ? f->column_int64(s, i) : 0;
}

double sqlite3_column_double(sqlite3_stmt* s, int i) {
  const auto* f = sqlite();
  return f != nullptr ? f->column_double(s, i) : 0.0;
}

const unsigned char* sqlite3_column_text(sqlite3_stmt* s, int i) {
  const auto* f = sqlite();
  return f != nullptr ? f->column_text(s, i) : nullptr;
}

const void* sqlite3_column_blob(sqlite3_stmt* s, int i) {
  const auto* f = sqlite();
  return f != nullptr ? f->column_blob(s, i) : nullptr;
}

int sqlite3_column_bytes(sqlite3_stmt* s, int i) {
  const auto* f = sqlite();
  return f != nullptr ? f->column_bytes(s, i) : 0;
}

int sqlite3_changes(sqlite3* db) {
  const auto* f = sqlite();
  return f != nullptr ? f->changes(db) : 0;
}

sqlite3_int64 sqlite3_changes64(sqlite3* db) {
  const auto* f = sqlite();
  return f != nullptr ? f->changes64(db) : 0;
}

sqlite3_int64 sqlite3_last_insert_rowid(sqlite3* db) {
  const auto* f = sqlite();
  return f != nullptr ? f->last_insert_rowid(db) : 0;
}

int sqlite3_get_autocommit(sqlite3* db) {
  const auto* f = sqlite();
  return f != nullptr ? f->get_autocommit(db) : 1;
}

}  // extern "C"
