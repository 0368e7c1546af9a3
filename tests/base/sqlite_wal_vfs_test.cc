#include "base/sqlite_wal_vfs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.h"
#include "support/run_binary.h"

namespace varnholt::sqlite {
namespace {

constexpr int kRowsPerTransaction = 150;

// What reaches the disk layer under ours, for logs: made the default file
// layer before any test runs, so the buffered layer is built over it. Each
// entry is a write's offset, or -1 for a sync.
class LogTrace : public ::testing::Environment {
 public:
  static std::vector<int64_t> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
  }
  static void record(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
    entries_.clear();
  }

  void SetUp() override {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "varnholt-log-trace";
    vfs_.szOsFile = static_cast<int>(sizeof(Traced)) + base_->szOsFile;
    vfs_.xOpen = open;
    ASSERT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }

 private:
  struct Traced {
    sqlite3_file base;
    bool log;
  };
  static sqlite3_file* inner(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<Traced*>(file) + 1);
  }
  static void add(sqlite3_file* file, int64_t entry) {
    if (!reinterpret_cast<Traced*>(file)->log) return;
    std::lock_guard lock(mutex_);
    if (recording_) entries_.push_back(entry);
  }
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
    Traced* traced = reinterpret_cast<Traced*>(file);
    traced->log = (flags & SQLITE_OPEN_WAL) != 0;
    sqlite3_file* f = inner(file);
    f->pMethods = nullptr;
    const int rc = base_->xOpen(base_, name, f, flags, out);
    if (f->pMethods == nullptr) {
      traced->base.pMethods = nullptr;
      return rc;
    }
    static sqlite3_io_methods methods;
    static std::once_flag once;
    std::call_once(once, [&] {
      methods = *f->pMethods;
      methods.xClose = [](sqlite3_file* t) { return inner(t)->pMethods->xClose(inner(t)); };
      methods.xRead = [](sqlite3_file* t, void* out, int n, sqlite3_int64 at) {
        return inner(t)->pMethods->xRead(inner(t), out, n, at);
      };
      methods.xWrite = [](sqlite3_file* t, const void* data, int n, sqlite3_int64 at) {
        add(t, at);
        return inner(t)->pMethods->xWrite(inner(t), data, n, at);
      };
      methods.xTruncate = [](sqlite3_file* t, sqlite3_int64 size) {
        return inner(t)->pMethods->xTruncate(inner(t), size);
      };
      methods.xSync = [](sqlite3_file* t, int flags) {
        add(t, -1);
        return inner(t)->pMethods->xSync(inner(t), flags);
      };
      methods.xFileSize = [](sqlite3_file* t, sqlite3_int64* size) {
        return inner(t)->pMethods->xFileSize(inner(t), size);
      };
      methods.xLock = [](sqlite3_file* t, int level) {
        return inner(t)->pMethods->xLock(inner(t), level);
      };
      methods.xUnlock = [](sqlite3_file* t, int level) {
        return inner(t)->pMethods->xUnlock(inner(t), level);
      };
      methods.xCheckReservedLock = [](sqlite3_file* t, int* out) {
        return inner(t)->pMethods->xCheckReservedLock(inner(t), out);
      };
      methods.xFileControl = [](sqlite3_file* t, int op, void* arg) {
        return inner(t)->pMethods->xFileControl(inner(t), op, arg);
      };
      methods.xSectorSize = [](sqlite3_file* t) {
        return inner(t)->pMethods->xSectorSize(inner(t));
      };
      methods.xDeviceCharacteristics = [](sqlite3_file* t) {
        return inner(t)->pMethods->xDeviceCharacteristics(inner(t));
      };
      methods.xShmMap = [](sqlite3_file* t, int page, int size, int extend,
                           void volatile** out) {
        return inner(t)->pMethods->xShmMap(inner(t), page, size, extend, out);
      };
      methods.xShmLock = [](sqlite3_file* t, int offset, int n, int flags) {
        return inner(t)->pMethods->xShmLock(inner(t), offset, n, flags);
      };
      methods.xShmBarrier = [](sqlite3_file* t) { inner(t)->pMethods->xShmBarrier(inner(t)); };
      methods.xShmUnmap = [](sqlite3_file* t, int remove) {
        return inner(t)->pMethods->xShmUnmap(inner(t), remove);
      };
      methods.xFetch = [](sqlite3_file* t, sqlite3_int64 at, int n, void** out) {
        return inner(t)->pMethods->xFetch(inner(t), at, n, out);
      };
      methods.xUnfetch = [](sqlite3_file* t, sqlite3_int64 at, void* page) {
        return inner(t)->pMethods->xUnfetch(inner(t), at, page);
      };
    });
    traced->base.pMethods = &methods;
    return rc;
  }

  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline std::mutex mutex_;
  static inline bool recording_ = false;
  static inline std::vector<int64_t> entries_;
};
::testing::Environment* const log_trace = ::testing::AddGlobalTestEnvironment(new LogTrace);

