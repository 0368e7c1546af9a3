/*
 * Guards the on-disk and process side of managing a launchd daemon: one property list, one lock
 * file and the launchctl commands. Installing and removing the list both begin with read(), which
 * checks the directory, the file's type, owner and mode, and that the opened file is the one
 * examined, before its bytes are compared. Refusals go through the caller's raise function, which
 * has to throw because the code after a failed check relies on not being reached. The lock and the
 * runner share no state with the list; a caller takes the lock first and keeps it while it uses
 * the other two.
 */
#include "appliance/operations/launchd_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/child_process.h"
#include "platform/host.h"

namespace varnholt::appliance {

namespace fs = std::filesystem;

namespace {

// Either bit is enough: 0775 and 0757 count as writable by others, 0755 does not.
bool writable_by_others(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

void require_trusted_directory(const std::string& path, const std::string& label, uid_t owner,
                               RaiseLaunchdError raise) {
  struct stat info {};
  // lstat looks at the entry itself, so a link to a good directory is still refused below. Parents
  // of the directory are not examined here.
  if (::lstat(path.c_str(), &info) != 0) raise(label + " is unavailable");
  if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) || info.st_uid != owner ||
      writable_by_others(info)) {
    raise(label + " is not trusted");
  }
}

// ---------------------------------------------------------------------------

DaemonPlistFile::DaemonPlistFile(std::string path, DaemonPlistTexts texts, uid_t owner,
                                 RaiseLaunchdError raise)
    : path_(std::move(path)),
      directory_(fs::path(path_).parent_path().string()),
      texts_(std::move(texts)),
      owner_(owner),
      raise_(raise) {}

void DaemonPlistFile::fail(const std::string& message) const {
  raise_(message);
  // Keeps the [[noreturn]] promise: callers use descriptors and stat results right after a check
  // without a branch for failure.
  std::abort();  // raise_ always throws
}

void DaemonPlistFile::check_directory() const {
  // The empty test has to come first, since front() on an empty string is undefined.
  if (path_.empty() || path_.front() != '/') fail(texts_.path_not_absolute);
  require_trusted_directory(directory_, "launch daemon directory", owner_, raise_);
}

std::optional<std::string> DaemonPlistFile::read() const {
  check_directory();
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) {
    // Only a missing file counts as "not installed"; any other lstat error is a failure, so an
    // unreadable state is never mistaken for a free path.
    if (errno == ENOENT) return std::nullopt;
    fail(texts_.unavailable);
  }
  if (S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode)) fail(texts_.not_regular);
  // The mask takes in the setuid, setgid and sticky bits, so 04644 is refused as well as 0600 or
  // 0664.
  if (info.st_uid != owner_ || (info.st_mode & 07777) != 0644) fail(texts_.unsafe);
  // O_NOFOLLOW and O_NONBLOCK cover a swap after the lstat: a link makes the open fail, and a FIFO
  // cannot block it until a writer comes.
  FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) fail(texts_.unavailable);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) fail(texts_.unavailable);
  // The checks above were by name; the descriptor must be the same file.
  if (opened.st_ino != info.st_ino || opened.st_dev != info.st_dev) fail(texts_.unavailable);
  std::string bytes;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(texts_.unavailable);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    // Checked after each chunk, so memory stays bounded even if the file grows while being read:
    // 32768 bytes pass, 32769 fail, and at most 32768 + 8192 are ever held.
    if (bytes.size() > kMaxDaemonPlistBytes) fail(texts_.oversized);
  }
  return bytes;
}

void DaemonPlistFile::sync_directory() const {
  FileDescriptor fd(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) fail(texts_.sync_failed);
}

bool DaemonPlistFile::install_exact(const std::string& expected) const {
  // An identical file is success without a write; false tells the caller that the file is not its
  // own to roll back.
  if (std::optional<std::string> current = read()) {
    if (*current != expected) fail(texts_.unexpected_existing);
    return false;
  }
  // The temporary file sits in the same directory because a hard link cannot cross file systems.
  std::string temporary =
      (fs::path(directory_) / ("." + fs::path(path_).filename().string() + ".XXXXXX")).string();
  {
    FileDescriptor fd(::mkstemp(temporary.data()));
    if (!fd.valid()) fail(texts_.installation_failed);
    // mkstemp creates the file 0600; fchmod sets 0644 regardless of the umask.
    bool written = ::fchmod(fd.get(), 0644) == 0;
    size_t offset = 0;
    while (written && offset < expected.size()) {
      // A short write just moves the offset: if 4096 of 5000 bytes are taken, the next call offers
      // the remaining 904.
      const ssize_t put = ::write(fd.get(), expected.data() + offset, expected.size() - offset);
      if (put < 0 && errno == EINTR) continue;
      // Zero progress counts as failure too, otherwise the loop could spin forever.
      if (put <= 0) {
        written = false;
        break;
      }
      offset += static_cast<size_t>(put);
    }
    // The contents are synchronised before the link below gives them their final name, so a crash
    // should not leave that name on a partly written file.
    written = written && ::fsync(fd.get()) == 0;
    if (written && owner_ == 0) written = ::fchown(fd.get(), 0, 0) == 0;
    // link() refuses an existing name, so a file that appeared since the
    // read above is never replaced.
    written = written && ::link(temporary.c_str(), path_.c_str()) == 0;
    ::unlink(temporary.c_str());
    if (!written) fail(texts_.installation_failed);
  }
  try {
    // The new name lives in the directory, so it is durable only once the directory is
    // synchronised too. A failure here or in the check after it ends as installation_failed.
    sync_directory();
    struct stat info {};
    if (::lstat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner_ ||
        (info.st_mode & 07777) != 0644) {
      fail(texts_.installation_failed);
    }
  } catch (const std::exception&) {
    // Take back only what this call wrote.
    try {
      std::optional<std::string> now = read();
      if (now && *now == expected) ::unlink(path_.c_str());
    } catch (const std::exception&) {
    }
    fail(texts_.installation_failed);
  }
  return true;
}

