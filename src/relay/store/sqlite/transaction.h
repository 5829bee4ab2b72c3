// A write transaction that rolls back unless committed.
//
// begin() starts it with BEGIN IMMEDIATE, taking the database's write lock at once, so that it
// cannot fail halfway on a lock another writer took first. Every return path that does not reach
// commit() rolls the work back when the guard goes out of scope; an error built in the return
// statement still carries SQLite's message of the failure, as it is made before the rollback.
//
// Thread-safety: as its Database's.
#pragma once

#include "src/common/error.h"
#include "src/relay/store/sqlite/database.h"

namespace norvo::relay::sqlite {

class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Makes the work durable. On failure the work is rolled back and the commit's error returned.
  Status commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}

  Database* db_;  // nullptr once committed (or moved from)
};

}  // namespace norvo::relay::sqlite
