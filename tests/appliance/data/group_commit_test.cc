#include "appliance/data/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.h"
#include "support/run_binary.h"

namespace varnholt::appliance {
namespace {

using namespace std::chrono_literals;

class UnitFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GroupCommitTest : public ::testing::Test {
 protected:
  GroupCommitTest() {
    sqlite::Connection connection = connect();
    connection.execute(
        "PRAGMA journal_mode = WAL;"
        "CREATE TABLE rows (name TEXT PRIMARY KEY);"
        "CREATE TABLE parents (id INTEGER PRIMARY KEY);"
        "CREATE TABLE children (parent INTEGER REFERENCES parents(id)"
        "  DEFERRABLE INITIALLY DEFERRED);");
  }

  sqlite::Connection connect() const {
    sqlite::Connection connection((dir_ / "group.db").string());
    connection.execute("PRAGMA foreign_keys = ON");
    return connection;
  }

  static GroupCommit::Unit insert(const std::string& name) {
    return [name](sqlite::Connection& connection) {
      connection.prepare("INSERT INTO rows (name) VALUES (?1)").bind(1, name).run();
    };
  }

  std::vector<std::string> names() const {
    sqlite::Connection connection = connect();
    sqlite::Statement query = connection.prepare("SELECT name FROM rows ORDER BY name");
    std::vector<std::string> out;
    while (query.step()) out.push_back(query.text(0));
    return out;
  }

  // Runs `units` from threads of their own, started in order while a first
  // unit holds the transaction, so that all of them queue and then share
  // the next one. Returns "ok" or each unit's error message.
  std::vector<std::string> run_queued(const std::vector<GroupCommit::Unit>& units) {
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
      commit_.run([&](sqlite::Connection&) {
        started.set_value();
        released.wait();
      });
    });
    started.get_future().wait();
    std::vector<std::string> outcomes(units.size());
    std::vector<std::thread> callers;
    for (size_t i = 0; i < units.size(); ++i) {
      callers.emplace_back([&, i] {
        try {
          commit_.run(units[i]);
          outcomes[i] = "ok";
        } catch (const std::exception& error) {
          outcomes[i] = error.what();
        }
      });
      std::this_thread::sleep_for(30ms);  // queue in this order
    }
    release.set_value();
    holder.join();
    for (auto& caller : callers) caller.join();
    return outcomes;
  }

  varnholt::testing::TempDir dir_;
  GroupCommit commit_{[this] { return connect(); }};
};

