#include "appliance/operations/backup_service.h"

#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "appliance/data/private_paths.h"
#include "appliance/data/schema.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "base/sqlite.h"
#include "base/sqlite_read_ahead_vfs.h"
#include "base/unicode.h"

namespace varnholt::appliance {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[10] = {'V', 'H', 'B', 'A', 'C', 'K', 'U', 'P', 0x01, 0x0A};
constexpr size_t kHeaderBytes = 14;
constexpr uint32_t kMinManifestBytes = 2;
constexpr uint32_t kMaxManifestBytes = 65536;
constexpr size_t kMaxNetworks = 200;
constexpr const char* kExtension = ".vhbackup";

[[noreturn]] void fail(const char* message) {
  throw BackupError(message);
}

Timestamp resolve_now(const std::optional<Timestamp>& now) {
  if (!now) return Timestamp::now_utc();
  if (!now->has_offset()) fail("backup timestamp must be timezone-aware");
  return now->to_utc();
}

// "20250131T081500Z" from the canonical "2025-01-31T08:15:00.000000Z".
std::string compact_utc(const Timestamp& time) {
  const std::string text = time.utc_text();
  std::string out;
  for (size_t i = 0; i < 19; ++i) {
    if (text[i] != '-' && text[i] != ':') out += text[i];
  }
  return out + "Z";
}

void fsync_directory(const std::string& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw FileSystemError(errno, directory);
  if (::fsync(fd.get()) != 0) throw FileSystemError(errno, directory);
}

void write_all(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError(errno, path);
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// Reads up to `size` bytes, fewer only at the end of the file: from the
// descriptor's offset, or with pread from `offset` when one is given (which
// leaves the offset to another reader of the same descriptor).
size_t read_full(int fd, char* data, size_t size, const std::string& path,
                 std::optional<uint64_t> offset = std::nullopt) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = offset ? ::pread(fd, data + done, size - done, static_cast<off_t>(*offset + done))
                         : ::read(fd, data + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError(errno, path);
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// A new private file that nobody else can have opened: created exclusively,
// never through a link, with its mode set on the descriptor so the umask
// plays no part.
FileDescriptor create_private_file(const std::string& path) {
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw FileSystemError(errno, path);
  if (::fchmod(fd.get(), 0600) != 0) throw FileSystemError(errno, path);
  return fd;
}

// Workspaces in the backup directory are the dot-names that start with
// this: private directories for plaintext (a snapshot, a decrypted
// artifact, an artifact being written).
constexpr std::string_view kWorkspacePrefix = ".varnholt-";

// A private directory for plaintext, removed with everything in it when the
// operation ends, however it ends. It is locked (flock) for its whole life,
// so that a workspace nobody holds is known to be the leftover of a run that
// was killed (sweep_workspaces).
class TemporaryDirectory {
 public:
  TemporaryDirectory(const std::string& parent, const char* prefix) {
    // A sweep in another process may take a new directory in the moment
    // before it is locked here; it is then gone, and another is made.
    for (int attempt = 0; attempt < 8 && !lock_.valid(); ++attempt) {
      std::string pattern = parent + "/" + prefix + "XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) throw FileSystemError(errno, parent);
      FileDescriptor fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) {
        if (errno == ENOENT) continue;
        throw FileSystemError(errno, pattern);
      }
      while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw FileSystemError(errno, pattern);
      }
      struct stat held;
      struct stat named;
      if (::fstat(fd.get(), &held) != 0 || held.st_nlink == 0 ||
          ::lstat(pattern.c_str(), &named) != 0 || named.st_ino != held.st_ino) {
        continue;
      }
      path_ = pattern;
      lock_ = std::move(fd);
    }
    if (!lock_.valid()) throw FileSystemError(ENOENT, parent);
    if (::fchmod(lock_.get(), 0700) != 0) {
      int saved = errno;
      remove();
      throw FileSystemError(saved, parent);
    }
  }
  ~TemporaryDirectory() { remove(); }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
    lock_ = FileDescriptor();
  }
  std::string path_;
  FileDescriptor lock_;
};

std::vector<std::string> names_with_prefix(const std::string& directory, std::string_view prefix) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
  if (!listing) throw FileSystemError(errno, directory);
  while (dirent* item = ::readdir(listing.get())) {
    std::string_view name(item->d_name);
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  return names;
}

// Removes the workspaces that no live operation holds: the leftovers of a
// run killed part-way, each with a plaintext copy of the database inside.
// Each is locked before it is removed, so one in use elsewhere is never
// touched. Regular files under the same prefix are artifacts that an
// earlier release was writing when it stopped. Best effort: what cannot go
// now goes the next time.
void sweep_workspaces(const std::string& directory) {
  bool removed = false;
  for (const std::string& name : names_with_prefix(directory, kWorkspacePrefix)) {
    const std::string path = directory + "/" + name;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) {
      removed |= ::unlink(path.c_str()) == 0;
      continue;
    }
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ignored;
    removed |= fs::remove_all(path, ignored) > 0;
  }
  if (removed) fsync_directory(directory);
}

// Removes the files of `directory` whose names start with `prefix`.
void remove_prefixed(const std::string& directory, std::string_view prefix) {
  const std::vector<std::string> names = names_with_prefix(directory, prefix);
  for (const std::string& name : names) ::unlink((directory + "/" + name).c_str());
  if (!names.empty()) fsync_directory(directory);
}

// A file name that is removed at the end of the scope if it still exists.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string random_suffix() {
  return hex_encode(random_bytes(8));
}

sqlite::Connection open_query_only(const std::string& path, const char* vfs = nullptr) {
  sqlite::Connection::Options options;
  options.create = false;
  options.no_follow = true;
  options.vfs = vfs;
  sqlite::Connection connection(path, options);
  connection.execute("PRAGMA query_only = ON");
  return connection;
}