class BufferedWalTest : public ::testing::Test {
 protected:
  BufferedWalTest() {
    Connection connection = open(false);
    connection.execute(
        "PRAGMA journal_mode = WAL;"
        "CREATE TABLE ledger (tx INTEGER NOT NULL, k INTEGER NOT NULL, pad TEXT NOT NULL);"
        "CREATE INDEX ledger_pad ON ledger(pad);"
        "CREATE TABLE counter (n INTEGER NOT NULL);"
        "INSERT INTO counter VALUES (0);");
  }

  // A connection through the buffered layer or the default one. A tiny page
  // cache makes every transaction write pages to the log before its commit,
  // and a short automatic checkpoint makes the log restart from its start.
  Connection open(bool buffered) const {
    Connection::Options options;
    options.busy_timeout_ms = 20000;
    if (buffered) options.vfs = buffered_wal_vfs();
    Connection connection((dir_ / "ledger.db").string(), options);
    connection.execute(
        "PRAGMA synchronous = FULL; PRAGMA cache_size = 10;"
        " PRAGMA wal_autocheckpoint = 40");
    return connection;
  }

  // Inserts one transaction's rows (with index keys that scatter over the
  // index) and counts it.
  static void write_transaction(Connection& connection, int tx) {
    Statement insert = connection.prepare("INSERT INTO ledger (tx, k, pad) VALUES (?1, ?2, ?3)");
    for (int k = 0; k < kRowsPerTransaction; ++k) {
      const std::string pad =
          std::to_string((int64_t{tx} * 7919 + k * 104729) % 100003) + std::string(200, 'x');
      insert.bind(1, tx).bind(2, k).bind(3, pad).run();
    }
    connection.execute("UPDATE counter SET n = n + 1");
  }

  std::string scalar(Connection& connection, const std::string& sql) const {
    Statement query = connection.prepare(sql);
    return query.step() ? query.text(0) : "<none>";
  }

  varnholt::testing::TempDir dir_;
};

// The layer is safe only with every commit synced before it is published, so
// no connection through it may run with less.
TEST_F(BufferedWalTest, ConnectionsThroughTheLayerKeepFullSync) {
  Connection connection = open(true);
  EXPECT_EQ(scalar(connection, "PRAGMA synchronous"), "2");
  for (const char* lower :
       {"PRAGMA synchronous = NORMAL", "PRAGMA synchronous = off", "PRAGMA main.synchronous = 1"}) {
    EXPECT_THROW(connection.execute(lower), SqliteError) << lower;
  }
  EXPECT_NO_THROW(connection.execute("PRAGMA synchronous = EXTRA"));
  EXPECT_EQ(scalar(connection, "PRAGMA synchronous"), "3");
  Connection plain = open(false);
  EXPECT_NO_THROW(plain.execute("PRAGMA synchronous = NORMAL"));
}

