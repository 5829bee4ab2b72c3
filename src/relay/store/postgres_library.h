// libpq, PostgreSQL's client library, opened when the relay first opens a PostgreSQL store.
//
// Most relays keep their data in SQLite and never talk to PostgreSQL, so, as with libsqlite3
// (src/relay/sqlite_library.h), the program is built against libpq's header only: the PQ*
// functions it calls are defined in postgres_library.cc as forwarders to the same functions of
// libpq.so.5 (libpq.5.dylib on macOS), opened on the first call.
//
// Call loadPostgres() before anything else: a library that cannot be opened is its error
// value. Past that the forwarders fall back to what libpq answers for a failed connection
// (nullptr, CONNECTION_BAD, PGRES_FATAL_ERROR, 0 or -1), never a crash. To call another PQ
// function, add its forwarder there (the link fails until then).
//
// Thread-safety: as libpq's own; the library is opened once, by the first caller.
#pragma once

#include "src/common/error.h"

namespace norvo::relay {

// Opens libpq now if it is not open yet; fails with "loading libpq: <reason>", the same on every
// call.
Status loadPostgres();

// The text of the failure to open libpq, for the forwarders' error messages.
const char* postgresLoadError();

}  // namespace norvo::relay
