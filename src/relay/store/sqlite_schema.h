// The tables of the relay's SQLite database and their upgrades.
//
// The schema carries a version (table schema_version), checked at open. An empty file receives
// the current tables; a version-1 file is upgraded in the same transaction (new columns, target
// URLs normalised, queues that now share a URL merged). Any other version, or a database without
// the version table, is refused.
//
// Thread-safety: called once, while the store opens, before any other use of the connection.
#pragma once

#include "src/common/error.h"
#include "src/common/log/logger.h"
#include "src/relay/store/sqlite/database.h"

namespace norvo::relay {

// Creates, checks or upgrades the schema of db in one transaction. Lines about an upgrade go to
// logger when given.
Status ensureSchema(sqlite::Database& db, Logger* logger);

}  // namespace norvo::relay