std::vector<std::string> read_tenant_ids(sqlite::Connection& connection) {
  std::vector<std::string> ids;
  sqlite::Statement query =
      connection.prepare("SELECT tenant_id FROM tenants ORDER BY tenant_id LIMIT 201");
  while (query.step()) ids.push_back(query.text(0));
  return ids;
}

bool table_exists(sqlite::Connection& connection, const char* name) {
  sqlite::Statement query =
      connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  query.bind(1, name);
  return query.step();
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

SecretBuffer derive_backup_key(const SecretBuffer& credential_key, std::string_view salt) {
  if (credential_key.size() != 32) fail("backup source key has an invalid length");
  std::string salt_input = std::string(kBackupSaltContext) + std::string(salt);
  return hkdf_sha256(credential_key.view(), sha256_bytes(salt_input), kBackupKeyContext, 32);
}

struct FileDigest {
  std::string sha256;
  int64_t size = 0;
};

// SHA-256 and length of the first `limit` bytes of an open file (all of it
// when shorter), read with pread so that another thread can go on reading
// the same descriptor. Stops early, with an unfinished digest, once
// `cancelled` is set.
FileDigest digest_descriptor(int fd, const std::string& path, uint64_t limit,
                             const std::atomic<bool>* cancelled = nullptr) {
  Sha256Stream hash;
  std::unique_ptr<char[]> buffer(new char[kBackupChunkBytes]);
  FileDigest out;
  uint64_t done = 0;
  while (done < limit && !(cancelled && cancelled->load(std::memory_order_relaxed))) {
    check_interrupt();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBackupChunkBytes, limit - done));
    const size_t got = read_full(fd, buffer.get(), want, path, done);
    hash.update(buffer.get(), got);
    done += got;
    if (got < want) break;
  }
  out.size = static_cast<int64_t>(done);
  out.sha256 = hash.finish_hex();
  return out;
}

FileDigest digest_file(const std::string& path) {
  FileDescriptor fd = open_no_follow(path, O_RDONLY);
  return digest_descriptor(fd.get(), path, std::numeric_limits<uint64_t>::max());
}

// Writes chunks to a file on a thread of its own, in the order they are
// handed over, so that decrypting one chunk overlaps writing the last:
// writing the new pages of a large file costs as much as decrypting them, and
// far more where the memory behind them must first be provided. At most
// kSlots chunks are in flight, so memory stays bounded; the buffers held
// plaintext and are wiped when the writer goes.
class PipelinedWriter {
 public:
  PipelinedWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    for (Slot& slot : slots_) slot.bytes.reset(new char[kBackupChunkBytes]);
    thread_ = std::thread([this] { run(); });
  }
  ~PipelinedWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (Slot& slot : slots_) std::memset(slot.bytes.get(), 0, kBackupChunkBytes);
  }
  PipelinedWriter(const PipelinedWriter&) = delete;
  PipelinedWriter& operator=(const PipelinedWriter&) = delete;

  // The buffer (kBackupChunkBytes) to fill next, once its last write is
  // done. Throws what a write failed with.
  char* next_buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failure_ || !slots_[produced_ % kSlots].full; });
    if (failure_) std::rethrow_exception(failure_);
    return slots_[produced_ % kSlots].bytes.get();
  }
  // Hands over the buffer from next_buffer(), filled with `size` bytes.
  void submit(size_t size) {
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[produced_ % kSlots];
      slot.size = size;
      slot.full = true;
      ++produced_;
    }
    changed_.notify_all();
  }
  // Waits until everything handed over is written; throws what a write
  // failed with.
  void finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failure_ || written_ == produced_; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  static constexpr size_t kSlots = 4;
  struct Slot {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    bool full = false;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || slots_[written_ % kSlots].full; });
      if (stopping_) return;
      Slot& slot = slots_[written_ % kSlots];
      lock.unlock();
      std::exception_ptr failure;
      try {
        write_all(fd_, slot.bytes.get(), slot.size, path_);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      slot.full = false;
      ++written_;
      if (failure) failure_ = failure;
      changed_.notify_all();
      if (failure_) return;
    }
  }

  const int fd_;
  const std::string path_;
  Slot slots_[kSlots];
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t produced_ = 0;  // chunks handed over
  uint64_t written_ = 0;   // chunks written (or failed)
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// A digest_descriptor running on a second thread while this one does other
// work on the same bytes. Going out of scope unfinished (an error on the
// main thread) cancels it and waits for the thread, so the descriptor and
// path outlive every read of them.
class BackgroundDigest {
 public:
  BackgroundDigest(int fd, std::string path, uint64_t limit)
      : path_(std::move(path)), result_(std::async(std::launch::async, [this, fd, limit] {
          return digest_descriptor(fd, path_, limit, &cancelled_);
        })) {}
  ~BackgroundDigest() {
    cancelled_ = true;
    if (result_.valid()) result_.wait();
  }
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;
  // Waits for the digest; rethrows what stopped it (InterruptedError, an
  // operating-system error).
  FileDigest get() { return result_.get(); }

 private:
  std::string path_;
  std::atomic<bool> cancelled_{false};
  std::future<FileDigest> result_;
};

// Lets SQLite stop a long statement (an integrity check of a large file)
// once SIGINT or SIGTERM has arrived under the command's guard.
void stop_on_interrupt(sqlite::Connection& connection) {
  sqlite3_progress_handler(
      connection.handle(), 10000, [](void*) { return interrupt_requested() ? 1 : 0; }, nullptr);
}

// Pages copied per backup step: 16 MiB at the default page size, so a
// signal is noticed within a fraction of a second.
constexpr int kSnapshotPagesPerStep = 4096;

