#include "appliance/data/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
  const WalCheckpointer::Limits limits_{20, 200, 5ms, 5ms};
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

// While the thread copies the log and commits start it again, every reader
// still sees whole transactions: two writers each add ten rows and count the
// transaction, and readers check in every snapshot that the rows are ten
// times the count.
TEST_F(WalCheckpointerTest, ReadersSeeWholeTransactionsWhileTheLogIsCopiedAndRestarted) {
  connect().execute("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)");
  WalCheckpointer checkpointer([this] { return connect(); }, [] {}, limits_);
  std::atomic<int> writers_left{2}, torn{0}, snapshots{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      sqlite::Connection writer = connect();
      checkpointer.attach(writer);
      for (int t = 0; t < 150; ++t) {
        sqlite::Transaction transaction(writer);
        insert_rows(writer, (w * 150 + t) * 10, 10);
        writer.execute("UPDATE counter SET n = n + 1");
        transaction.commit();
      }
      --writers_left;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      sqlite::Connection reader = connect();
      while (writers_left > 0) {
        sqlite::Transaction snapshot(reader, /*immediate=*/false);
        sqlite::Statement rows = reader.prepare("SELECT count(*) FROM rows");
        sqlite::Statement count = reader.prepare("SELECT n FROM counter");
        if (!rows.step() || !count.step() || rows.integer(0) != 10 * count.integer(0)) ++torn;
        ++snapshots;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_GT(checkpointer.checkpoints(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM rows"), 3000);
  sqlite::Connection check = connect();
  sqlite::Statement integrity = check.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(integrity.step());
  EXPECT_EQ(integrity.text(0), "ok");
}

}  // namespace
}  // namespace varnholt::appliance
