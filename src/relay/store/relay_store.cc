#include "src/relay/store/relay_store.h"

#include "src/relay/store/postgres_store.h"
#include "src/relay/store/sqlite_store.h"

namespace norvo::relay {

Result<AcceptResult> RelayStore::acceptEvent(const std::string& deliveryId,
                                             const wakeupEvent& event, std::int64_t nowMs) {
  std::vector<Result<AcceptResult>> results =
      acceptEvents({Intake{.deliveryId = deliveryId, .event = event, .nowMs = nowMs}});
  return std::move(results.front());
}

Result<std::optional<OutboxEntry>> RelayStore::nextFor(const std::string& url) {
  Result<std::vector<std::vector<OutboxEntry>>> claimed = claim({url}, 1);
  if (!claimed) return fail(std::move(claimed.error()));
  if (claimed->empty() || claimed->front().empty()) return std::optional<OutboxEntry>();
  return std::move(claimed->front().front());
}

Status RelayStore::recordAttempt(const OutboxEntry& entry, bool done, const std::string& result,
                                 std::int64_t nowMs) {
  Result<RecordedAttempts> recorded = recordAttempts({AttemptRecord{
      .entry = entry, .done = done, .delivered = result == "delivered", .result = result,
      .atMs = nowMs}});
  if (!recorded) return fail(std::move(recorded.error()));
  return {};
}

bool isPostgresUri(std::string_view db) {
  return db.starts_with("postgres://") || db.starts_with("postgresql://");
}

std::string maskDbPassword(std::string_view db) {
  std::string out(db);
  constexpr std::string_view kMask = "***";
  // scheme://user:password@host...
  if (const std::size_t scheme = out.find("://"); scheme != std::string::npos) {
    const std::size_t start = scheme + 3;
    const std::size_t authorityEnd = out.find_first_of("/?#", start);
    const std::size_t at = out.rfind('@', authorityEnd == std::string::npos ? out.size()
                                                                            : authorityEnd - 1);
    if (at != std::string::npos && at >= start) {
      const std::size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, kMask);
    }
  }
  // ...?password=secret&...
  for (std::size_t from = 0;;) {
    std::size_t found = std::string::npos;
    for (std::size_t i = from; i + 9 <= out.size(); ++i) {
      if ((i == 0 || out[i - 1] == '?' || out[i - 1] == '&') &&
          std::string_view(out).substr(i, 9) == "password=") {
        found = i;
        break;
      }
    }
    if (found == std::string::npos) break;
    const std::size_t value = found + 9;
    const std::size_t end = std::min(out.find('&', value), out.size());
    out.replace(value, end - value, kMask);
    from = value + kMask.size();
  }
  return out;
}

Result<std::unique_ptr<RelayStore>> openStore(const std::string& db, const StoreOptions& options) {
  if (isPostgresUri(db)) {
    Result<std::unique_ptr<PostgresStore>> store =
        PostgresStore::open(db, options.password, options.logger);
    if (!store) return fail(std::move(store.error()));
    return std::unique_ptr<RelayStore>(std::move(*store));
  }
  Result<std::unique_ptr<SqliteStore>> store = SqliteStore::open(db, options.fsync, options.logger);
  if (!store) {
    // A file name that looks like a URI with a password (a misspelt scheme) is shown masked.
    const std::string shown = maskDbPassword(db);
    if (shown == db) return fail(std::move(store.error()));
    std::string text = store.error().text();
    for (std::size_t at = text.find(db); at != std::string::npos; at = text.find(db, at)) {
      text.replace(at, db.size(), shown);
      at += shown.size();
    }
    return fail(Error(std::move(text), store.error().kind()));
  }
  return std::unique_ptr<RelayStore>(std::move(*store));
}

}  // namespace norvo::relay
