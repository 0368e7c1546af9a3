// The read-only projections behind the analyst dashboard.
//
// StandaloneOperationsRepository gives the headline counts and the raw
// recent lists; StandalonePresentationRepository the appliance posture,
// device health, the case queue with search and filters, case assignees,
// case evidence and the response queue. Every projection:
//   - reads only the tenant it is given (the signed-in principal's; the
//     routes check the `view` capability before calling), and every join
//     is on the tenant too, so no row of another tenant can appear;
//   - opens its own connection and reads committed state in one read
//     transaction; nothing here writes;
//   - is bounded: limits are 1 to 200 and evidence is capped at 200 rows;
//   - returns stored UTC timestamp texts unchanged and never a filesystem
//     path (the posture reports the database file's privacy and size only).
//
// Rows are JSON objects whose member names and order are the answer's.
//
// Errors: ValueError for arguments (a naive `now` is "presentation clock
// must be timezone-aware"; limits, device ids and searches as noted);
// PresentationError when stored data cannot be presented safely, which the
// HTTP layer answers 400 "dashboard projection is unavailable".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appliance/data/database.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"

namespace varnholt::investigation {

class PresentationError : public Error {
 public:
  using Error::Error;
};

struct OperationsSummary {
  int64_t events_24h = 0;
  int64_t alerts_24h = 0;
  int64_t critical_open = 0;
  int64_t open_cases = 0;
  int64_t active_devices = 0;
  int64_t pending_jobs = 0;
  int64_t dead_jobs = 0;

  // The seven counts as members, in this order.
  Json to_json() const;
};

struct AppliancePosture {
  bool database_private = false;
  int64_t database_size_bytes = 0;
  std::string journal_mode;
  bool foreign_keys_enabled = false;
  std::vector<int64_t> schema_versions;
  std::optional<std::string> last_event_received_at;
  std::optional<int64_t> ingestion_lag_seconds;
  int64_t events_24h = 0;
  int64_t jobs_pending = 0;
  int64_t jobs_leased = 0;
  int64_t jobs_retry = 0;
  int64_t jobs_dead = 0;
  std::optional<std::string> oldest_ready_at;
  int64_t devices_active = 0;
  int64_t devices_stale = 0;
  int64_t devices_never_seen = 0;
  int64_t audit_entries = 0;
  int64_t audit_checkpoints = 0;
  std::optional<std::string> latest_audit_at;
  std::optional<std::string> latest_backup_status;
  std::optional<std::string> latest_backup_at;
  std::optional<std::string> last_successful_backup_at;
  int64_t backup_failures = 0;

  // The members above, in this order (absent values as null). The route
  // adds `worker`.
  Json to_json() const;
};

enum class CaseFilterStatus { kOpen, kInvestigating, kContained, kClosed };
enum class CaseFilterPriority { kLow, kMedium, kHigh, kCritical };
std::string_view to_text(CaseFilterStatus status);
std::string_view to_text(CaseFilterPriority priority);
// nullopt for any text outside the set.
std::optional<CaseFilterStatus> parse_case_filter_status(std::string_view text);
std::optional<CaseFilterPriority> parse_case_filter_priority(std::string_view text);

struct CaseEvidence {
  Json evidence = Json::array();  // at most 200 rows, newest first
  int64_t total = 0;              // the case's linked alerts
  bool truncated = false;         // total exceeds the rows returned
};

// Freshness bound of device check-ins, in seconds.
inline constexpr int64_t kStaleAfterSeconds = 900;
inline constexpr int64_t kProjectionLimitMax = 200;
inline constexpr size_t kCaseSearchMax = 120;

class StandaloneOperationsRepository {
 public:
  // The database must outlive the repository.
  explicit StandaloneOperationsRepository(const appliance::StandaloneDatabase& database);

  // Counts for the tenant; "the last 24 hours" is at or after now - 24 h.
  OperationsSummary summary(const std::string& tenant_id, const Timestamp& now) const;

  // Newest first by created_at, then alert_id. `limit` 1 to 200, else
  // ValueError "query limit must be between 1 and 200". Rows: alert_id,
  // event_id, rule_id, rule_version, rule_digest, fingerprint_version,
  // detector_version, title, severity, actor, reasons_json, tags_json,
  // evidence_json, created_at, all as stored.
  Json recent_alerts(const std::string& tenant_id, int64_t limit = 30) const;

  // Newest first by updated_at, then case_id; limit as above. Rows:
  // case_id, title, priority, status, assignee_user_id, opened_at,
  // updated_at, closed_at, alert_count.
  Json recent_cases(const std::string& tenant_id, int64_t limit = 20) const;

 private:
  const appliance::StandaloneDatabase& database_;
};

class StandalonePresentationRepository {
 public:
  // The database must outlive the repository.
  explicit StandalonePresentationRepository(const appliance::StandaloneDatabase& database);

  // One aggregate query plus the pragma and ledger reads. Unreadable file
  // metadata reports database_private false and size 0.
  AppliancePosture posture(const std::string& tenant_id, const Timestamp& now) const;

  // Devices with their freshness, credentials and guidance: active first,
  // then enrolling, then the rest; most recently seen first (never seen
  // last), then display name. `limit` 1 to 200 (ValueError "dashboard limit
  // must be between 1 and 200"); `device_id` 1 to 128 characters (ValueError
  // "invalid device identifier") selects one device.
  Json device_health(const std::string& tenant_id, const Timestamp& now, int64_t limit = 200,
                     const std::optional<std::string>& device_id = std::nullopt) const;

  // The case queue. `query` is trimmed and case-folded; more than 120
  // characters is ValueError "case search is too long"; it is matched as
  // literal text ("%" and "_" match themselves) against the case's title
  // and id and the title, rule id and actor of its linked alerts. Filters:
  // exact status and priority, and cases with an alert whose event came
  // from `device_id`. Ordered by priority, status, then newest update.
  Json case_queue(const std::string& tenant_id,
                  std::optional<CaseFilterStatus> status = std::nullopt,
                  std::optional<CaseFilterPriority> priority = std::nullopt,
                  std::string_view query = "", int64_t limit = 200,
                  const std::optional<std::string>& device_id = std::nullopt) const;

  // Active analysts, responders and administrators of the tenant, by
  // lower-cased display name, then user id: exactly the people the case
  // service accepts as assignees. Rows: user_id, display_name, role.
  Json case_assignees(const std::string& tenant_id) const;

  // The case's 200 newest linked alerts with their event, device, rule,
  // latest replay and guidance. A case missing in the tenant gives no rows
  // and total 0; the route asks the case service first, which reports it.
  CaseEvidence case_evidence(const std::string& tenant_id, const std::string& case_id) const;

  // Response actions with case title, device name and people's names:
  // proposed, approved, dispatched, then the rest; newest proposals first.
  // Stored statuses are shown as they are (no expiry sweep runs here).
  Json response_queue(const std::string& tenant_id, int64_t limit = 200) const;

 private:
  const appliance::StandaloneDatabase& database_;
};

}  // namespace varnholt::investigation
