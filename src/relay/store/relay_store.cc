#include "src/relay/store/relay_store.h"

#include "src/relay/store/sqlite_store.h"

namespace norvo::relay {

Status RelayStore::recordAttempt(const OutboxEntry& entry, bool done, const std::string& result,
                                 std::int64_t nowMs) {
  Result<std::vector<std::int64_t>> recorded = recordAttempts({AttemptRecord{
      .entry = entry, .done = done, .delivered = result == "delivered", .result = result,
      .atMs = nowMs}});
  if (!recorded) return fail(std::move(recorded.error()));
  return {};
}

Result<std::unique_ptr<RelayStore>> openStore(const std::string& db, const StoreOptions& options) {
  Result<std::unique_ptr<SqliteStore>> store = SqliteStore::open(db, options.fsync, options.logger);
  if (!store) return fail(std::move(store.error()));
  return std::unique_ptr<RelayStore>(std::move(*store));
}

}  // namespace norvo::relay
