/*
 * Defines the program's sqlite3_* functions as forwarders into libsqlite3, which is loaded through
 * a LazyLibrary whose table holds one pointer for each function named in NORVO_SQLITE_FUNCTIONS.
 * Each forwarder asks library() for that table. When the table is there, the call goes through
 * unchanged; when it is not, the forwarder answers a fixed fallback value. On that path the two
 * open functions hand out kUnopened, and errmsg and errstr answer the load error's text, so
 * callers meet a missing library as an ordinary failed open. Adding a name to the list adds both
 * its table member and its binding, but its forwarder still has to be written below.
 */
#include "src/relay/store/sqlite_library.h"

#include <sqlite3.h>

#include <string>

#include "src/common/os/lazy_library.h"

// The functions the program calls, the prefix sqlite3_ apart.
#define NORVO_SQLITE_FUNCTIONS(X)                                                           \
  X(sqlite3_, open) X(sqlite3_, open_v2) X(sqlite3_, close) X(sqlite3_, close_v2)           \
  X(sqlite3_, errmsg) X(sqlite3_, errcode) X(sqlite3_, extended_errcode) X(sqlite3_, errstr) \
  X(sqlite3_, extended_result_codes) X(sqlite3_, busy_timeout) X(sqlite3_, exec)            \
  X(sqlite3_, free) X(sqlite3_, prepare_v2) X(sqlite3_, prepare_v3) X(sqlite3_, step)        \
  X(sqlite3_, reset) X(sqlite3_, finalize) X(sqlite3_, clear_bindings)                      \
  X(sqlite3_, bind_int) X(sqlite3_, bind_int64) X(sqlite3_, bind_double)                    \
  X(sqlite3_, bind_text) X(sqlite3_, bind_blob) X(sqlite3_, bind_null)                      \
  X(sqlite3_, bind_parameter_index) X(sqlite3_, column_count) X(sqlite3_, column_type)      \
  X(sqlite3_, column_int) X(sqlite3_, column_int64) X(sqlite3_, column_double)              \
  X(sqlite3_, column_text) X(sqlite3_, column_blob) X(sqlite3_, column_bytes)               \
  X(sqlite3_, changes) X(sqlite3_, changes64) X(sqlite3_, last_insert_rowid)                \
  X(sqlite3_, get_autocommit) X(sqlite3_, wal_hook) X(sqlite3_, wal_autocheckpoint)          \
  X(sqlite3_, wal_checkpoint_v2)

namespace norvo::relay {

namespace {

// One member for each function of the list, each made by NORVO_LAZY_MEMBER from the same prefix
// and name pair that the binder uses.
struct SqliteFunctions {
  NORVO_SQLITE_FUNCTIONS(NORVO_LAZY_MEMBER)
};

// A function-local static, so the LazyLibrary object is constructed once, on the first call from
// any forwarder. The language makes that construction safe when several threads reach it at the
// same time.
LazyLibrary<SqliteFunctions>& library() {
  static LazyLibrary<SqliteFunctions> library(
      "libsqlite3", sharedLibraryFileName("libsqlite3", 0),
      [](SymbolResolver& resolver, SqliteFunctions& table) {
        // Binds every table member through the resolver, driven by the same list, so the members
        // and their bindings cannot drift apart.
        NORVO_SQLITE_FUNCTIONS(NORVO_LAZY_BIND)
      });
  return library;
}

// The handle a failed open hands out when the library is missing, as SQLite hands out a handle
// with every failed open: the caller can ask it for the message and close it.
char unopenedHandle;
// A non-null pointer to a private byte. It is handed out only when library().get() is null, and
// nothing here reads through it.
sqlite3* const kUnopened = reinterpret_cast<sqlite3*>(&unopenedHandle);

const char* loadErrorText() {
  // Built on the first call and kept in a static, so the returned pointer stays valid for the
  // program's life. When check() passes, the text is "not an error".
  static const std::string text = [] {
    Status loaded = library().check();
    return loaded ? std::string("not an error") : loaded.error().text();
  }();
  return text.c_str();
}

// Mirrors a failed sqlite3_open: when the out-pointer is given, it receives a handle the caller
// can pass to errmsg and close, and the result is SQLITE_CANTOPEN.
int openFailed(sqlite3** db) {
  if (db != nullptr) *db = kUnopened;
  return SQLITE_CANTOPEN;
}

}  // namespace

}  // namespace norvo::relay

