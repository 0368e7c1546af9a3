// An SQLite file layer that gathers the writes to a write-ahead log.
//
// SQLite writes every log frame with two calls, a 24-byte header and the
// page, so a transaction that changes 2,000 pages makes 4,000 system calls
// while it holds the write lock. This layer, over the platform's default,
// keeps consecutive writes to a log in memory (up to 120 KiB) and writes them
// with one call. Everything else reaches the file unchanged.
//
// Gathered bytes reach the file before anyone could need them:
// - before the log is synced, read, truncated, sized, locked, controlled or
//   closed through the same handle;
// - before any shared-memory lock or barrier on a database opened through
//   this layer, which is how SQLite publishes a commit and releases its
//   write lock (with or without a sync), so no committed frame is ever
//   visible, to this process or another, before it is in the file, and
//   frames written by a transaction that rolled back are in the file before
//   the next writer can write over them;
// - when the gathered bytes are not followed by the next write.
// A failed late write is remembered and returned by the next operation on
// that log, so the transaction that wrote the bytes fails to commit: with
// `synchronous = FULL` every commit syncs the log, and so writes its frames,
// before it is published. A shared-memory barrier cannot report a failure,
// so that setting is what makes the layer safe, and it is enforced: every
// connection opened through the layer runs with it and cannot lower it.
#pragma once

#include <string>

struct sqlite3;

namespace varnholt::sqlite {

// Registers the layer (once per process) and returns its name, to pass to
// sqlite3_open_v2. It is never the default.
const char* buffered_wal_vfs();

// Sets `synchronous = FULL` on a connection opened through the layer and
// refuses every later attempt to set it lower (the statement fails to
// prepare with "not authorized"). Throws std::runtime_error when SQLite
// refuses the setting.
void hold_full_sync(sqlite3* db);

// While one lives, the next sync of a log opened through the layer on this
// thread (a COMMIT's) writes what is gathered, reporting a failed write as
// usual, but leaves the flush to the disk to the caller, who flushes the log
// with sync_log_file() before anyone relies on the commit. A group committer
// does so on another thread while the next transaction is written, instead
// of holding the write lock through the flush.
//
// Only that one sync is left out: a checkpoint that the same statement runs
// next syncs the log itself before copying any frame into the database
// file. A log handle's first sync is never left out, since it may also have
// to make the new log's directory entry durable, nor is the sync of a new
// header when the log starts again, which must reach the disk before any
// frame written after it.
class DeferredLogSync {
 public:
  DeferredLogSync();
  ~DeferredLogSync();
  DeferredLogSync(const DeferredLogSync&) = delete;
  DeferredLogSync& operator=(const DeferredLogSync&) = delete;
};

// Flushes the log at `log_path` to the disk, through a descriptor of its own
// (the kernel flushes the file, whoever wrote it). A log that no longer
// exists was copied into the database, synced, and removed when its last
// connection closed: there is nothing to flush. Throws std::runtime_error
// when the flush fails.
void sync_log_file(const std::string& log_path);

}  // namespace varnholt::sqlite
