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

  explicit GroupCommit(Connect connect, Check check = [] {});
  // Waits for the queued units, then stops the writer thread.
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

  void write_loop();
  // Runs the group's units in one transaction on `connection` (opened when
  // empty, closed after a failed transaction) and returns how many of them
  // ran: all, unless SQLite abandoned the transaction part-way. Sets the
  // error of every unit that ran and failed.
  size_t commit_group(std::optional<sqlite::Connection>& connection,
                      const std::vector<Pending*>& group);

  Connect connect_;
  Check check_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  std::deque<Pending*> queue_;
  bool stopping_ = false;
  int64_t transactions_ = 0;
  std::thread writer_;  // started by the first run()
};

}  // namespace varnholt::appliance
