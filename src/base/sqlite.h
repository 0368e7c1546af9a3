// A small RAII layer over the SQLite C API.
//
// Statements take bound parameters only: SQL text is never built from input.
// Connections are not shared between threads; open one per operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace varnholt::sqlite {

// A failure reported by SQLite, with its primary result code.
class SqliteError : public Error {
 public:
  SqliteError(const std::string& message, int code) : Error(message), code_(code) {}
  int code() const { return code_; }
  bool is_busy() const;
  bool is_constraint() const;

 private:
  int code_;
};

class Statement;

// Lets the connections of one process that write to the same file take turns
// before they ask SQLite for its write lock. SQLite makes a writer that finds
// the lock taken sleep, backing off to 25 ms and more, so it oversleeps the
// moment the holder lets go; here the next one is woken then. Connections of
// other processes still meet at SQLite's lock, with its busy wait.
class WriteGate {
 public:
  // Waits at most `timeout` for the gate. False when the calling thread
  // already holds it (through another connection; SQLite's lock then
  // decides, as it would without the gate); throws SqliteError (busy) when
  // the wait runs out.
  bool enter(std::chrono::milliseconds timeout);
  void leave();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id holder_;
};

class Connection {
 public:
  struct Options {
    bool create = true;  // create the file when it is missing
    bool read_only = false;
    int busy_timeout_ms = 5000;
    bool no_follow = false;     // refuse a path that is a symbolic link
    const char* vfs = nullptr;  // an SQLite file layer by name; null for the default
    // Shared by the connections whose BEGIN IMMEDIATE transactions
    // (Transaction) should take turns in process; null for none.
    std::shared_ptr<WriteGate> write_gate;
  };

  explicit Connection(const std::string& path);
  Connection(const std::string& path, const Options& options);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters (schema, pragmas).
  void execute(std::string_view sql);
  Statement prepare(std::string_view sql);
  // The statement for `sql`, prepared on its first use and kept as long as
  // the connection, reset with its bindings cleared. For what a long-lived
  // connection runs on every request (the writer's), where preparing costs
  // more than running. The caller resets a statement it leaves mid-step.
  Statement& cached(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // False once SQLite has ended the transaction, by COMMIT, ROLLBACK or an
  // error that made it abandon the whole transaction.
  bool in_transaction() const;
  // Called on the committing thread after each commit, once SQLite has
  // released the write lock, with the connection's handle and the number of
  // pages in the write-ahead log.
  using WalListener = std::function<void(sqlite3* db, int pages)>;
  // Installs `listener` in place of SQLite's automatic checkpoints on this
  // connection. The connection keeps it alive.
  void on_wal_commit(std::shared_ptr<const WalListener> listener);
  sqlite3* handle() const { return db_; }

 private:
  friend class Transaction;
  [[noreturn]] void fail(int code) const;

  sqlite3* db_ = nullptr;
  std::shared_ptr<WriteGate> write_gate_;
  std::chrono::milliseconds busy_timeout_{0};
  // Finalised before the connection closes.
  std::unique_ptr<std::map<std::string, Statement, std::less<>>> statements_;
  std::shared_ptr<const WalListener> wal_listener_;
};

// A prepared statement. Bind with 1-based indexes, then step.
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind_blob(int index, std::string_view bytes);
  // Binds text that SQLite reads in place instead of copying: for bulk
  // inserts, where the copies cost a sixth of the writing. The text must stay
  // alive and unchanged until reset() or another bind of the same index.
  Statement& bind_borrowed(int index, std::string_view text);

  // Advances to the next row; false when done.
  bool step();
  // Runs a statement that returns no rows. It is reset before and after, so
  // parameters can be rebound between runs; bindings are kept.
  void run();
  // Clears the result so the statement can be bound and run again.
  void reset();

  bool is_null(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  int64_t integer(int column) const;
  double real(int column) const;

 private:
  sqlite3* db_;  // the connection's handle, which stays when the connection object moves
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction that rolls back unless committed. `immediate` takes the
// write lock at once (BEGIN IMMEDIATE), which every read-then-write needs.
class Transaction {
 public:
  explicit Transaction(Connection& connection, bool immediate = true);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  void leave_gate();

  Connection& connection_;
  WriteGate* gate_ = nullptr;  // entered by this transaction, until it ends
  bool done_ = false;
};

// A nested unit inside an open transaction: unless released, its changes are
// rolled back on destruction while the enclosing transaction goes on.
class Savepoint {
 public:
  explicit Savepoint(Connection& connection);
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  void release();

 private:
  Connection& connection_;
  bool done_ = false;
};

}  // namespace varnholt::sqlite
