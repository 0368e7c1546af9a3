#include "base/sqlite.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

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

}  // namespace
}  // namespace varnholt::sqlite
