// Write units from several threads carried by one transaction.
//
// When writers queue behind SQLite's write lock, each one opens a
// connection, reads the same index pages again, and pays its own commit.
// Here a writer hands its unit of work over instead: whichever caller finds
// no transaction running becomes the leader, opens one connection, runs every
// queued unit in its own savepoint of one BEGIN IMMEDIATE transaction and
// commits once; the other callers wait for that commit. Alone, a caller
// simply runs its unit in a transaction of its own.
//
// Each unit keeps the guarantees of a transaction of its own: a unit that
// throws is rolled back alone and its caller receives that exception, while
// the other units commit; a caller returns only after its unit has
// committed. When the transaction itself fails (its BEGIN, an error that
// makes SQLite abandon it, or its COMMIT), nothing of the group is stored
// and every caller whose unit had not already failed receives that error.
//
// The connection is opened, used and closed on the leader's thread, so it
// never crosses threads; a unit runs on whichever thread leads, while its
// caller is blocked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "base/sqlite.h"

namespace varnholt::appliance {

class GroupCommit {
 public:
  using Connect = std::function<sqlite::Connection()>;
  using Unit = std::function<void(sqlite::Connection&)>;

  explicit GroupCommit(Connect connect) : connect_(std::move(connect)) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Runs `unit` in a savepoint of a write transaction that may also carry
  // other callers' units; returns once it has committed, or rethrows what
  // the unit (or the transaction) threw.
  void run(const Unit& unit);

  // Transactions committed so far (each carrying one or more units).
  int64_t transactions() const;

 private:
  struct Pending {
    const Unit* unit;
    std::exception_ptr error;
    bool done = false;
  };

  // Runs the group's units in one transaction and returns how many of them
  // ran (all, unless SQLite abandoned the transaction part-way; the rest are
  // queued again). Sets the error of every unit that ran and failed.
  size_t commit_group(const std::vector<Pending*>& group);

  Connect connect_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::deque<Pending*> queue_;
  bool leading_ = false;
  int64_t transactions_ = 0;
};

}  // namespace varnholt::appliance
