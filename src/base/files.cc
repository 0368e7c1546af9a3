/*
 * Opens, checks, reads, creates and replaces files through POSIX calls, mostly judging the open
 * descriptor and not the name. A trusted read goes from open_no_follow through the fstat checks of
 * open_trusted_file to a bounded read, with an owning FileDescriptor closing the file if any stage
 * throws. Failed opens, reads and writes surface as FileSystemError with their errno, while a file
 * that breaks a requirement surfaces as UntrustedFileError with a problem code. The directory
 * chain check is the exception that works by name, using lstat.
 */
#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/crypto.h"
#include "base/digest.h"

namespace varnholt {
namespace {

const char* problem_text(FileTrustProblem problem) {
  switch (problem) {
    case FileTrustProblem::kMissing:
      return "does not exist";
    case FileTrustProblem::kSymbolicLink:
      return "is a symbolic link";
    case FileTrustProblem::kWrongType:
      return "has the wrong file type";
    case FileTrustProblem::kWrongOwner:
      return "has the wrong owner";
    case FileTrustProblem::kWrongMode:
      return "has the wrong mode";
    case FileTrustProblem::kWritableByOthers:
      return "is writable by its group or others";
    case FileTrustProblem::kLinked:
      return "has more than one link";
    case FileTrustProblem::kWrongSize:
      return "has a size outside its limit";
    case FileTrustProblem::kChangedWhileReading:
      return "changed while it was read";
  }
  // Reached only by a value outside the enumerators. Because the switch has no default label, a
  // compiler can warn when a new enumerator lacks its text.
  return "is not trusted";
}

// Works on the text alone: "a" gives ".", "/a" gives "/" and "/a/b" gives "/a". A trailing slash
// is not stripped, so "/a/" gives "/a"; the directory chain check trims such slashes before it
// calls this.
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A single write may take fewer bytes than offered, so the view shrinks by what was accepted until
// nothing is left. Empty input makes no system call at all.
void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError(errno, path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

FileSystemError::FileSystemError(int error_number, const std::string& path)
    : OsError(OsError::from_errno(error_number, path)), error_number_(error_number) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Gives up ownership without closing: whoever takes the returned descriptor must close it, and the
// destructor then finds -1 and does nothing.
int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marking the object empty makes a second reset harmless, which atomic_replace_file needs when
  // its handler resets a descriptor that is already closed.
  fd_ = -1;
}

FileDescriptor open_no_follow(const std::string& path, int flags) {
  int fd;
  do {
    // The mode 0600 has an effect only when `flags` contains O_CREAT, which the callers in this
    // file do not pass.
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw FileSystemError(errno, path);
  return FileDescriptor(fd);
}

struct stat stat_descriptor(const FileDescriptor& fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw FileSystemError(errno, path);
  return st;
}

UntrustedFileError::UntrustedFileError(FileTrustProblem problem, const std::string& path)
    : ValueError(path + " " + problem_text(problem)), problem_(problem) {}

FileDescriptor open_trusted_file(const std::string& path,
                                 const TrustedFileRequirements& requirements) {
  FileDescriptor fd;
  try {
    fd = open_no_follow(path, O_RDONLY | (requirements.directory ? O_DIRECTORY : 0));
  } catch (const FileSystemError& error) {
    if (error.error_number() == ENOENT) throw UntrustedFileError(FileTrustProblem::kMissing, path);
    if (error.error_number() == ELOOP) {
      throw UntrustedFileError(FileTrustProblem::kSymbolicLink, path);
    }
    // ENOTDIR is translated only when a directory was asked for. For a regular file it means that
    // a parent component is not a directory, and it stays an operating-system error.
    if (error.error_number() == ENOTDIR && requirements.directory) {
      throw UntrustedFileError(FileTrustProblem::kWrongType, path);
    }
    throw;
  }
  // The first failing check decides the reported problem, so a file with both a wrong owner and a
  // wrong mode reports the owner.
  struct stat st = stat_descriptor(fd, path);
  const bool type_ok = requirements.directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!type_ok) throw UntrustedFileError(FileTrustProblem::kWrongType, path);
  if (requirements.owner && st.st_uid != *requirements.owner) {
    throw UntrustedFileError(FileTrustProblem::kWrongOwner, path);
  }
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so a file with mode
  // 04600 does not match a required 0600.
  if (requirements.exact_mode && (st.st_mode & 07777) != *requirements.exact_mode) {
    throw UntrustedFileError(FileTrustProblem::kWrongMode, path);
  }
  if (requirements.refuse_group_or_world_writable && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw UntrustedFileError(FileTrustProblem::kWritableByOthers, path);
  }
  if (requirements.single_link && st.st_nlink != 1) {
    throw UntrustedFileError(FileTrustProblem::kLinked, path);
  }
  // An empty file is refused whenever a limit is given. Testing for less than 1 first also means
  // that a negative size never reaches the unsigned cast.
  if (requirements.max_size &&
      (st.st_size < 1 || static_cast<uintmax_t>(st.st_size) > *requirements.max_size)) {
    throw UntrustedFileError(FileTrustProblem::kWrongSize, path);
  }
  // The descriptor was opened non-blocking only so that a FIFO could not
  // stall the open; reads of a regular file behave the same either way.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

TrustedFileContent read_trusted_file(const std::string& path,
                                     const TrustedFileRequirements& requirements) {
  FileDescriptor fd = open_trusted_file(path, requirements);
  // This second fstat, not the one inside open_trusted_file, supplies the size that the finished
  // read must match.
  TrustedFileContent content{std::string(), stat_descriptor(fd, path)};
  // One byte past the limit is enough to see that the file grew after fstat.
  const size_t limit = requirements.max_size ? *requirements.max_size + 1 : SIZE_MAX;
  char buffer[4096];
  while (content.bytes.size() < limit) {
    // With a max_size of 5000 the limit is 5001, so after a full first read of 4096 bytes the next
    // one asks for at most 905.
    const size_t want = std::min(sizeof buffer, limit - content.bytes.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      secure_wipe(content.bytes);
      throw FileSystemError(errno, path);
    }
    if (n == 0) break;
    content.bytes.append(buffer, static_cast<size_t>(n));
  }
  // Shrinking counts as well as growth: if fstat reported 100 bytes, reading 99 or 101 ends here.
  // Without a max_size, the comparison with the reported size decides alone.
  if ((requirements.max_size && content.bytes.size() > *requirements.max_size) ||
      content.bytes.size() != static_cast<uintmax_t>(content.info.st_size)) {
    secure_wipe(content.bytes);
    throw UntrustedFileError(FileTrustProblem::kChangedWhileReading, path);
  }
  return content;
}

void require_trusted_directory_chain(const std::string& directory, uid_t owner) {
  std::string current = directory;
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  // Only an absolute path can be walked up to "/". The trimming above stops at one character, so
  // "/" itself survives it.
  if (current.empty() || current.front() != '/') {
    throw UntrustedFileError(FileTrustProblem::kWrongType, directory);
  }
  // Walks from the directory upward, for example "/srv/a", "/srv", "/", so the error names the
  // failing level nearest the start. The root is examined too before the function returns.
  for (;;) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) throw UntrustedFileError(FileTrustProblem::kMissing, current);
      throw FileSystemError(errno, current);
    }
    if (S_ISLNK(st.st_mode)) throw UntrustedFileError(FileTrustProblem::kSymbolicLink, current);
    if (!S_ISDIR(st.st_mode)) throw UntrustedFileError(FileTrustProblem::kWrongType, current);
    if (st.st_uid != 0 && st.st_uid != owner) {
      throw UntrustedFileError(FileTrustProblem::kWrongOwner, current);
    }
    // The exception needs root as the owner: a directory with mode 1777 that belongs to `owner`
    // still fails.
    const bool sticky_root = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root) {
      throw UntrustedFileError(FileTrustProblem::kWritableByOthers, current);
    }
    if (current == "/") return;
    current = directory_of(current);
  }
}

