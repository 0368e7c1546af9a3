/*
 * Reads and changes investigation cases for the tenant of the signed-in principal. Each mutation
 * checks the capability, validates its input, and then in one database write loads the case row,
 * applies its change, adds an activity record, raises the case version and appends an audit entry.
 * The version loaded at the start is a condition of the update, so a case that changed in between
 * is reported instead of overwritten. Closing depends on a disposition recorded in the current
 * investigation cycle, and reopening starts a new cycle. Reads return the newest part of each
 * history, with total counts and truncation flags.
 */
#include "appliance/investigation/case_service.h"

#include <algorithm>

#include "appliance/data/case_words.h"
#include "appliance/data/store.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/sqlite.h"
#include "base/unicode.h"

namespace varnholt::investigation {

using appliance::kCaseStatuses;
using appliance::parse_utc;
using appliance::utc_text;
using identity::Capability;
using identity::SessionPrincipal;

namespace {

// The position is the numeric value of DispositionStatus, since to_text and the parser convert by
// index. Reordering either side alone would store the wrong word.
constexpr std::string_view kDispositionStatuses[] = {"true_positive", "false_positive", "benign",
                                                     "inconclusive"};

// Limits are counted in code points, so "é" as one code point counts once although it takes two
// bytes in UTF-8.
size_t length(std::string_view text) {
  return lenient_code_point_length(text);
}

// The case columns a mutation decides from, read under the write lock.
struct CaseRow {
  std::string status;
  // No value means the case is unassigned.
  std::optional<std::string> assignee_user_id;
  // Rises by one on each reopening. Dispositions are stored with it, which is how transition tells
  // a current one from one made before the case was reopened.
  int64_t investigation_cycle = 1;
  // Cases that share this key are treated as successors of each other when one is reopened.
  // Without a key that check is skipped.
  std::optional<std::string> semantic_key;
  // The value that the later UPDATE must still find in the row.
  int64_t version = 1;
};

// The tenant is part of the lookup, so a case belonging to another tenant gives the same error as
// one that does not exist.
CaseRow load_case(sqlite::Connection& connection, const std::string& tenant_id,
                  const std::string& case_id) {
  sqlite::Statement query = connection.prepare(
      "SELECT status, assignee_user_id, investigation_cycle, semantic_key, version FROM cases"
      " WHERE tenant_id = ?1 AND case_id = ?2");
  query.bind(1, tenant_id).bind(2, case_id);
  if (!query.step()) throw CaseNotFoundError("case is unavailable");
  return CaseRow{query.text(0), query.optional_text(1), query.integer(2), query.optional_text(3),
                 query.integer(4)};
}

// Raises the version and touches updated_at, conditional on the version read
// at the start of the transaction.
void touch_case(sqlite::Connection& connection, const std::string& tenant_id,
                const std::string& case_id, const CaseRow& row, const std::string& now_text) {
  sqlite::Statement update = connection.prepare(
      "UPDATE cases SET updated_at = ?1, version = version + 1"
      " WHERE tenant_id = ?2 AND case_id = ?3 AND version = ?4");
  update.bind(1, now_text).bind(2, tenant_id).bind(3, case_id).bind(4, row.version).run();
  // Zero changed rows means that the version no longer matches the one in `row`, or that the row
  // is gone. If row.version is 7, the update succeeds only while the stored version is 7, and
  // leaves 8.
  if (connection.changes() != 1) throw CaseTransitionError("case changed during the update");
}

// Adds only the history row. The caller must raise the case version itself, either through
// touch_case or in its own UPDATE.
void insert_activity(sqlite::Connection& connection, const std::string& tenant_id,
                     const std::string& activity_id, const std::string& case_id,
                     const char* activity_type, const std::string& actor_id, const Json& body,
                     const std::string& now_text) {
  sqlite::Statement insert = connection.prepare(
      "INSERT INTO case_activity (tenant_id, activity_id, case_id, activity_type, actor_id,"
      " body_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  insert.bind(1, tenant_id)
      .bind(2, activity_id)
      .bind(3, case_id)
      .bind(4, activity_type)
      .bind(5, actor_id)
      .bind(6, canonical_json(body))
      .bind(7, now_text)
      .run();
}

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The version of the rule behind the case's most recently created alert.
std::string case_rule_version(sqlite::Connection& connection, const std::string& tenant_id,
                              const std::string& case_id) {
  // The alert id breaks ties between alerts created at the same time, so the choice is repeatable.
  // A case without a joined alert yields kNoLinkedAlert, which means a disposition can still be
  // recorded for it.
  sqlite::Statement query = connection.prepare(
      "SELECT a.rule_version FROM case_alerts l"
      " JOIN alerts a ON a.tenant_id = l.tenant_id AND a.alert_id = l.alert_id"
      " WHERE l.tenant_id = ?1 AND l.case_id = ?2"
      " ORDER BY a.created_at DESC, a.alert_id DESC LIMIT 1");
  query.bind(1, tenant_id).bind(2, case_id);
  return query.step() ? query.text(0) : std::string(kNoLinkedAlert);
}

}  // namespace

std::string_view to_text(CaseStatus status) {
  // Relies on kCaseStatuses listing its words in the order of the CaseStatus values.
  return kCaseStatuses[static_cast<int>(status)];
}
std::string_view to_text(DispositionStatus status) {
  return kDispositionStatuses[static_cast<int>(status)];
}

std::optional<CaseStatus> parse_case_status(std::string_view text) {
  // The bound of 4 has to follow the table and the enum if a status is added. The match is exact,
  // with no trimming or case folding.
  for (int i = 0; i < 4; ++i) {
    if (kCaseStatuses[i] == text) return static_cast<CaseStatus>(i);
  }
  return std::nullopt;
}

std::optional<DispositionStatus> parse_disposition_status(std::string_view text) {
  for (int i = 0; i < 4; ++i) {
    if (kDispositionStatuses[i] == text) return static_cast<DispositionStatus>(i);
  }
  return std::nullopt;
}

// Moving to the same status is refused, as no branch lists its own source. A case goes from open
// to contained only by way of investigating, and a closed case can only go back to open.
bool case_transition_allowed(CaseStatus from, CaseStatus to) {
  switch (from) {
    case CaseStatus::kOpen:
      return to == CaseStatus::kInvestigating || to == CaseStatus::kClosed;
    case CaseStatus::kInvestigating:
      return to == CaseStatus::kContained || to == CaseStatus::kClosed;
    case CaseStatus::kContained:
      return to == CaseStatus::kInvestigating || to == CaseStatus::kClosed;
    case CaseStatus::kClosed:
      return to == CaseStatus::kOpen;
  }
  return false;
}

StandaloneCaseService::StandaloneCaseService(const appliance::StandaloneDatabase& database,
                                             const appliance::StandaloneAuditLog& audit_log)
    : database_(database), audit_log_(audit_log) {}

CaseDetail StandaloneCaseService::get_case(const SessionPrincipal& principal,
                                           const std::string& case_id) const {
  // The tenant passed is the principal's own, so the role decides the outcome here. Tenant
  // isolation comes from using principal.tenant_id in the queries that follow.
  identity::require_capability(principal, principal.tenant_id, Capability::VIEW);
  sqlite::Connection connection = database_.connect();
  // One snapshot for the row, the counts and the three windows.
  sqlite::Transaction snapshot(connection, /*immediate=*/false);
  return read_case(connection, principal.tenant_id, case_id);
}

// Takes the caller's connection instead of opening one. That lets get_case read inside its
// snapshot, and lets assign and transition read back their own changes before their write ends.
CaseDetail StandaloneCaseService::read_case(sqlite::Connection& connection,
                                            const std::string& tenant,
                                            const std::string& case_id) const {
  CaseDetail detail;
  {
    sqlite::Statement query = connection.prepare(
        "SELECT case_id, title, priority, status, assignee_user_id, version, opened_at,"
        " updated_at, closed_at FROM cases WHERE tenant_id = ?1 AND case_id = ?2");
    query.bind(1, tenant).bind(2, case_id);
    if (!query.step()) throw CaseNotFoundError("case is unavailable");
    detail.case_id = query.text(0);
    detail.title = query.text(1);
    detail.priority = query.text(2);
    detail.status = query.text(3);
    // Refuses a stored word that the transition rules could not interpret, so it is not passed on
    // to the caller.
    if (!parse_case_status(detail.status)) {
      throw CaseValidationError("stored case status is invalid");
    }
    detail.assignee_user_id = query.optional_text(4);
    detail.version = query.integer(5);
    detail.opened_at = parse_utc(query.text(6));
    detail.updated_at = parse_utc(query.text(7));
    if (auto closed = query.optional_text(8)) detail.closed_at = parse_utc(*closed);
  }
  {
    // These totals cover the whole history, not just the windows read below. The truncation flags
    // compare the two.
    sqlite::Statement counts = connection.prepare(
        "SELECT (SELECT COUNT(*) FROM case_alerts WHERE tenant_id = ?1 AND case_id = ?2),"
        " (SELECT COUNT(*) FROM case_activity WHERE tenant_id = ?1 AND case_id = ?2),"
        " (SELECT COUNT(*) FROM dispositions WHERE tenant_id = ?1 AND case_id = ?2)");
    counts.bind(1, tenant).bind(2, case_id);
    if (!counts.step() || counts.is_null(0) || counts.is_null(1) || counts.is_null(2)) {
      throw CaseValidationError("stored case counts are unavailable");
    }
    detail.alert_count = counts.integer(0);
    detail.activity_count = counts.integer(1);
    detail.disposition_count = counts.integer(2);
  }
  {
    // Descending order with a limit selects the newest links, and the reverse below puts them
    // oldest first. With a window of 2, links A, B, C, D are read as D, C and returned as C, D.
    sqlite::Statement links = connection.prepare(
        "SELECT alert_id FROM case_alerts WHERE tenant_id = ?1 AND case_id = ?2"
        " ORDER BY linked_at DESC, alert_id DESC LIMIT ?3");
    links.bind(1, tenant).bind(2, case_id).bind(3, kCaseAlertWindow);
    while (links.step()) detail.alert_ids.push_back(links.text(0));
    std::reverse(detail.alert_ids.begin(), detail.alert_ids.end());
  }
  {
    sqlite::Statement activity = connection.prepare(
        "SELECT activity_id, activity_type, actor_id, body_json, created_at FROM case_activity"
        " WHERE tenant_id = ?1 AND case_id = ?2 ORDER BY created_at DESC, activity_id DESC"
        " LIMIT ?3");
    activity.bind(1, tenant).bind(2, case_id).bind(3, kCaseActivityWindow);
    while (activity.step()) {
      Json body;
      // A parse failure becomes the service's own error type, so callers see damaged stored data
      // as a CaseValidationError. One bad row within the window fails the whole read.
      try {
        body = parse_json(activity.text(3));
      } catch (const ValueError&) {
        throw CaseValidationError("stored case activity is invalid");
      }
      // Well-formed JSON is not enough: an array or a bare number is refused too, because activity
      // bodies are written as objects.
      if (!body.is_object()) throw CaseValidationError("stored case activity is invalid");
      detail.activity.push_back(CaseActivityRecord{activity.text(0), activity.text(1),
                                                   activity.text(2), std::move(body),
                                                   parse_utc(activity.text(4))});
    }
    std::reverse(detail.activity.begin(), detail.activity.end());
  }
  {
    // The disposition id settles the order of rows with equal timestamps, which keeps the edge of
    // the window stable between reads.
    sqlite::Statement dispositions = connection.prepare(
        "SELECT disposition_id, status, rationale, false_positive_reason, rule_version,"
        " created_by, created_at FROM dispositions WHERE tenant_id = ?1 AND case_id = ?2"
        " ORDER BY created_at DESC, disposition_id DESC LIMIT ?3");
    dispositions.bind(1, tenant).bind(2, case_id).bind(3, kCaseDispositionWindow);
    while (dispositions.step()) {
      std::string status = dispositions.text(1);
      if (!parse_disposition_status(status)) {
        throw CaseValidationError("stored disposition status is invalid");
      }
      detail.dispositions.push_back(
          DispositionRecord{dispositions.text(0), std::move(status), dispositions.text(2),
                            dispositions.optional_text(3), dispositions.text(4),
                            dispositions.text(5), parse_utc(dispositions.text(6))});
    }
    std::reverse(detail.dispositions.begin(), detail.dispositions.end());
  }
  // More rows counted than returned means older ones were left out: 12 counted and 10 returned
  // gives true. This holds only because counts and windows are read in the same transaction.
  detail.alerts_truncated = detail.alert_count > static_cast<int64_t>(detail.alert_ids.size());
  detail.activity_truncated = detail.activity_count > static_cast<int64_t>(detail.activity.size());
  detail.dispositions_truncated =
      detail.disposition_count > static_cast<int64_t>(detail.dispositions.size());
  return detail;
}

CaseActivityRecord StandaloneCaseService::add_note(const SessionPrincipal& principal,
                                                   const std::string& case_id,
                                                   std::string_view note,
                                                   const Timestamp& now) const {
  identity::require_capability(principal, principal.tenant_id, Capability::TRIAGE);
  // Trimming comes before the length check, so a note of spaces alone is refused and surrounding
  // white space does not use up the limit. The trimmed text is also what gets stored and hashed.
  const std::string trimmed(trim(note));
  if (trimmed.empty() || length(trimmed) > kCaseNoteMax) {
    throw CaseValidationError("case note must contain between 1 and 4000 characters");
  }
  const std::string now_text = utc_text(now);
  const std::string activity_id = random_uuid4();
  const Json body = {{"note", trimmed}};

  // load_case comes first because it proves the case exists in this tenant and supplies the
  // version that touch_case compares.
  database_.write([&](sqlite::Connection& connection) {
    const CaseRow row = load_case(connection, principal.tenant_id, case_id);
    insert_activity(connection, principal.tenant_id, activity_id, case_id, "note",
                    principal.user_id, body, now_text);
    touch_case(connection, principal.tenant_id, case_id, row, now_text);
    // The audit entry carries the note's SHA-256 in place of its text. Together with the activity
    // id, this allows the stored note to be compared with the audit record later.
    audit_log_.append(
        connection, principal.tenant_id, "case.note_added", "user", principal.user_id, "case",
        case_id, Json{{"activity_id", activity_id}, {"note_sha256", sha256_hex(trimmed)}}, now);
  });
  // The time is parsed back from the stored text, so the returned record has the same precision as
  // a later read.
  return CaseActivityRecord{activity_id, "note", principal.user_id, body, parse_utc(now_text)};
}

CaseDetail StandaloneCaseService::assign(const SessionPrincipal& principal,
                                         const std::string& case_id,
                                         const std::optional<std::string>& assignee_user_id,
                                         const Timestamp& now) const {
  identity::require_capability(principal, principal.tenant_id, Capability::TRIAGE);
  std::optional<std::string> assignee;
  // A missing identifier and one that is blank after trimming both mean "unassign", so " " clears
  // the assignee.
  if (assignee_user_id) {
    std::string trimmed(trim(*assignee_user_id));
    if (length(trimmed) > kCaseAssigneeMax) {
      throw CaseValidationError("case assignee identifier is invalid");
    }
    if (!trimmed.empty()) assignee = std::move(trimmed);
  }
  const std::string now_text = utc_text(now);
  const std::string activity_id = random_uuid4();
  CaseDetail detail;
  database_.write([&](sqlite::Connection& connection) {
    const CaseRow row = load_case(connection, principal.tenant_id, case_id);
    // Two empty values compare equal, so unassigning an unassigned case is refused as well. No
    // activity or audit entry is written for a change that changes nothing.
    if (row.assignee_user_id == assignee) {
      throw CaseValidationError("case is already assigned to that user");
    }
    if (assignee) {
      // The user must be active in the same tenant and hold a role above viewer. Looking this up
      // inside the write ties the answer to the same transaction as the assignment. Unassigning
      // needs no such lookup.
      sqlite::Statement user = connection.prepare(
          "SELECT 1 FROM users WHERE tenant_id = ?1 AND user_id = ?2 AND status = 'active'"
          " AND role IN ('responder', 'analyst', 'admin')");
      user.bind(1, principal.tenant_id).bind(2, *assignee);
      if (!user.step()) throw CaseValidationError("case assignee is unavailable");
    }
    // Raises the version along with the new assignee, so touch_case must not be called as well:
    // its check would look for the old version and fail.
    sqlite::Statement update = connection.prepare(
        "UPDATE cases SET assignee_user_id = ?1, updated_at = ?2, version = version + 1"
        " WHERE tenant_id = ?3 AND case_id = ?4 AND version = ?5");
    update.bind(1, assignee)
        .bind(2, now_text)
        .bind(3, principal.tenant_id)
        .bind(4, case_id)
        .bind(5, row.version)
        .run();
    if (connection.changes() != 1) throw CaseTransitionError("case changed during the update");
    const Json body = {{"from_user_id", optional_json(row.assignee_user_id)},
                       {"to_user_id", optional_json(assignee)}};
    insert_activity(connection, principal.tenant_id, activity_id, case_id, "assignment",
                    principal.user_id, body, now_text);
    // The audit payload is the activity body plus the activity id, which links the two records.
    Json payload = body;
    payload["activity_id"] = activity_id;
    audit_log_.append(connection, principal.tenant_id, "case.assignment_changed", "user",
                      principal.user_id, "case", case_id, payload, now);
    // Read after the changes on the same connection, so the result includes the new assignee,
    // version and activity record.
    detail = read_case(connection, principal.tenant_id, case_id);
  });
  return detail;
}

CaseDetail StandaloneCaseService::transition(const SessionPrincipal& principal,
                                             const std::string& case_id,
                                             std::string_view target_status,
                                             const Timestamp& now) const {
  identity::require_capability(principal, principal.tenant_id, Capability::TRIAGE);
  // An unknown target is rejected before any write begins.
  const std::optional<CaseStatus> target = parse_case_status(target_status);
  if (!target) throw CaseTransitionError("case target status is invalid");
  const std::string now_text = utc_text(now);
  const std::string activity_id = random_uuid4();
  CaseDetail detail;
  database_.write([&](sqlite::Connection& connection) {
    const CaseRow row = load_case(connection, principal.tenant_id, case_id);
    const std::optional<CaseStatus> current = parse_case_status(row.status);
    if (!current) throw CaseValidationError("stored case status is invalid");
    // Judged from the status just loaded, not from what the caller last saw. A second request to
    // close an already closed case therefore fails here.
    if (!case_transition_allowed(*current, *target)) {
      throw CaseTransitionError("case cannot transition from " + row.status + " to " +
                                std::string(target_status));
    }
    const bool reopening = *current == CaseStatus::kClosed;
    // Another case with the same key that is not closed has taken over the work, and reopening
    // this one would leave two active cases for one key. The case's own id is excluded from the
    // search.
    if (reopening && row.semantic_key) {
      sqlite::Statement successor = connection.prepare(
          "SELECT 1 FROM cases WHERE tenant_id = ?1 AND semantic_key = ?2 AND case_id <> ?3"
          " AND status <> 'closed'");
      successor.bind(1, principal.tenant_id).bind(2, *row.semantic_key).bind(3, case_id);
      if (successor.step()) {
        throw CaseTransitionError("case cannot reopen while a successor case is active");
      }
    }
    const bool closing = *target == CaseStatus::kClosed;
    // The disposition must belong to the current cycle. If a case was closed with one from cycle 1
    // and then reopened, it is in cycle 2 and needs a new disposition before it can close again.
    if (closing) {
      sqlite::Statement disposition = connection.prepare(
          "SELECT 1 FROM dispositions WHERE tenant_id = ?1 AND case_id = ?2"
          " AND investigation_cycle = ?3");
      disposition.bind(1, principal.tenant_id).bind(2, case_id).bind(3, row.investigation_cycle);
      if (!disposition.step()) {
        throw CaseTransitionError("case cannot close without a current-cycle disposition");
      }
    }
    // closed_at is set only when closing and becomes null on every other move, so a reopened case
    // loses its old closing time. The cycle grows by 1 on reopening and by 0 otherwise. Status and
    // version must both still match the loaded row.
    sqlite::Statement update = connection.prepare(
        "UPDATE cases SET status = ?1, updated_at = ?2, closed_at = ?3,"
        " investigation_cycle = investigation_cycle + ?4, version = version + 1"
        " WHERE tenant_id = ?5 AND case_id = ?6 AND status = ?7 AND version = ?8");
    update.bind(1, to_text(*target))
        .bind(2, now_text)
        .bind(3, closing ? std::optional<std::string>(now_text) : std::nullopt)
        .bind(4, reopening ? 1 : 0)
        .bind(5, principal.tenant_id)
        .bind(6, case_id)
        .bind(7, row.status)
        .bind(8, row.version)
        .run();
    if (connection.changes() != 1) throw CaseTransitionError("case changed during the update");
    // `row` still holds the status from before the UPDATE, which makes it the "from" side of the
    // record.
    const Json body = {{"from", row.status}, {"to", to_text(*target)}};
    insert_activity(connection, principal.tenant_id, activity_id, case_id, "state_transition",
                    principal.user_id, body, now_text);
    Json payload = body;
    payload["activity_id"] = activity_id;
    audit_log_.append(connection, principal.tenant_id, "case.status_changed", "user",
                      principal.user_id, "case", case_id, payload, now);
    detail = read_case(connection, principal.tenant_id, case_id);
  });
  return detail;
}

DispositionRecord StandaloneCaseService::record_disposition(
    const SessionPrincipal& principal, const std::string& case_id, std::string_view status,
    std::string_view rationale, const std::optional<std::string>& false_positive_reason,
    const Timestamp& now) const {
  identity::require_capability(principal, principal.tenant_id, Capability::DISPOSITION);
  const std::optional<DispositionStatus> parsed = parse_disposition_status(status);
  if (!parsed) throw CaseValidationError("case disposition is invalid");
  const std::string trimmed_rationale(trim(rationale));
  if (trimmed_rationale.empty() || length(trimmed_rationale) > kDispositionRationaleMax) {
    throw CaseValidationError("disposition rationale must contain between 1 and 4000 characters");
  }
  std::optional<std::string> reason;
  // Trimming keeps the value present even when nothing is left of it. An empty reason is therefore
  // too short for a false positive, and is still refused for the other statuses, where only an
  // absent reason is accepted.
  if (false_positive_reason) reason = std::string(trim(*false_positive_reason));
  if (*parsed == DispositionStatus::kFalsePositive) {
    if (!reason || reason->empty() || length(*reason) > kFalsePositiveReasonMax) {
      throw CaseValidationError("false-positive dispositions require a bounded reason");
    }
  } else if (reason) {
    throw CaseValidationError(
        "false-positive reason is only valid for a false-positive disposition");
  }
  const std::string now_text = utc_text(now);
  const std::string activity_id = random_uuid4();
  const std::string disposition_id = random_uuid4();
  const std::string status_text(to_text(*parsed));

  std::string rule_version;
  database_.write([&](sqlite::Connection& connection) {
    const CaseRow row = load_case(connection, principal.tenant_id, case_id);
    // Looked up in the same write as the insert, so the disposition records the rule version of
    // the newest alert linked at that moment. The variable lives outside the lambda because the
    // returned record needs it too.
    rule_version = case_rule_version(connection, principal.tenant_id, case_id);
    {
      // Storing the loaded cycle is what later allows transition to close the case.
      sqlite::Statement insert = connection.prepare(
          "INSERT INTO dispositions (tenant_id, disposition_id, case_id, status, rationale,"
          " rule_version, created_by, created_at, false_positive_reason, investigation_cycle)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      insert.bind(1, principal.tenant_id)
          .bind(2, disposition_id)
          .bind(3, case_id)
          .bind(4, status_text)
          .bind(5, trimmed_rationale)
          .bind(6, rule_version)
          .bind(7, principal.user_id)
          .bind(8, now_text)
          .bind(9, reason)
          .bind(10, row.investigation_cycle)
          .run();
    }
    const Json body = {
        {"disposition_id", disposition_id}, {"status", status_text},
        {"rationale", trimmed_rationale},   {"false_positive_reason", optional_json(reason)},
        {"rule_version", rule_version},     {"investigation_cycle", row.investigation_cycle}};
    insert_activity(connection, principal.tenant_id, activity_id, case_id, "disposition",
                    principal.user_id, body, now_text);
    // Recording a disposition raises the version but leaves the status alone. Closing is a
    // separate call to transition.
    touch_case(connection, principal.tenant_id, case_id, row, now_text);
    Json payload = body;
    payload["activity_id"] = activity_id;
    audit_log_.append(connection, principal.tenant_id, "case.disposition_recorded", "user",
                      principal.user_id, "case", case_id, payload, now);
  });
  // Built from the values that were inserted, without a second read. The rule version was filled
  // in by the write above.
  return DispositionRecord{disposition_id, status_text,       trimmed_rationale,  reason,
                           rule_version,   principal.user_id, parse_utc(now_text)};
}

appliance::AuditVerification StandaloneCaseService::verify_audit(
    const SessionPrincipal& principal) const {
  // VIEW is enough because this only verifies, and the check covers the principal's own tenant.
  identity::require_capability(principal, principal.tenant_id, Capability::VIEW);
  return audit_log_.verify(principal.tenant_id);
}

}  // namespace varnholt::investigation