// The forwarders. Past a successful open the library is loaded, so the fallbacks below are met
// only by a caller that ignored a failed open.
using norvo::relay::library;
using F = norvo::relay::SqliteFunctions;

extern "C" {

int sqlite3_open(const char* filename, sqlite3** db) {
  const F* f = library().get();
  return f != nullptr ? f->open(filename, db) : norvo::relay::openFailed(db);
}

int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  const F* f = library().get();
  return f != nullptr ? f->open_v2(filename, db, flags, vfs) : norvo::relay::openFailed(db);
}

// call() takes the member, then the value to answer without the library, then the arguments.
// Closing kUnopened therefore answers SQLITE_OK.
int sqlite3_close(sqlite3* db) { return library().call(&F::close, SQLITE_OK, db); }

int sqlite3_close_v2(sqlite3* db) { return library().call(&F::close_v2, SQLITE_OK, db); }

const char* sqlite3_errmsg(sqlite3* db) {
  const F* f = library().get();
  return f != nullptr ? f->errmsg(db) : norvo::relay::loadErrorText();
}

// SQLITE_CANTOPEN matches what the failed open returned, so a caller asking for the code
// afterwards sees the same one.
int sqlite3_errcode(sqlite3* db) { return library().call(&F::errcode, SQLITE_CANTOPEN, db); }

int sqlite3_extended_errcode(sqlite3* db) {
  return library().call(&F::extended_errcode, SQLITE_CANTOPEN, db);
}

const char* sqlite3_errstr(int code) {
  const F* f = library().get();
  return f != nullptr ? f->errstr(code) : norvo::relay::loadErrorText();
}

int sqlite3_extended_result_codes(sqlite3* db, int on) {
  return library().call(&F::extended_result_codes, SQLITE_MISUSE, db, on);
}

int sqlite3_busy_timeout(sqlite3* db, int ms) {
  return library().call(&F::busy_timeout, SQLITE_MISUSE, db, ms);
}

// Written out rather than using call(): without the library, errmsg must be set to nullptr so the
// caller has no message to free.
int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                 void* argument, char** errmsg) {
  if (const F* f = library().get()) return f->exec(db, sql, callback, argument, errmsg);
  if (errmsg != nullptr) *errmsg = nullptr;
  return SQLITE_MISUSE;
}

// Without the library no SQLite call could have produced p, so doing nothing is the whole job.
void sqlite3_free(void* p) {
  // Memory from SQLite exists only once the library is loaded.
  if (const F* f = library().get()) f->free(p);
}

// The statement out-pointer is cleared on failure, as SQLite does, so a caller that finalizes it
// regardless passes null.
int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** statement,
                       const char** tail) {
  if (const F* f = library().get()) return f->prepare_v2(db, sql, bytes, statement, tail);
  if (statement != nullptr) *statement = nullptr;
  return SQLITE_MISUSE;
}

int sqlite3_prepare_v3(sqlite3* db, const char* sql, int bytes, unsigned int flags,
                       sqlite3_stmt** statement, const char** tail) {
  if (const F* f = library().get()) return f->prepare_v3(db, sql, bytes, flags, statement, tail);
  if (statement != nullptr) *statement = nullptr;
  return SQLITE_MISUSE;
}

int sqlite3_step(sqlite3_stmt* s) { return library().call(&F::step, SQLITE_MISUSE, s); }

int sqlite3_reset(sqlite3_stmt* s) { return library().call(&F::reset, SQLITE_MISUSE, s); }

// SQLITE_OK, because with no library there is nothing to release.
int sqlite3_finalize(sqlite3_stmt* s) { return library().call(&F::finalize, SQLITE_OK, s); }

