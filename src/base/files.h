// Opening files that a privileged process is about to trust, and replacing
// files atomically.
//
// A path is only a name: whatever is checked about it by name may have been
// swapped by the time it is opened. Trusted opens therefore refuse to follow
// a final symbolic link (O_NOFOLLOW), never block on a FIFO (O_NONBLOCK), and
// run every check on the open descriptor (fstat), which cannot change
// underneath the caller.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnholt {

// An operating-system error that keeps its errno so callers can tell a
// missing file from a refused one.
class FileSystemError : public OsError {
 public:
  FileSystemError(int error_number, const std::string& path);
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// Owns one file descriptor and closes it.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// Opens `path` with O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK added to `flags`.
// A final symbolic link fails with ELOOP. Throws FileSystemError.
FileDescriptor open_no_follow(const std::string& path, int flags);

// fstat of an open descriptor. Throws FileSystemError (naming `path`).
struct stat stat_descriptor(const FileDescriptor& fd, const std::string& path);

// What a trusted file must be, checked on the open descriptor.
struct TrustedFileRequirements {
  bool directory = false;            // else a regular file
  std::optional<uid_t> owner;        // exact owner, when given
  std::optional<mode_t> exact_mode;  // permission bits (07777), when given
  bool refuse_group_or_world_writable = false;
  // A second hard link is a name someone else may control: an attacker who
  // links a file they cannot write into a directory they can may still make
  // it look like one the caller placed.
  bool single_link = false;
  // Size between 1 and this many bytes, when given.
  std::optional<size_t> max_size;
};

// Why a file was not trusted.
enum class FileTrustProblem {
  kMissing,
  kSymbolicLink,
  kWrongType,
  kWrongOwner,
  kWrongMode,
  kWritableByOthers,
  kLinked,
  kWrongSize,
  kChangedWhileReading,
};

// The file exists but is not one the caller may trust. The message names
// the path and the problem; callers with fixed texts of their own map the
// problem instead of printing this message.
class UntrustedFileError : public ValueError {
 public:
  UntrustedFileError(FileTrustProblem problem, const std::string& path);
  FileTrustProblem problem() const { return problem_; }

 private:
  FileTrustProblem problem_;
};

// Opens read-only without following links and checks the descriptor
// against `requirements`. A missing file is UntrustedFileError(kMissing);
// other operating-system failures are FileSystemError.
FileDescriptor open_trusted_file(const std::string& path,
                                 const TrustedFileRequirements& requirements);

// A trusted file's bytes and the fstat of the descriptor they were read from.
struct TrustedFileContent {
  std::string bytes;
  struct stat info;
};

// open_trusted_file, then reads at most `requirements.max_size` + 1 bytes
// (the whole file when no limit is given). Content longer than the limit or
// of another length than fstat reported means the file changed while it was
// read: UntrustedFileError(kChangedWhileReading).
TrustedFileContent read_trusted_file(const std::string& path,
                                     const TrustedFileRequirements& requirements);

// `directory` and every ancestor up to "/", each examined with lstat (a
// symbolic link anywhere on the way is refused), must be a directory owned
// by root or `owner` that neither its group nor others may write, except a
// root-owned directory with the sticky bit (such as /tmp), where nobody can
// replace another's entries. Throws UntrustedFileError naming the first
// directory that fails.
void require_trusted_directory_chain(const std::string& directory, uid_t owner);

// Creates `path` exclusively (O_CREAT | O_EXCL, never through a link) and
// sets `mode` with fchmod on the descriptor, so the process umask neither
// widens nor narrows it and no other mode is ever visible under the name.
// The descriptor is checked to be a regular file with exactly `mode`.
// EEXIST and every other failure are FileSystemError.
FileDescriptor create_exclusive_file(const std::string& path, mode_t mode, int flags = O_WRONLY);

// Opens an existing lock file (read-write, without following links), or
// creates it as create_exclusive_file does; losing a creation race to
// another process simply opens the file it made. The descriptor must then
// be a regular file owned by `owner` with exactly `mode` and a single link,
// else UntrustedFileError.
FileDescriptor open_or_create_lock_file(const std::string& path, mode_t mode, uid_t owner);

// Reads the whole file at `path`, sized from fstat so that a large file is
// read with one allocation. Every failure, a directory included (EISDIR),
// is a FileSystemError naming `path` with the operating system's own text.
std::string read_whole_file(const std::string& path);

// Reads everything from the descriptor's current position; more than
// `max_bytes` throws ValueError("file exceeds its size limit").
std::string read_descriptor(const FileDescriptor& fd, const std::string& path, size_t max_bytes);

// Replaces `path` with `bytes` so that a reader sees either the old or the
// new content, never a mixture, even across a crash: a temporary file in the
// same directory is written, flushed to disk and given `mode`, renamed over
// the target, and the directory is flushed.
void atomic_replace_file(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace varnholt
