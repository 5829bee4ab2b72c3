#include "src/relay/store/sqlite_checkpointer.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/relay/store/sqlite/database.h"
#include "src/relay/store/sqlite/statement.h"
#include "src/relay/store/sqlite/transaction.h"
#include "tests/relay/relay_fixture.h"

namespace norvo::relay {
namespace {

using test::TempDir;

off_t fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Under a writer that commits without a pause, the passes run on the checkpointer's thread, the
// log stays within its bound (SQLite's own checkpoints would let it reach 1,000 pages) and can be
// truncated, and every row committed is there once the file is opened again.
TEST(SqliteCheckpointerTest, KeepsTheLogBoundedWithoutTheWriterCheckpointing) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  constexpr int kRows = 600;
  const std::string row(3000, 'x');  // about one page of the log per commit
  {
    sqlite::Database writer;
    ASSERT_TRUE(writer.open(path, false));
    ASSERT_TRUE(writer.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL)"));
    const SqliteCheckpointer::Limits limits{.passFrames = 20, .maxFrames = 100};
    Result<std::unique_ptr<SqliteCheckpointer>> checkpointer =
        SqliteCheckpointer::start(writer, path, false, limits);
    ASSERT_TRUE(checkpointer) << checkpointer.error().text();
    Result<sqlite::Statement> insert = writer.prepare("INSERT INTO t(body) VALUES(?1)",
                                                      "preparing",
                                                      sqlite::Database::Lifetime::kConnection);
    ASSERT_TRUE(insert) << insert.error().text();

    off_t largestLog = 0;
    for (int i = 0; i < kRows; ++i) {
      (*checkpointer)->restartIfDue();
      Result<sqlite::Transaction> transaction = sqlite::Transaction::begin(writer);
      ASSERT_TRUE(transaction) << transaction.error().text();
      sqlite::Use use(*insert);
      use.text(1, row);
      ASSERT_TRUE(use.run());
      ASSERT_TRUE(transaction->commit());
      largestLog = std::max(largestLog, fileSize(path + "-wal"));
    }
    EXPECT_GT((*checkpointer)->passes(), 0);
    // The bound, a commit past it and the log's header.
    const off_t page = 4096 + 24;
    EXPECT_LE(largestLog, (limits.maxFrames + 8) * page + 32) << largestLog;
    // Between passes or during one, the writer can give the log's space back.
    EXPECT_TRUE((*checkpointer)->truncate());
    EXPECT_EQ(fileSize(path + "-wal"), 0);
  }
  sqlite::Database reopened;
  ASSERT_TRUE(reopened.open(path, false));
  Result<std::optional<std::int64_t>> count = reopened.queryInt("SELECT count(*) FROM t", "counting");
  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(*count, kRows);
}

}  // namespace
}  // namespace norvo::relay
