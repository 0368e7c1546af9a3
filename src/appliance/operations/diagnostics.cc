/*
 * Gathers the state of the database file, its contents and the backup artifacts into one
 * OperatorDiagnostics value, which the to_json methods render. The database pass runs first and
 * the backup pass second, both appending codes to the same findings list, and the status is
 * derived from that list once both are done. Errors caught in one pass become findings, so the
 * other still runs.
 */
#include "appliance/operations/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "appliance/data/operation_lock.h"
#include "base/unicode.h"

namespace varnholt::appliance {

namespace {

// Counting stops here, so a reported 1001 means more than 1000 violations, not an exact number.
constexpr int64_t kForeignKeyRowsRead = 1001;
constexpr int64_t kInventoryLimit = 1000;

Json versions_json(const std::vector<int64_t>& versions) {
  Json out = Json::array();
  for (int64_t version : versions) out.push_back(version);
  return out;
}

void add_finding(OperatorDiagnostics& report, const char* code) {
  report.findings.emplace_back(code);
}

}  // namespace

Json DatabaseDiagnostics::to_json() const {
  Json out = Json::object();
  out["exists"] = exists;
  out["private_mode"] = private_mode;
  out["size_bytes"] = size_bytes;
  out["wal_size_bytes"] = wal_size_bytes;
  out["integrity_ok"] = integrity_ok;
  out["foreign_key_violations"] = foreign_key_violations;
  out["schema_versions"] = versions_json(schema_versions);
  return out;
}

Json WorkloadDiagnostics::to_json() const {
  Json out = Json::object();
  out["tenants"] = tenants;
  out["devices"] = devices;
  out["events"] = events;
  out["alerts"] = alerts;
  out["cases"] = cases;
  out["pending_jobs"] = pending_jobs;
  out["dead_jobs"] = dead_jobs;
  return out;
}

Json BackupDiagnostics::to_json() const {
  Json out = Json::object();
  out["verified_backups"] = verified_backups;
  out["invalid_artifacts"] = invalid_artifacts;
  // Null tells a reader that no backup was verified.
  out["latest_verified_at"] =
      latest_verified_at ? Json(latest_verified_at->to_utc().iso_text()) : Json(nullptr);
  return out;
}

Json OperatorDiagnostics::to_json() const {
  Json out = Json::object();
  out["status"] = status;
  out["application_version"] = application_version;
  out["database"] = database.to_json();
  out["workload"] = workload.to_json();
  out["backups"] = backups.to_json();
  Json codes = Json::array();
  for (const std::string& finding : findings) codes.push_back(finding);
  out["findings"] = std::move(codes);
  return out;
}

OperatorDiagnostics StandaloneDiagnosticsService::collect() const {
  OperatorDiagnostics report;
  report.application_version = kRuntimeVersion;
  collect_database(report);
  collect_backups(report);
  report.status = report.findings.empty() ? "healthy" : "degraded";
  return report;
}

void StandaloneDiagnosticsService::collect_database(OperatorDiagnostics& report) const {
  DatabaseDiagnostics& db = report.database;
  const std::string& path = database_.database_path();
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    // Any error other than ENOENT, such as a denied directory search, leaves existence unproven
    // but is reported as existing. Either way the pass ends here, so no integrity or schema codes
    // are added. errno is read before other calls can change it.
    const bool missing = errno == ENOENT;
    add_finding(report, missing ? "database_missing" : "database_metadata_unavailable");
    db.exists = !missing;
    return;
  }
  db.exists = true;
  db.size_bytes = static_cast<int64_t>(info.st_size);
  // Mode 0640, another owner or a symbolic link each make this false; lstat describes the link
  // itself, not its target.
  db.private_mode =
      S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0600;
  if (!db.private_mode) add_finding(report, "database_permissions_weak");
  struct stat wal;
  // A missing WAL file is normal, so the size stays 0 and no finding is added.
  if (::stat((path + "-wal").c_str(), &wal) == 0) db.wal_size_bytes = wal.st_size;

