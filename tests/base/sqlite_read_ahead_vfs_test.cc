#include "base/sqlite_read_ahead_vfs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sqlite.h"
#include "support/run_binary.h"

namespace varnholt::sqlite {
namespace {

std::vector<std::string> rows(Connection& connection, const std::string& sql) {
  Statement query = connection.prepare(sql);
  std::vector<std::string> out;
  while (query.step()) out.push_back(query.text(0));
  return out;
}

Connection through_layer(const std::string& path) {
  Connection::Options options;
  options.create = false;
  options.vfs = read_ahead_vfs();
  return Connection(path, options);
}

// A file of several buffers' worth (about 5 MiB) whose size is no multiple
// of a buffer, with a table and an index read in different orders.
class ReadAheadTest : public ::testing::Test {
 protected:
  ReadAheadTest() : path_((dir_.path() / "data.db").string()) {
    Connection connection(path_);
    connection.execute(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, tag TEXT, payload BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO t SELECT i, hex(randomblob(8)), randomblob(1000 + i % 37) FROM n;"
        "CREATE INDEX t_tag ON t (tag);");
  }
  varnholt::testing::TempDir dir_;
  std::string path_;
};

TEST_F(ReadAheadTest, ReadsWhatTheFileHolds) {
  Connection plain(path_);
  Connection ahead = through_layer(path_);
  for (const char* sql : {"SELECT id || ':' || tag || ':' || hex(payload) FROM t ORDER BY id",
                          "SELECT id || ':' || tag FROM t ORDER BY tag",
                          "SELECT id || ':' || length(payload) FROM t ORDER BY id DESC"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(rows(ahead, sql), rows(plain, sql));
  }
  EXPECT_EQ(rows(ahead, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// What the handle writes, and what another connection commits between two
// of its transactions, is what it reads next.
TEST_F(ReadAheadTest, ReadsAfterWritesSeeTheNewBytes) {
  Connection ahead = through_layer(path_);
  const std::string sum = "SELECT sum(length(payload)) FROM t";
  const std::vector<std::string> before = rows(ahead, sum);
  ahead.execute("UPDATE t SET payload = zeroblob(10) WHERE id % 2 = 0");
  const std::vector<std::string> mine = rows(ahead, sum);
  EXPECT_NE(mine, before);
  {
    Connection plain(path_);
    EXPECT_EQ(rows(plain, sum), mine);
    plain.execute("UPDATE t SET payload = zeroblob(20) WHERE id % 2 = 1");
    EXPECT_EQ(rows(ahead, sum), rows(plain, sum));
  }
  EXPECT_EQ(rows(ahead, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace varnholt::sqlite