FileDescriptor create_exclusive_file(const std::string& path, mode_t mode, int flags) {
  int raw;
  do {
    // The file starts with no more than 0600, so a wider `mode` applies only from the fchmod on.
    // An existing name fails with EEXIST, which open_or_create_lock_file reads as a lost creation
    // race.
    raw = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) throw FileSystemError(errno, path);
  FileDescriptor fd(raw);
  // The creation mode passes through the umask; fchmod does not, and acts
  // on the file just made whatever happens to the name meanwhile.
  if (::fchmod(fd.get(), mode) != 0) throw FileSystemError(errno, path);
  struct stat st = stat_descriptor(fd, path);
  if (!S_ISREG(st.st_mode)) throw UntrustedFileError(FileTrustProblem::kWrongType, path);
  // The mode is read back because fchmod can succeed and still clear the setgid bit when the
  // caller is not in the file's group.
  if ((st.st_mode & 07777) != mode) throw UntrustedFileError(FileTrustProblem::kWrongMode, path);
  return fd;
}

FileDescriptor open_or_create_lock_file(const std::string& path, mode_t mode, uid_t owner) {
  FileDescriptor fd;
  // Either step can lose a race: the file may appear after the open found none, or vanish after
  // the creation found one. Three rounds bound the retries, and if none yields a descriptor the
  // call fails with EEXIST.
  for (int attempt = 0; attempt < 3 && !fd.valid(); ++attempt) {
    try {
      fd = open_no_follow(path, O_RDWR);
    } catch (const FileSystemError& error) {
      if (error.error_number() == ELOOP) {
        throw UntrustedFileError(FileTrustProblem::kSymbolicLink, path);
      }
      if (error.error_number() != ENOENT) throw;
      try {
        fd = create_exclusive_file(path, mode, O_RDWR);
      } catch (const FileSystemError& creating) {
        // Another process created it between our open and our creation.
        if (creating.error_number() != EEXIST) throw;
      }
    }
  }
  if (!fd.valid()) throw FileSystemError(EEXIST, path);
  // The checks apply to a file that was found as well as to one just created, since a found file
  // may come from any process.
  struct stat st = stat_descriptor(fd, path);
  if (!S_ISREG(st.st_mode)) throw UntrustedFileError(FileTrustProblem::kWrongType, path);
  if (st.st_uid != owner) throw UntrustedFileError(FileTrustProblem::kWrongOwner, path);
  if ((st.st_mode & 07777) != mode) throw UntrustedFileError(FileTrustProblem::kWrongMode, path);
  if (st.st_nlink != 1) throw UntrustedFileError(FileTrustProblem::kLinked, path);
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Undoes the O_NONBLOCK that open_no_follow added.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string read_whole_file(const std::string& path) {
  int raw;
  do {
    // Ordinary open rules apply here, unlike in the trusted opens: links are followed, and opening
    // a FIFO waits for a writer.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) throw FileSystemError(errno, path);
  FileDescriptor fd(raw);
  // A directory opens fine and fails only at its first read, as it should:
  // the caller sees "Is a directory", never an empty file.
  struct stat st = stat_descriptor(fd, path);
  std::string out;
  // The size is only a hint for the allocation. The loop reads to end of file, so content that has
  // grown since the fstat is still returned in full.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError(errno, path);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::string read_descriptor(const FileDescriptor& fd, const std::string& path, size_t max_bytes) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError(errno, path);
    }
    if (n == 0) return out;
    // Tested before the append, so `out` never exceeds the limit. With a limit of 70000, a first
    // read of 65536 bytes is kept and a second of 5000 throws; exactly `max_bytes` is accepted.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      throw ValueError("file exceeds its size limit");
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

void atomic_replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string directory = directory_of(path);
  // A random name, created exclusively: nobody can have prepared it as a link.
  const std::string temporary = path + ".tmp-" + hex_encode(random_bytes(8));
  // The temporary name extends `path` itself, so both names share a directory and the rename stays
  // within one file system.
  int raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) throw FileSystemError(errno, temporary);
  FileDescriptor fd(raw);
  try {
    write_all(fd.get(), bytes, temporary);
    // The data must be on disk before the rename, or a crash could leave the target name pointing
    // at incomplete content.
    if (::fsync(fd.get()) != 0) throw FileSystemError(errno, temporary);
    if (::fchmod(fd.get(), mode) != 0) throw FileSystemError(errno, temporary);
    fd.reset();
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw FileSystemError(errno, path);
  } catch (...) {
    // Any failure up to and including the rename lands here: the temporary file is removed and the
    // target keeps its old content.
    fd.reset();
    ::unlink(temporary.c_str());
    throw;
  }
  // The target is already replaced at this point. An error from here on means that the rename may
  // not survive a crash, not that the old content is still in place.
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) throw FileSystemError(errno, directory);
  if (::fsync(dir.get()) != 0) throw FileSystemError(errno, directory);
}

}  // namespace varnholt
