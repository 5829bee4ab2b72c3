#include "src/relay/store/sqlite/transaction.h"

#include <utility>

namespace norvo::relay::sqlite {

Result<Transaction> Transaction::begin(Database& db) {
  if (Status s = db.exec("BEGIN IMMEDIATE"); !s) return fail(std::move(s.error()));
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) db_->execIgnoringErrors("ROLLBACK");
}

Status Transaction::commit() {
  Database* db = std::exchange(db_, nullptr);
  Status committed = db->exec("COMMIT");
  if (!committed) db->execIgnoringErrors("ROLLBACK");
  return committed;
}

}  // namespace norvo::relay::sqlite
