/*
 * Takes a response action on a device from proposal through human decision, delivery by polling
 * and reported result, all as changes to one response_actions row. propose, approve and reject act
 * for a user; poll_device and submit_device_result act for a device identified by its signed
 * request. Status changes are UPDATEs guarded by the expected status, with the audit entry
 * appended in the same transaction. Expiry is applied when calls arrive: propose, poll_device and
 * list_actions sweep several actions, while approve, reject and submit_device_result check their
 * own.
 */
#include "appliance/investigation/response_service.h"

#include "appliance/data/store.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/unicode.h"

namespace varnholt::investigation {

using appliance::parse_utc;
using appliance::utc_text;
using identity::Capability;
using identity::SessionPrincipal;

namespace {

// The position in each of these arrays is the enum's numeric value: to_text indexes by the cast
// enum and the parsers cast the index back. "approved", for instance, is at index 1. Entries must
// keep the order of the enumerators, or stored texts would map to the wrong values.
constexpr std::string_view kActionTypes[] = {"isolate_endpoint", "release_endpoint"};
constexpr std::string_view kActionStatuses[] = {"proposed",  "approved", "rejected", "dispatched",
                                                "succeeded", "failed",   "expired"};
constexpr std::string_view kResultStatuses[] = {"succeeded", "failed"};

template <size_t N>
std::optional<size_t> index_of(const std::string_view (&set)[N], std::string_view text) {
  // The match is exact and case-sensitive, and the size comes from the array type, so a new entry
  // is searched without further change.
  for (size_t i = 0; i < N; ++i) {
    if (set[i] == text) return i;
  }
  return std::nullopt;
}

// Limits count code points, not bytes: a letter that takes two bytes in UTF-8 counts as one.
size_t length(std::string_view text) {
  return lenient_code_point_length(text);
}

std::optional<Timestamp> optional_time(const std::optional<std::string>& text) {
  // An absent time stays absent; a time that is present has to parse.
  if (!text) return std::nullopt;
  return parse_utc(*text);
}

// read_action reads these columns by position, from 0 for action_id to 20 for result_device_id. A
// column added or moved here needs the same change there.
constexpr const char* kActionColumns =
    "action_id, tenant_id, case_id, action_type, target_id, rationale, status, proposed_by,"
    " proposed_at, approved_by, approved_at, rejected_by, rejected_at, rejection_reason,"
    " dispatch_count, dispatched_at, expires_at, completed_at, result_json, target_type,"
    " result_device_id";

// The stored row of one action, validated as it is read.
struct ActionRow {
  ResponseAction action;
  // These three stay outside the action returned to callers. submit_device_result needs them to
  // check the target and to recognise a repeated result, for which it compares the raw JSON text.
  std::string target_type;
  std::optional<std::string> result_json;
  std::optional<std::string> result_device_id;
};

// Expects a statement already stepped onto a row selected with kActionColumns. A stored value that
// fails validation throws, so list_actions fails as a whole rather than leaving out the row.
ActionRow read_action(sqlite::Statement& row) {
  ActionRow out;
  ResponseAction& a = out.action;
  a.action_id = row.text(0);
  a.tenant_id = row.text(1);
  a.case_id = row.text(2);
  a.action_type = row.text(3);
  if (!parse_response_action_type(a.action_type)) {
    throw ResponseValidationError("stored response action type is invalid");
  }
  a.target_id = row.text(4);
  a.rationale = row.text(5);
  a.status = row.text(6);
  if (!parse_response_action_status(a.status)) {
    throw ResponseValidationError("stored response status is invalid");
  }
  a.proposed_by = row.text(7);
  a.proposed_at = parse_utc(row.text(8));
  a.approved_by = row.optional_text(9);
  a.approved_at = optional_time(row.optional_text(10));
  a.rejected_by = row.optional_text(11);
  a.rejected_at = optional_time(row.optional_text(12));
  a.rejection_reason = row.optional_text(13);
  a.dispatch_count = row.integer(14);
  a.dispatched_at = optional_time(row.optional_text(15));
  a.expires_at = parse_utc(row.text(16));
  a.completed_at = optional_time(row.optional_text(17));
  out.result_json = row.optional_text(18);
  out.target_type = row.text(19);
  out.result_device_id = row.optional_text(20);
  if (out.result_json) {
    Json result;
    try {
      result = parse_json(*out.result_json);
    } catch (const ValueError&) {
      throw ResponseValidationError("stored response result is invalid");
    }
    // For a result that is not an object both iterators are set to the end, and the condition
    // below tests is_object first, so neither is dereferenced.
    const auto summary = result.is_object() ? result.find("summary") : result.end();
    const auto evidence = result.is_object() ? result.find("evidence") : result.end();
    if (!result.is_object() || summary == result.end() || !summary->is_string() ||
        evidence == result.end() || !evidence->is_array()) {
      throw ResponseValidationError("stored response result is invalid");
    }
    // Only summary and evidence are taken from the JSON; the action's status comes from its own
    // column.
    a.result_summary = summary->get<std::string>();
    for (const Json& item : *evidence) {
      if (!item.is_string()) throw ResponseValidationError("stored response result is invalid");
      a.result_evidence.push_back(item.get<std::string>());
    }
  }
  return out;
}

std::optional<ActionRow> load_action(sqlite::Connection& connection, const std::string& tenant_id,
                                     const std::string& action_id) {
  // The tenant is part of the lookup, so an action id belonging to another tenant gives nullopt,
  // the same as an unknown id.
  sqlite::Statement query = connection.prepare(std::string("SELECT ") + kActionColumns +
                                               " FROM response_actions"
                                               " WHERE tenant_id = ?1 AND action_id = ?2");
  query.bind(1, tenant_id).bind(2, action_id);
  if (!query.step()) return std::nullopt;
  return read_action(query);
}

ActionRow require_action(sqlite::Connection& connection, const std::string& tenant_id,
                         const std::string& action_id) {
  std::optional<ActionRow> row = load_action(connection, tenant_id, action_id);
  // Turns a missing row into an error, so callers can use the result without a test of their own.
  if (!row) throw ResponseNotFoundError("response action is unavailable");
  return std::move(*row);
}

// Ends one action with reason `deadline` or `case_closed`, in the caller's
// transaction. Only a live action changes, and only a change is audited.
bool expire_action(sqlite::Connection& connection, const appliance::StandaloneAuditLog& audit_log,
                   const std::string& tenant_id, const std::string& action_id,
                   const std::string& previous_status, const char* reason, const Timestamp& now) {
  connection
      .prepare(
          "UPDATE response_actions SET status = 'expired', completed_at = ?1"
          " WHERE tenant_id = ?2 AND action_id = ?3"
          " AND status IN ('proposed', 'approved', 'dispatched')")
      .bind(1, utc_text(now))
      .bind(2, tenant_id)
      .bind(3, action_id)
      .run();
  // changes() reports on the latest data-changing statement, so it has to be read before the audit
  // append runs. Zero means the action had already ended, and then no audit entry is written.
  if (connection.changes() != 1) return false;
  // The caller supplies the previous status because the row itself already says expired at this
  // point.
  audit_log.append(connection, tenant_id, "response.expired", "system", kResponseGovernor,
                   "response_action", action_id,
                   Json{{"previous_status", previous_status}, {"reason", reason}}, now);
  return true;
}

// The deadline sweep, then the closed-case sweep, over the tenant or over one
// target device, each in action id order.
void sweep(sqlite::Connection& connection, const appliance::StandaloneAuditLog& audit_log,
           const std::string& tenant_id, const std::optional<std::string>& device_id,
           const Timestamp& now) {
  // Times are compared as text, here and in the C++ checks, which relies on utc_text giving texts
  // that sort in time order. The deadline is inclusive: an action that expires at 12:00:00 is
  // expired at 12:00:00, and the other UPDATEs ask for expires_at > now to match.
  const std::string now_text = utc_text(now);
  // A device's sweep reads only its range of the dispatch index. Left to
  // itself, the planner walks the tenant's whole table in action id order
  // to save the sort, which made every poll read all of the tenant's
  // actions.
  const std::string actions =
      device_id ? "response_actions r INDEXED BY idx_response_dispatch" : "response_actions r";
  // Without a device the filter is empty, and the sweep covers the tenant's whole set of actions.
  const std::string device_filter =
      device_id ? " AND r.target_type = 'device' AND r.target_id = ?3" : "";
  struct Due {
    std::string action_id, status;
  };
  // Parameter numbers are fixed so that both queries can share this helper. The closed-case query
  // has no ?2, which then simply stays unbound, while a device id still goes to ?3.
  auto collect = [&](const std::string& sql, bool bind_now) {
    sqlite::Statement query = connection.prepare(sql);
    query.bind(1, tenant_id);
    if (bind_now) query.bind(2, now_text);
    if (device_id) query.bind(3, *device_id);
    // The rows are gathered before any is expired, so the UPDATEs never alter the table under a
    // SELECT that is still stepping through it.
    std::vector<Due> due;
    while (query.step()) due.push_back({query.text(0), query.text(1)});
    return due;
  };
  // Runs first, so an action that is overdue and also belongs to a closed case is audited with the
  // reason deadline. It is then no longer live and the second query does not return it.
  for (const Due& due : collect("SELECT r.action_id, r.status FROM " + actions +
                                    " WHERE r.tenant_id = ?1" + device_filter +
                                    " AND r.status IN ('proposed', 'approved', 'dispatched')"
                                    " AND r.expires_at <= ?2 ORDER BY r.action_id",
                                true)) {
    expire_action(connection, audit_log, tenant_id, due.action_id, due.status, "deadline", now);
  }
  // Dispatched actions are left out: the device may already have received them and can still
  // report a result until the deadline.
  for (const Due& due :
       collect("SELECT r.action_id, r.status FROM " + actions +
                   " JOIN cases c ON c.tenant_id = r.tenant_id AND c.case_id = r.case_id"
                   " WHERE r.tenant_id = ?1" +
                   device_filter +
                   " AND r.status IN ('proposed', 'approved') AND c.status = 'closed'"
                   " ORDER BY r.action_id",
               false)) {
    expire_action(connection, audit_log, tenant_id, due.action_id, due.status, "case_closed", now);
  }
}

}  // namespace

std::string_view to_text(ResponseActionType type) {
  return kActionTypes[static_cast<int>(type)];
}
std::string_view to_text(ResponseActionStatus status) {
  return kActionStatuses[static_cast<int>(status)];
}
std::string_view to_text(ResponseResultStatus status) {
  return kResultStatuses[static_cast<int>(status)];
}
std::optional<ResponseActionType> parse_response_action_type(std::string_view text) {
  if (auto i = index_of(kActionTypes, text)) return static_cast<ResponseActionType>(*i);
  return std::nullopt;
}
std::optional<ResponseActionStatus> parse_response_action_status(std::string_view text) {
  if (auto i = index_of(kActionStatuses, text)) return static_cast<ResponseActionStatus>(*i);
  return std::nullopt;
}
std::optional<ResponseResultStatus> parse_response_result_status(std::string_view text) {
  if (auto i = index_of(kResultStatuses, text)) return static_cast<ResponseResultStatus>(*i);
  return std::nullopt;
}

StandaloneResponseService::StandaloneResponseService(
    const appliance::StandaloneDatabase& database, const CurrentAuthority& authority,
    const appliance::StandaloneAuditLog& audit_log,
    const appliance::DeviceHmacAuthenticator& authenticator, int max_dispatch_attempts)
    : database_(database),
      authority_(authority),
      audit_log_(audit_log),
      authenticator_(authenticator),
      max_dispatch_attempts_(max_dispatch_attempts) {
  // The upper limit for deliveries of one action, counting the first one; poll_device compares
  // dispatch_count with it.
  if (max_dispatch_attempts < 1 || max_dispatch_attempts > 5) {
    throw ValueError("max_dispatch_attempts must be between 1 and 5");
  }
}

ResponseAction StandaloneResponseService::propose(const SessionPrincipal& principal,
                                                  const std::string& case_id,
                                                  std::string_view action_type,
                                                  const std::string& device_id,
                                                  std::string_view rationale, const Timestamp& now,
                                                  int64_t expires_in_seconds) const {
  // The capability is checked on the principal as given before any other work, and again inside
  // the transaction through authority_, ahead of the first write. approve and reject follow the
  // same pattern.
  identity::require_capability(principal, principal.tenant_id, Capability::PROPOSE_RESPONSE);
  const std::optional<ResponseActionType> type = parse_response_action_type(action_type);
  if (!type) throw ResponseValidationError("response action type is not allowlisted");
  // Trimming comes before the length check, so a rationale of blanks alone is refused and
  // surrounding blanks do not count towards the limit. The trimmed text is what gets stored.
  const std::string trimmed(trim(rationale));
  if (trimmed.empty() || length(trimmed) > kResponseRationaleMax) {
    throw ResponseValidationError("response rationale must contain between 1 and 500 characters");
  }
  // Both ends are allowed. The range also keeps the conversion to microseconds below small: 900
  // seconds become 900,000,000.
  if (expires_in_seconds < 60 || expires_in_seconds > 900) {
    throw ResponseValidationError("response proposal expiry must be 60 to 900 seconds");
  }
  const std::string now_text = utc_text(now);
  const std::string action_id = random_uuid4();
  // Computed from now_text rather than from now, so the deadline lies exactly the requested number
  // of seconds after the stored proposed_at, whatever precision utc_text keeps.
  const std::string expires_at =
      utc_text(parse_utc(now_text).plus_micros(expires_in_seconds * 1'000'000));
  const std::string& tenant = principal.tenant_id;
  {
    // The inner block closes this connection before get opens another one below.
    sqlite::Connection connection = database_.connect();
    sqlite::Transaction transaction(connection);
    authority_.require_current_capability(connection, principal, Capability::PROPOSE_RESPONSE, now);
    // Clears the device's overdue and closed-case actions first; otherwise one of them could still
    // count as live and make the INSERT fail. The expiries are kept only if the proposal itself
    // reaches the commit.
    sweep(connection, audit_log_, tenant, device_id, now);
    {
      // Case and device are checked in the transaction that inserts the action, so the state seen
      // here is the state the INSERT builds on.
      sqlite::Statement open_case = connection.prepare(
          "SELECT 1 FROM cases WHERE tenant_id = ?1 AND case_id = ?2 AND status <> 'closed'");
      open_case.bind(1, tenant).bind(2, case_id);
      if (!open_case.step()) throw ResponseNotFoundError("response case is unavailable");
      sqlite::Statement device = connection.prepare(
          "SELECT 1 FROM devices WHERE tenant_id = ?1 AND device_id = ?2 AND status = 'active'");
      device.bind(1, tenant).bind(2, device_id);
      if (!device.step()) throw ResponseNotFoundError("response target device is unavailable");
    }
    // No query looks for an existing live action. The table's constraints decide, and a constraint
    // failure is reported as that conflict, while other database errors pass through unchanged.
    try {
      connection
          .prepare(
              "INSERT INTO response_actions (tenant_id, action_id, case_id, action_type,"
              " target_type, target_id, rationale, risk_level, status, proposed_by, proposed_at,"
              " expires_at) VALUES (?1, ?2, ?3, ?4, 'device', ?5, ?6, 'active', 'proposed', ?7,"
              " ?8, ?9)")
          .bind(1, tenant)
          .bind(2, action_id)
          .bind(3, case_id)
          .bind(4, to_text(*type))
          .bind(5, device_id)
          .bind(6, trimmed)
          .bind(7, principal.user_id)
          .bind(8, now_text)
          .bind(9, expires_at)
          .run();
    } catch (const sqlite::SqliteError& error) {
      if (!error.is_constraint()) throw;
      throw ResponseConflictError("target device already has a live response action");
    }
    audit_log_.append(connection, tenant, "response.proposed", "user", principal.user_id,
                      "response_action", action_id,
                      Json{{"action_type", to_text(*type)},
                           {"case_id", case_id},
                           {"expires_at", expires_at},
                           {"target_id", device_id}},
                      now);
    transaction.commit();
  }
  // Returns the row as committed. get checks the VIEW capability as well.
  return get(principal, action_id);
}

ResponseAction StandaloneResponseService::approve(const SessionPrincipal& principal,
                                                  const std::string& action_id,
                                                  const Timestamp& now) const {
  identity::require_capability(principal, principal.tenant_id, Capability::APPROVE_RESPONSE);
  const std::string now_text = utc_text(now);
  const std::string& tenant = principal.tenant_id;
  {
    sqlite::Connection connection = database_.connect();
    sqlite::Transaction transaction(connection);
    authority_.require_current_capability(connection, principal, Capability::APPROVE_RESPONSE, now);
    const ActionRow row = require_action(connection, tenant, action_id);
    const ResponseAction& action = row.action;
    // Proposer and approver must be different users. This is tested before the status, so the
    // proposer gets this error even for an action that has already ended; the UPDATE below repeats
    // the condition.
    if (action.proposed_by == principal.user_id) {
      throw identity::HumanAuthorizationError("response proposer cannot approve the action");
    }
    // Starts as true so that an action whose case row cannot be found is treated like one in a
    // closed case.
    bool case_closed = true;
    {
      sqlite::Statement status =
          connection.prepare("SELECT status FROM cases WHERE tenant_id = ?1 AND case_id = ?2");
      status.bind(1, tenant).bind(2, action.case_id);
      if (status.step()) case_closed = status.text(0) == "closed";
    }
    const bool past_deadline = utc_text(action.expires_at) <= now_text;
    // A dispatched action outlives its case's closing (it ends by its result
    // or its deadline), so only an action still awaiting approval or delivery
    // is expired here. Terminal actions are left as they are.
    if (action.status != "dispatched" && (case_closed || past_deadline)) {
      if (action.status == "proposed" || action.status == "approved") {
        // When both reasons apply, the closed case is the one recorded here, whereas sweep would
        // record the deadline.
        expire_action(connection, audit_log_, tenant, action_id, action.status,
                      case_closed ? "case_closed" : "deadline", now);
        // Committed before the throw, so the expiry and its audit entry remain although the call
        // fails. An action that had already ended gets the same error with nothing written.
        transaction.commit();
      }
      throw ResponseExpiredError("response proposal expired before approval");
    }
    // Reached by actions in an open case before their deadline and by dispatched ones. Of these
    // only proposed may go on; an action approved earlier ends in this conflict.
    if (action.status != "proposed") {
      throw ResponseConflictError("response action is not awaiting approval");
    }
    // Repeats the status, proposer and deadline checks in the statement itself, so the row changes
    // only if they hold at the moment of writing. ?2 serves both as approval time and as the time
    // the deadline is compared with.
    connection
        .prepare(
            "UPDATE response_actions SET status = 'approved', approved_by = ?1, approved_at = ?2"
            " WHERE tenant_id = ?3 AND action_id = ?4 AND status = 'proposed'"
            " AND proposed_by <> ?1 AND expires_at > ?2")
        .bind(1, principal.user_id)
        .bind(2, now_text)
        .bind(3, tenant)
        .bind(4, action_id)
        .run();
    if (connection.changes() != 1) {
      throw ResponseConflictError("response approval lost an atomic race");
    }
    audit_log_.append(connection, tenant, "response.approved", "user", principal.user_id,
                      "response_action", action_id, Json{{"proposed_by", action.proposed_by}}, now);
    transaction.commit();
  }
  return get(principal, action_id);
}

ResponseAction StandaloneResponseService::reject(const SessionPrincipal& principal,
                                                 const std::string& action_id,
                                                 std::string_view reason,
                                                 const Timestamp& now) const {
  identity::require_capability(principal, principal.tenant_id, Capability::APPROVE_RESPONSE);
  // Follows the rule for the rationale in propose: trimmed first, then measured, and stored in
  // trimmed form.
  const std::string trimmed(trim(reason));
  if (trimmed.empty() || length(trimmed) > kRejectionReasonMax) {
    throw ResponseValidationError("rejection reason must contain between 1 and 500 characters");
  }
  const std::string now_text = utc_text(now);
  const std::string& tenant = principal.tenant_id;
  {
    sqlite::Connection connection = database_.connect();
    sqlite::Transaction transaction(connection);
    authority_.require_current_capability(connection, principal, Capability::APPROVE_RESPONSE, now);
    const ActionRow row = require_action(connection, tenant, action_id);
    const ResponseAction& action = row.action;
    if (action.proposed_by == principal.user_id) {
      throw identity::HumanAuthorizationError("response proposer cannot reject the action");
    }
    // Only the deadline is looked at, not the case, so a proposal whose case has closed can still
    // be rejected if no sweep has expired it yet.
    if (utc_text(action.expires_at) <= now_text) {
      // Returns false for an action that had already ended, and then there is nothing to commit.
      // The caller gets the expired error either way, so a rejected action past its deadline
      // reports expiry rather than a conflict.
      if (expire_action(connection, audit_log_, tenant, action_id, action.status, "deadline",
                        now)) {
        transaction.commit();
      }
      throw ResponseExpiredError("response proposal expired before review");
    }
    // An approved action can no longer be rejected; only a proposed one passes.
    if (action.status != "proposed") {
      throw ResponseConflictError("response action is not awaiting review");
    }
    connection
        .prepare(
            "UPDATE response_actions SET status = 'rejected', rejected_by = ?1, rejected_at = ?2,"
            " rejection_reason = ?3 WHERE tenant_id = ?4 AND action_id = ?5"
            " AND status = 'proposed' AND proposed_by <> ?1 AND expires_at > ?2")
        .bind(1, principal.user_id)
        .bind(2, now_text)
        .bind(3, trimmed)
        .bind(4, tenant)
        .bind(5, action_id)
        .run();
    if (connection.changes() != 1) {
      throw ResponseConflictError("response rejection lost an atomic race");
    }
    audit_log_.append(connection, tenant, "response.rejected", "user", principal.user_id,
                      "response_action", action_id, Json{{"reason", trimmed}}, now);
    transaction.commit();
  }
  return get(principal, action_id);
}

ResponseAction StandaloneResponseService::get(const SessionPrincipal& principal,
                                              const std::string& action_id) const {
  // A plain read that does not sweep: an overdue action keeps its stored status here until another
  // call expires it.
  identity::require_capability(principal, principal.tenant_id, Capability::VIEW);
  sqlite::Connection connection = database_.connect();
  return require_action(connection, principal.tenant_id, action_id).action;
}

std::vector<ResponseAction> StandaloneResponseService::list_actions(
    const SessionPrincipal& principal, const Timestamp& now, int64_t limit) const {
  identity::require_capability(principal, principal.tenant_id, Capability::VIEW);
  if (limit < 1 || limit > 200) {
    throw ResponseValidationError("response query limit must be between 1 and 200");
  }
  utc_text(now);
  sqlite::Connection connection = database_.connect();
  // Listing also writes, since the sweep may expire actions. Sweep and query share the
  // transaction, so the list shows the statuses the sweep has just set.
  sqlite::Transaction transaction(connection);
  sweep(connection, audit_log_, principal.tenant_id, std::nullopt, now);
  std::vector<ResponseAction> actions;
  {
    // action_id breaks ties between actions proposed at the same time, which keeps the order fixed
    // and makes the cut at the limit repeatable.
    sqlite::Statement query =
        connection.prepare(std::string("SELECT ") + kActionColumns +
                           " FROM response_actions WHERE tenant_id = ?1"
                           " ORDER BY proposed_at DESC, action_id DESC LIMIT ?2");
    query.bind(1, principal.tenant_id).bind(2, limit);
    while (query.step()) actions.push_back(read_action(query).action);
  }
  // Makes the sweep's expiries and their audit entries permanent; the query's block has ended by
  // now, so its statement is closed.
  transaction.commit();
  return actions;
}

std::vector<AgentResponseAction> StandaloneResponseService::poll_device(
    const appliance::SignedCollectorRequest& request, const std::string& requested_device_id,
    const Timestamp& now) const {
  // The tenant and device used from here on come from the authenticated request. The device id
  // passed in separately is only compared with them.
  const appliance::AuthenticatedDevice device = authenticator_.authenticate(request, now);
  if (requested_device_id != device.device_id) {
    throw DeviceActionBindingError("collector action poll target does not match credential");
  }
  const std::string now_text = utc_text(now);
  const std::string& tenant = device.tenant_id;
  // Keeps the status and count read by the query beside the part that is sent, because the loop
  // below chooses its UPDATE by the status and checks the count against the row.
  struct Selected {
    AgentResponseAction action;
    std::string status;
    int64_t dispatch_count;
  };
  std::vector<Selected> selected;
  // Polls arrive with the collector's other signed writes, so they go
  // through the same writer (one BEGIN IMMEDIATE transaction, this poll in a
  // savepoint of its own when writes are shared): a failed poll is rolled
  // back whole, and a poll does not pay for a connection of its own.
  database_.write([&](sqlite::Connection& connection) {
    // The vector lives outside the callback, so it is emptied at the start of each run; actions
    // gathered by an earlier run could otherwise be returned twice.
    selected.clear();
    sweep(connection, audit_log_, tenant, device.device_id, now);
    {
      // The device's index range: only its approved and dispatched actions are
      // visited, however many the tenant holds.
      sqlite::Statement query = connection.prepare(
          "SELECT r.action_id, r.action_type, r.target_type, r.target_id, r.rationale,"
          " r.risk_level, r.expires_at, r.status, r.dispatch_count"
          " FROM response_actions r INDEXED BY idx_response_dispatch"
          " JOIN cases c ON c.tenant_id = r.tenant_id AND c.case_id = r.case_id"
          " WHERE r.tenant_id = ?1 AND r.target_type = 'device' AND r.target_id = ?2"
          " AND r.status IN ('approved', 'dispatched') AND r.expires_at > ?3"
          " AND r.dispatch_count < ?4 AND c.status <> 'closed'"
          " ORDER BY r.approved_at, r.action_id LIMIT ?5");
      query.bind(1, tenant)
          .bind(2, device.device_id)
          .bind(3, now_text)
          .bind(4, max_dispatch_attempts_)
          .bind(5, kPollBatch);
      while (query.step()) {
        selected.push_back(
            Selected{AgentResponseAction{query.text(0), query.text(1), query.text(2), query.text(3),
                                         query.text(4), query.text(5), parse_utc(query.text(6))},
                     query.text(7), query.integer(8)});
      }
    }
    for (const Selected& item : selected) {
      int64_t count = 0;
      const char* audit_action = nullptr;
      // The first delivery moves the action to dispatched and sets dispatched_at. Later ones only
      // raise the count, so dispatched_at keeps the time of the first.
      if (item.status == "approved") {
        connection
            .prepare(
                "UPDATE response_actions SET status = 'dispatched', dispatch_count = 1,"
                " dispatched_at = ?1 WHERE tenant_id = ?2 AND action_id = ?3"
                " AND status = 'approved' AND expires_at > ?1")
            .bind(1, now_text)
            .bind(2, tenant)
            .bind(3, item.action.action_id)
            .run();
        count = 1;
        audit_action = "response.dispatched";
      } else {
        // The action stays dispatched until a result or expiry, so each poll repeats it while
        // attempts remain. The count has to equal the value just read: with 2 read, the row goes
        // to 3 only if it still holds 2.
        connection
            .prepare(
                "UPDATE response_actions SET dispatch_count = dispatch_count + 1"
                " WHERE tenant_id = ?1 AND action_id = ?2 AND status = 'dispatched'"
                " AND dispatch_count = ?3 AND expires_at > ?4")
            .bind(1, tenant)
            .bind(2, item.action.action_id)
            .bind(3, item.dispatch_count)
            .bind(4, now_text)
            .run();
        count = item.dispatch_count + 1;
        audit_action = "response.dispatch_retried";
      }
      // Covers whichever UPDATE ran above, and must come before the audit append for the same
      // reason as in expire_action. The throw abandons the whole batch, not just this action.
      if (connection.changes() != 1) {
        throw ResponseConflictError("response dispatch lost an atomic race");
      }
      audit_log_.append(connection, tenant, audit_action, "device", device.device_id,
                        "response_action", item.action.action_id, Json{{"dispatch_count", count}},
                        now);
    }
  });
  // Built only after the write has returned, so the device is handed an action only when its
  // dispatch has been recorded.
  std::vector<AgentResponseAction> out;
  out.reserve(selected.size());
  for (Selected& item : selected) out.push_back(std::move(item.action));
  return out;
}

ResponseResult StandaloneResponseService::submit_device_result(
    const appliance::SignedCollectorRequest& request, const std::string& action_id,
    std::string_view status, std::string_view summary,
    const std::optional<std::vector<std::string>>& evidence, const Timestamp& now) const {
  const appliance::AuthenticatedDevice device = authenticator_.authenticate(request, now);
  const std::optional<ResponseResultStatus> result_status = parse_response_result_status(status);
  // Status, summary and evidence are all checked before the database is opened, so a malformed
  // result leaves the action untouched.
  if (!result_status) throw ResponseValidationError("response result status is invalid");
  const std::string trimmed_summary(trim(summary));
  if (trimmed_summary.empty() || length(trimmed_summary) > kResultSummaryMax) {
    throw ResponseValidationError(
        "response result summary must contain between 1 and 500 characters");
  }
  // Missing evidence and an empty list both become [], so a device may switch between them when it
  // repeats a result.
  Json items = Json::array();
  if (evidence) {
    if (evidence->size() > kResultEvidenceItems) {
      throw ResponseValidationError("response evidence is outside the bounded contract");
    }
    for (const std::string& item : *evidence) {
      // Each item is trimmed before it is measured and stored, and a single blank or overlong item
      // refuses the entire result.
      const std::string_view trimmed = trim(item);
      if (trimmed.empty() || length(trimmed) > kResultEvidenceItemMax) {
        throw ResponseValidationError("response evidence is outside the bounded contract");
      }
      items.push_back(std::string(trimmed));
    }
  }
  const std::string status_text(to_text(*result_status));
  // A repeated result is recognised by comparing this text with the stored one, so it is built
  // from trimmed values in canonical form: summaries that differ only in surrounding blanks give
  // the same text.
  const std::string result_json = canonical_json(
      Json{{"evidence", items}, {"status", status_text}, {"summary", trimmed_summary}});
  const std::string now_text = utc_text(now);
  const std::string& tenant = device.tenant_id;

  sqlite::Connection connection = database_.connect();
  sqlite::Transaction transaction(connection);
  const ActionRow row = require_action(connection, tenant, action_id);
  const ResponseAction& action = row.action;
  // The action must be aimed at this very device; being in the same tenant is not enough. This
  // comes before the status checks.
  if (row.target_type != "device" || action.target_id != device.device_id) {
    throw DeviceActionBindingError("collector result does not match the response target");
  }
  // A device that sends the same result again gets a normal answer with false as its last field,
  // and nothing is written. Succeeded followed by failed, or the same status with another summary,
  // is a conflict. Standing ahead of the deadline check, this also accepts a repeat that arrives
  // after expires_at.
  if (action.status == "succeeded" || action.status == "failed") {
    if (action.status == status_text && row.result_device_id == device.device_id &&
        row.result_json == result_json) {
      transaction.commit();
      return ResponseResult{action_id, action.status, false};
    }
    throw ResponseConflictError("response action already has a different result");
  }
  // Only a dispatched action is expired here; an overdue one that was never sent falls through to
  // the error below. The commit precedes the throw so that the expiry is kept.
  if (action.status == "dispatched" && utc_text(action.expires_at) <= now_text) {
    expire_action(connection, audit_log_, tenant, action_id, action.status, "deadline", now);
    transaction.commit();
    throw ResponseExpiredError("response action expired before its result arrived");
  }
  if (action.status != "dispatched") {
    throw ResponseConflictError("response action was not dispatched");
  }
  // The statement tests status, target and deadline again. ?3 is both the reporting device and the
  // required target, and ?4 both the completion time and the time compared with the deadline.
  connection
      .prepare(
          "UPDATE response_actions SET status = ?1, result_json = ?2, result_device_id = ?3,"
          " completed_at = ?4 WHERE tenant_id = ?5 AND action_id = ?6 AND status = 'dispatched'"
          " AND target_id = ?3 AND expires_at > ?4")
      .bind(1, status_text)
      .bind(2, result_json)
      .bind(3, device.device_id)
      .bind(4, now_text)
      .bind(5, tenant)
      .bind(6, action_id)
      .run();
  if (connection.changes() != 1) throw ResponseConflictError("response result lost an atomic race");
  // The audit name is either response.succeeded or response.failed, since status_text comes from a
  // status that was parsed against kResultStatuses.
  audit_log_.append(connection, tenant, "response." + status_text, "device", device.device_id,
                    "response_action", action_id,
                    Json{{"evidence", items}, {"summary", trimmed_summary}}, now);
  transaction.commit();
  // The last field is true because this call recorded the result, unlike the repeat case above.
  return ResponseResult{action_id, status_text, true};
}

}  // namespace varnholt::investigation