int sqlite3_clear_bindings(sqlite3_stmt* s) {
  return library().call(&F::clear_bindings, SQLITE_MISUSE, s);
}

int sqlite3_bind_int(sqlite3_stmt* s, int i, int value) {
  return library().call(&F::bind_int, SQLITE_MISUSE, s, i, value);
}

int sqlite3_bind_int64(sqlite3_stmt* s, int i, sqlite3_int64 value) {
  return library().call(&F::bind_int64, SQLITE_MISUSE, s, i, value);
}

int sqlite3_bind_double(sqlite3_stmt* s, int i, double value) {
  return library().call(&F::bind_double, SQLITE_MISUSE, s, i, value);
}

int sqlite3_bind_text(sqlite3_stmt* s, int i, const char* text, int bytes,
                      void (*destructor)(void*)) {
  return library().call(&F::bind_text, SQLITE_MISUSE, s, i, text, bytes, destructor);
}

int sqlite3_bind_blob(sqlite3_stmt* s, int i, const void* blob, int bytes,
                      void (*destructor)(void*)) {
  return library().call(&F::bind_blob, SQLITE_MISUSE, s, i, blob, bytes, destructor);
}

int sqlite3_bind_null(sqlite3_stmt* s, int i) {
  return library().call(&F::bind_null, SQLITE_MISUSE, s, i);
}

int sqlite3_bind_parameter_index(sqlite3_stmt* s, const char* name) {
  // 0 is SQLite's own answer for a name that matches no parameter.
  return library().call(&F::bind_parameter_index, 0, s, name);
}

int sqlite3_column_count(sqlite3_stmt* s) { return library().call(&F::column_count, 0, s); }

int sqlite3_column_type(sqlite3_stmt* s, int i) {
  // SQLITE_NULL, together with the 0 and nullptr the column readers below answer, makes the column
  // read as empty.
  return library().call(&F::column_type, SQLITE_NULL, s, i);
}

int sqlite3_column_int(sqlite3_stmt* s, int i) { return library().call(&F::column_int, 0, s, i); }

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* s, int i) {
  return library().call(&F::column_int64, 0, s, i);
}

double sqlite3_column_double(sqlite3_stmt* s, int i) {
  return library().call(&F::column_double, 0.0, s, i);
}

const unsigned char* sqlite3_column_text(sqlite3_stmt* s, int i) {
  return library().call(&F::column_text, nullptr, s, i);
}

const void* sqlite3_column_blob(sqlite3_stmt* s, int i) {
  return library().call(&F::column_blob, nullptr, s, i);
}

int sqlite3_column_bytes(sqlite3_stmt* s, int i) {
  return library().call(&F::column_bytes, 0, s, i);
}

int sqlite3_changes(sqlite3* db) { return library().call(&F::changes, 0, db); }

sqlite3_int64 sqlite3_changes64(sqlite3* db) {
  return library().call(&F::changes64, 0, db);
}

sqlite3_int64 sqlite3_last_insert_rowid(sqlite3* db) {
  return library().call(&F::last_insert_rowid, 0, db);
}

// 1 tells the caller that no transaction is open.
int sqlite3_get_autocommit(sqlite3* db) { return library().call(&F::get_autocommit, 1, db); }

// The previous hook is reported as nullptr. The checkpointer installs its commit hook through this
// function.
void* sqlite3_wal_hook(sqlite3* db, int (*hook)(void*, sqlite3*, const char*, int),
                       void* argument) {
  return library().call(&F::wal_hook, nullptr, db, hook, argument);
}

// The checkpointer's destructor hands the writer its automatic checkpoints back through this
// function.
int sqlite3_wal_autocheckpoint(sqlite3* db, int frames) {
  return library().call(&F::wal_autocheckpoint, SQLITE_MISUSE, db, frames);
}

int sqlite3_wal_checkpoint_v2(sqlite3* db, const char* schema, int mode, int* logFrames,
                              int* checkpointedFrames) {
  return library().call(&F::wal_checkpoint_v2, SQLITE_MISUSE, db, schema, mode, logFrames,
                        checkpointedFrames);
}

}  // extern "C"
