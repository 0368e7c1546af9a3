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
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(file) + 1);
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
int x_sector_size(sqlite3_file* file) {
  return inner(file)->pMethods->xSectorSize(inner(file));
}
int x_device_characteristics(sqlite3_file* file) {
  return inner(file)->pMethods->xDeviceCharacteristics(inner(file));
}

// Shared memory belongs to the database file; every lock and barrier on it
// may publish a commit or hand the write lock on, so the logs are written
// first.
int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  sqlite3_file* f = inner(file);
  return f->pMethods->xShmMap(f, page, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  flush_all_logs();
  sqlite3_file* f = inner(file);
  return f->pMethods->xShmLock(f, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) {
  flush_all_logs();
  sqlite3_file* f = inner(file);
  f->pMethods->xShmBarrier(f);
}
int x_shm_unmap(sqlite3_file* file, int remove) {
  sqlite3_file* f = inner(file);
  return f->pMethods->xShmUnmap(f, remove);
}
int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* f = inner(file);
  return f->pMethods->xFetch(f, offset, amount, out);
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* f = inner(file);
  return f->pMethods->xUnfetch(f, offset, page);
}

constexpr sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

// The same methods, declared at the base file's version so that SQLite asks
// for nothing the base file lacks.
sqlite3_io_methods methods_by_version[4];

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) == 0) {
    return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
  }
  File* shim = reinterpret_cast<File*>(file);
  shim->base.pMethods = nullptr;
  shim->log = nullptr;
  sqlite3_file* f = inner(file);
  f->pMethods = nullptr;
  const int rc = base_vfs->xOpen(base_vfs, name, f, flags, out_flags);
  if (f->pMethods == nullptr) return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
  // A base file with methods must be closed even when its open failed, and
  // SQLite closes it through ours.
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) != 0) {
    shim->log = new LogBuffer;
    shim->log->file = f;
    std::lock_guard guard(logs_mutex);
    logs.push_back(shim->log);
  }
  shim->base.pMethods = &methods_by_version[std::clamp(f->pMethods->iVersion, 1, 3)];
  return rc;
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
    base_vfs = sqlite3_vfs_find(nullptr);
    if (base_vfs == nullptr) throw std::runtime_error("SQLite has no default file layer");
    for (int version = 1; version <= 3; ++version) {
      methods_by_version[version] = kMethods;
      methods_by_version[version].iVersion = version;
    }
    vfs = *base_vfs;
    vfs.pNext = nullptr;
    vfs.zName = kName;
    vfs.szOsFile = static_cast<int>(sizeof(File)) + base_vfs->szOsFile;
    vfs.xOpen = x_open;
    const int rc = sqlite3_vfs_register(&vfs, 0);
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errstr(rc));
  });
  return kName;
}

}  // namespace varnholt::sqlite
