// What the file layers over SQLite's default one (sqlite_wal_vfs.cc,
// sqlite_read_ahead_vfs.cc) share: the layout of a layer's file, the methods
// that hand a call to the base file unchanged, and registration.
//
// A layer's file is the layer's own header, a struct that starts with the
// sqlite3_file SQLite sees, followed by the base layer's file.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace varnholt::sqlite::layer {

template <typename Shim>
sqlite3_file* base_file(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<Shim*>(file) + 1);
}

// Methods that call the base file's own.
template <typename Shim>
struct Forward {
  static int read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xRead(f, out, amount, offset);
  }
  static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xWrite(f, data, amount, offset);
  }
  static int truncate(sqlite3_file* file, sqlite3_int64 size) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xTruncate(f, size);
  }
  static int sync(sqlite3_file* file, int flags) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xSync(f, flags);
  }
  static int file_size(sqlite3_file* file, sqlite3_int64* size) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xFileSize(f, size);
  }
  static int lock(sqlite3_file* file, int level) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xLock(f, level);
  }
  static int unlock(sqlite3_file* file, int level) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xUnlock(f, level);
  }
  static int check_reserved_lock(sqlite3_file* file, int* out) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xCheckReservedLock(f, out);
  }
  static int file_control(sqlite3_file* file, int op, void* arg) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xFileControl(f, op, arg);
  }
  static int sector_size(sqlite3_file* file) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xSectorSize(f);
  }
  static int device_characteristics(sqlite3_file* file) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xDeviceCharacteristics(f);
  }
  static int shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xShmMap(f, page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xShmLock(f, offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* file) {
    sqlite3_file* f = base_file<Shim>(file);
    f->pMethods->xShmBarrier(f);
  }
  static int shm_unmap(sqlite3_file* file, int remove) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xShmUnmap(f, remove);
  }
  static int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xFetch(f, offset, amount, out);
  }
  static int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    sqlite3_file* f = base_file<Shim>(file);
    return f->pMethods->xUnfetch(f, offset, page);
  }
};

// Every method forwarded, at version 3, for a layer to replace the ones it
// changes. xClose is left to the layer, which owns its header.
template <typename Shim>
constexpr sqlite3_io_methods forwarding_methods() {
  using F = Forward<Shim>;
  return {3,
          nullptr,
          F::read,
          F::write,
          F::truncate,
          F::sync,
          F::file_size,
          F::lock,
          F::unlock,
          F::check_reserved_lock,
          F::file_control,
          F::sector_size,
          F::device_characteristics,
          F::shm_map,
          F::shm_lock,
          F::shm_barrier,
          F::shm_unmap,
          F::fetch,
          F::unfetch};
}

// A layer's methods declared at each version 1 to 3. A layer's file takes
// its base file's version, so that SQLite asks for nothing the base lacks.
struct VersionedMethods {
  sqlite3_io_methods by_version[4] = {};

  void set(const sqlite3_io_methods& methods) {
    for (int version = 1; version <= 3; ++version) {
      by_version[version] = methods;
      by_version[version].iVersion = version;
    }
  }
  const sqlite3_io_methods* over(const sqlite3_file* base) const {
    return &by_version[std::clamp(base->pMethods->iVersion, 1, 3)];
  }
};

// Opens the base layer's file behind a new layer header (value-initialised)
// and calls `opened(shim, base_file)` when the open succeeded. A base file
// that got methods must be closed even when its open failed, and SQLite
// closes it through the layer's, so those are set then too.
template <typename Shim, typename Opened>
int open_base(sqlite3_vfs* base, const VersionedMethods& methods, const char* name,
              sqlite3_file* file, int flags, int* out_flags, Opened opened) {
  Shim* shim = reinterpret_cast<Shim*>(file);
  *shim = Shim{};
  sqlite3_file* f = base_file<Shim>(file);
  f->pMethods = nullptr;
  const int rc = base->xOpen(base, name, f, flags, out_flags);
  if (f->pMethods == nullptr) return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
  if (rc == SQLITE_OK) opened(*shim, f);
  shim->base.pMethods = methods.over(f);
  return rc;
}

// Registers `vfs` (the layer's static storage) as the layer `name` over the
// current default, never as the default itself: its files are a `Shim` and
// then a base file, opened by `open`. Returns the base layer. Call once.
template <typename Shim>
sqlite3_vfs* register_layer(sqlite3_vfs& vfs, const char* name,
                            int (*open)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*)) {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) throw std::runtime_error("SQLite has no default file layer");
  vfs = *base;
  vfs.pNext = nullptr;
  vfs.zName = name;
  vfs.szOsFile = static_cast<int>(sizeof(Shim)) + base->szOsFile;
  vfs.xOpen = open;
  const int rc = sqlite3_vfs_register(&vfs, 0);
  if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errstr(rc));
  return base;
}

}  // namespace varnholt::sqlite::layer
