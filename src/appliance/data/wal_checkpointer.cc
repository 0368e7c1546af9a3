#include "appliance/data/wal_checkpointer.h"

#include <sqlite3.h>

#include "base/thread_name.h"

namespace varnholt::appliance {

namespace {

// How long the thread keeps its connection without commits to copy.
constexpr auto kIdleConnection = std::chrono::seconds(1);

}  // namespace

// What the commit listeners share with the thread. A connection may outlive
// the checkpointer, so its listener holds this, not the checkpointer.
struct WalCheckpointer::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;
  bool stopping = false;
  int64_t checkpoints = 0;
  // When a committing connection last copied the rest of the log itself.
  std::chrono::steady_clock::time_point last_restart_copy{};
  std::thread thread;
};

WalCheckpointer::WalCheckpointer(Connect connect, Check check, Limits limits)
    : connect_(std::move(connect)),
      check_(std::move(check)),
      limits_(limits),
      shared_(std::make_shared<Shared>()) {
  listener_ = std::make_shared<const sqlite::Connection::WalListener>(
      [this, limits, shared = shared_](sqlite3* db, int pages) {
        if (pages >= limits.restart_pages) {
          {
            std::lock_guard lock(shared->mutex);
            const auto now = std::chrono::steady_clock::now();
            if (now - shared->last_restart_copy < limits.restart_pause) return;
            shared->last_restart_copy = now;
          }
          // What the thread has not copied yet is copied here, so that
          // this connection's next write can start the log again from its
          // beginning (SQLite does so only when the whole log is copied and
          // no reader needs it): as SQLite's own automatic checkpoint would,
          // but with most of the copying already done.
          sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
          return;
        }
        if (pages < limits.passive_pages) return;
        std::lock_guard lock(shared->mutex);
        // Once stopping is set, `this` may be gone.
        if (shared->stopping) return;
        shared->requested = true;
        if (!shared->thread.joinable()) shared->thread = std::thread(&WalCheckpointer::loop, this);
        shared->wake.notify_one();
      });
}

WalCheckpointer::~WalCheckpointer() {
  std::thread thread;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    thread = std::move(shared_->thread);
  }
  shared_->wake.notify_all();
  if (thread.joinable()) thread.join();
}

void WalCheckpointer::attach(sqlite::Connection& connection) {
  connection.on_wal_commit(listener_);
}

int64_t WalCheckpointer::checkpoints() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->checkpoints;
}

void WalCheckpointer::loop() {
  name_this_thread("vh-checkpoint");
  std::optional<sqlite::Connection> connection;
  std::unique_lock lock(shared_->mutex);
  const auto asked = [&] { return shared_->requested || shared_->stopping; };
  for (;;) {
    if (connection) {
      if (!shared_->wake.wait_for(lock, kIdleConnection, asked)) {
        lock.unlock();
        connection.reset();
        lock.lock();
        continue;
      }
    } else {
      shared_->wake.wait(lock, asked);
    }
    if (shared_->stopping) break;
    shared_->requested = false;
    lock.unlock();
    checkpoint(connection);
    lock.lock();
    ++shared_->checkpoints;
    // Commits keep asking while the log stays large; a pause between
    // checkpoints lets each one copy many commits' pages at once.
    shared_->wake.wait_for(lock, limits_.pause, [&] { return shared_->stopping; });
  }
  lock.unlock();
  connection.reset();
}

void WalCheckpointer::checkpoint(std::optional<sqlite::Connection>& connection) {
  try {
    if (connection) {
      check_();
    } else {
      connection.emplace(connect_());
    }
  } catch (...) {
    // The next commit asks again; a file that is no longer ours fails every
    // connection, and the writers report it.
    connection.reset();
    return;
  }
  const int rc = sqlite3_wal_checkpoint_v2(connection->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                           nullptr, nullptr);
  // Busy: another process is checkpointing. Anything else (an I/O error)
  // leaves the connection in doubt.
  if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) connection.reset();
}

}  // namespace varnholt::appliance
