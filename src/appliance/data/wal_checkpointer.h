// Copies the write-ahead log into the database file on a thread of its own.
//
// SQLite checkpoints on the thread whose commit pushes the log past a size,
// and once the log is past it (it starts again from its beginning only when
// a write begins with the whole log copied and no reader needing it, which
// under steady writes is rare) every later commit checkpoints too: the
// collectors' writer and the detection worker each paid for copying pages
// and flushing the file after their own commits. Connections attached here
// leave that to this object's thread, which copies what the log holds after
// any commit that leaves `passive_pages` or more in it, at most once every
// `pause`. Past `restart_pages` a committing connection still copies the
// little that is left itself, at most once every `restart_pause` across all
// of them, so that the log can start again and stays bounded. That copy
// flushes the log and the file on the committing thread, so it is rationed:
// while a reader keeps the log from starting again, every commit would pay
// for it and gain nothing.
//
// The thread starts on the first commit that asks for it, opens its own
// connection, and closes it after a second without commits to copy; it
// checks the file before each checkpoint, as every connection does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/sqlite.h"

namespace varnholt::appliance {

class WalCheckpointer {
 public:
  // `connect` opens a checked connection; `check` throws unless the file it
  // opened is still the one the path names.
  using Connect = std::function<sqlite::Connection()>;
  using Check = std::function<void()>;

  struct Limits {
    int passive_pages = 1000;              // a commit leaving this many asks the thread
    int restart_pages = 16384;             // a commit leaving this many copies the rest itself
    std::chrono::milliseconds pause{100};  // between two of the thread's checkpoints
    std::chrono::milliseconds restart_pause{250};  // between two committers' own copies
  };

  WalCheckpointer(Connect connect, Check check, Limits limits);
  WalCheckpointer(Connect connect, Check check) : WalCheckpointer(connect, check, Limits{}) {}
  // Stops the thread after the checkpoint it is running.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Hands the connection's checkpoints to this object. The connection may
  // outlive it: its commits then just stop asking for checkpoints.
  void attach(sqlite::Connection& connection);

  // Checkpoints run so far, for tests.
  int64_t checkpoints() const;

 private:
  struct Shared;
  void loop();
  // One checkpoint on `connection`, opened when empty and dropped on an
  // error other than SQLite's busy answer.
  void checkpoint(std::optional<sqlite::Connection>& connection);

  Connect connect_;
  Check check_;
  Limits limits_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const sqlite::Connection::WalListener> listener_;
};

}  // namespace varnholt::appliance
