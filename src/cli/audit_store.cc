/*
 * Stores security events and the alerts raised on them in two SQLite tables, each row holding the
 * whole record as JSON beside a few columns copied from it. AuditStore's own calls each open a
 * connection, while a Writer keeps one connection, one transaction and two prepared inserts for
 * many saves; both bind their rows through bind_event and bind_alert. Reading uses the JSON alone:
 * recent_alerts rebuilds the alerts from it and orders them in memory.
 */
#include "cli/audit_store.h"

#include <algorithm>

#include "base/error.h"
#include "base/sqlite.h"

namespace varnholt::cli {

namespace {

// Run on every construction, so each statement must tolerate what exists already; a table that is
// present keeps its columns even if this text changes. Alerts refer to an event, so save the event
// first.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
  event_id TEXT PRIMARY KEY,
  event_type TEXT NOT NULL,
  actor TEXT NOT NULL,
  timestamp TEXT NOT NULL,
  payload_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS alerts (
  alert_id TEXT PRIMARY KEY,
  rule_id TEXT NOT NULL,
  event_id TEXT NOT NULL REFERENCES events(event_id),
  actor TEXT NOT NULL,
  severity TEXT NOT NULL,
  created_at TEXT NOT NULL,
  payload_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_alerts_created_at ON alerts(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_alerts_actor ON alerts(actor);
)sql";

// ON CONFLICT DO NOTHING ignores only a repeated id; a row that breaks any
// other constraint still fails loudly instead of vanishing.
constexpr const char* kInsertEvent =
    "INSERT INTO events (event_id, event_type, actor, timestamp, payload_json) "
    "VALUES (?, ?, ?, ?, ?) ON CONFLICT (event_id) DO NOTHING";
// bind_alert fills the placeholders by position, so a column added or moved here must change there
// too.
constexpr const char* kInsertAlert =
    "INSERT INTO alerts (alert_id, rule_id, event_id, actor, severity, created_at, payload_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (alert_id) DO NOTHING";

// The texts are bound in place, so the bindings are dropped before the texts
// go, however the run ends.
class BorrowedBindings {
 public:
  // SQLite refuses to bind to a statement that was stepped and not reset, and a Writer uses its
  // statements again and again.
  explicit BorrowedBindings(sqlite::Statement& statement) : statement_(statement) {
    statement_.reset();
  }
  ~BorrowedBindings() { statement_.reset(); }
  BorrowedBindings(const BorrowedBindings&) = delete;
  BorrowedBindings& operator=(const BorrowedBindings&) = delete;

 private:
  // Not owned: the statement must outlive this guard.
  sqlite::Statement& statement_;
};

void bind_event(sqlite::Statement& statement, const model::SecurityEvent& event) {
  const std::string timestamp = event.timestamp.iso_text();
  const std::string payload = event.to_compact_json();
  // Declared after the two local texts and therefore destroyed before them, which keeps the
  // statement from pointing at freed memory.
  BorrowedBindings bindings(statement);
  statement.bind_borrowed(1, event.event_id)
      .bind_borrowed(2, event.event_type)
      .bind_borrowed(3, event.actor)
      .bind_borrowed(4, timestamp)
      .bind_borrowed(5, payload);
  statement.run();
}

void bind_alert(sqlite::Statement& statement, const model::DetectionAlert& alert) {
  const std::string created_at = alert.created_at.iso_text();
  const std::string payload = alert.to_compact_json();
  // As in bind_event, the guard must come after the local texts.
  BorrowedBindings bindings(statement);
  statement.bind_borrowed(1, alert.alert_id)
      .bind_borrowed(2, alert.rule_id)
      .bind_borrowed(3, alert.event_id)
      .bind_borrowed(4, alert.actor)
      .bind_borrowed(5, model::to_text(alert.severity))
      .bind_borrowed(6, created_at)
      .bind_borrowed(7, payload);
  statement.run();
}

}  // namespace

AuditStore::AuditStore(std::string path) : path_(std::move(path)) {
  // Uses path_, because the parameter has been moved from.
  sqlite::Connection connection(path_);
  connection.execute(kSchema);
}

void AuditStore::save_event(const model::SecurityEvent& event) const {
  sqlite::Connection connection(path_);
  sqlite::Transaction transaction(connection);
  sqlite::Statement insert(connection, kInsertEvent);
  bind_event(insert, event);
  transaction.commit();
}

void AuditStore::save_alerts(const std::vector<model::DetectionAlert>& alerts) const {
  // An empty list returns before any connection is opened.
  if (alerts.empty()) return;
  sqlite::Connection connection(path_);
  sqlite::Transaction transaction(connection);
  sqlite::Statement insert(connection, kInsertAlert);
  // A failure on one alert leaves before the commit, so the list is stored as a whole or not at
  // all.
  for (const auto& alert : alerts) bind_alert(insert, alert);
  transaction.commit();
}

std::vector<model::DetectionAlert> AuditStore::recent_alerts(int64_t limit) const {
  if (limit < 1 || limit > 1000) throw ValueError("limit must be between 1 and 1000");
  sqlite::Connection connection(path_);
  sqlite::Transaction transaction(connection, false);
  // Every alert is read, because sorting by the stored text would go wrong:
  // "2024-01-01T10:00:00+02:00" is 08:00 UTC, earlier than "2024-01-01T09:00:00+00:00", yet
  // greater as text.
  sqlite::Statement select(connection, "SELECT payload_json FROM alerts");
  std::vector<model::DetectionAlert> alerts;
  while (select.step())
    alerts.push_back(model::DetectionAlert::from_json(parse_json(select.text(0))));
  transaction.commit();
  // Equal instants fall back to the greater id first, so that the order is the same on each call.
  auto newer = [](const model::DetectionAlert& a, const model::DetectionAlert& b) {
    if (a.created_at.utc_micros() != b.created_at.utc_micros())
      return a.created_at.utc_micros() > b.created_at.utc_micros();
    return a.alert_id > b.alert_id;
  };
  // partial_sort needs a middle within the vector: 3 alerts with limit 100 keep 3. With 1500
  // alerts and limit 100, only the first 100 places are put in order and the rest is cut off.
  size_t keep = std::min(alerts.size(), static_cast<size_t>(limit));
  std::partial_sort(alerts.begin(), alerts.begin() + static_cast<std::ptrdiff_t>(keep),
                    alerts.end(), newer);
  alerts.resize(keep);
  return alerts;
}

// The member order matters: the connection is built first and destroyed last, after the statements
// and the transaction that use it.
struct AuditStore::Writer::State {
  explicit State(const std::string& path)
      : connection(path),
        transaction(connection),
        insert_event(connection, kInsertEvent),
        insert_alert(connection, kInsertAlert) {}
  sqlite::Connection connection;
  sqlite::Transaction transaction;
  sqlite::Statement insert_event;
  sqlite::Statement insert_alert;
  // Means that the destructor has nothing left to commit, which discard() also uses.
  bool committed = false;
};

AuditStore::Writer::Writer(const AuditStore& store)
    : state_(std::make_unique<State>(store.path())) {}

AuditStore::Writer::~Writer() {
  if (state_ && !state_->committed) {
    // An exception leaving a destructor would end the program, so a failed commit is swallowed
    // here. Call commit() to learn of a failure.
    try {
      state_->transaction.commit();
    } catch (...) {
      // Dropped during an error: nothing better to do than let the rollback happen.
    }
  }
}

void AuditStore::Writer::save_event(const model::SecurityEvent& event) {
  bind_event(state_->insert_event, event);
}

void AuditStore::Writer::save_alerts(const std::vector<model::DetectionAlert>& alerts) {
  for (const auto& alert : alerts) bind_alert(state_->insert_alert, alert);
}

// Sets the flag without committing, which makes the destructor skip its commit.
void AuditStore::Writer::discard() {
  // The transaction rolls back when the writer goes.
  state_->committed = true;
}

void AuditStore::Writer::commit() {
  // The flag follows the commit, so if this throws, the destructor tries once more.
  state_->transaction.commit();
  state_->committed = true;
}

}  // namespace varnholt::cli