void DaemonPlistFile::remove_exact(const std::vector<std::string>& accepted) const {
  std::optional<std::string> current = read();
  bool known = false;
  // A missing file matches nothing, and neither does an empty `accepted`; both end as `changed`
  // instead of passing as already removed.
  for (const std::string& bytes : accepted) known = known || (current && *current == bytes);
  if (!known) fail(texts_.changed);
  if (::unlink(path_.c_str()) != 0) fail(texts_.removal_failed);
  // Opened here and not through sync_directory(), so that a failure carries the removal text.
  FileDescriptor fd(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) fail(texts_.removal_failed);
}

// ---------------------------------------------------------------------------

LifecycleLock::LifecycleLock(const std::string& path, const LifecycleLockTexts& texts, uid_t owner,
                             RaiseLaunchdError raise) {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // O_EXCL tells a new file from an existing one: only a file created here gets its mode set,
  // while an existing one must already be 0600 to pass the check below.
  fd_ = FileDescriptor(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600));
  if (fd_.valid()) {
    // Whatever the umask, the lock is exactly 0600.
    if (::fchmod(fd_.get(), 0600) != 0) raise(texts.unavailable);
  } else if (errno == EEXIST) {
    fd_ = FileDescriptor(::open(path.c_str(), flags));
  }
  if (!fd_.valid()) raise(texts.unavailable);
  struct stat info {};
  // Owner and mode are read from the descriptor that will be locked, so a later change of the name
  // cannot affect the answer.
  if (::fstat(fd_.get(), &info) != 0) raise(texts.unavailable);
  if (!S_ISREG(info.st_mode) || info.st_uid != owner || (info.st_mode & 07777) != 0600) {
    raise(texts.unsafe);
  }
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) raise(texts.busy);
    raise(texts.unavailable);
  }
}

// ---------------------------------------------------------------------------

AllowlistedLaunchctlRunner::AllowlistedLaunchctlRunner(std::string label, std::string plist_path,
                                                       const platform::Host& host, Texts texts,
                                                       RaiseLaunchdError raise)
    : label_(std::move(label)),
      plist_path_(std::move(plist_path)),
      host_(host),
      texts_(std::move(texts)),
      raise_(raise) {}

int AllowlistedLaunchctlRunner::run(const std::vector<std::string>& arguments, int timeout_seconds,
                                    bool allow_failure) {
  using List = std::vector<std::string>;
  const std::string target = "system/" + label_;
  const List allowed[] = {
      {macos::kLaunchctlPath, "print", target},
      {macos::kLaunchctlPath, "enable", target},
      {macos::kLaunchctlPath, "bootstrap", "system", plist_path_},
      {macos::kLaunchctlPath, "kickstart", "-k", target},
      {macos::kLaunchctlPath, "bootout", target},
      {macos::kLaunchctlPath, "disable", target},
  };
  bool listed = false;
  for (const List& list : allowed) listed = listed || list == arguments;
  // An empty argument list equals none of the six, so it stops here and begin() + 1 below is
  // always valid.
  if (!listed) throw ValueError(texts_.not_allowlisted);

  platform::ChildOptions options;
  options.time_limit = std::chrono::seconds(timeout_seconds);
  // launchctl's output is never read; a little is kept only to drain it.
  options.max_output_bytes = 64 * 1024;
  platform::ChildResult result;
  try {
    result = platform::run_child(host_.path(macos::kLaunchctlPath),
                                 {arguments.begin() + 1, arguments.end()}, options);
  } catch (const Error&) {
    raise_(texts_.failed);
  }
  // allow_failure does not cover a timeout or a negative status; it only lets a positive exit
  // status through to the caller.
  if (result.timed_out || result.exit_status < 0) raise_(texts_.failed);
  if (result.exit_status != 0 && !allow_failure) raise_(texts_.failed);
  return result.exit_status;
}

}  // namespace varnholt::appliance
