// Running a relay test against each store: an SQLite file and a PostgreSQL database (a fresh one
// per test from the program's server; those cases are skipped with a message where PostgreSQL
// is not installed).
//
//   class MyTest : public test::StoreKindTest {};
//   TEST_P(MyTest, Something) { std::unique_ptr<RelayStore> store = openTestStore(); ... }
//   INSTANTIATE_STORE_KINDS(MyTest);
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/relay/store/relay_store.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/postgres_server.h"

namespace norvo::relay::test {

enum class StoreKind { kSqlite, kPostgres };

inline std::string storeKindName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::kSqlite ? "Sqlite" : "Postgres";
}

class StoreKindTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::kSqlite) {
      db_ = dir_.file("relay.db");
      return;
    }
    NORVO_REQUIRE_POSTGRES(server);
    Result<norvo::test::PostgresDatabase> database = server.createDatabase();
    ASSERT_TRUE(database) << database.error().text();
    db_ = database->uri();
  }

  // The store of this test's database, opened again on every call (a restart).
  std::unique_ptr<RelayStore> openTestStore(const StoreOptions& options = {}) {
    Result<std::unique_ptr<RelayStore>> store = openStore(db_, options);
    EXPECT_TRUE(store) << store.error().text();
    return store ? std::move(*store) : nullptr;
  }

  bool postgres() const { return GetParam() == StoreKind::kPostgres; }

  TempDir dir_;
  std::string db_;  // the --db value
};

}  // namespace norvo::relay::test

#define INSTANTIATE_STORE_KINDS(suite)                                                     \
  INSTANTIATE_TEST_SUITE_P(Stores, suite,                                                  \
                           ::testing::Values(::norvo::relay::test::StoreKind::kSqlite,     \
                                             ::norvo::relay::test::StoreKind::kPostgres),  \
                           ::norvo::relay::test::storeKindName)