  // Declared outside the try so that an exception leaves it false. A database that cannot be
  // opened therefore yields database_query_failed, database_integrity_failed and
  // database_schema_unknown together.
  bool integrity_answered_ok = false;
  try {
    // The open refuses a file that is not private; that is a finding too.
    sqlite::Connection connection = database_.connect();
    sqlite::Statement integrity = connection.prepare("PRAGMA integrity_check");
    // SQLite answers a sound database with the single row "ok" and otherwise with rows describing
    // problems, so the first row decides.
    integrity_answered_ok = integrity.step() && lower_case(integrity.text(0)) == "ok";
    integrity.reset();
    db.integrity_ok = integrity_answered_ok;
    sqlite::Statement keys = connection.prepare("PRAGMA foreign_key_check");
    // The limit is tested before stepping, so no row beyond the 1001st is fetched.
    while (db.foreign_key_violations < kForeignKeyRowsRead && keys.step()) {
      ++db.foreign_key_violations;
    }
    keys.reset();
    sqlite::Statement ledger =
        connection.prepare("SELECT version FROM schema_migrations ORDER BY version");
    while (ledger.step()) db.schema_versions.push_back(ledger.integer(0));
    ledger.reset();
    WorkloadDiagnostics& load = report.workload;
    sqlite::Statement counts = connection.prepare(
        "SELECT (SELECT COUNT(*) FROM tenants), (SELECT COUNT(*) FROM devices), "
        "(SELECT COUNT(*) FROM events), (SELECT COUNT(*) FROM alerts), "
        "(SELECT COUNT(*) FROM cases), "
        "(SELECT COUNT(*) FROM detection_jobs WHERE status IN ('pending', 'leased', 'retry')), "
        "(SELECT COUNT(*) FROM detection_jobs WHERE status = 'dead')");
    if (counts.step()) {
      // Filled by position: the order of the subqueries must match the field order of
      // WorkloadDiagnostics. Pending covers the pending, leased and retry states.
      load = {counts.integer(0), counts.integer(1), counts.integer(2), counts.integer(3),
              counts.integer(4), counts.integer(5), counts.integer(6)};
    }
  } catch (const Error&) {
    // Values read before the exception stay in the report, and the checks below still run on them.
    add_finding(report, "database_query_failed");
  }
  if (!integrity_answered_ok) add_finding(report, "database_integrity_failed");
  if (db.foreign_key_violations > 0) add_finding(report, "database_foreign_key_violation");
  if (db.schema_versions.empty()) add_finding(report, "database_schema_unknown");
}

void StandaloneDiagnosticsService::collect_backups(OperatorDiagnostics& report) const {
  BackupDiagnostics& backups = report.backups;
  int64_t files = 0;
  try {
    files = backups_.artifact_file_count();
    report.verified = backups_.inventory(kInventoryLimit);
  } catch (const BackupError&) {
    // If the count succeeded with 3 files and the inventory then failed, verified is 0 and invalid
    // becomes 3, so backup_missing and backup_artifact_invalid follow this code.
    add_finding(report, "backup_inventory_failed");
    report.verified.clear();
  } catch (const OsError&) {
    add_finding(report, "backup_inventory_failed");
    report.verified.clear();
  }
  backups.verified_backups = static_cast<int64_t>(report.verified.size());
  // The count and the inventory are separate reads, so a backup finished between them can make the
  // difference negative: 4 counted and 5 verified gives 0, not -1.
  backups.invalid_artifacts = std::max<int64_t>(0, files - backups.verified_backups);
  // Relies on the inventory being ordered newest first.
  if (!report.verified.empty()) backups.latest_verified_at = report.verified.front().created_at;
  if (backups.verified_backups == 0) add_finding(report, "backup_missing");
  if (backups.invalid_artifacts > 0) add_finding(report, "backup_artifact_invalid");
}

}  // namespace varnholt::appliance