// SQLite's online backup of the live database into `destination`, under one
// read transaction held across every step, so the copy is a consistent
// snapshot while writers carry on in the live log (a step that opened its
// own transaction would start over whenever a writer committed).
void take_snapshot(const StandaloneDatabase& database, const std::string& destination) {
  create_private_file(destination).reset();
  try {
    sqlite::Connection source = database.connect();
    sqlite::Connection::Options options;
    options.create = false;
    options.no_follow = true;
    sqlite::Connection target(destination, options);
    target.execute("PRAGMA synchronous = OFF");
    source.execute("BEGIN");
    source.prepare("SELECT count(*) FROM sqlite_master").step();  // the read starts here
    sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
    if (backup == nullptr) fail("consistent SQLite snapshot failed");
    int rc = SQLITE_OK;
    while (rc == SQLITE_OK && !interrupt_requested()) {
      rc = sqlite3_backup_step(backup, kSnapshotPagesPerStep);
    }
    int finish = sqlite3_backup_finish(backup);
    source.execute("COMMIT");
    check_interrupt();
    if (rc != SQLITE_DONE || finish != SQLITE_OK) fail("consistent SQLite snapshot failed");
    // The copied header carries the live file's write-ahead-log marker; a
    // snapshot is one self-contained file, readable without a log beside it.
    target.execute("PRAGMA journal_mode = DELETE");
  } catch (const sqlite::SqliteError&) {
    fail("consistent SQLite snapshot failed");
  }
  if (::chmod(destination.c_str(), 0600) != 0) throw FileSystemError(errno, destination);
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_network_id(const std::string& id) {
  if (!is_valid_utf8(id)) return false;
  size_t length = code_point_length(id);
  return length >= 1 && length <= 128;
}

std::string decode_binary(const std::string& text, size_t expected) {
  std::string trimmed = text;
  if (!trimmed.empty() && trimmed.back() == '=') trimmed.pop_back();
  std::string bytes;
  try {
    bytes = base64url_decode(trimmed);
  } catch (const ValueError&) {
    fail("backup manifest contains invalid binary metadata");
  }
  if (bytes.size() != expected) fail("backup manifest contains invalid binary metadata");
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Manifest.

std::vector<std::string> BackupManifest::network_ids() const {
  if (format_version == 2) return tenant_ids;
  return {tenant_id};
}

std::string BackupManifest::serialize() const {
  Json document = Json::object();
  document["format"] = kBackupFormat;
  document["format_version"] = format_version;
  document["backup_id"] = backup_id;
  document["tenant_id"] = tenant_id;
  if (format_version == 2) document["tenant_ids"] = tenant_ids;
  document["created_at"] = created_at.to_utc().record_text();
  document["application_version"] = application_version;
  document["schema_versions"] = schema_versions;
  document["database_sha256"] = database_sha256;
  document["database_size_bytes"] = database_size_bytes;
  document["encryption_algorithm"] = "AES-256-GCM";
  document["key_derivation"] = "HKDF-SHA256";
  document["key_context"] = kBackupKeyContext;
  document["salt"] = salt;
  document["nonce"] = nonce;
  return canonical_ascii_json(document);
}

BackupManifest BackupManifest::parse(std::string_view bytes) {
  constexpr const char* kInvalid = "backup manifest failed validation";
  Json document;
  try {
    document = parse_json(bytes);
  } catch (const ValueError&) {
    fail(kInvalid);
  }
  if (!document.is_object()) fail(kInvalid);
  static const std::set<std::string> kMembers = {"format",
                                                 "format_version",
                                                 "backup_id",
                                                 "tenant_id",
                                                 "tenant_ids",
                                                 "created_at",
                                                 "application_version",
                                                 "schema_versions",
                                                 "database_sha256",
                                                 "database_size_bytes",
                                                 "encryption_algorithm",
                                                 "key_derivation",
                                                 "key_context",
                                                 "salt",
                                                 "nonce"};
  for (const auto& item : document.items()) {
    if (!kMembers.contains(item.key())) fail(kInvalid);
  }
  for (const std::string& member : kMembers) {
    if (member != "tenant_ids" && !document.contains(member)) fail(kInvalid);
  }
  auto text = [&](const char* key) -> std::string {
    const Json& value = document[key];
    if (!value.is_string()) fail(kInvalid);
    return value.get<std::string>();
  };
  auto integer = [&](const Json& value) -> int64_t {
    if (!value.is_number_integer()) fail(kInvalid);
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      fail(kInvalid);
    return value.get<int64_t>();
  };

  BackupManifest manifest;
  if (text("format") != kBackupFormat) fail(kInvalid);
  manifest.format_version = integer(document["format_version"]);
  if (manifest.format_version != 1 && manifest.format_version != 2) fail(kInvalid);
  manifest.backup_id = text("backup_id");
  if (manifest.backup_id.size() != 36 ||
      !std::all_of(manifest.backup_id.begin(), manifest.backup_id.end(),
                   [](char c) { return c == '-' || is_lower_hex(std::string_view(&c, 1)); })) {
    fail(kInvalid);
  }
  manifest.tenant_id = text("tenant_id");
  if (!valid_network_id(manifest.tenant_id)) fail(kInvalid);
  const std::string created = text("created_at");
  if (created.empty() || created.back() != 'Z') fail(kInvalid);
  try {
    manifest.created_at = Timestamp::parse(created);
  } catch (const ValueError&) {
    fail(kInvalid);
  }
  if (!manifest.created_at.is_utc()) fail(kInvalid);
  manifest.application_version = text("application_version");
  if (manifest.application_version.empty() || !is_valid_utf8(manifest.application_version) ||
      code_point_length(manifest.application_version) > 64) {
    fail(kInvalid);
  }
  const Json& versions = document["schema_versions"];
  if (!versions.is_array() || versions.empty() || versions.size() > 1000) fail(kInvalid);
  for (const Json& version : versions) manifest.schema_versions.push_back(integer(version));
  manifest.database_sha256 = text("database_sha256");
  if (manifest.database_sha256.size() != 64 || !is_lower_hex(manifest.database_sha256))
    fail(kInvalid);
  manifest.database_size_bytes = integer(document["database_size_bytes"]);
  if (manifest.database_size_bytes < 1) fail(kInvalid);
  if (text("encryption_algorithm") != "AES-256-GCM") fail(kInvalid);
  if (text("key_derivation") != "HKDF-SHA256") fail(kInvalid);
  if (text("key_context") != kBackupKeyContext) fail(kInvalid);
  manifest.salt = text("salt");
  if (manifest.salt.size() != 43 && manifest.salt.size() != 44) fail(kInvalid);
  manifest.nonce = text("nonce");
  if (manifest.nonce.size() != 16) fail(kInvalid);

  if (document.contains("tenant_ids")) {
    const Json& ids = document["tenant_ids"];
    if (!ids.is_array()) fail(kInvalid);
    for (const Json& id : ids) {
      if (!id.is_string()) fail(kInvalid);
      manifest.tenant_ids.push_back(id.get<std::string>());
    }
  }
  if (manifest.format_version == 1) {
    if (!manifest.tenant_ids.empty()) fail("legacy backups cannot declare a multi-network scope");
  } else {
    std::vector<std::string> normal = manifest.tenant_ids;
    std::sort(normal.begin(), normal.end());
    normal.erase(std::unique(normal.begin(), normal.end()), normal.end());
    const bool valid =
        !manifest.tenant_ids.empty() && manifest.tenant_ids.size() <= kMaxNetworks &&
        normal == manifest.tenant_ids &&
        std::find(normal.begin(), normal.end(), manifest.tenant_id) != normal.end() &&
        std::all_of(normal.begin(), normal.end(), valid_network_id);
    if (!valid) fail("backup network inventory is invalid");
  }
  return manifest;
}

Json BackupInventoryEntry::to_json() const {
  Json out = Json::object();
  out["backup_id"] = backup_id;
  out["tenant_id"] = tenant_id;
  out["tenant_ids"] = tenant_ids;
  out["created_at"] = created_at.plain_text();
  out["filename"] = filename;
  out["artifact_sha256"] = artifact_sha256;
  out["artifact_size_bytes"] = artifact_size_bytes;
  out["database_size_bytes"] = database_size_bytes;
  out["schema_versions"] = schema_versions;
  out["verified"] = verified;
  return out;
}

Json RestoreResult::to_json() const {
  Json out = Json::object();
  out["backup_id"] = backup_id;
  out["restored_at"] = restored_at.plain_text();
  out["database_sha256"] = database_sha256;
  out["schema_versions"] = schema_versions;
  return out;
}

// ---------------------------------------------------------------------------
// Database verification.

std::vector<int64_t> verify_backup_database(const std::string& path,
                                            const std::vector<std::string>& expected_tenants,
                                            const std::string& backup_id,
                                            const std::string& history_tenant, bool interruptible,
                                            BackupDatabaseFile file) {
  std::vector<int64_t> versions;
  std::vector<std::string> tenants;
  try {
    sqlite::Connection connection = open_query_only(
        path, file == BackupDatabaseFile::kPrivateCopy ? sqlite::read_ahead_vfs() : nullptr);
    if (interruptible) stop_on_interrupt(connection);
    {
      sqlite::Statement check = connection.prepare("PRAGMA integrity_check");
      bool ok = check.step() && lower_ascii(check.text(0)) == "ok" && !check.step();
      if (!ok) fail("database integrity verification failed");
    }
    {
      sqlite::Statement check = connection.prepare("PRAGMA foreign_key_check");
      if (check.step()) fail("database foreign-key verification failed");
    }
    sqlite::Statement ledger =
        connection.prepare("SELECT version FROM schema_migrations ORDER BY version");
    while (ledger.step()) versions.push_back(ledger.integer(0));
    tenants = read_tenant_ids(connection);
    sqlite::Statement history =
        connection.prepare("SELECT tenant_id FROM backup_history WHERE backup_id = ?1");
    history.bind(1, backup_id);
    if (!history.step() || history.is_null(0) || history.text(0) != history_tenant) {
      fail("backup history manifest does not match the database");
    }
  } catch (const sqlite::SqliteError&) {
    if (interruptible) check_interrupt();
    fail("database verification failed");
  }
  if (versions.empty()) fail("database has no schema migration ledger");
  const std::vector<Migration>& known = standalone_migrations();
  bool supported = versions.size() <= known.size();
  for (size_t i = 0; supported && i < versions.size(); ++i) {
    supported = versions[i] == known[i].version;
  }
  if (!supported) fail("database schema migration ledger is unsupported");
  std::vector<std::string> expected = expected_tenants;
  std::sort(expected.begin(), expected.end());
  if (tenants != expected) fail("backup tenant manifest does not match the database");
  return versions;
}

// ---------------------------------------------------------------------------
// Service.

struct StandaloneBackupService::Decrypted {
  BackupManifest manifest;
  std::string artifact_sha256;
  int64_t artifact_size_bytes = 0;
  std::vector<int64_t> schema_versions;  // of the checked copy (decrypt_and_check)
};

StandaloneBackupService::StandaloneBackupService(const StandaloneDatabase& database,
                                                 const StandaloneSecretBundle& secrets,
                                                 std::string backup_directory,
                                                 int64_t retention_count)
    : database_(database),
      secrets_(secrets),
      backup_directory_(std::move(backup_directory)),
      retention_count_(retention_count) {
  if (retention_count < 1 || retention_count > 1000) {
    fail("backup retention count must be between 1 and 1000");
  }
  while (backup_directory_.size() > 1 && backup_directory_.back() == '/')
    backup_directory_.pop_back();
  try {
    create_private_directories(backup_directory_);
  } catch (const OsError&) {
    fail("backup directory is unavailable");
  }
  FileDescriptor fd(
      ::open(backup_directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) fail("backup path is not a trusted directory");
    fail("backup directory is unavailable");
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) fail("backup directory is unavailable");
  if (!S_ISDIR(info.st_mode)) fail("backup path is not a trusted directory");
  if (info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
    fail("backup directory must be owned by the runtime user with mode 0700");
  }
}

std::string StandaloneBackupService::trusted_artifact_path(const std::string& path) const {
  fs::path given(path);
  if (given.is_relative()) given = fs::path(backup_directory_) / given;
  const fs::path name = given.filename();
  std::error_code parent_error;
  std::error_code directory_error;
  const fs::path parent = fs::canonical(given.parent_path(), parent_error);
  const fs::path directory = fs::canonical(backup_directory_, directory_error);
  if (parent_error || directory_error || parent != directory || name.empty() || name == "." ||
      name == "..") {
    fail("backup artifact must be inside the configured backup directory");
  }
  const std::string full = (parent / name).string();
  struct stat info;
  if (::lstat(full.c_str(), &info) != 0) fail("backup artifact does not exist");
  if (!S_ISREG(info.st_mode)) fail("backup artifact is not a trusted regular file");
  if (info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600) {
    fail("backup artifact ownership or mode is unsafe");
  }
  if (name.extension() != kExtension) fail("backup artifact extension is invalid");
  return full;
}

StandaloneBackupService::Decrypted StandaloneBackupService::decrypt_artifact(
    const std::string& artifact, const std::string& destination, bool durable) const {
  // The name was checked; the descriptor is what is read, so it is checked
  // again itself.
  FileDescriptor in(::open(artifact.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) {
    if (errno == ELOOP) fail("backup artifact is not a trusted regular file");
    if (errno == ENOENT) fail("backup artifact does not exist");
    throw FileSystemError(errno, artifact);
  }
  struct stat info;
  if (::fstat(in.get(), &info) != 0) throw FileSystemError(errno, artifact);
  if (!S_ISREG(info.st_mode)) fail("backup artifact is not a trusted regular file");
  if (info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600) {
    fail("backup artifact ownership or mode is unsafe");
  }
  const uint64_t file_size = static_cast<uint64_t>(info.st_size);

  char magic[sizeof(kMagic)];
  if (read_full(in.get(), magic, sizeof(magic), artifact) != sizeof(magic) ||
      std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
    fail("backup format is not recognized");
  }
  unsigned char length_bytes[4];
  if (read_full(in.get(), reinterpret_cast<char*>(length_bytes), 4, artifact) != 4) {
    fail("backup manifest length is truncated");
  }
  const uint32_t manifest_length = (uint32_t{length_bytes[0]} << 24) |
                                   (uint32_t{length_bytes[1]} << 16) |
                                   (uint32_t{length_bytes[2]} << 8) | uint32_t{length_bytes[3]};
  if (manifest_length < kMinManifestBytes || manifest_length > kMaxManifestBytes) {
    fail("backup manifest length is invalid");
  }
  std::string manifest_bytes(manifest_length, '\0');
  if (read_full(in.get(), manifest_bytes.data(), manifest_length, artifact) != manifest_length) {
    fail("backup manifest is truncated");
  }
  BackupManifest manifest = BackupManifest::parse(manifest_bytes);
  const uint64_t consumed = kHeaderBytes + manifest_length;
  const uint64_t remaining = file_size > consumed ? file_size - consumed : 0;
  if (remaining < 1) fail("backup ciphertext is missing");
  if (remaining < 1 + kAesGcmTagBytes) fail("backup authentication tag is missing");
  const uint64_t cipher_size = remaining - kAesGcmTagBytes;

  const std::string salt = decode_binary(manifest.salt, 32);
  const std::string nonce = decode_binary(manifest.nonce, kAesGcmNonceBytes);
  SecretBuffer key = derive_backup_key(secrets_.credential_key(), salt);

  FileDescriptor out = create_private_file(destination);
  Aes256GcmStream cipher(Aes256GcmStream::Direction::kDecrypt, key.view(), nonce, manifest_bytes);
  key.wipe();
  // The artifact's digest (the whole file: header, ciphertext and tag) is
  // read on a thread of its own from the same descriptor while this one
  // decrypts and the writer writes, so the three overlap; the bytes are
  // already in the page cache or are brought there once by whichever read
  // comes first.
  BackgroundDigest artifact_digest(in.get(), artifact, file_size);
  PipelinedWriter writer(out.get(), destination);
  // A failed write came first, so it is the error reported.
  auto truncated = [&] {
    writer.finish();
    fail("backup ciphertext is truncated");
  };
  uint64_t done = 0;
  while (done < cipher_size) {
    check_interrupt();
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kBackupChunkBytes, cipher_size - done));
    char* buffer = writer.next_buffer();
    if (read_full(in.get(), buffer, want, artifact) != want) truncated();
    cipher.update(buffer, want, buffer);
    writer.submit(want);
    done += want;
  }
  char tag[kAesGcmTagBytes];
  if (read_full(in.get(), tag, sizeof(tag), artifact) != sizeof(tag)) truncated();
  writer.finish();
  if (!cipher.finish_decrypt(std::string_view(tag, sizeof(tag))))
    fail("backup authentication failed");
  // A copy that is deleted when the operation ends needs no flush: its
  // pages would only be written to disk to be thrown away.
  if (durable && ::fsync(out.get()) != 0) throw FileSystemError(errno, destination);
  const FileDigest whole = artifact_digest.get();
  if (whole.size != static_cast<int64_t>(file_size)) fail("backup ciphertext is truncated");
  Decrypted result;
  result.manifest = std::move(manifest);
  result.artifact_sha256 = whole.sha256;
  result.artifact_size_bytes = static_cast<int64_t>(file_size);
  return result;
}

StandaloneBackupService::Decrypted StandaloneBackupService::decrypt_and_check(
    const std::string& artifact, const std::string& destination, bool durable) const {
  Decrypted decrypted = decrypt_artifact(artifact, destination, durable);
  const BackupManifest& manifest = decrypted.manifest;
  // Authenticated, so the copy is what this appliance's key wrote. Its
  // digest is read on a thread of its own while SQLite checks it on this
  // one; a digest or size mismatch is still the error reported, whatever
  // the checks found, as if it had been compared first.
  FileDescriptor copy = open_no_follow(destination, O_RDONLY);
  BackgroundDigest plain(copy.get(), destination, std::numeric_limits<uint64_t>::max());
  std::exception_ptr refused;
  try {
    decrypted.schema_versions =
        verify_backup_database(destination, manifest.network_ids(), manifest.backup_id,
                               manifest.tenant_id, true, BackupDatabaseFile::kPrivateCopy);
  } catch (...) {
    refused = std::current_exception();
  }
  const FileDigest digest = plain.get();
  if (digest.size != manifest.database_size_bytes || digest.sha256 != manifest.database_sha256) {
    fail("backup database checksum verification failed");
  }
  if (refused) std::rethrow_exception(refused);
  if (decrypted.schema_versions != manifest.schema_versions)
    fail("backup schema manifest does not match the database");
  return decrypted;
}

BackupInventoryEntry StandaloneBackupService::create_backup(
    const std::optional<std::string>& tenant_id, const std::optional<Timestamp>& now_given) const {
  const Timestamp now = resolve_now(now_given);
  ApplianceOperationLock lock(database_.database_path());
  ScopedOperationLock held(lock, ScopedOperationLock::Mode::kShared);
  sweep_workspaces(backup_directory_);

  // The history network: the platform owner's home when one is designated,
  // else the first network in order.
  std::vector<std::string> tenants;
  std::optional<std::string> owner_home;
  {
    sqlite::Connection connection = database_.connect();
    tenants = read_tenant_ids(connection);
    if (table_exists(connection, "platform_owners")) {
      sqlite::Statement owner =
          connection.prepare("SELECT home_tenant_id FROM platform_owners WHERE singleton = 1");
      if (owner.step()) owner_home = owner.text(0);
    }
  }
  if (tenants.empty() || tenants.size() > kMaxNetworks) {
    fail("appliance backup requires between 1 and 200 configured networks");
  }
  const std::string history_tenant =
      owner_home && std::find(tenants.begin(), tenants.end(), *owner_home) != tenants.end()
          ? *owner_home
          : tenants.front();

  const std::string backup_id = random_uuid4();
  const std::string filename = "varnholt-" + compact_utc(now) + "-" + backup_id + kExtension;
  const std::string artifact_path = backup_directory_ + "/" + filename;
  const std::string time_text = now.utc_text();
  bool created_artifact = false;
  BackupInventoryEntry entry;

  try {
    // Started before anything is checked or copied: a refusal is then on
    // record as a failed backup, and the snapshot carries its own row.
    {
      sqlite::Connection connection = database_.connect();
      sqlite::Transaction transaction(connection);
      connection
          .prepare(
              "INSERT INTO backup_history (backup_id, tenant_id, status, destination, started_at) "
              "VALUES (?1, ?2, 'started', ?3, ?4)")
          .bind(1, backup_id)
          .bind(2, history_tenant)
          .bind(3, filename)
          .bind(4, time_text)
          .run();
      transaction.commit();
    }
    if (tenant_id) {
      if (tenants.size() != 1) fail("tenant-scoped export is not supported by appliance backups");
      if (*tenant_id != tenants.front())
        fail("requested tenant does not match the standalone appliance");
    }

    TemporaryDirectory workspace(backup_directory_, ".varnholt-snapshot-");
    const std::string snapshot = workspace.path() + "/database.sqlite3";
    take_snapshot(database_, snapshot);

    std::vector<std::string> snapshot_tenants;
    try {
      sqlite::Connection connection = open_query_only(snapshot);
      snapshot_tenants = read_tenant_ids(connection);
    } catch (const sqlite::SqliteError&) {
      fail("snapshot network inventory could not be verified");
    }
    if (snapshot_tenants.empty() || snapshot_tenants.size() > kMaxNetworks) {
      fail("appliance backup requires between 1 and 200 configured networks");
    }
    if (tenant_id && (snapshot_tenants.size() != 1 || snapshot_tenants.front() != *tenant_id)) {
      fail("tenant-scoped export is not supported by appliance backups");
    }
    // The digest is read on a second thread while SQLite checks the snapshot:
    // both read the whole file, and neither changes it.
    std::future<FileDigest> digest = std::async(std::launch::async, digest_file, snapshot);
    const std::vector<int64_t> versions =
        verify_backup_database(snapshot, snapshot_tenants, backup_id, history_tenant, true,
                               BackupDatabaseFile::kPrivateCopy);
    const FileDigest plain = digest.get();

    BackupManifest manifest;
    manifest.format_version = snapshot_tenants.size() > 1 ? 2 : 1;
    manifest.backup_id = backup_id;
    manifest.tenant_id = history_tenant;
    if (manifest.format_version == 2) manifest.tenant_ids = snapshot_tenants;
    manifest.created_at = now;
    manifest.application_version = kRuntimeVersion;
    manifest.schema_versions = versions;
    manifest.database_sha256 = plain.sha256;
    manifest.database_size_bytes = plain.size;
    const std::string salt = random_bytes(32);
    const std::string nonce = random_bytes(kAesGcmNonceBytes);
    manifest.salt = base64url_encode(salt);
    manifest.nonce = base64url_encode(nonce);
    const std::string manifest_bytes = manifest.serialize();
    if (manifest_bytes.size() < kMinManifestBytes || manifest_bytes.size() > kMaxManifestBytes) {
      fail("backup manifest failed validation");
    }

    // Written in the workspace (the same file system), then linked to its
    // real name, which fails rather than replace an existing file.
    TemporaryFile temporary(workspace.path() + "/" + filename);
    Sha256Stream artifact_hash;
    int64_t artifact_size = 0;
    {
      FileDescriptor out = create_private_file(temporary.path());
      auto emit = [&](const char* data, size_t size) {
        write_all(out.get(), data, size, temporary.path());
        artifact_hash.update(data, size);
        artifact_size += static_cast<int64_t>(size);
      };
      emit(kMagic, sizeof(kMagic));
      const uint32_t length = static_cast<uint32_t>(manifest_bytes.size());
      const char length_bytes[4] = {static_cast<char>(length >> 24),
                                    static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                                    static_cast<char>(length)};
      emit(length_bytes, 4);
      emit(manifest_bytes.data(), manifest_bytes.size());

      SecretBuffer key = derive_backup_key(secrets_.credential_key(), salt);
      Aes256GcmStream cipher(Aes256GcmStream::Direction::kEncrypt, key.view(), nonce,
                             manifest_bytes);
      key.wipe();
      FileDescriptor in = open_no_follow(snapshot, O_RDONLY);
      std::unique_ptr<char[]> buffer(new char[kBackupChunkBytes]);
      int64_t encrypted = 0;
      for (;;) {
        check_interrupt();
        size_t got = read_full(in.get(), buffer.get(), kBackupChunkBytes, snapshot);
        if (got == 0) break;
        cipher.update(buffer.get(), got, buffer.get());
        emit(buffer.get(), got);
        encrypted += static_cast<int64_t>(got);
      }
      if (encrypted != plain.size) fail("consistent SQLite snapshot failed");
      const std::string tag = cipher.finish_encrypt();
      emit(tag.data(), tag.size());
      if (::fsync(out.get()) != 0) throw FileSystemError(errno, temporary.path());
      if (::fchmod(out.get(), 0600) != 0) throw FileSystemError(errno, temporary.path());
    }
    if (::link(temporary.path().c_str(), artifact_path.c_str()) != 0) {
      if (errno == EEXIST) fail("backup destination already exists");
      throw FileSystemError(errno, artifact_path);
    }
    created_artifact = true;
    ::unlink(temporary.path().c_str());
    fsync_directory(backup_directory_);

    entry.backup_id = backup_id;
    entry.tenant_id = history_tenant;
    entry.tenant_ids = manifest.network_ids();
    entry.created_at = now;
    entry.filename = filename;
    entry.artifact_sha256 = artifact_hash.finish_hex();
    entry.artifact_size_bytes = artifact_size;
    entry.database_size_bytes = plain.size;
    entry.schema_versions = versions;
    entry.verified = true;

    sqlite::Connection connection = database_.connect();
    sqlite::Transaction transaction(connection);
    connection
        .prepare(
            "UPDATE backup_history SET status = 'succeeded', sha256 = ?2, size_bytes = ?3, "
            "completed_at = ?4 WHERE backup_id = ?1 AND status = 'started'")
        .bind(1, backup_id)
        .bind(2, entry.artifact_sha256)
        .bind(3, entry.artifact_size_bytes)
        .bind(4, time_text)
        .run();
    if (connection.changes() != 1) fail("backup could not be created");
    transaction.commit();
  } catch (const std::exception& error) {
    if (created_artifact) {
      ::unlink(artifact_path.c_str());
      try {
        fsync_directory(backup_directory_);
      } catch (const OsError&) {
      }
    }
    const char* code = "backup_failed";
    if (dynamic_cast<const RestoreOfflineError*>(&error)) {
      code = "runtime_online";
    } else if (dynamic_cast<const BackupError*>(&error)) {
      code = "backup_validation_failed";
    } else if (dynamic_cast<const OsError*>(&error)) {
      code = "filesystem_error";
    }
    try {
      sqlite::Connection connection = database_.connect();
      connection
          .prepare(
              "UPDATE backup_history SET status = 'failed', error_summary = ?2, completed_at = ?3 "
              "WHERE backup_id = ?1 AND status = 'started'")
          .bind(1, backup_id)
          .bind(2, code)
          .bind(3, time_text)
          .run();
    } catch (const std::exception&) {
      // Recording the failure is best effort; the failure itself is reported.
    }
    if (dynamic_cast<const BackupError*>(&error)) throw;
    fail("backup could not be created");
  }

  try {
    prune(retention_count_);
  } catch (const InterruptedError&) {
    // The backup is made and recorded; pruning waits for the next run.
  }
  return entry;
}

BackupInventoryEntry StandaloneBackupService::verify_backup(const std::string& path) const {
  sweep_workspaces(backup_directory_);
  return verify_artifact(path);
}

BackupInventoryEntry StandaloneBackupService::verify_artifact(const std::string& path) const {
  const std::string artifact = trusted_artifact_path(path);
  TemporaryDirectory workspace(backup_directory_, ".varnholt-verify-");
  const Decrypted decrypted =
      decrypt_and_check(artifact, workspace.path() + "/database.sqlite3", false);
  const BackupManifest& manifest = decrypted.manifest;
  BackupInventoryEntry entry;
  entry.backup_id = manifest.backup_id;
  entry.tenant_id = manifest.tenant_id;
  entry.tenant_ids = manifest.network_ids();
  entry.created_at = manifest.created_at;
  entry.filename = fs::path(artifact).filename().string();
  entry.artifact_sha256 = decrypted.artifact_sha256;
  entry.artifact_size_bytes = decrypted.artifact_size_bytes;
  entry.database_size_bytes = manifest.database_size_bytes;
  entry.schema_versions = decrypted.schema_versions;
  entry.verified = true;
  return entry;
}

std::vector<std::string> StandaloneBackupService::candidate_names(int64_t limit) const {
  static constexpr std::string_view kArtifactPrefix = "varnholt-";
  std::vector<std::string> names = names_with_prefix(backup_directory_, kArtifactPrefix);
  std::erase_if(names, [](const std::string& name) {
    return !name.ends_with(kExtension) ||
           name.size() <= kArtifactPrefix.size() + std::strlen(kExtension) - 1;
  });
  std::sort(names.begin(), names.end(), std::greater<>());
  if (names.size() > static_cast<size_t>(limit)) names.resize(static_cast<size_t>(limit));
  return names;
}

int64_t StandaloneBackupService::artifact_file_count() const {
  return static_cast<int64_t>(candidate_names(std::numeric_limits<int64_t>::max()).size());
}

std::vector<BackupInventoryEntry> StandaloneBackupService::inventory(int64_t limit) const {
  if (limit < 1 || limit > 1000) fail("backup inventory limit must be between 1 and 1000");
  sweep_workspaces(backup_directory_);
  return verified_entries(candidate_names(limit));
}

std::vector<BackupInventoryEntry> StandaloneBackupService::verified_entries(
    const std::vector<std::string>& names) const {
  std::vector<BackupInventoryEntry> entries;
  for (const std::string& name : names) {
    try {
      entries.push_back(verify_artifact(name));
    } catch (const Error&) {
      // Never listed, so never pruned: only what verifies counts as a backup.
      // An interrupted check says nothing of the artifact: stop instead.
      check_interrupt();
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BackupInventoryEntry& a, const BackupInventoryEntry& b) {
                     return a.created_at > b.created_at;
                   });
  return entries;
}

std::vector<std::string> StandaloneBackupService::prune(
    std::optional<int64_t> retention_count) const {
  const int64_t retain = retention_count.value_or(retention_count_);
  if (retain < 1 || retain > 1000) fail("backup retention count must be between 1 and 1000");
  sweep_workspaces(backup_directory_);
  // Only verified artifacts beyond the first `retain` are removed, so with no
  // more candidates than that nothing can be, and none needs decrypting:
  // otherwise every backup would end by verifying all the others again.
  const std::vector<std::string> names = candidate_names(1000);
  if (names.size() <= static_cast<size_t>(retain)) return {};
  std::vector<BackupInventoryEntry> entries = verified_entries(names);
  std::vector<std::string> removed;
  for (size_t i = static_cast<size_t>(retain); i < entries.size(); ++i) {
    const std::string path = trusted_artifact_path(entries[i].filename);
    if (::unlink(path.c_str()) != 0) throw FileSystemError(errno, path);
    removed.push_back(entries[i].filename);
  }
  if (!removed.empty()) fsync_directory(backup_directory_);
  return removed;
}

RestoreResult StandaloneBackupService::restore_backup(
    const std::string& path, const std::optional<Timestamp>& now_given) const {
  const Timestamp now = resolve_now(now_given);
  const std::string artifact = trusted_artifact_path(path);
  ApplianceOperationLock lock(database_.database_path());
  ScopedOperationLock held(lock, ScopedOperationLock::Mode::kExclusive);
  sweep_workspaces(backup_directory_);

  const std::string database_path = database_.database_path();
  const std::string directory = parent_directory(database_path);
  create_private_directories(directory);
  // The plaintext of a restore that was killed part-way sits beside the
  // database; with the appliance held exclusively nothing else can own one.
  const std::string restore_prefix =
      "." + fs::path(database_path).filename().string() + ".restore-";
  remove_prefixed(directory, restore_prefix);
  TemporaryFile temporary(directory + "/" + restore_prefix + random_suffix());

  // Durable: this file becomes the live database.
  Decrypted decrypted = decrypt_and_check(artifact, temporary.path(), true);
  const BackupManifest& manifest = decrypted.manifest;
  std::vector<std::string> expected = manifest.network_ids();
  std::sort(expected.begin(), expected.end());

  struct stat live;
  const bool live_exists = ::lstat(database_path.c_str(), &live) == 0;
  if (live_exists && live.st_size > 0) {
    std::vector<std::string> live_tenants;
    try {
      sqlite::Connection connection = open_query_only(database_path);
      live_tenants = read_tenant_ids(connection);
    } catch (const sqlite::SqliteError&) {
      fail("live appliance tenant could not be verified");
    }
    if (!live_tenants.empty() && live_tenants != expected) {
      fail("backup tenant does not match the live appliance");
    }
  }
  if (live_exists) {
    try {
      sqlite::Connection::Options options;
      options.create = false;
      options.no_follow = true;
      sqlite::Connection connection(database_path, options);
      sqlite::Statement checkpoint = connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      if (checkpoint.step() && checkpoint.integer(0) != 0) {
        throw RestoreOfflineError("live database could not be checkpointed for restore");
      }
    } catch (const sqlite::SqliteError&) {
      throw RestoreOfflineError("live database could not be checkpointed for restore");
    }
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string side = database_path + suffix;
      if (::unlink(side.c_str()) != 0 && errno != ENOENT) throw FileSystemError(errno, side);
    }
  }

  check_interrupt();  // the last moment at which stopping leaves the live file as it was
  if (::chmod(temporary.path().c_str(), 0600) != 0) throw FileSystemError(errno, temporary.path());
  if (::rename(temporary.path().c_str(), database_path.c_str()) != 0) {
    throw FileSystemError(errno, database_path);
  }
  fsync_directory(directory);

  // The restore is done once the file is in place: a signal now must not
  // leave it without its history mark, so the rest runs to its end.
  if (verify_backup_database(database_path, expected, manifest.backup_id, manifest.tenant_id,
                             false) != manifest.schema_versions) {
    fail("restored database verification failed");
  }
  {
    sqlite::Connection::Options options;
    options.create = false;
    options.no_follow = true;
    sqlite::Connection connection(database_path, options);
    connection
        .prepare(
            "UPDATE backup_history SET status = 'restored', completed_at = ?2 "
            "WHERE backup_id = ?1 AND status = 'started'")
        .bind(1, manifest.backup_id)
        .bind(2, now.utc_text())
        .run();
    if (connection.changes() != 1) fail("restored database is missing its backup history record");
  }

  RestoreResult result;
  result.backup_id = manifest.backup_id;
  result.restored_at = now;
  result.database_sha256 = manifest.database_sha256;
  result.schema_versions = std::move(decrypted.schema_versions);
  return result;
}

}  // namespace varnholt::appliance
