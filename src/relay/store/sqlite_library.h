// SQLite, opened when the relay first opens its store.
//
// Only the relay keeps a database, yet a linked libsqlite3 would be mapped and relocated by every
// command at start-up. So the program is built against SQLite's header only, and the sqlite3_*
// functions it calls are defined in sqlite_library.cc as forwarders to the same functions of
// libsqlite3.so.0 (libsqlite3.0.dylib on macOS), opened on the first call. The callers use the
// ordinary API and need not know.
//
// A library that cannot be opened is an error value, never a crash: sqlite3_open and
// sqlite3_open_v2 answer SQLITE_CANTOPEN with a handle whose sqlite3_errmsg is "loading
// libsqlite3: <reason>" (and that sqlite3_close accepts); any other function answers
// SQLITE_MISUSE, 0 or nullptr. To call another sqlite3_ function, add its forwarder there (the
// link fails until then).
//
// Thread-safety: as SQLite's own; the library is opened once, by the first caller.
#pragma once