// Writers through both layers, with rolled-back transactions that had
// already written frames, and readers that check every snapshot they see.
TEST_F(BufferedWalTest, WritersOfBothLayersAndReadersAgree) {
  std::mutex committed_mutex;
  std::set<int> committed;
  std::atomic<bool> writing{true};
  std::atomic<int> inconsistent{0}, snapshots{0};

  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      Connection connection = open(w != 2);
      for (int i = 0; i < 30; ++i) {
        const int tx = w * 1000 + i;
        connection.execute("BEGIN IMMEDIATE");
        write_transaction(connection, tx);
        if (i % 3 == 2) {
          connection.execute("ROLLBACK");
          // Let the other writers write where this transaction's frames were
          // before this connection touches the log again.
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
        } else {
          connection.execute("COMMIT");
          std::lock_guard lock(committed_mutex);
          committed.insert(tx);
        }
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      Connection connection = open(r == 0);
      while (writing) {
        connection.execute("BEGIN");
        const int64_t rows = std::stoll(scalar(connection, "SELECT COUNT(*) FROM ledger"));
        const int64_t counted = std::stoll(scalar(connection, "SELECT n FROM counter"));
        const std::string partial =
            scalar(connection,
                   "SELECT COUNT(*) FROM (SELECT tx FROM ledger GROUP BY tx HAVING COUNT(*) != " +
                       std::to_string(kRowsPerTransaction) + ")");
        connection.execute("COMMIT");
        if (rows != counted * kRowsPerTransaction || partial != "0") ++inconsistent;
        ++snapshots;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing = false;
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(inconsistent, 0);
  EXPECT_GT(snapshots, 0);
  Connection check = open(false);
  EXPECT_EQ(scalar(check, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(check, "SELECT n FROM counter"), std::to_string(committed.size()));
  std::set<int> stored;
  Statement query = check.prepare("SELECT DISTINCT tx FROM ledger");
  while (query.step()) stored.insert(static_cast<int>(query.integer(0)));
  EXPECT_EQ(stored, committed);
}

// A transaction that wrote frames and rolled back leaves nothing behind that
// could land, later, on the frames of the next writer's commit.
TEST_F(BufferedWalTest, RolledBackFramesNeverOverwriteLaterCommits) {
  Connection first = open(true);
  Connection second = open(true);
  for (int round = 0; round < 3; ++round) {
    first.execute("BEGIN IMMEDIATE");
    write_transaction(first, 1000 + round);
    first.execute("ROLLBACK");
    second.execute("BEGIN IMMEDIATE");
    write_transaction(second, round);
    second.execute("COMMIT");
    EXPECT_EQ(scalar(first, "SELECT COUNT(*) FROM ledger"),
              std::to_string((round + 1) * kRowsPerTransaction));
  }
  Connection check = open(false);
  EXPECT_EQ(scalar(check, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(check, "SELECT group_concat(DISTINCT tx) FROM ledger"), "0,1,2");
}

// A process killed at any moment leaves every transaction it reported as
// committed, and nothing of any other: also when its commits leave the flush
// to a sync_log_file() after the write lock is released (the log restarts
// and is checkpointed meanwhile, through the short automatic checkpoint).
TEST_F(BufferedWalTest, CommittedTransactionsSurviveAKill) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "flush after the commit" : "flush in the commit");
    std::set<int> reported;
    for (int round = 0; round < 4; ++round) {
      int pipe_fds[2];
      ASSERT_EQ(::pipe(pipe_fds), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(pipe_fds[0]);
        Connection connection = open(true);
        for (int i = 0;; ++i) {
          const int tx = round * 100000 + i;
          connection.execute("BEGIN IMMEDIATE");
          write_transaction(connection, tx);
          if (deferred) {
            {
              DeferredLogSync flush_later;
              connection.execute("COMMIT");
            }
            sync_log_file((dir_ / "ledger.db-wal").string());
          } else {
            connection.execute("COMMIT");
          }
          if (::write(pipe_fds[1], &tx, sizeof tx) != sizeof tx) ::_exit(1);
        }
      }
      ::close(pipe_fds[1]);
      int tx = 0, seen = 0;
      // Kill it at a different point of its loop each round.
      while (seen < 3 + round * 2 && ::read(pipe_fds[0], &tx, sizeof tx) == sizeof tx) {
        reported.insert(tx);
        ++seen;
      }
      ::usleep(1000 * (round * 7 % 5));
      ::kill(child, SIGKILL);
      while (::read(pipe_fds[0], &tx, sizeof tx) == sizeof tx) reported.insert(tx);
      ::close(pipe_fds[0]);
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status));

      Connection check = open(false);
      EXPECT_EQ(scalar(check, "PRAGMA integrity_check"), "ok");
      std::set<int> stored;
      Statement query = check.prepare("SELECT tx, COUNT(*) FROM ledger GROUP BY tx");
      while (query.step()) {
        EXPECT_EQ(query.integer(1), kRowsPerTransaction)
            << "partial transaction " << query.integer(0);
        stored.insert(static_cast<int>(query.integer(0)));
      }
      // The last commit may have landed without being reported.
      for (int committed : reported) EXPECT_TRUE(stored.count(committed)) << committed;
      EXPECT_LE(stored.size(), reported.size() + round + 1);
    }
    Connection reset = open(false);
    reset.execute("DELETE FROM ledger");
  }
}

