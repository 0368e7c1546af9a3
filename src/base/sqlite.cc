/*
 * Wraps SQLite handles in owning objects: Connection opens and closes the database, Statement
 * prepares, binds and steps, and Transaction and Savepoint undo their work on destruction unless
 * they were finished. Failures to open, prepare, bind or step are thrown as SqliteError. Values
 * are bound first, then step() is called and columns are read while it returns true. Immediate
 * transactions on connections sharing a WriteGate queue there before they ask SQLite for its write
 * lock. Statements from cached() belong to their connection and end with it.
 */
#include "base/sqlite.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "base/sqlite_wal_vfs.h"

namespace varnholt::sqlite {

bool SqliteError::is_busy() const {
  // The low byte of an extended code is the primary one: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xFF is 5, SQLITE_BUSY.
  return (code_ & 0xFF) == SQLITE_BUSY || (code_ & 0xFF) == SQLITE_LOCKED;
}
bool SqliteError::is_constraint() const {
  return (code_ & 0xFF) == SQLITE_CONSTRAINT;
}

namespace {

// By default SQLite counts every allocation of every connection in the
// process under one global mutex, so the collectors' writer, the detection
// worker and the request threads queued on each other's allocations (about
// a third of the served ingest rate). Nothing here uses what the counts
// feed (heap limits, sqlite3_memory_used). Set before SQLite initialises,
// that is before main.
[[maybe_unused]] const int memory_statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

}  // namespace

// True means the caller took the gate and has to call leave(). False means this thread already
// holds it, so the outer holder leaves and the nested caller must not.
bool WriteGate::enter(std::chrono::milliseconds timeout) {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  // Waiting here would mean waiting for itself until the timeout.
  if (holder_ == self) return false;
  if (!released_.wait_for(lock, timeout, [&] { return holder_ == std::thread::id{}; })) {
    // Carries the code SQLite uses for its own lock timeouts, so is_busy() covers both.
    throw SqliteError("database is locked", SQLITE_BUSY);
  }
  holder_ = self;
  return true;
}

void WriteGate::leave() {
  {
    std::lock_guard lock(mutex_);
    holder_ = std::thread::id{};
  }
  // One waiter is enough, since one thread can hold the gate. Notifying after the unlock spares it
  // from waking into a locked mutex.
  released_.notify_one();
}

Connection::Connection(const std::string& path) : Connection(path, Options{}) {}

Connection::Connection(const std::string& path, const Options& options)
    : write_gate_(options.write_gate), busy_timeout_(options.busy_timeout_ms) {
  // Without SQLite's own mutex, a connection and its statements must not be used by two threads at
  // the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, options.vfs);
  if (rc != SQLITE_OK) {
    // A failed open may still leave a handle, which holds the message and has to be closed.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(message, rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options.busy_timeout_ms);
  if (options.vfs != nullptr && std::strcmp(options.vfs, buffered_wal_vfs()) == 0) {
    try {
      hold_full_sync(db_);
    } catch (const std::runtime_error& error) {
      // A constructor that throws gets no destructor call, so the handle is closed here.
      sqlite3_close(db_);
      db_ = nullptr;
      throw SqliteError(error.what(), SQLITE_ERROR);
    }
  }
}

Connection::~Connection() {
  // Statements are finalized first; otherwise sqlite3_close_v2 would keep the connection open
  // until the last of them is gone.
  statements_.reset();
  if (db_) sqlite3_close_v2(db_);
}

// Moving the listener's shared_ptr leaves the listener at its address, so the pointer SQLite holds
// for the hook stays valid.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      write_gate_(std::move(other.write_gate_)),
      busy_timeout_(other.busy_timeout_),
      statements_(std::move(other.statements_)),
      wal_listener_(std::move(other.wal_listener_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    statements_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    write_gate_ = std::move(other.write_gate_);
    busy_timeout_ = other.busy_timeout_;
    statements_ = std::move(other.statements_);
    wal_listener_ = std::move(other.wal_listener_);
  }
  return *this;
}

// The member keeps the listener alive, because SQLite stores a bare pointer to it; it must not be
// null. SQLite has one such hook per connection and its automatic checkpoint uses the same slot,
// so installing a listener turns that off.
void Connection::on_wal_commit(std::shared_ptr<const WalListener> listener) {
  wal_listener_ = std::move(listener);
  sqlite3_wal_hook(
      db_,
      [](void* context, sqlite3* db, const char*, int pages) {
        (*static_cast<const WalListener*>(context))(db, pages);
        return SQLITE_OK;
      },
      const_cast<WalListener*>(wal_listener_.get()));
}

void Connection::fail(int code) const {
  throw SqliteError(sqlite3_errmsg(db_), code);
}

void Connection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminated string. It runs several statements separated by semicolons,
  // which the Savepoint destructor relies on.
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SqliteError(message, rc);
  }
}

