// The appliance database file: creation, trust checks, connections and
// migrations.
//
// Every appliance connection comes from here. A connection is opened per
// operation and never shared between threads; writers serialise on SQLite's
// write lock through BEGIN IMMEDIATE (in this process first through one
// WriteGate) and the busy timeout, and WAL lets readers proceed meanwhile.
// The busiest writes (collector authentication and ingestion) go through
// write(), whose writer thread keeps one connection through a burst of
// writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appliance/data/group_commit.h"
#include "appliance/data/schema.h"
#include "appliance/data/wal_checkpointer.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace varnholt::appliance {

// The database file is not private to the runtime user (or not a plain
// file). Raised on every connection, so a file whose mode or owner changes
// while the appliance runs makes every later connection fail.
class DatabaseSecurityError : public Error {
 public:
  using Error::Error;
};

// A migration whose text cannot be split into complete statements.
class MigrationError : public Error {
 public:
  using Error::Error;
};

// Splits migration text into statements, line by line, by SQLite's own
// completeness test: a semicolon inside quotes, comments or a trigger body
// does not end a statement. Throws MigrationError on a trailing incomplete
// statement.
std::vector<std::string> split_sql_statements(std::string_view sql);

class StandaloneDatabase {
 public:
  // Holds the settings; touches nothing.
  StandaloneDatabase(std::string database_path, int busy_timeout_ms);
  // Write units queued here refer to the object, so it stays in place.
  StandaloneDatabase(const StandaloneDatabase&) = delete;
  StandaloneDatabase& operator=(const StandaloneDatabase&) = delete;

  // Creates the file (private) when missing, checks it, and applies every
  // pending migration in version order. Idempotent.
  void initialize();
  // The same with a given migration list; a prefix of the schema's lets
  // tests build a database as an older release left it.
  void initialize(const std::vector<Migration>& migrations);

  // A configured connection (foreign keys, busy timeout, WAL, full
  // synchronous writes), closed when the returned object goes out of scope.
  // The file is checked again on every call.
  sqlite::Connection connect() const;

  // Runs `unit` as one write of its own, on this object's writer thread, in
  // a BEGIN IMMEDIATE transaction that concurrent writers of this object may
  // share, each in a savepoint (see GroupCommit). Returns once it has
  // committed; rethrows its failure, after which nothing of it is stored.
  // The writer checks the file before every transaction.
  void write(const GroupCommit::Unit& unit) const { writes_->run(unit); }

  // Commits a write transaction of the caller's own connection (opened by
  // connect()), then flushes the log to the disk: the caller returns once
  // the commit is on the disk, as with a plain commit, but SQLite's write
  // lock is released before the flush rather than after it, so other
  // writers do not wait for the disk. The commit is visible to readers a
  // moment before it is durable.
  void commit_then_flush(sqlite::Transaction& transaction) const;
  // Commits a write transaction of the caller's own connection and leaves
  // the flush to the disk to a later commit_then_flush on this database: the
  // log is written in order, so that flush makes this commit durable too. A
  // power cut before it loses this commit, never a later one without it; use
  // it only where losing the commit alone leaves a state the system already
  // recovers from (a job lease: the job is simply taken again).
  void commit_leaving_flush(sqlite::Transaction& transaction) const;

  // A connection that the calling thread keeps between calls, for small
  // operations on every request (a session check) that cannot afford to open
  // one each time: opening costs about a millisecond, most of it reading the
  // schema. It never leaves its thread. The file is checked before every
  // use, and a connection to a file that the name no longer stands for is
  // dropped and opened anew. Unlike connect(), it runs through SQLite's own
  // file layer with `synchronous = NORMAL`: its commits may skip the disk
  // flush, so use it only for writes whose loss in a power cut is harmless
  // (a last-seen time) and for reads.
  sqlite::Connection& thread_connection() const;

  // Device and inode: which file a name stood for when it was checked.
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  // The checks of connect() (a private regular file of the runtime user),
  // and which file the name stands for now. A holder of a kept connection
  // compares it with the file its connection was opened on before each use.
  FileIdentity validate_file() const;
  // connect(), also telling which file the connection holds: the name is
  // checked before and after the open and must name the same file both times.
  sqlite::Connection connect_identified(FileIdentity* identity) const;

  // Versions recorded in schema_migrations, ascending.
  std::vector<int64_t> applied_versions() const;

  const std::string& database_path() const { return database_path_; }
  int busy_timeout_ms() const { return busy_timeout_ms_; }

 private:
  void prepare_file() const;
  // Flushes the write-ahead log to the disk (see sqlite::sync_log_file).
  void flush_log() const;
  // Throws unless the path still names the file a kept connection opened.
  void expect_same_file(const FileIdentity& opened) const;

  std::string database_path_;
  int busy_timeout_ms_;
  // Every connection made here shares it: the writer thread, the detection
  // worker and the request threads take turns at the write lock without
  // SQLite's sleeps between them.
  std::shared_ptr<sqlite::WriteGate> write_gate_ = std::make_shared<sqlite::WriteGate>();
  // Opened by initialize() and held, unused, for the object's lifetime. When
  // the last connection to a WAL database closes, SQLite checkpoints the
  // whole log into the file, and the next open rebuilds its index from the
  // log; with one connection always open, each operation's own connection
  // closes and opens cheaply, and checkpoints happen as the log grows.
  std::unique_ptr<sqlite::Connection> keeper_;
  // The file that the writer thread's held connection has open; touched
  // only by that thread. Before each transaction the path must still name
  // it, or a swapped file would see the writes go into the unlinked old one.
  mutable FileIdentity writer_file_;
  // The same for the checkpointer's connection, touched only by its thread.
  mutable FileIdentity checkpointer_file_;
  // Tells this object's thread connections from those of an earlier object
  // that happened to live at the same address.
  uint64_t instance_ = 0;
  // Declared before the writer: the writer's last commits may still ask it
  // for a checkpoint.
  std::unique_ptr<WalCheckpointer> checkpoints_;
  std::unique_ptr<GroupCommit> writes_;
};

// Throws `Error(message)` unless the last statement changed exactly one row:
// a conditional update that matched nothing is a conflict, never retried.
void expect_one_change(const sqlite::Connection& connection, const char* message);

}  // namespace varnholt::appliance
