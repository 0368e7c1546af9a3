/*
 * Takes an advisory flock on a lock file beside the database and keeps the open descriptor as the
 * only record of holding it. Both acquire methods refuse a second acquisition, have open_lock_file
 * create or open the file and check it, then lock the descriptor, and move it into file_ only once
 * the lock is granted. A throw on the way therefore leaves the object unheld and closes the
 * descriptor.
 */
#include "appliance/data/operation_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "appliance/data/private_paths.h"

namespace varnholt::appliance {

namespace {

[[noreturn]] void fail(const char* message, bool offline_error) {
  if (offline_error) throw RestoreOfflineError(message);
  throw BackupError(message);
}

constexpr const char* kSharedUnavailable = "appliance operation lock is unavailable";
constexpr const char* kRuntimeOnline = "standalone runtime must be stopped before restore";

}  // namespace

ApplianceOperationLock::ApplianceOperationLock(const std::string& database_path)
    : path_(database_path + ".operation.lock") {}

FileDescriptor ApplianceOperationLock::open_lock_file(const char* failure_message,
                                                      bool offline_error) const {
  try {
    create_private_directories(parent_directory(path_));
  } catch (const OsError&) {
    fail(failure_message, offline_error);
  }
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  // O_EXCL tells a file made here from one that was already there: only the new one gets its mode
  // set, while an existing one must pass the checks below as it is.
  FileDescriptor fd(::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  if (fd.valid()) {
    // A new file gets its mode on the descriptor, whatever the umask says.
    if (::fchmod(fd.get(), 0600) != 0) fail(failure_message, offline_error);
  } else if (errno == EEXIST) {
    fd = FileDescriptor(::open(path_.c_str(), kFlags));
  }
  if (!fd.valid()) {
    // O_NOFOLLOW turns a symbolic link into ELOOP, and opening a directory for writing gives
    // EISDIR.
    if (errno == ELOOP || errno == EISDIR)
      throw BackupError("appliance operation lock is not a regular file");
    fail(failure_message, offline_error);
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) fail(failure_message, offline_error);
  if (!S_ISREG(info.st_mode)) throw BackupError("appliance operation lock is not a regular file");
  // The mask 07777 takes in the setuid, setgid and sticky bits, so 04600 fails as well as 0640.
  if (info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600) {
    throw BackupError("appliance operation lock ownership or mode is unsafe");
  }
  return fd;
}

void ApplianceOperationLock::acquire_shared() {
  if (held()) throw BackupError("appliance operation lock is already held");
  FileDescriptor fd = open_lock_file(kSharedUnavailable, false);
  int rc;
  do {
    // A signal can interrupt the wait for an exclusive holder, so EINTR tries again.
    rc = ::flock(fd.get(), LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw BackupError(kSharedUnavailable);
  file_ = std::move(fd);
}

void ApplianceOperationLock::acquire_exclusive() {
  if (held()) throw BackupError("appliance operation lock is already held");
  FileDescriptor fd = open_lock_file(kRuntimeOnline, true);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw RestoreOfflineError(kRuntimeOnline);
  file_ = std::move(fd);
}

void ApplianceOperationLock::release() {
  if (!file_.valid()) return;
  ::flock(file_.get(), LOCK_UN);
  file_.reset();
}

}  // namespace varnholt::appliance
