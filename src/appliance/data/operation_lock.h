// The advisory lock that keeps restore and other offline maintenance away
// from a running appliance.
//
// The running appliance and each backup hold it shared; restore and the
// offline owner designation take it exclusively and never wait for it. The
// lock belongs to the open lock file (flock), so it ends with its holder's
// process at the latest.
#pragma once

#include <string>

#include "base/error.h"
#include "base/files.h"

namespace varnholt::appliance {

// Appliance maintenance (backup, restore) could not proceed.
class BackupError : public Error {
 public:
  using Error::Error;
};

// Exclusive ownership of the appliance could not be proved.
class RestoreOfflineError : public BackupError {
 public:
  using BackupError::BackupError;
};

class ApplianceOperationLock {
 public:
  // The lock file is `{database_path}.operation.lock`; nothing is touched yet.
  explicit ApplianceOperationLock(const std::string& database_path);
  ~ApplianceOperationLock() { release(); }
  ApplianceOperationLock(const ApplianceOperationLock&) = delete;
  ApplianceOperationLock& operator=(const ApplianceOperationLock&) = delete;

  // Waits while an exclusive holder exists. Throws BackupError.
  void acquire_shared();
  // Fails at once with RestoreOfflineError while any holder exists.
  void acquire_exclusive();
  // Unlocks and closes; does nothing when nothing is held.
  void release();

  bool held() const { return file_.valid(); }
  const std::string& path() const { return path_; }

 private:
  FileDescriptor open_lock_file(const char* failure_message, bool offline_error) const;

  std::string path_;
  FileDescriptor file_;
};

// Holds the lock for one scope and always releases it.
class ScopedOperationLock {
 public:
  enum class Mode { kShared, kExclusive };
  ScopedOperationLock(ApplianceOperationLock& lock, Mode mode) : lock_(lock) {
    if (mode == Mode::kShared) {
      lock_.acquire_shared();
    } else {
      lock_.acquire_exclusive();
    }
  }
  ~ScopedOperationLock() { lock_.release(); }
  ScopedOperationLock(const ScopedOperationLock&) = delete;
  ScopedOperationLock& operator=(const ScopedOperationLock&) = delete;

 private:
  ApplianceOperationLock& lock_;
};

}  // namespace varnholt::appliance
