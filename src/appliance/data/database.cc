#include "appliance/data/database.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "appliance/data/private_paths.h"
#include "base/sqlite_wal_vfs.h"
#include "base/timestamp.h"

namespace varnholt::appliance {

namespace {

bool mentions_locked(std::string_view message) {
  static constexpr std::string_view kLocked = "locked";
  for (size_t i = 0; i + kLocked.size() <= message.size(); ++i) {
    bool same = true;
    for (size_t j = 0; j < kLocked.size() && same; ++j) {
      char c = message[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == kLocked[j];
    }
    if (same) return true;
  }
  return false;
}

// Switching to WAL needs a moment with no other writer. A busy handler does
// not cover every path of this pragma, so a "locked" answer is retried here
// until the busy timeout has passed.
void enable_wal(sqlite::Connection& connection, int busy_timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (;;) {
    try {
      connection.execute("PRAGMA journal_mode = WAL");
      return;
    } catch (const sqlite::SqliteError& error) {
      if (!mentions_locked(error.what()) || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void fsync_path(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw OsError::from_errno(errno, path);
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0) throw OsError::from_errno(saved, path);
}

}  // namespace

std::vector<std::string> split_sql_statements(std::string_view sql) {
  std::vector<std::string> statements;
  std::string pending;
  auto emit = [&] {
    std::string_view text = pending;
    size_t begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin != std::string_view::npos) {
      size_t end = text.find_last_not_of(" \t\r\n\f\v");
      statements.emplace_back(text.substr(begin, end - begin + 1));
    }
    pending.clear();
  };
  size_t start = 0;
  while (start < sql.size()) {
    size_t end = sql.find('\n', start);
    std::string_view line =
        sql.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    pending.append(line);
    pending.push_back('\n');
    if (sqlite3_complete(pending.c_str())) emit();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (pending.find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
    throw MigrationError("migration contains an incomplete SQL statement");
  }
  return statements;
}

namespace {
// Numbers each database object for its threads' kept connections.
std::atomic<uint64_t> next_instance{1};
}  // namespace

StandaloneDatabase::StandaloneDatabase(std::string database_path, int busy_timeout_ms)
    : database_path_(std::move(database_path)),
      busy_timeout_ms_(busy_timeout_ms),
      instance_(next_instance.fetch_add(1)),
      checkpoints_(std::make_unique<WalCheckpointer>(
          [this] { return connect_identified(&checkpointer_file_); },
          [this] { expect_same_file(checkpointer_file_); })),
      writes_(std::make_unique<GroupCommit>([this] { return connect_identified(&writer_file_); },
                                            [this] { expect_same_file(writer_file_); },
                                            [this] { flush_log(); })) {}

void StandaloneDatabase::commit_then_flush(sqlite::Transaction& transaction) const {
  {
    sqlite::DeferredLogSync deferred;
    transaction.commit();
  }
  flush_log();
}

void StandaloneDatabase::commit_leaving_flush(sqlite::Transaction& transaction) const {
  sqlite::DeferredLogSync deferred;
  transaction.commit();
}

void StandaloneDatabase::flush_log() const {
  sqlite::sync_log_file(database_path_ + "-wal");
}

void StandaloneDatabase::expect_same_file(const FileIdentity& opened) const {
  if (!(validate_file() == opened)) {
    throw DatabaseSecurityError("standalone database file was replaced");
  }
}

void StandaloneDatabase::initialize() {
  initialize(standalone_migrations());
}

void StandaloneDatabase::initialize(const std::vector<Migration>& migrations) {
  prepare_file();
  sqlite::Connection connection = connect();
  connection.execute(
      "CREATE TABLE IF NOT EXISTS schema_migrations ("
      "version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)");
  for (const Migration& migration : migrations) {
    sqlite::Transaction transaction(connection);
    sqlite::Statement applied =
        connection.prepare("SELECT 1 FROM schema_migrations WHERE version = ?1");
    applied.bind(1, migration.version);
    if (applied.step()) continue;  // the transaction rolls back: nothing was written
    for (const std::string& statement : split_sql_statements(migration.sql)) {
      connection.execute(statement);
    }
    connection
        .prepare("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?1, ?2, ?3)")
        .bind(1, migration.version)
        .bind(2, migration.name)
        .bind(3, Timestamp::now_utc().utc_text())
        .run();
    transaction.commit();
  }
  keeper_ = std::make_unique<sqlite::Connection>(std::move(connection));
}

void StandaloneDatabase::prepare_file() const {
  try {
    create_private_directories(parent_directory(database_path_));
  } catch (const OsError&) {
    throw DatabaseSecurityError("standalone database could not be created");
  }
  int fd = ::open(database_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The mode is set on the descriptor, not left to the process umask.
    bool ok = ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) throw DatabaseSecurityError("standalone database could not be created");
    fsync_path(parent_directory(database_path_), O_RDONLY | O_DIRECTORY);
  } else if (errno != EEXIST) {
    throw DatabaseSecurityError("standalone database could not be created");
  }
  validate_file();
}

namespace {

// One kept connection per thread: the appliance has one database, and a
// thread that moves on to another (as tests do) closes the previous one.
struct ThreadConnection {
  uint64_t instance = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<sqlite::Connection> connection;
};
thread_local ThreadConnection thread_connection_slot;

}  // namespace

sqlite::Connection& StandaloneDatabase::thread_connection() const {
  ThreadConnection& slot = thread_connection_slot;
  const FileIdentity identity = validate_file();
  if (slot.connection && slot.instance == instance_ && slot.device == identity.device &&
      slot.inode == identity.inode) {
    return *slot.connection;
  }
  slot.connection.reset();
  sqlite::Connection::Options options;
  options.create = false;
  options.no_follow = true;
  options.busy_timeout_ms = busy_timeout_ms_;
  options.write_gate = write_gate_;
  sqlite::Connection connection(database_path_, options);
  connection.execute("PRAGMA foreign_keys = ON");
  connection.execute("PRAGMA busy_timeout = " + std::to_string(busy_timeout_ms_));
  enable_wal(connection, busy_timeout_ms_);
  connection.execute("PRAGMA synchronous = NORMAL");
  checkpoints_->attach(connection);
  expect_same_file(identity);
  slot.instance = instance_;
  slot.device = identity.device;
  slot.inode = identity.inode;
  slot.connection.emplace(std::move(connection));
  return *slot.connection;
}

StandaloneDatabase::FileIdentity StandaloneDatabase::validate_file() const {
  struct stat info;
  if (::lstat(database_path_.c_str(), &info) != 0) {
    throw DatabaseSecurityError("standalone database metadata is unavailable");
  }
  if (!S_ISREG(info.st_mode))
    throw DatabaseSecurityError("standalone database path is not a regular file");
  if (info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600) {
    throw DatabaseSecurityError(
        "standalone database must be owned by the runtime user with mode 0600");
  }
  return FileIdentity{info.st_dev, info.st_ino};
}

sqlite::Connection StandaloneDatabase::connect() const {
  FileIdentity ignored;
  return connect_identified(&ignored);
}

sqlite::Connection StandaloneDatabase::connect_identified(FileIdentity* identity) const {
  const FileIdentity before = validate_file();
  // The file is checked by name and SQLite opens it by name. Checking a
  // second descriptor of our own instead would be unsafe: closing any
  // descriptor of the file drops every POSIX lock the process holds on it,
  // including those of other connections. SQLite refuses a symbolic link
  // itself (NOFOLLOW), and the private parent directory keeps others from
  // swapping the file in between.
  sqlite::Connection::Options options;
  options.create = false;
  options.no_follow = true;
  options.busy_timeout_ms = busy_timeout_ms_;
  options.write_gate = write_gate_;
  options.vfs = sqlite::buffered_wal_vfs();
  sqlite::Connection connection(database_path_, options);
  connection.execute("PRAGMA foreign_keys = ON");
  connection.execute("PRAGMA busy_timeout = " + std::to_string(busy_timeout_ms_));
  enable_wal(connection, busy_timeout_ms_);
  // The log is copied into the file on the checkpointer's thread, not after
  // this connection's own commits. A burst of writes under steady readers
  // can grow it far past the copying size before it starts again; when it
  // does start again, it shrinks back to 64 MiB.
  checkpoints_->attach(connection);
  connection.execute("PRAGMA journal_size_limit = 67108864");
  // A write that several callers share (StandaloneDatabase::write) keeps
  // each caller's changes in a savepoint, whose journal copies every page it
  // changes: in memory, not in a temporary file. A 1,000-event batch changes
  // about 2,000 pages, so the cache holds 16 MiB rather than 2 MiB: with
  // less, SQLite writes pages to the log in the middle of the transaction
  // and again when a later insert changes them.
  connection.execute("PRAGMA temp_store = MEMORY");
  connection.execute("PRAGMA cache_size = -16384");
  expect_same_file(before);
  *identity = before;
  return connection;
}

std::vector<int64_t> StandaloneDatabase::applied_versions() const {
  sqlite::Connection connection = connect();
  sqlite::Statement query =
      connection.prepare("SELECT version FROM schema_migrations ORDER BY version");
  std::vector<int64_t> versions;
  while (query.step()) versions.push_back(query.integer(0));
  return versions;
}

void expect_one_change(const sqlite::Connection& connection, const char* message) {
  if (connection.changes() != 1) throw Error(message);
}

}  // namespace varnholt::appliance
