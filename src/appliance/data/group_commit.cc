#include "appliance/data/group_commit.h"

#include <chrono>
#include <stdexcept>

#include "base/sqlite_wal_vfs.h"
#include "base/thread_name.h"

namespace varnholt::appliance {

namespace {

// Bounds how long the last unit of a group waits for the ones before it.
constexpr size_t kMaxUnitsPerTransaction = 64;
// How long the writer keeps its connection without writes.
constexpr auto kIdleConnection = std::chrono::seconds(1);

}  // namespace

GroupCommit::GroupCommit(Connect connect, Check check, Sync sync)
    : connect_(std::move(connect)), check_(std::move(check)), sync_(std::move(sync)) {}

GroupCommit::~GroupCommit() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  if (writer_.joinable()) writer_.join();
  // The writer has handed over its last group; the flusher finishes it.
  {
    std::lock_guard lock(mutex_);
    writer_done_ = true;
  }
  committed_.notify_all();
  if (syncer_.joinable()) syncer_.join();
}

void GroupCommit::run(const Unit& unit) {
  Pending pending{&unit, nullptr};
  std::unique_lock lock(mutex_);
  if (std::this_thread::get_id() == writer_.get_id()) {
    // The writer would wait for itself.
    throw std::logic_error("a write unit cannot start another write");
  }
  if (!writer_.joinable()) {
    writer_ = std::thread(&GroupCommit::write_loop, this);
    if (sync_) syncer_ = std::thread(&GroupCommit::sync_loop, this);
  }
  queue_.push_back(&pending);
  queued_.notify_one();
  finished_.wait(lock, [&] { return pending.done; });
  lock.unlock();
  if (pending.error) std::rethrow_exception(pending.error);
}

void GroupCommit::write_loop() {
  name_this_thread("vh-db-writer");
  std::optional<sqlite::Connection> connection;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto ready = [&] { return !queue_.empty() || stopping_; };
    if (connection) {
      if (!queued_.wait_for(lock, kIdleConnection, ready)) {
        lock.unlock();
        connection.reset();
        lock.lock();
        continue;
      }
    } else {
      queued_.wait(lock, ready);
    }
    if (queue_.empty()) break;  // stopping, and nothing left to write

    std::vector<Pending*> group;
    while (!queue_.empty() && group.size() < kMaxUnitsPerTransaction) {
      group.push_back(queue_.front());
      queue_.pop_front();
    }
    lock.unlock();
    const GroupResult result = commit_group(connection, group);
    lock.lock();
    if (sync_ && result.committed) {
      unsynced_.insert(unsynced_.end(), group.begin(), group.begin() + result.ran);
      committed_.notify_one();
    } else {
      for (size_t i = 0; i < result.ran; ++i) group[i]->done = true;
      finished_.notify_all();
    }
    // Units left unrun by an abandoned transaction go back to the front, in
    // their order.
    for (size_t i = group.size(); i > result.ran; --i) queue_.push_front(group[i - 1]);
  }
  lock.unlock();
  connection.reset();
}

void GroupCommit::sync_loop() {
  name_this_thread("vh-db-flush");
  std::unique_lock lock(mutex_);
  for (;;) {
    committed_.wait(lock, [&] { return !unsynced_.empty() || writer_done_; });
    if (unsynced_.empty()) break;  // the writer has stopped and all is flushed
    // Everything taken here was committed before the flush begins, so the
    // flush covers it.
    std::vector<Pending*> batch;
    batch.swap(unsynced_);
    lock.unlock();
    std::exception_ptr error;
    try {
      sync_();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    for (Pending* pending : batch) {
      if (error && !pending->error) pending->error = error;
      pending->done = true;
    }
    finished_.notify_all();
  }
}

GroupCommit::GroupResult GroupCommit::commit_group(std::optional<sqlite::Connection>& connection,
                                                   const std::vector<Pending*>& group) {
  // Alone, a unit needs no savepoint: the transaction itself undoes it, and
  // a savepoint's journal would copy every page the unit changes.
  const bool alone = group.size() == 1;
  size_t ran = 0;
  bool committed = false;
  bool keep_connection = true;
  try {
    if (connection) {
      check_();
    } else {
      connection.emplace(connect_());
    }
    sqlite::Transaction transaction(*connection);
    bool abandoned = false;
    for (; ran < group.size() && !abandoned; ++ran) {
      Pending& pending = *group[ran];
      try {
        std::optional<sqlite::Savepoint> savepoint;
        if (!alone) savepoint.emplace(*connection);
        (*pending.unit)(*connection);
        if (savepoint) savepoint->release();
      } catch (...) {
        pending.error = std::current_exception();
        // SQLite abandons the whole transaction on some errors (an I/O
        // error, a full disk): the units before this one are gone with it,
        // and the units after it go back to the queue.
        abandoned = !connection->in_transaction();
        for (size_t i = 0; abandoned && i < ran; ++i) {
          if (!group[i]->error) group[i]->error = pending.error;
        }
      }
    }
    if (abandoned) {
      keep_connection = false;
    } else if (!(alone && group.front()->error)) {
      {
        std::optional<sqlite::DeferredLogSync> deferred;
        if (sync_) deferred.emplace();
        transaction.commit();
      }
      committed = true;
      std::lock_guard lock(mutex_);
      ++transactions_;
    }
  } catch (...) {
    // The check, the connection, BEGIN or COMMIT failed: nothing of the
    // group is stored. Units not yet run fail too, as their own transaction
    // would, and the next transaction starts on a new connection.
    const std::exception_ptr error = std::current_exception();
    for (Pending* pending : group) {
      if (!pending->error) pending->error = error;
    }
    keep_connection = false;
    ran = group.size();
  }
  if (!keep_connection) connection.reset();
  return {ran, committed};
}

int64_t GroupCommit::transactions() const {
  std::lock_guard lock(mutex_);
  return transactions_;
}

}  // namespace varnholt::appliance
