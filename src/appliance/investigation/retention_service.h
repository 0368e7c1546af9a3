// Telemetry retention: how long a network keeps its raw events and finished
// detection jobs, and the on-demand apply that deletes what has aged out.
//
// Evidence is never deleted: an event that an alert refers to stays, and so
// does every alert, case, disposition, response action and audit entry. An
// event goes only once every job it has is finished (succeeded or dead) and
// older than the cutoff, and those jobs go with it. Apply first verifies
// the network's audit chain and refuses to touch a chain that does not
// verify; then, under one BEGIN IMMEDIATE lock, it counts, deletes, checks
// that it deleted exactly what it counted, and records an immutable run with
// its audit entry, or rolls all of it back.
//
// Every operation acts on principal.tenant_id and checks its capability
// first (HumanAuthorizationError). RetentionError's messages stay inside the
// appliance; the HTTP layer answers it 409 "retention operation rejected".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "appliance/data/audit_log.h"
#include "appliance/data/database.h"
#include "appliance/identity/principal.h"
#include "base/error.h"
#include "base/timestamp.h"

namespace varnholt::investigation {

class RetentionError : public Error {
 public:
  using Error::Error;
};

inline constexpr int64_t kDefaultTelemetryDays = 90;
inline constexpr int64_t kMinTelemetryDays = 30;
inline constexpr int64_t kMaxTelemetryDays = 3650;

struct RetentionPolicy {
  int64_t telemetry_days = kDefaultTelemetryDays;
  std::optional<std::string> updated_by;  // both empty for the default
  std::optional<Timestamp> updated_at;
};

struct RetentionPreview {
  int64_t telemetry_days = kDefaultTelemetryDays;
  Timestamp cutoff_at;
  int64_t terminal_jobs = 0;
  int64_t unreferenced_events = 0;
};

struct RetentionRun {
  std::string run_id;
  Timestamp cutoff_at;
  int64_t terminal_jobs_deleted = 0;
  int64_t unreferenced_events_deleted = 0;
  std::string executed_by;
  Timestamp executed_at;
};

class StandaloneRetentionService {
 public:
  // Both must outlive the service.
  StandaloneRetentionService(const appliance::StandaloneDatabase& database,
                             const appliance::StandaloneAuditLog& audit_log);

  // view. The default (90 days, nobody, never) while the tenant has no row.
  // A stored period outside 30..3650 fails with the period message.
  RetentionPolicy policy(const identity::SessionPrincipal& principal) const;
  // manage. RetentionError "telemetry retention must be between 30 and 3650
  // days" for other values. Audited as retention.policy_changed, also when
  // the value does not change.
  RetentionPolicy set_policy(const identity::SessionPrincipal& principal, int64_t telemetry_days,
                             const Timestamp& now) const;
  // view. What apply would delete at `now`.
  RetentionPreview preview(const identity::SessionPrincipal& principal, const Timestamp& now) const;
  // view. The newest run (executed_at, then run_id, descending), if any.
  std::optional<RetentionRun> latest_run(const identity::SessionPrincipal& principal) const;
  // manage. RetentionError "retention refused because audit verification
  // failed" (nothing written), "retention counts changed inside the locked
  // transaction" or "retention deletion count is unavailable" (rolled back).
  RetentionRun apply(const identity::SessionPrincipal& principal, const Timestamp& now) const;

 private:
  const appliance::StandaloneDatabase& database_;
  const appliance::StandaloneAuditLog& audit_log_;
};

}  // namespace varnholt::investigation
