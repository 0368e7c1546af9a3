#include "appliance/investigation/retention_service.h"

#include "appliance/data/store.h"
#include "base/crypto.h"
#include "base/sqlite.h"

namespace varnholt::investigation {

using appliance::parse_utc;
using appliance::utc_text;
using identity::Capability;
using identity::SessionPrincipal;

namespace {

constexpr int64_t kMicrosPerDay = int64_t{86400} * 1'000'000;

void check_days(int64_t days) {
  if (days < kMinTelemetryDays || days > kMaxTelemetryDays) {
    throw RetentionError("telemetry retention must be between 30 and 3650 days");
  }
}

RetentionPolicy read_policy(sqlite::Connection& connection, const std::string& tenant_id) {
  sqlite::Statement query = connection.prepare(
      "SELECT telemetry_days, updated_by, updated_at FROM retention_policies WHERE tenant_id = ?1");
  query.bind(1, tenant_id);
  RetentionPolicy policy;
  if (query.step()) {
    policy.telemetry_days = query.integer(0);
    policy.updated_by = query.text(1);
    policy.updated_at = parse_utc(query.text(2));
  }
  check_days(policy.telemetry_days);
  return policy;
}

// A job is terminal once it can never run again. The cutoff text is the
// stored form, so text order is time order.
constexpr const char* kTerminalJobs =
    "tenant_id = ?1 AND status IN ('succeeded', 'dead') AND updated_at < ?2";

// Events received before the cutoff that no alert refers to and whose jobs,
// if any, are all terminal and older than the cutoff. Evaluated before the
// jobs are deleted, it counts what the deletion below will remove.
constexpr const char* kCountUnreferencedEvents =
    "SELECT count(*) FROM events e WHERE e.tenant_id = ?1 AND e.received_at < ?2"
    " AND NOT EXISTS (SELECT 1 FROM alerts a"
    "                 WHERE a.tenant_id = e.tenant_id AND a.event_id = e.event_id)"
    " AND NOT EXISTS (SELECT 1 FROM detection_jobs j"
    "                 WHERE j.tenant_id = e.tenant_id AND j.event_id = e.event_id"
    "                   AND NOT (j.status IN ('succeeded', 'dead') AND j.updated_at < ?2))";

// The same events once their terminal jobs are gone: no job left at all.
constexpr const char* kDeleteUnreferencedEvents =
    "DELETE FROM events WHERE tenant_id = ?1 AND received_at < ?2"
    " AND NOT EXISTS (SELECT 1 FROM alerts a"
    "                 WHERE a.tenant_id = events.tenant_id AND a.event_id = events.event_id)"
    " AND NOT EXISTS (SELECT 1 FROM detection_jobs j"
    "                 WHERE j.tenant_id = events.tenant_id AND j.event_id = events.event_id)";

int64_t count(sqlite::Connection& connection, const std::string& sql, const std::string& tenant_id,
              const std::string& cutoff) {
  sqlite::Statement query = connection.prepare(sql);
  query.bind(1, tenant_id).bind(2, cutoff);
  if (!query.step() || query.is_null(0)) {
    throw RetentionError("retention deletion count is unavailable");
  }
  return query.integer(0);
}

RetentionPreview compute_preview(sqlite::Connection& connection, const std::string& tenant_id,
                                 const Timestamp& now) {
  RetentionPreview preview;
  preview.telemetry_days = read_policy(connection, tenant_id).telemetry_days;
  preview.cutoff_at = now.to_utc().plus_micros(-preview.telemetry_days * kMicrosPerDay);
  const std::string cutoff = utc_text(preview.cutoff_at);
  preview.terminal_jobs =
      count(connection, std::string("SELECT count(*) FROM detection_jobs WHERE ") + kTerminalJobs,
            tenant_id, cutoff);
  preview.unreferenced_events = count(connection, kCountUnreferencedEvents, tenant_id, cutoff);
  return preview;
}

}  // namespace

StandaloneRetentionService::StandaloneRetentionService(
    const appliance::StandaloneDatabase& database, const appliance::StandaloneAuditLog& audit_log)
    : database_(database), audit_log_(audit_log) {}

RetentionPolicy StandaloneRetentionService::policy(const SessionPrincipal& principal) const {
  identity::require_capability(principal, principal.tenant_id, Capability::VIEW);
  sqlite::Connection connection = database_.connect();
  return read_policy(connection, principal.tenant_id);
}

RetentionPolicy StandaloneRetentionService::set_policy(const SessionPrincipal& principal,
                                                       int64_t telemetry_days,
                                                       const Timestamp& now) const {
  identity::require_capability(principal, principal.tenant_id, Capability::MANAGE);
  check_days(telemetry_days);
  const std::string now_text = utc_text(now);
  sqlite::Connection connection = database_.connect();
  sqlite::Transaction transaction(connection);
  // A stored value out of bounds is reported as "from" as it stands: the
  // new policy is what repairs it.
  sqlite::Statement current =
      connection.prepare("SELECT telemetry_days FROM retention_policies WHERE tenant_id = ?1");
  current.bind(1, principal.tenant_id);
  const int64_t from_days = current.step() ? current.integer(0) : kDefaultTelemetryDays;
  current.reset();
  connection
      .prepare(
          "INSERT INTO retention_policies (tenant_id, telemetry_days, updated_by, updated_at) "
          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (tenant_id) DO UPDATE SET "
          "telemetry_days = excluded.telemetry_days, updated_by = excluded.updated_by, "
          "updated_at = excluded.updated_at")
      .bind(1, principal.tenant_id)
      .bind(2, telemetry_days)
      .bind(3, principal.user_id)
      .bind(4, now_text)
      .run();
  audit_log_.append(connection, principal.tenant_id, "retention.policy_changed", "user",
                    principal.user_id, "retention_policy", principal.tenant_id,
                    Json{{"from_days", from_days}, {"to_days", telemetry_days}}, now);
  database_.commit_then_flush(transaction);
  return RetentionPolicy{telemetry_days, principal.user_id, parse_utc(now_text)};
}

RetentionPreview StandaloneRetentionService::preview(const SessionPrincipal& principal,
                                                     const Timestamp& now) const {
  identity::require_capability(principal, principal.tenant_id, Capability::VIEW);
  sqlite::Connection connection = database_.connect();
  // One read transaction, so the two counts describe the same moment.
  sqlite::Transaction snapshot(connection, false);
  return compute_preview(connection, principal.tenant_id, now);
}

std::optional<RetentionRun> StandaloneRetentionService::latest_run(
    const SessionPrincipal& principal) const {
  identity::require_capability(principal, principal.tenant_id, Capability::VIEW);
  sqlite::Connection connection = database_.connect();
  sqlite::Statement query = connection.prepare(
      "SELECT run_id, cutoff_at, terminal_jobs_deleted, unreferenced_events_deleted, "
      "executed_by, executed_at FROM retention_runs WHERE tenant_id = ?1 "
      "ORDER BY executed_at DESC, run_id DESC LIMIT 1");
  query.bind(1, principal.tenant_id);
  if (!query.step()) return std::nullopt;
  return RetentionRun{query.text(0), parse_utc(query.text(1)), query.integer(2), query.integer(3),
                      query.text(4), parse_utc(query.text(5))};
}

RetentionRun StandaloneRetentionService::apply(const SessionPrincipal& principal,
                                               const Timestamp& now) const {
  identity::require_capability(principal, principal.tenant_id, Capability::MANAGE);
  // Before the lock: a chain that does not verify may hide tampering that
  // the deletions would make impossible to investigate.
  if (!audit_log_.verify(principal.tenant_id).valid) {
    throw RetentionError("retention refused because audit verification failed");
  }
  RetentionRun run;
  run.run_id = random_uuid4();
  run.executed_by = principal.user_id;
  const std::string now_text = utc_text(now);
  run.executed_at = parse_utc(now_text);

  sqlite::Connection connection = database_.connect();
  // Each DELETE keeps the pages it changes in a statement journal until it
  // ends. Held in memory (the appliance's setting), that journal would grow
  // with the deletion, past a hundred megabytes for a year of telemetry; in
  // a temporary file it costs no memory and about the same time.
  connection.execute("PRAGMA temp_store = FILE");
  sqlite::Transaction transaction(connection);
  const RetentionPreview preview = compute_preview(connection, principal.tenant_id, now);
  run.cutoff_at = preview.cutoff_at;
  const std::string cutoff = utc_text(preview.cutoff_at);
  // Jobs first: a job row refers to its event.
  connection.prepare(std::string("DELETE FROM detection_jobs WHERE ") + kTerminalJobs)
      .bind(1, principal.tenant_id)
      .bind(2, cutoff)
      .run();
  run.terminal_jobs_deleted = connection.changes();
  connection.prepare(kDeleteUnreferencedEvents).bind(1, principal.tenant_id).bind(2, cutoff).run();
  run.unreferenced_events_deleted = connection.changes();
  // The lock kept ingestion and the worker out since the counts were taken,
  // so any difference means the deletion was not the one previewed.
  if (run.terminal_jobs_deleted != preview.terminal_jobs ||
      run.unreferenced_events_deleted != preview.unreferenced_events) {
    throw RetentionError("retention counts changed inside the locked transaction");
  }
  connection
      .prepare(
          "INSERT INTO retention_runs (tenant_id, run_id, cutoff_at, terminal_jobs_deleted, "
          "unreferenced_events_deleted, executed_by, executed_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .bind(1, principal.tenant_id)
      .bind(2, run.run_id)
      .bind(3, cutoff)
      .bind(4, run.terminal_jobs_deleted)
      .bind(5, run.unreferenced_events_deleted)
      .bind(6, run.executed_by)
      .bind(7, now_text)
      .run();
  audit_log_.append(connection, principal.tenant_id, "retention.applied", "user", principal.user_id,
                    "retention_run", run.run_id,
                    Json{{"cutoff_at", cutoff},
                         {"telemetry_days", preview.telemetry_days},
                         {"terminal_jobs_deleted", run.terminal_jobs_deleted},
                         {"unreferenced_events_deleted", run.unreferenced_events_deleted}},
                    now);
  database_.commit_then_flush(transaction);
  return run;
}

}  // namespace varnholt::investigation
