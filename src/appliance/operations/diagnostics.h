// The local operator's health report of one appliance: is the database
// present, private and intact, how much does it hold, and do verified
// encrypted backups exist.
//
// The report is meant to be pasted into a ticket, so it carries counts,
// sizes, versions and short finding codes only: never a record, a secret or
// a path. Problems are findings, not failures; the status is "healthy"
// exactly when there are none. Its cost is bounded: one aggregate query, at
// most 1001 foreign-key rows, at most 1000 artifacts verified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appliance/data/database.h"
#include "appliance/operations/backup_service.h"
#include "base/json.h"

namespace varnholt::appliance {

struct DatabaseDiagnostics {
  bool exists = false;
  bool private_mode = false;
  int64_t size_bytes = 0;
  int64_t wal_size_bytes = 0;
  bool integrity_ok = false;
  int64_t foreign_key_violations = 0;
  std::vector<int64_t> schema_versions;

  Json to_json() const;
};

struct WorkloadDiagnostics {
  int64_t tenants = 0;
  int64_t devices = 0;
  int64_t events = 0;
  int64_t alerts = 0;
  int64_t cases = 0;
  int64_t pending_jobs = 0;
  int64_t dead_jobs = 0;

  Json to_json() const;
};

struct BackupDiagnostics {
  int64_t verified_backups = 0;
  int64_t invalid_artifacts = 0;
  std::optional<Timestamp> latest_verified_at;

  Json to_json() const;
};

struct OperatorDiagnostics {
  std::string status;  // "healthy" or "degraded"
  std::string application_version;
  DatabaseDiagnostics database;
  WorkloadDiagnostics workload;
  BackupDiagnostics backups;
  std::vector<std::string> findings;
  // The artifacts the report verified, newest first. Not part of the
  // report; kept so that a caller that needs them (the launcher's health
  // check) does not decrypt every backup a second time.
  std::vector<BackupInventoryEntry> verified;

  Json to_json() const;
};

class StandaloneDiagnosticsService {
 public:
  // Both must outlive the service.
  StandaloneDiagnosticsService(const StandaloneDatabase& database,
                               const StandaloneBackupService& backups)
      : database_(database), backups_(backups) {}

  // Never throws for the conditions it reports as findings.
  OperatorDiagnostics collect() const;

 private:
  void collect_database(OperatorDiagnostics& report) const;
  void collect_backups(OperatorDiagnostics& report) const;

  const StandaloneDatabase& database_;
  const StandaloneBackupService& backups_;
};

}  // namespace varnholt::appliance
