#include "base/sqlite_wal_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/sqlite_vfs_layer.h"

namespace varnholt::sqlite {
namespace {

constexpr const char* kName = "varnholt-buffered-wal";
// SQLite's Unix layer writes at most 128 KiB per call (it masks the length),
// so a flush must stay below that.
constexpr size_t kCapacity = 120 * 1024;

sqlite3_vfs* base_vfs = nullptr;

// The gathered writes of one open log.
struct LogBuffer {
  std::mutex mutex;
  sqlite3_file* file = nullptr;  // the log as the base layer opened it
  std::string bytes;
  sqlite3_int64 offset = 0;  // where `bytes` start in the file
  int failure = SQLITE_OK;   // a late write that failed, until reported
  bool synced = false;       // the base file has been synced once
  // The log's header was written since the last sync: the log starts again
  // from its beginning, and the next sync orders the header before the
  // frames that will overwrite the old ones.
  bool header_written = false;

  // Writes what is gathered. Called with `mutex` held.
  int flush() {
    if (bytes.empty()) return failure;
    const int rc =
        file->pMethods->xWrite(file, bytes.data(), static_cast<int>(bytes.size()), offset);
    bytes.clear();
    if (rc != SQLITE_OK && failure == SQLITE_OK) failure = rc;
    return failure;
  }

  // The pending failure, reported once.
  int take_failure() { return std::exchange(failure, SQLITE_OK); }
};

// Every open log with a buffer, so that a shared-memory operation on any
// database can first write them all. Only the holder of a database's write
// lock ever has bytes gathered, so this writes at most one buffer per
// database.
std::mutex logs_mutex;
std::vector<LogBuffer*> logs;

void flush_all_logs() {
  std::lock_guard guard(logs_mutex);
  for (LogBuffer* log : logs) {
    std::lock_guard lock(log->mutex);
    log->flush();
  }
}

struct File {
  sqlite3_file base;
  LogBuffer* log;  // null for a database file
  // The base layer's file follows.
};

sqlite3_file* inner(sqlite3_file* file) {
  return layer::base_file<File>(file);
}
LogBuffer* log_of(sqlite3_file* file) {
  return reinterpret_cast<File*>(file)->log;
}

// Runs `call` on the base file after writing what a log has gathered; a
// failed late write is returned instead.
template <typename Call>
int after_flush(sqlite3_file* file, Call call) {
  LogBuffer* log = log_of(file);
  if (!log) return call(inner(file));
  std::lock_guard lock(log->mutex);
  log->flush();
  if (const int rc = log->take_failure(); rc != SQLITE_OK) return rc;
  return call(inner(file));
}

int x_close(sqlite3_file* file) {
  LogBuffer* log = log_of(file);
  int rc = SQLITE_OK;
  if (log) {
    {
      std::lock_guard guard(logs_mutex);
      logs.erase(std::find(logs.begin(), logs.end(), log));
    }
    std::lock_guard lock(log->mutex);
    log->flush();
    rc = log->take_failure();
  }
  const int closed = inner(file)->pMethods->xClose(inner(file));
  delete log;
  return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return after_flush(file,
                     [&](sqlite3_file* f) { return f->pMethods->xRead(f, out, amount, offset); });
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogBuffer* log = log_of(file);
  sqlite3_file* f = inner(file);
  if (!log) return f->pMethods->xWrite(f, data, amount, offset);
  std::lock_guard lock(log->mutex);
  if (const int rc = log->take_failure(); rc != SQLITE_OK) {
    log->bytes.clear();
    return rc;
  }
  if (offset == 0) log->header_written = true;
  const auto size = static_cast<size_t>(amount);
  const bool follows =
      !log->bytes.empty() && offset == log->offset + static_cast<sqlite3_int64>(log->bytes.size());
  if (!follows || log->bytes.size() + size > kCapacity) {
    if (const int rc = log->flush(); rc != SQLITE_OK) return log->take_failure();
    if (size >= kCapacity) return f->pMethods->xWrite(f, data, amount, offset);
    log->offset = offset;
  }
  log->bytes.append(static_cast<const char*>(data), size);
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return after_flush(file, [&](sqlite3_file* f) { return f->pMethods->xTruncate(f, size); });
}
// Set by DeferredLogSync for the next sync of a log on this thread.
thread_local bool defer_next_log_sync = false;

int x_sync(sqlite3_file* file, int flags) {
  LogBuffer* log = log_of(file);
  return after_flush(file, [&](sqlite3_file* f) {
    // Only a commit's own sync may wait: when the log starts again, SQLite
    // syncs its new header before writing any frame, so that a crash can
    // never leave new frames behind an old header (whose salt would let
    // recovery replay stale frames over newer pages).
    if (log && log->synced && !log->header_written && std::exchange(defer_next_log_sync, false)) {
      return SQLITE_OK;
    }
    const int rc = f->pMethods->xSync(f, flags);
    if (log && rc == SQLITE_OK) {
      log->synced = true;
      log->header_written = false;
    }
    return rc;
  });
}
int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return after_flush(file, [&](sqlite3_file* f) { return f->pMethods->xFileSize(f, size); });
}
int x_lock(sqlite3_file* file, int level) {
  return after_flush(file, [&](sqlite3_file* f) { return f->pMethods->xLock(f, level); });
}
int x_unlock(sqlite3_file* file, int level) {
  return after_flush(file, [&](sqlite3_file* f) { return f->pMethods->xUnlock(f, level); });
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  return after_flush(file,
                     [&](sqlite3_file* f) { return f->pMethods->xCheckReservedLock(f, out); });
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  return after_flush(file, [&](sqlite3_file* f) { return f->pMethods->xFileControl(f, op, arg); });
}

// Shared memory belongs to the database file; every lock and barrier on it
// may publish a commit or hand the write lock on, so the logs are written
// first.
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  flush_all_logs();
  return layer::Forward<File>::shm_lock(file, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) {
  flush_all_logs();
  layer::Forward<File>::shm_barrier(file);
}

constexpr sqlite3_io_methods kMethods = [] {
  sqlite3_io_methods methods = layer::forwarding_methods<File>();
  methods.xClose = x_close;
  methods.xRead = x_read;
  methods.xWrite = x_write;
  methods.xTruncate = x_truncate;
  methods.xSync = x_sync;
  methods.xFileSize = x_file_size;
  methods.xLock = x_lock;
  methods.xUnlock = x_unlock;
  methods.xCheckReservedLock = x_check_reserved_lock;
  methods.xFileControl = x_file_control;
  methods.xShmLock = x_shm_lock;
  methods.xShmBarrier = x_shm_barrier;
  return methods;
}();

layer::VersionedMethods versioned;

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) == 0) {
    return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
  }
  return layer::open_base<File>(base_vfs, versioned, name, file, flags, out_flags,
                                [flags](File& shim, sqlite3_file* f) {
                                  if ((flags & SQLITE_OPEN_WAL) == 0) return;
                                  shim.log = new LogBuffer;
                                  shim.log->file = f;
                                  std::lock_guard guard(logs_mutex);
                                  logs.push_back(shim.log);
                                });
}

