#include "appliance/data/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"

namespace varnholt::appliance {

namespace {

[[noreturn]] void fail(const char* message) {
  throw SecretProvisioningError(message);
}

// mkdir -p with every created level given mode 0700 explicitly: the umask
// must not decide how private the secrets are.
void create_private_directories(const std::filesystem::path& directory) {
  std::filesystem::path current;
  for (const auto& part : directory) {
    current /= part;
    if (current.empty() || part == "/" || part == ".") continue;
    if (::mkdir(current.c_str(), 0700) == 0) {
      if (::chmod(current.c_str(), 0700) != 0) fail("appliance secret directory is unavailable");
    } else if (errno != EEXIST) {
      fail("appliance secret directory is unavailable");
    }
  }
}

// A directory of mode 0300 or 0100 is as private as 0700 and must be
// accepted, so it is opened for search only: reading its listing is never
// needed, only the names inside it.
#ifdef O_PATH
constexpr int kSearchOnly = O_PATH;
#else
constexpr int kSearchOnly = O_RDONLY;
#endif

FileDescriptor open_trusted_directory(const std::string& directory) {
  int fd = ::open(directory.c_str(), kSearchOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      fail("appliance secret path is not a trusted directory");
    fail("appliance secret directory is unavailable");
  }
  FileDescriptor dir(fd);
  struct stat info;
  if (::fstat(dir.get(), &info) != 0) fail("appliance secret directory is unavailable");
  if (!S_ISDIR(info.st_mode)) fail("appliance secret path is not a trusted directory");
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    fail("appliance secret directory must be owned by the runtime user with mode 0700");
  }
  return dir;
}

void check_secret_file(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) fail("appliance secret is not a regular file");
  if (info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600) {
    fail("appliance secret must be owned by the runtime user with mode 0600");
  }
}

SecretBuffer load_secret(int directory_fd, const char* name) {
  // Type, owner and mode are judged before the file is opened, so that a
  // file the runtime may not read (mode 0200, say) is refused for what it
  // is rather than reported as unreadable. The open descriptor is checked
  // again below, as the name may have been swapped in between.
  struct stat named;
  if (::fstatat(directory_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
    fail("appliance secret could not be read");
  if (S_ISLNK(named.st_mode)) fail("appliance secret is not a regular file");
  check_secret_file(named);
  int fd = ::openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) fail("appliance secret is not a regular file");
    fail("appliance secret could not be read");
  }
  FileDescriptor file(fd);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) fail("appliance secret could not be read");
  check_secret_file(info);
  if (info.st_dev != named.st_dev || info.st_ino != named.st_ino)
    fail("appliance secret could not be read");
  // One byte more than a secret, so that a longer file is seen as such.
  SecretBuffer buffer(StandaloneSecretBundle::kSecretSize + 1);
  size_t total = 0;
  while (total < buffer.size()) {
    ssize_t n = ::read(file.get(), buffer.data() + total, buffer.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("appliance secret could not be read");
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (total != StandaloneSecretBundle::kSecretSize) fail("appliance secret has an invalid length");
  return SecretBuffer(buffer.view().substr(0, total));
}

// Creates the secret when it is missing; an existing one is left alone.
void create_secret(int directory_fd, const char* name) {
  int fd = ::openat(directory_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;
    fail("appliance secret could not be created");
  }
  FileDescriptor file(fd);
  if (::fchmod(file.get(), 0600) != 0) fail("appliance secret could not be created");
  std::string bytes = random_bytes(StandaloneSecretBundle::kSecretSize);
  SecretBuffer secret = SecretBuffer::adopt(bytes);
  ssize_t written = ::write(file.get(), secret.data(), secret.size());
  if (written != static_cast<ssize_t>(secret.size())) fail("appliance secret write was incomplete");
  if (::fsync(file.get()) != 0) fail("appliance secret write was incomplete");
  file.reset();
  // The new name must survive a crash as well as its bytes. The directory
  // descriptor may be search-only, so flushing needs one that can be synced.
  FileDescriptor synced(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!synced.valid() || ::fsync(synced.get()) != 0) fail("appliance secret write was incomplete");
}

}  // namespace

StandaloneSecretBundle StandaloneSecretBundle::load(const std::string& directory, bool create) {
  if (create) create_private_directories(directory);
  FileDescriptor dir = open_trusted_directory(directory);
  StandaloneSecretBundle bundle;
  struct Slot {
    const char* file;
    SecretBuffer* target;
  } slots[] = {
      {"session.pepper", &bundle.session_pepper_},
      {"recovery.pepper", &bundle.recovery_pepper_},
      {"credential.key", &bundle.credential_key_},
      {"audit.key", &bundle.audit_key_},
  };
  for (const auto& slot : slots) {
    if (create) create_secret(dir.get(), slot.file);
    *slot.target = load_secret(dir.get(), slot.file);
  }
  return bundle;
}

StandaloneSecretBundle StandaloneSecretBundle::load_or_create(const std::string& directory) {
  return load(directory, true);
}

StandaloneSecretBundle StandaloneSecretBundle::load_existing(const std::string& directory) {
  return load(directory, false);
}

}  // namespace varnholt::appliance
