#include "appliance/data/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/sqlite.h"
#include "support/run_binary.h"

namespace varnholt::appliance {
namespace {

using namespace std::chrono_literals;

class WalCheckpointerTest : public ::testing::Test {
 protected:
  WalCheckpointerTest() {
    sqlite::Connection connection = connect();
    connection.execute("PRAGMA journal_mode = WAL; CREATE TABLE rows (n INTEGER, pad TEXT)");
  }

  // Commits need not reach the disk here; what matters is the log's size.
  sqlite::Connection connect() const {
    sqlite::Connection connection(path().string());
    connection.execute("PRAGMA synchronous = OFF");
    return connection;
  }
  std::filesystem::path path() const { return dir_ / "log.db"; }

  static void insert_rows(sqlite::Connection& connection, int from, int count) {
    sqlite::Statement insert = connection.prepare("INSERT INTO rows (n, pad) VALUES (?1, ?2)");
    for (int n = from; n < from + count; ++n) {
      insert.bind(1, n).bind(2, std::string(3000, 'x')).run();  // a page a row, a commit each
    }
  }

  int64_t count(const std::string& sql) const {
    sqlite::Connection connection = connect();
    sqlite::Statement query = connection.prepare(sql);
    return query.step() ? query.integer(0) : -1;
  }

  varnholt::testing::TempDir dir_;
  const WalCheckpointer::Limits limits_{20, 200, 5ms};
};

// Without checkpoints this log would grow to thousands of pages; with them
// it keeps starting again from its beginning.
TEST_F(WalCheckpointerTest, KeepsTheLogBoundedWhileConnectionsCommit) {
  WalCheckpointer checkpointer([this] { return connect(); }, [] {}, limits_);
  sqlite::Connection writer = connect();
  checkpointer.attach(writer);
  // A reader that comes and goes, as the detection worker's snapshots do.
  sqlite::Connection reader = connect();
  for (int round = 0; round < 20; ++round) {
    insert_rows(writer, round * 200, 200);
    sqlite::Statement read = reader.prepare("SELECT count(*) FROM rows");
    ASSERT_TRUE(read.step());
    EXPECT_EQ(read.integer(0), (round + 1) * 200);
  }
  EXPECT_GT(checkpointer.checkpoints(), 0);
  // 200 pages before the committing connection copies the rest itself, a
  // few more while a restart waits for a reader: far below 4,000.
  const auto log_pages = std::filesystem::file_size(path().string() + "-wal") / 4096;
  EXPECT_LT(log_pages, 1000u) << log_pages;
  EXPECT_EQ(count("SELECT count(*) FROM rows"), 4000);
}

// The listener a connection holds outlives the checkpointer: later commits
// neither reach the gone object nor stop being checkpointed by SQLite's
// copying past the restart size.
TEST_F(WalCheckpointerTest, ConnectionOutlivingTheCheckpointerKeepsWorking) {
  sqlite::Connection writer = connect();
  {
    WalCheckpointer checkpointer([this] { return connect(); }, [] {}, limits_);
    checkpointer.attach(writer);
    insert_rows(writer, 0, 100);
  }
  insert_rows(writer, 100, 2000);
  EXPECT_EQ(count("SELECT count(*) FROM rows"), 2100);
  EXPECT_LT(std::filesystem::file_size(path().string() + "-wal") / 4096, 1000u);
}

}  // namespace
}  // namespace varnholt::appliance