TEST_F(GroupCommitTest, QueuedUnitsShareOneTransaction) {
  EXPECT_EQ(run_queued({insert("a"), insert("b"), insert("c")}),
            (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(commit_.transactions(), 2);  // the holder's, then the three together
}

TEST_F(GroupCommitTest, FailingUnitIsUndoneAloneAndGetsItsOwnError) {
  const GroupCommit::Unit throws = [](sqlite::Connection& connection) {
    connection.execute("INSERT INTO rows (name) VALUES ('written before failing')");
    throw UnitFailed("unit failed");
  };
  const std::vector<std::string> outcomes =
      run_queued({insert("a"), throws, insert("a"), insert("c")});
  EXPECT_EQ(outcomes[0], "ok");
  EXPECT_EQ(outcomes[1], "unit failed");
  EXPECT_NE(outcomes[2].find("UNIQUE constraint failed"), std::string::npos) << outcomes[2];
  EXPECT_EQ(outcomes[3], "ok");
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c"}));

  // The exception itself reaches the caller, not a copy of its message.
  EXPECT_THROW(commit_.run(throws), UnitFailed);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(GroupCommitTest, FailedCommitFailsEveryUnitAndStoresNothing) {
  const GroupCommit::Unit orphan = [](sqlite::Connection& connection) {
    connection.execute("INSERT INTO children (parent) VALUES (42)");  // checked at COMMIT
  };
  const std::vector<std::string> outcomes = run_queued({insert("a"), orphan, insert("c")});
  for (const auto& outcome : outcomes) {
    EXPECT_NE(outcome.find("FOREIGN KEY constraint failed"), std::string::npos) << outcome;
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(GroupCommitTest, AbandonedTransactionFailsEarlierUnitsAndRequeuesLaterOnes) {
  // As SQLite does after an I/O error or a full disk: the transaction is
  // gone when the unit's error arrives.
  const GroupCommit::Unit abandons = [](sqlite::Connection& connection) {
    connection.execute("ROLLBACK");
    throw UnitFailed("disk I/O error");
  };
  const std::vector<std::string> outcomes = run_queued({insert("a"), abandons, insert("c")});
  EXPECT_EQ(outcomes, (std::vector<std::string>{"disk I/O error", "disk I/O error", "ok"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"c"}));
}

TEST_F(GroupCommitTest, UnreachableDatabaseFailsTheCaller) {
  GroupCommit broken([] {
    sqlite::Connection::Options options;
    options.create = false;
    return sqlite::Connection("/nonexistent/dir/x.db", options);
  });
  EXPECT_THROW(broken.run(insert("a")), sqlite::SqliteError);
  EXPECT_EQ(broken.transactions(), 0);
}

TEST_F(GroupCommitTest, UnitCannotStartAnotherWrite) {
  EXPECT_THROW(commit_.run([&](sqlite::Connection&) { commit_.run(insert("inner")); }),
               std::logic_error);
  EXPECT_TRUE(names().empty());
  commit_.run(insert("after"));
  EXPECT_EQ(names(), (std::vector<std::string>{"after"}));
}

// With a flush, the writer goes on while the flusher works, and a caller
// returns only once a flush that began after its commit has ended.
TEST_F(GroupCommitTest, CallersReturnOnlyAfterAFlushThatCoversThem) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> flushes{0};
  GroupCommit flushed([this] { return connect(); }, [] {},
                      [&] {
                        ++flushes;
                        released.wait();
                      });
  const auto wait_for_names = [&](const std::vector<std::string>& expected) {
    for (int i = 0; i < 500 && names() != expected; ++i) std::this_thread::sleep_for(10ms);
    return names();
  };

  auto first = std::async(std::launch::async, [&] { flushed.run(insert("a")); });
  EXPECT_EQ(wait_for_names({"a"}), (std::vector<std::string>{"a"}));  // committed
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);      // not yet on the disk
  // The flush does not hold the writer: the next unit commits meanwhile.
  auto second = std::async(std::launch::async, [&] { flushed.run(insert("b")); });
  EXPECT_EQ(wait_for_names({"a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);

  release.set_value();
  first.get();
  second.get();
  EXPECT_EQ(flushes.load(), 2);  // the second commit came after the first flush began
}

TEST_F(GroupCommitTest, FailedFlushFailsTheCallersItCoveredOnly) {
  std::atomic<bool> fail{true};
  GroupCommit flushed([this] { return connect(); }, [] {},
                      [&] {
                        if (fail.exchange(false))
                          throw std::runtime_error("could not flush the write-ahead log");
                      });
  try {
    flushed.run(insert("a"));
    ADD_FAILURE() << "a unit whose flush failed was reported as stored";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "could not flush the write-ahead log");
  }
  // Committed, but not known to be on the disk: the caller was told so.
  EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
  EXPECT_NO_THROW(flushed.run(insert("b")));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(GroupCommitTest, ManyThreadsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) commit_.run(insert(std::to_string(t * 100 + i)));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(names().size(), 150u);
  EXPECT_LE(commit_.transactions(), 150);

  // The same through a flusher: every caller returns, after a flush.
  std::atomic<int> flushes{0};
  {
    GroupCommit flushed([this] { return connect(); }, [] {}, [&] { ++flushes; });
    threads.clear();
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) flushed.run(insert("flushed " + std::to_string(t * 100 + i)));
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(flushes.load(), flushed.transactions());
  }
  EXPECT_EQ(names().size(), 300u);
}

}  // namespace
}  // namespace varnholt::appliance