bool is_full_sync_value(const char* value) {
  if (value == nullptr) return true;  // a query of the setting
  std::string lower(value);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "full" || lower == "2" || lower == "extra" || lower == "3";
}

int authorize(void*, int action, const char* name, const char* value, const char*, const char*) {
  if (action == SQLITE_PRAGMA && name != nullptr && sqlite3_stricmp(name, "synchronous") == 0 &&
      !is_full_sync_value(value)) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

}  // namespace

void hold_full_sync(sqlite3* db) {
  char* error = nullptr;
  if (sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "could not set synchronous = FULL";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
  sqlite3_set_authorizer(db, authorize, nullptr);
}

DeferredLogSync::DeferredLogSync() {
  defer_next_log_sync = true;
}
DeferredLogSync::~DeferredLogSync() {
  defer_next_log_sync = false;
}

void sync_log_file(const std::string& log_path) {
  FileDescriptor log;
  try {
    log = open_no_follow(log_path, O_RDONLY);
  } catch (const FileSystemError& error) {
    if (error.error_number() == ENOENT) return;
    throw std::runtime_error("could not open the write-ahead log to flush it: " +
                             std::string(std::strerror(error.error_number())));
  }
  if (::fdatasync(log.get()) != 0) {
    throw std::runtime_error("could not flush the write-ahead log: " +
                             std::string(std::strerror(errno)));
  }
}

const char* buffered_wal_vfs() {
  static std::once_flag once;
  static sqlite3_vfs vfs;
  std::call_once(once, [] {
    versioned.set(kMethods);
    base_vfs = layer::register_layer<File>(vfs, kName, x_open);
  });
  return kName;
}

}  // namespace varnholt::sqlite
