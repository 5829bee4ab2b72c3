#include "src/relay/store/sqlite/transaction.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/relay/store/sqlite/database.h"
#include "src/relay/store/sqlite/statement.h"
#include "tests/relay/relay_fixture.h"

namespace norvo::relay::sqlite {
namespace {

using test::TempDir;

std::vector<std::string> names(Database& db) {
  Result<Statement> select = db.prepare("SELECT name FROM t ORDER BY name", "reading");
  EXPECT_TRUE(select) << select.error().text();
  std::vector<std::string> out;
  Use use(*select);
  EXPECT_TRUE(use.rows([&](Use& row) { out.push_back(row.columnText(0)); }));
  return out;
}

Status insert(Database& db, Statement& statement, const std::string& name) {
  Use use(statement);
  use.text(1, name);
  if (!use.run()) return fail(db.error("inserting"));
  return {};
}

// Every way out of a transaction but commit() leaves the database as it was: an early return
// on an error as much as the end of the scope. The errors name the file and keep SQLite's
// message of the failure.
TEST(SqliteTransactionTest, RollsBackUnlessCommitted) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  Database db;
  ASSERT_TRUE(db.open(path, false));
  ASSERT_TRUE(db.exec("CREATE TABLE t(name TEXT PRIMARY KEY)"));
  Result<Statement> statement = db.prepare("INSERT INTO t(name) VALUES(?1)", "preparing",
                                           Database::Lifetime::kConnection);
  ASSERT_TRUE(statement) << statement.error().text();

  {
    Result<Transaction> transaction = Transaction::begin(db);
    ASSERT_TRUE(transaction) << transaction.error().text();
    ASSERT_TRUE(insert(db, *statement, "left in scope"));
  }
  auto failsHalfway = [&]() -> Status {
    Result<Transaction> transaction = Transaction::begin(db);
    if (!transaction) return fail(std::move(transaction.error()));
    if (Status s = insert(db, *statement, "first"); !s) return s;
    if (Status s = insert(db, *statement, "first"); !s) return s;  // the key again
    return transaction->commit();
  };
  Status failed = failsHalfway();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "relay database " + path + ": inserting: UNIQUE constraint failed: t.name");
  EXPECT_EQ(names(db), std::vector<std::string>{});

  {
    Result<Transaction> transaction = Transaction::begin(db);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(insert(db, *statement, "kept"));
    ASSERT_TRUE(transaction->commit());
  }
  EXPECT_EQ(names(db), std::vector<std::string>{"kept"});

  // A use that ends before the last row leaves the statement ready for the next one.
  Result<Statement> select = db.prepare("SELECT name FROM t", "reading");
  ASSERT_TRUE(select);
  for (int round = 0; round < 2; ++round) {
    Use use(*select);
    ASSERT_EQ(use.step(), SQLITE_ROW) << "round " << round;
    EXPECT_EQ(use.columnText(0), "kept");
  }

  Status bad = db.exec("SELECT * FROM missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "relay database " + path + ": SELECT * FROM missing: no such table: missing");
}

}  // namespace
}  // namespace norvo::relay::sqlite
