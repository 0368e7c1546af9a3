#include "base/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "support/run_binary.h"

namespace varnholt::sqlite {
namespace {

// A cached statement is the same prepared statement on every use, so whatever
// the previous use left (a half-read result, bindings) must be gone, and it
// must keep working when the connection object that owns it moves.
TEST(CachedStatement, EachUseStartsFreshAndSurvivesAMovedConnection) {
  Connection original(":memory:");
  original.execute("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3);");
  constexpr const char* kSql = "SELECT n FROM t WHERE n >= coalesce(?1, 0) ORDER BY n";

  Statement& first = original.cached(kSql);
  first.bind(1, int64_t{2});
  ASSERT_TRUE(first.step());
  EXPECT_EQ(first.integer(0), 2);  // left mid-result, with a binding

  Connection moved(std::move(original));
  Statement& again = moved.cached(kSql);
  EXPECT_EQ(&again, &first);
  std::vector<int64_t> all;
  while (again.step()) all.push_back(again.integer(0));
  EXPECT_EQ(all, (std::vector<int64_t>{1, 2, 3}));  // unbound: every row from the start

  // Transactions and savepoints run from the same cache, nested and repeated.
  for (int round = 0; round < 2; ++round) {
    Transaction transaction(moved);
    {
      Savepoint kept(moved);
      moved.prepare("INSERT INTO t VALUES (10)").run();
      kept.release();
    }
    {
      Savepoint undone(moved);
      moved.prepare("INSERT INTO t VALUES (20)").run();
    }
    transaction.commit();
  }
  Statement& count = moved.cached("SELECT count(*) FROM t WHERE n >= 10");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer(0), 2);
}

class WriteGateTest : public ::testing::Test {
 protected:
  Connection open(const std::shared_ptr<WriteGate>& gate, int timeout_ms = 20000) const {
    Connection::Options options;
    options.busy_timeout_ms = timeout_ms;
    options.write_gate = gate;
    Connection connection((dir_ / "gate.db").string(), options);
    connection.execute("PRAGMA journal_mode = WAL");
    return connection;
  }
  static int64_t scalar(Connection& connection, const char* sql) {
    Statement query = connection.prepare(sql);
    return query.step() ? query.integer(0) : -1;
  }

  varnholt::testing::TempDir dir_;
};

// Writers that take turns in the gate, and one beside it that meets them only
// at SQLite's lock, all read-modify-write one counter: no update is lost,
// and no one fails while the others hold the lock for short moments.
TEST_F(WriteGateTest, GatedAndUngatedWritersLoseNoUpdate) {
  auto gate = std::make_shared<WriteGate>();
  {
    Connection setup = open(nullptr);
    setup.execute("CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0);");
  }
  constexpr int kThreads = 4, kRounds = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, gated = t != 0] {
      try {
        Connection connection = open(gated ? gate : nullptr);
        for (int i = 0; i < kRounds; ++i) {
          Transaction transaction(connection);
          const int64_t n = scalar(connection, "SELECT n FROM counter");
          connection.prepare("UPDATE counter SET n = ?1").bind(1, n + 1).run();
          if (i % 3 == 0) continue;  // rolled back: leaves the gate too
          transaction.commit();
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  Connection check = open(nullptr);
  EXPECT_EQ(scalar(check, "SELECT n FROM counter"), kThreads * (kRounds - kRounds / 3));
}

// A thread that already holds the gate through one connection is not made to
// wait for itself: SQLite's lock answers, as it would without the gate. A
// gate held by another thread past the busy timeout is SQLite's busy error.
TEST_F(WriteGateTest, HolderIsNotBlockedByItselfAndAWaitEndsAtTheBusyTimeout) {
  auto gate = std::make_shared<WriteGate>();
  Connection first = open(gate, 100);
  Connection second = open(gate, 100);
  first.execute("CREATE TABLE t (n INTEGER)");
  {
    Transaction holding(first);
    try {
      Transaction nested(second);
      FAIL() << "SQLite's lock is held by the first connection";
    } catch (const SqliteError& error) {
      EXPECT_TRUE(error.is_busy()) << error.what();
    }
    std::thread other([&] {
      Connection third = open(gate, 100);
      try {
        Transaction waiting(third);
        ADD_FAILURE() << "the gate is held";
      } catch (const SqliteError& error) {
        EXPECT_TRUE(error.is_busy()) << error.what();
      }
    });
    other.join();
    holding.commit();
  }
  Transaction after(second);  // the gate was left at the commit
  after.commit();
}

}  // namespace
}  // namespace varnholt::sqlite
