// Write units from several threads carried by one transaction.
//
// When writers queue behind SQLite's write lock, each one opens a
// connection, reads the same index pages again, and pays its own commit.
// Here a caller hands its unit of work to one writer thread instead, which
// runs every unit queued at that moment, each in its own savepoint, in one
// BEGIN IMMEDIATE transaction, commits once, and wakes their callers. A unit
// that arrives alone runs in a transaction of its own, without a savepoint.
//
// Each unit keeps the guarantees of a transaction of its own: a unit that
// throws is rolled back alone and its caller receives that exception, while
// the other units commit; a caller returns only after its unit has
// committed. When the transaction itself fails (its BEGIN, an error that
// makes SQLite abandon it, or its COMMIT), nothing of the group is stored
// and every caller whose unit had not already failed receives that error;
// units that had not run yet go to the next transaction.
//
// With a `sync`, the writer does not hold SQLite's write lock through the
// flush of the log to the disk: it commits with that flush left out (see
// sqlite::DeferredLogSync) and goes on with the next transaction, while a
// second thread runs `sync` for every transaction committed so far and only
// then wakes their callers. A caller still returns only once its unit is on
// the disk; when the flush fails, the callers it covered receive that error
// (their units are committed, but not known to be durable).
//
// The writer thread alone opens, uses and closes its connection, so the
// connection never crosses threads. It keeps the connection, and with it the
// pages it has read, while writes keep coming, checking the database with
// `check` before every transaction; after a second without writes, or after
// a failed transaction, it closes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/sqlite.h"

namespace varnholt::appliance {

class GroupCommit {
 public:
  using Connect = std::function<sqlite::Connection()>;
  using Check = std::function<void()>;
  using Unit = std::function<void(sqlite::Connection&)>;
  // Flushes what the connection's commits wrote to the disk.
  using Sync = std::function<void()>;

  explicit GroupCommit(
      Connect connect, Check check = [] {}, Sync sync = nullptr);
  // Waits for the queued units, then stops the writer and flusher threads.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Runs `unit` on the writer thread, in a write transaction that may also
  // carry other callers' units; returns once it has committed, or rethrows
  // what the unit (or the transaction) threw. A unit must not call run()
  // itself (std::logic_error).
  void run(const Unit& unit);

  // Transactions committed so far (each carrying one or more units).
  int64_t transactions() const;

 private:
  struct Pending {
    const Unit* unit;
    std::exception_ptr error;
    bool done = false;
  };

  struct GroupResult {
    size_t ran = 0;          // all, unless SQLite abandoned the transaction part-way
    bool committed = false;  // its commit succeeded, its log flush perhaps left out
  };

  void write_loop();
  void sync_loop();
  // Runs the group's units in one transaction on `connection` (opened when
  // empty, closed after a failed transaction). Sets the error of every unit
  // that ran and failed.
  GroupResult commit_group(std::optional<sqlite::Connection>& connection,
                           const std::vector<Pending*>& group);

  Connect connect_;
  Check check_;
  Sync sync_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  std::deque<Pending*> queue_;
  // Committed, waiting for the flush (only with a sync).
  std::vector<Pending*> unsynced_;
  std::condition_variable committed_;
  bool stopping_ = false;
  bool writer_done_ = false;
  int64_t transactions_ = 0;
  std::thread writer_;  // started by the first run()
  std::thread syncer_;  // started with the writer, when there is a sync
};

}  // namespace varnholt::appliance