// A commit whose flush is left to the caller still syncs a new log header
// before any frame is written behind it, whether the log starts again after
// a complete checkpoint or after one that cut it to nothing.
TEST_F(BufferedWalTest, DeferredCommitStillSyncsANewHeaderBeforeItsFrames) {
  Connection connection = open(true);
  connection.execute("PRAGMA wal_autocheckpoint = 0");  // no checkpoint syncs in the trace
  for (const char* checkpoint : {"PRAGMA wal_checkpoint(RESTART)", "PRAGMA wal_checkpoint(TRUNCATE)"}) {
    SCOPED_TRACE(checkpoint);
    connection.execute("BEGIN IMMEDIATE");
    write_transaction(connection, 1);
    connection.execute("COMMIT");  // the handle has synced once
    connection.execute(checkpoint);

    // Small enough to stay in the page cache: the log starts again in the
    // commit itself.
    LogTrace::record(true);
    connection.execute("BEGIN IMMEDIATE");
    connection.execute("UPDATE counter SET n = n + 1");
    {
      DeferredLogSync flush_later;
      connection.execute("COMMIT");
    }
    const std::vector<int64_t> trace = LogTrace::take();
    LogTrace::record(false);

    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front(), 0) << "the header comes first";
    const auto sync = std::find(trace.begin(), trace.end(), -1);
    ASSERT_NE(sync, trace.end()) << "the header was never synced";
    for (auto it = trace.begin(); it != sync; ++it) EXPECT_LT(*it, 32) << "a frame before the sync";
    EXPECT_NE(trace.back(), -1) << "the commit's own sync was not left to the caller";
    EXPECT_EQ(std::count(trace.begin(), trace.end(), -1), 1);
  }
}

TEST(SyncLogFile, FlushesALogAndAcceptsOneAlreadyRemoved) {
  varnholt::testing::TempDir dir;
  const std::string log = (dir / "gone.db-wal").string();
  EXPECT_NO_THROW(sync_log_file(log));  // copied and removed by the last connection
  { std::ofstream(log) << "frames"; }
  EXPECT_NO_THROW(sync_log_file(log));
  ASSERT_EQ(::symlink(log.c_str(), (dir / "link-wal").c_str()), 0);
  EXPECT_THROW(sync_log_file((dir / "link-wal").string()), std::runtime_error);
}

}  // namespace
}  // namespace varnholt::sqlite
