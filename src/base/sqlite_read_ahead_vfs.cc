#include "base/sqlite_read_ahead_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/sqlite_vfs_layer.h"

namespace varnholt::sqlite {
namespace {

constexpr const char* kName = "varnholt-read-ahead";
constexpr sqlite3_int64 kBufferBytes = sqlite3_int64{1} << 20;
// SQLite's Unix layer reads less than 128 KiB per call, so a fill is made
// of calls of this size.
constexpr sqlite3_int64 kPieceBytes = sqlite3_int64{64} << 10;

sqlite3_vfs* base_vfs = nullptr;

// What one open database file has read ahead: `valid` bytes of the file
// from `start`, and where the last read ended (the offset that continues it).
struct ReadAhead {
  std::unique_ptr<char[]> bytes;
  sqlite3_int64 start = 0;
  sqlite3_int64 valid = 0;
  sqlite3_int64 last_end = -1;

  void drop() { valid = 0; }
  bool holds(sqlite3_int64 offset, int amount) const {
    return offset >= start && offset + amount <= start + valid;
  }
};

struct File {
  sqlite3_file base;
  ReadAhead* ahead = nullptr;  // null for anything but a main database file
  // The base layer's file follows.
};

sqlite3_file* inner(sqlite3_file* file) {
  return layer::base_file<File>(file);
}
ReadAhead* ahead_of(sqlite3_file* file) {
  return reinterpret_cast<File*>(file)->ahead;
}
void drop_ahead(sqlite3_file* file) {
  if (ReadAhead* ahead = ahead_of(file)) ahead->drop();
}

// Reads up to a buffer's worth of the file from `offset`, in pieces the
// base layer accepts. The file's size bounds the fill, so every piece is a
// whole read; any error leaves the buffer empty and the read to the file.
int fill(ReadAhead& ahead, sqlite3_file* f, sqlite3_int64 offset) {
  ahead.drop();
  sqlite3_int64 size = 0;
  if (const int rc = f->pMethods->xFileSize(f, &size); rc != SQLITE_OK) return rc;
  const sqlite3_int64 want = std::min(kBufferBytes, size - offset);
  if (want <= 0) return SQLITE_IOERR_SHORT_READ;
  for (sqlite3_int64 done = 0; done < want; done += kPieceBytes) {
    const int piece = static_cast<int>(std::min(kPieceBytes, want - done));
    if (const int rc = f->pMethods->xRead(f, ahead.bytes.get() + done, piece, offset + done);
        rc != SQLITE_OK) {
      return rc;
    }
  }
  ahead.start = offset;
  ahead.valid = want;
  return SQLITE_OK;
}

int x_close(sqlite3_file* file) {
  delete ahead_of(file);
  reinterpret_cast<File*>(file)->ahead = nullptr;
  return inner(file)->pMethods->xClose(inner(file));
}

int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  sqlite3_file* f = inner(file);
  ReadAhead* ahead = ahead_of(file);
  if (ahead == nullptr || amount <= 0) return f->pMethods->xRead(f, out, amount, offset);
  const bool continues = offset == ahead->last_end;
  ahead->last_end = offset + amount;
  if (!ahead->holds(offset, amount)) {
    if (!continues || amount > kPieceBytes || fill(*ahead, f, offset) != SQLITE_OK ||
        !ahead->holds(offset, amount)) {
      ahead->drop();
      return f->pMethods->xRead(f, out, amount, offset);
    }
  }
  std::memcpy(out, ahead->bytes.get() + (offset - ahead->start), static_cast<size_t>(amount));
  return SQLITE_OK;
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  drop_ahead(file);
  return layer::Forward<File>::write(file, data, amount, offset);
}
int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  drop_ahead(file);
  return layer::Forward<File>::truncate(file, size);
}
// Without a lock the file may change before the next transaction reads it.
int x_unlock(sqlite3_file* file, int level) {
  if (level == SQLITE_LOCK_NONE) drop_ahead(file);
  return layer::Forward<File>::unlock(file, level);
}

constexpr sqlite3_io_methods kMethods = [] {
  sqlite3_io_methods methods = layer::forwarding_methods<File>();
  methods.xClose = x_close;
  methods.xRead = x_read;
  methods.xWrite = x_write;
  methods.xTruncate = x_truncate;
  methods.xUnlock = x_unlock;
  return methods;
}();

layer::VersionedMethods versioned;

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0) {
    return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
  }
  // Without memory for a buffer the file is read as the base layer reads it.
  return layer::open_base<File>(base_vfs, versioned, name, file, flags, out_flags,
                                [](File& shim, sqlite3_file*) {
                                  std::unique_ptr<ReadAhead> ahead(new (std::nothrow) ReadAhead);
                                  if (ahead)
                                    ahead->bytes.reset(new (std::nothrow) char[kBufferBytes]);
                                  if (ahead && ahead->bytes) shim.ahead = ahead.release();
                                });
}

}  // namespace

const char* read_ahead_vfs() {
  static std::once_flag once;
  static sqlite3_vfs vfs;
  std::call_once(once, [] {
    versioned.set(kMethods);
    base_vfs = layer::register_layer<File>(vfs, kName, x_open);
  });
  return kName;
}

}  // namespace varnholt::sqlite
