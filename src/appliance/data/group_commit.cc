#include "appliance/data/group_commit.h"

#include <optional>

namespace varnholt::appliance {

namespace {

// Bounds how long the last unit of a group waits for the ones before it.
constexpr size_t kMaxUnitsPerTransaction = 16;

}  // namespace

void GroupCommit::run(const Unit& unit) {
  Pending pending{&unit, nullptr};
  std::unique_lock lock(mutex_);
  queue_.push_back(&pending);
  while (!pending.done) {
    if (leading_) {
      finished_.wait(lock);
      continue;
    }
    leading_ = true;
    std::vector<Pending*> group;
    while (!queue_.empty() && group.size() < kMaxUnitsPerTransaction) {
      group.push_back(queue_.front());
      queue_.pop_front();
    }
    lock.unlock();
    const size_t ran = commit_group(group);
    lock.lock();
    for (size_t i = 0; i < ran; ++i) group[i]->done = true;
    // Units left unrun by an abandoned transaction go back to the front, in
    // their order, for the next leader.
    for (size_t i = group.size(); i > ran; --i) queue_.push_front(group[i - 1]);
    leading_ = false;
    finished_.notify_all();
  }
  lock.unlock();
  if (pending.error) std::rethrow_exception(pending.error);
}

size_t GroupCommit::commit_group(const std::vector<Pending*>& group) {
  // Alone, a unit needs no savepoint: the transaction itself undoes it, and
  // a savepoint's journal would copy every page the unit changes.
  const bool alone = group.size() == 1;
  size_t ran = 0;
  try {
    sqlite::Connection connection = connect_();
    sqlite::Transaction transaction(connection);
    for (; ran < group.size(); ++ran) {
      Pending& pending = *group[ran];
      try {
        std::optional<sqlite::Savepoint> savepoint;
        if (!alone) savepoint.emplace(connection);
        (*pending.unit)(connection);
        if (savepoint) savepoint->release();
      } catch (...) {
        pending.error = std::current_exception();
        if (alone) return 1;
        if (!connection.in_transaction()) {
          // SQLite abandoned the whole transaction (an I/O error, a full
          // disk): the units before this one are gone with it, and the
          // units after it go back to the queue.
          for (size_t i = 0; i < ran; ++i) {
            if (!group[i]->error) group[i]->error = pending.error;
          }
          return ran + 1;
        }
      }
    }
    transaction.commit();
    std::lock_guard lock(mutex_);
    ++transactions_;
  } catch (...) {
    // The connection, BEGIN or COMMIT failed: nothing of the group is
    // stored. Units not yet run fail too, as their own transaction would.
    const std::exception_ptr error = std::current_exception();
    for (Pending* pending : group) {
      if (!pending->error) pending->error = error;
    }
    return group.size();
  }
  return ran;
}

int64_t GroupCommit::transactions() const {
  std::lock_guard lock(mutex_);
  return transactions_;
}

}  // namespace varnholt::appliance
