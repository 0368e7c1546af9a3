// The analyst case workflow: reading a case, notes, assignment, state
// transitions and dispositions.
//
// Cases are opened and joined by the detection worker (StandaloneStore); this
// service governs everything people do to them afterwards. Every change is
// one unit of StandaloneDatabase::write, run under BEGIN IMMEDIATE (in a
// savepoint of its own when it shares the writer's transaction), that
// updates the case (raising `version` by one, conditional on the version
// read), appends one immutable case_activity row and appends one audit entry
// to the tenant's chain: all three are committed or none is. The writer
// keeps its connection, so a change costs its commit, not a connection. The schema's triggers
// repeat the state machine, version, close and false-positive rules, so a write that slipped past
// the checks here still aborts.
//
// Every operation acts only on principal.tenant_id and checks the static
// capability first, before any input is looked at (HumanAuthorizationError).
// A case of another tenant is reported exactly like a missing one. The
// detailed messages of the CaseError kinds stay inside the appliance; the
// HTTP layer answers CaseNotFoundError 404 "case is unavailable",
// CaseTransitionError 409 "case transition rejected" and CaseValidationError
// 400 "case input rejected".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appliance/data/audit_log.h"
#include "appliance/data/database.h"
#include "appliance/identity/principal.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/timestamp.h"

namespace varnholt::investigation {

class CaseError : public Error {
 public:
  using Error::Error;
};
class CaseNotFoundError : public CaseError {
 public:
  using CaseError::CaseError;
};
class CaseTransitionError : public CaseError {
 public:
  using CaseError::CaseError;
};
class CaseValidationError : public CaseError {
 public:
  using CaseError::CaseError;
};

enum class CaseStatus { kOpen, kInvestigating, kContained, kClosed };
enum class DispositionStatus { kTruePositive, kFalsePositive, kBenign, kInconclusive };

std::string_view to_text(CaseStatus status);
std::string_view to_text(DispositionStatus status);
// nullopt for any text outside the set.
std::optional<CaseStatus> parse_case_status(std::string_view text);
std::optional<DispositionStatus> parse_disposition_status(std::string_view text);
// The transition table: open -> investigating|closed, investigating ->
// contained|closed, contained -> investigating|closed, closed -> open.
bool case_transition_allowed(CaseStatus from, CaseStatus to);

struct CaseActivityRecord {
  std::string activity_id;
  std::string activity_type;  // note, assignment, state_transition, disposition
  std::string actor_id;
  Json body;  // always an object
  Timestamp created_at;
};

struct DispositionRecord {
  std::string disposition_id;
  std::string status;
  std::string rationale;
  std::optional<std::string> false_positive_reason;
  std::string rule_version;
  std::string created_by;
  Timestamp created_at;
};

struct CaseDetail {
  std::string case_id;
  std::string title;
  std::string priority;
  std::string status;
  std::optional<std::string> assignee_user_id;
  int64_t version = 0;
  Timestamp opened_at;
  Timestamp updated_at;
  std::optional<Timestamp> closed_at;
  std::vector<std::string> alert_ids;  // the 200 most recent links, oldest first
  int64_t alert_count = 0;
  bool alerts_truncated = false;
  std::vector<CaseActivityRecord> activity;  // the 500 most recent, oldest first
  int64_t activity_count = 0;
  bool activity_truncated = false;
  std::vector<DispositionRecord> dispositions;  // the 200 most recent, oldest first
  int64_t disposition_count = 0;
  bool dispositions_truncated = false;
};

// Bounds of the inputs, in code points after trimming.
inline constexpr size_t kCaseNoteMax = 4000;
inline constexpr size_t kCaseAssigneeMax = 128;
inline constexpr size_t kDispositionRationaleMax = 4000;
inline constexpr size_t kFalsePositiveReasonMax = 1000;
// How many links, activity records and dispositions get_case returns.
inline constexpr int64_t kCaseAlertWindow = 200;
inline constexpr int64_t kCaseActivityWindow = 500;
inline constexpr int64_t kCaseDispositionWindow = 200;

// Rule version recorded for a case without linked alerts.
inline constexpr const char* kNoLinkedAlert = "no-linked-alert";

class StandaloneCaseService {
 public:
  // Both must outlive the service.
  StandaloneCaseService(const appliance::StandaloneDatabase& database,
                        const appliance::StandaloneAuditLog& audit_log);

  // Capability view. The case with its counts and the most recent links,
  // activity and dispositions, read in one read transaction.
  CaseDetail get_case(const identity::SessionPrincipal& principal,
                      const std::string& case_id) const;

  // Capability triage. Audited as case.note_added with the note's SHA-256,
  // never its text. The record's created_at is `now`.
  CaseActivityRecord add_note(const identity::SessionPrincipal& principal,
                              const std::string& case_id, std::string_view note,
                              const Timestamp& now) const;

  // Capability triage. An absent or blank assignee unassigns. Audited as
  // case.assignment_changed. Returns the case as the change left it.
  CaseDetail assign(const identity::SessionPrincipal& principal, const std::string& case_id,
                    const std::optional<std::string>& assignee_user_id, const Timestamp& now) const;

  // Capability triage. `target_status` as sent ("investigating", ...).
  // Audited as case.status_changed. Returns the case as the change left it.
  CaseDetail transition(const identity::SessionPrincipal& principal, const std::string& case_id,
                        std::string_view target_status, const Timestamp& now) const;

  // Capability disposition. A false-positive reason is required for
  // false_positive and refused (even blank) for every other status. Audited
  // as case.disposition_recorded. The record's created_at is `now`.
  DispositionRecord record_disposition(const identity::SessionPrincipal& principal,
                                       const std::string& case_id, std::string_view status,
                                       std::string_view rationale,
                                       const std::optional<std::string>& false_positive_reason,
                                       const Timestamp& now) const;

  // Capability view. The principal's tenant's audit chain, checked whole.
  appliance::AuditVerification verify_audit(const identity::SessionPrincipal& principal) const;

 private:
  // The CaseDetail as `connection` sees it. assign and transition read it
  // on the writer's connection after their change, so the answer is the
  // state they left, without paying for a connection of its own.
  CaseDetail read_case(sqlite::Connection& connection, const std::string& tenant,
                       const std::string& case_id) const;

  const appliance::StandaloneDatabase& database_;
  const appliance::StandaloneAuditLog& audit_log_;
};

}  // namespace varnholt::investigation