Statement Connection::prepare(std::string_view sql) {
  return Statement(*this, sql);
}

// Calls with the same SQL share one Statement, and a later call resets it and clears its bindings,
// so two uses of one text must not overlap. References stay valid as other statements are added,
// since map nodes do not move.
Statement& Connection::cached(std::string_view sql) {
  if (!statements_) statements_ = std::make_unique<std::map<std::string, Statement, std::less<>>>();
  auto found = statements_->find(sql);
  if (found == statements_->end()) {
    found = statements_->emplace(std::string(sql), Statement(*this, sql)).first;
  } else {
    found->second.reset();
  }
  return found->second;
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

bool Connection::in_transaction() const {
  // Autocommit is off inside a transaction. This also turns false when SQLite rolls one back by
  // itself.
  return sqlite3_get_autocommit(db_) == 0;
}

Statement::Statement(Connection& connection, std::string_view sql) : db_(connection.handle()) {
  // The length is passed, so the text needs no terminator. Only the first statement in it is
  // compiled.
  int rc = sqlite3_prepare_v3(connection.handle(), sql.data(), static_cast<int>(sql.size()), 0,
                              &stmt_, nullptr);
  if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(connection.handle()), rc);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

namespace {
void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db), rc);
}
}  // namespace

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away after the call.
  check_bind(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                      SQLITE_UTF8));
  return *this;
}

// SQLite keeps the pointer instead of a copy: the bytes must stay alive and unchanged until the
// parameter is bound again, cleared, or the statement is finalized.
Statement& Statement::bind_borrowed(int index, std::string_view text) {
  check_bind(
      db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(db_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check_bind(db_, sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  check_bind(db_, sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SqliteError(sqlite3_errmsg(db_), rc);
}

// Runs from the start whatever state the statement was left in, and discards any rows. Bindings
// survive, so parameters not bound again keep their values.
void Statement::run() {
  sqlite3_reset(stmt_);
  while (step()) {
  }
  // Leaves the statement ready to be bound and run again; changes() keeps
  // counting the run that just ended.
  sqlite3_reset(stmt_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset leaves bindings in place; clearing them keeps a cached statement from reusing
  // the previous caller's values.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const {
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  // Asked after sqlite3_column_text, because converting the value to UTF-8 can change its size.
  int size = sqlite3_column_bytes(stmt_, column);
  // SQL NULL comes back as an empty string; optional_text keeps the two apart.
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size))
              : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
double Statement::real(int column) const {
  return sqlite3_column_double(stmt_, column);
}

// Transactions and savepoints run their fixed statements from the
// connection's cache: a busy writer opens thousands of them a second.
Transaction::Transaction(Connection& connection, bool immediate) : connection_(connection) {
  if (immediate && connection_.write_gate_ &&
      connection_.write_gate_->enter(connection_.busy_timeout_)) {
    // Remembered only when this object took the gate. Inside an outer holder on the same thread it
    // stays null, and leave_gate does nothing.
    gate_ = connection_.write_gate_.get();
  }
  try {
    connection_.cached(immediate ? "BEGIN IMMEDIATE" : "BEGIN").run();
  } catch (...) {
    // The destructor does not run after a throwing constructor, so the gate would otherwise stay
    // held.
    leave_gate();
    throw;
  }
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      connection_.execute("ROLLBACK");
    } catch (...) {
      // The transaction may already have been rolled back by SQLite itself.
    }
  }
  // Comes after the rollback, so the next writer through the gate does not meet this transaction's
  // lock.
  leave_gate();
}

void Transaction::commit() {
  // If COMMIT throws, done_ stays false, and the destructor rolls back and frees the gate.
  connection_.cached("COMMIT").run();
  done_ = true;
  leave_gate();
}

void Transaction::leave_gate() {
  // Clearing the pointer first makes a second call harmless, as when the destructor follows
  // commit().
  if (gate_) std::exchange(gate_, nullptr)->leave();
}

Savepoint::Savepoint(Connection& connection) : connection_(connection) {
  // Savepoints share one name, and SQLite resolves it to the innermost, so nested ones must end in
  // reverse order of their creation.
  connection_.cached("SAVEPOINT unit").run();
}

Savepoint::~Savepoint() {
  if (!done_) {
    try {
      // ROLLBACK TO undoes the changes but keeps the savepoint open; RELEASE then removes it.
      connection_.execute("ROLLBACK TO unit; RELEASE unit");
    } catch (...) {
      // An I/O error may have rolled back the whole transaction already;
      // the enclosing transaction then fails on its own.
    }
  }
}

void Savepoint::release() {
  // Inside a transaction this merges the changes into it, and they still depend on its commit.
  // With no transaction around it, releasing the outermost savepoint commits.
  connection_.cached("RELEASE unit").run();
  done_ = true;
}

}  // namespace varnholt::sqlite
