// Opening files that a privileged process is about to trust, and replacing
// files atomically.
//
// A path is only a name: whatever is checked about it by name may have been
// swapped by the time it is opened. Trusted opens therefore refuse to follow
// a final symbolic link (O_NOFOLLOW), never block on a FIFO (O_NONBLOCK), and
// run every check on the open descriptor (fstat), which cannot change
// underneath the caller.
#pragma once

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
  bool directory = false;              // else a regular file
  std::optional<uid_t> owner;          // exact owner, when given
  std::optional<mode_t> exact_mode;    // permission bits (07777), when given
  bool refuse_group_or_world_writable = false;
};

// Why a file was not trusted.
enum class FileTrustProblem { kMissing, kSymbolicLink, kWrongType, kWrongOwner, kWrongMode, kWritableByOthers };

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
