// The analyst workspace's routes: devices and their credentials, the
// dashboard projections, cases, two-person response actions, retention, the
// audit-chain check and alert replay. Each runs its guard, then its own
// capability check where it has one, then one service call with one reading
// of the clock, and shapes the answer. Every route works in the principal's
// tenant.
#include <chrono>

#include "appliance/data/case_words.h"
#include "appliance/enrollment/credential_rotation.h"
#include "appliance/enrollment/enrollment_service.h"
#include "appliance/http/application.h"
#include "appliance/http/route_support.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/investigation/case_service.h"
#include "appliance/investigation/projections.h"
#include "appliance/investigation/replay_service.h"
#include "appliance/investigation/response_service.h"
#include "appliance/investigation/retention_service.h"
#include "net/server.h"

namespace varnholt::appliance {

namespace {

using identity::Capability;
using identity::SessionPrincipal;
using net::FieldRule;
using net::HttpRequest;
using net::HttpResponse;
using net::RecordRules;
using routes::json_answer;
using routes::parse_record;
using routes::path_text;
using routes::text_or_null;
using routes::wire_time;
using routes::wire_time_or_null;

// Applied to the device ids in the grant and proposal bodies. Device ids taken from a path or a
// query parameter are not checked against it in these handlers.
constexpr const char* kIdentifierCharacters = "._:-";

// Both fields may be left out: an empty object stands for no expected device and a lifetime of 15
// minutes. The handlers read fields without testing for their presence, so a field that is made
// optional needs a default here. Like the other rule sets, this one is a function-local static,
// built once on first use.
const RecordRules& grant_rules() {
  static const RecordRules rules("EnrollmentGrantInput",
                                 {FieldRule::text("expected_device_id", 1, 128)
                                      .characters(kIdentifierCharacters)
                                      .or_null()
                                      .optional(nullptr),
                                  FieldRule::integer("expires_in_minutes", 5, 1440).optional(15)});
  return rules;
}
// The handler turns the days into hours, so the default of 90 becomes 2160 hours and the maximum
// of 365 becomes 8760.
const RecordRules& rotation_rules() {
  static const RecordRules rules("CredentialRotationInput",
                                 {FieldRule::integer("lifetime_days", 1, 365).optional(90)});
  return rules;
}
// No maximum length is given because the list of values already bounds the text.
const RecordRules& replay_rules() {
  static const RecordRules rules("ReplayInput", {FieldRule::text("mode", 1, std::nullopt)
                                                     .values({"original", "current"})
                                                     .optional("original")});
  return rules;
}
// The note has no default, so a body without it is refused before the case service is called.
const RecordRules& note_rules() {
  static const RecordRules rules("CaseNoteInput", {FieldRule::text("note", 1, 4000)});
  return rules;
}
// The permitted words come from case_status_words(), which spares a second list here. Only the
// word is checked: nothing in this rule compares it with the status the case has now.
const RecordRules& transition_rules() {
  static const RecordRules rules(
      "CaseTransitionInput",
      {FieldRule::text("status", 1, std::nullopt).values(case_status_words())});
  return rules;
}
// The reason may be absent, null or empty, and no rule ties it to the status. A false_positive
// without a reason therefore passes this check and reaches the service with nullopt.
const RecordRules& disposition_rules() {
  static const RecordRules rules(
      "CaseDispositionInput",
      {FieldRule::text("status", 1, std::nullopt)
           .values({"true_positive", "false_positive", "benign", "inconclusive"}),
       FieldRule::text("rationale", 1, 4000),
       FieldRule::text("false_positive_reason", 0, 1000).or_null().optional(nullptr)});
  return rules;
}
// An absent field and an explicit null both become nullopt in the handler. An empty string is
// allowed too and stays an empty string, so the service can tell it from null.
const RecordRules& assignment_rules() {
  static const RecordRules rules(
      "CaseAssignmentInput",
      {FieldRule::text("assignee_user_id", 0, 128).or_null().optional(nullptr)});
  return rules;
}
// Unlike in a grant, the device id is required and may not be null. The lifetime runs from 60 to
// 900 seconds and is 300 when left out. The response payload describes each action as aimed at a
// device, which holds for both action types listed here.
const RecordRules& proposal_rules() {
  static const RecordRules rules(
      "ResponseProposalInput",
      {FieldRule::text("action_type", 1, std::nullopt)
           .values({"isolate_endpoint", "release_endpoint"}),
       FieldRule::text("device_id", 1, 128).characters(kIdentifierCharacters),
       FieldRule::text("rationale", 1, 500),
       FieldRule::integer("expires_in_seconds", 60, 900).optional(300)});
  return rules;
}
// A rejection has to give a reason of at least one character, whereas the approve route reads no
// body at all.
const RecordRules& rejection_rules() {
  static const RecordRules rules("ResponseRejectionInput", {FieldRule::text("reason", 1, 500)});
  return rules;
}
// There is no default, so a policy change must state its number of days, from 30 to 3650.
const RecordRules& retention_policy_rules() {
  static const RecordRules rules("RetentionPolicyInput",
                                 {FieldRule::integer("telemetry_days", 30, 3650)});
  return rules;
}

// Only null turns into nullopt; an empty string remains a value. It is called on fields whose rule
// supplies null when they are absent, and whose type the rule has already checked.
std::optional<std::string> optional_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// Used both for the answer to a new note and for each entry in a case's activity list, so a change
// of keys shows in both places.
Json activity_payload(const investigation::CaseActivityRecord& record) {
  Json body = Json::object();
  body["activity_id"] = record.activity_id;
  body["activity_type"] = record.activity_type;
  body["actor_id"] = record.actor_id;
  body["body"] = record.body;
  body["created_at"] = wire_time(record.created_at);
  return body;
}

// Shared by the answer to a new disposition and by the list inside a case. A missing false
// positive reason is sent as null, so the key is present either way.
Json disposition_payload(const investigation::DispositionRecord& record) {
  Json body = Json::object();
  body["disposition_id"] = record.disposition_id;
  body["status"] = record.status;
  body["rationale"] = record.rationale;
  body["false_positive_reason"] = text_or_null(record.false_positive_reason);
  body["rule_version"] = record.rule_version;
  body["created_by"] = record.created_by;
  body["created_at"] = wire_time(record.created_at);
  return body;
}

// The common answer of the case read, the assignment and the transition, so a client can replace
// its copy of the case after either change.
Json case_payload(const investigation::CaseDetail& detail) {
  Json body = Json::object();
  body["case_id"] = detail.case_id;
  body["title"] = detail.title;
  body["priority"] = detail.priority;
  body["status"] = detail.status;
  body["assignee_user_id"] = text_or_null(detail.assignee_user_id);
  body["version"] = detail.version;
  body["opened_at"] = wire_time(detail.opened_at);
  body["updated_at"] = wire_time(detail.updated_at);
  body["closed_at"] = wire_time_or_null(detail.closed_at);
  body["alert_ids"] = detail.alert_ids;
  // The count and the truncation flag are copied from the detail, not worked out from the list
  // sent. A client should take totals from the count, because the list may be cut short. Activity
  // and dispositions follow the same pattern.
  body["alert_count"] = detail.alert_count;
  body["alerts_truncated"] = detail.alerts_truncated;
  Json activity = Json::array();
  for (const auto& record : detail.activity) activity.push_back(activity_payload(record));
  body["activity"] = std::move(activity);
  body["activity_count"] = detail.activity_count;
  body["activity_truncated"] = detail.activity_truncated;
  Json dispositions = Json::array();
  for (const auto& record : detail.dispositions)
    dispositions.push_back(disposition_payload(record));
  body["dispositions"] = std::move(dispositions);
  body["disposition_count"] = detail.disposition_count;
  body["dispositions_truncated"] = detail.dispositions_truncated;
  return body;
}

// Shared by the propose, list, approve and reject routes. Steps that have not happened are sent as
// null instead of being left out, so the set of keys does not depend on how far the action has
// come.
Json response_payload(const investigation::ResponseAction& action) {
  Json body = Json::object();
  body["action_id"] = action.action_id;
  body["case_id"] = action.case_id;
  body["action_type"] = action.action_type;
  // A constant, as is the risk level below; neither is read from the action. An action type aimed
  // at something other than a device would need both looked at again.
  body["target_type"] = "device";
  body["target_id"] = action.target_id;
  body["rationale"] = action.rationale;
  body["risk_level"] = "active";
  body["status"] = action.status;
  body["proposed_by"] = action.proposed_by;
  body["proposed_at"] = wire_time(action.proposed_at);
  body["approved_by"] = text_or_null(action.approved_by);
  body["approved_at"] = wire_time_or_null(action.approved_at);
  body["rejected_by"] = text_or_null(action.rejected_by);
  body["rejected_at"] = wire_time_or_null(action.rejected_at);
  body["rejection_reason"] = text_or_null(action.rejection_reason);
  body["dispatch_count"] = action.dispatch_count;
  body["dispatched_at"] = wire_time_or_null(action.dispatched_at);
  body["expires_at"] = wire_time(action.expires_at);
  body["completed_at"] = wire_time_or_null(action.completed_at);
  body["result_summary"] = text_or_null(action.result_summary);
  body["result_evidence"] = action.result_evidence;
  return body;
}

// The fixed answers of the services this build does not compose yet.
HttpResponse projection_unavailable() {
  // Answers for either missing dashboard service, operations or presentation. The handlers return
  // it only after their guard, so a caller without a session gets the guard's refusal instead.
  return HttpResponse::error(400, "dashboard projection is unavailable");
}
Json retention_policy_payload(const investigation::RetentionPolicy& policy) {
  // Both arms of the conditional are made Json, so that a missing author becomes JSON null and
  // nullptr is never converted to a string.
  return Json{{"telemetry_days", policy.telemetry_days},
              {"updated_by", policy.updated_by ? Json(*policy.updated_by) : Json(nullptr)},
              {"updated_at", wire_time_or_null(policy.updated_at)}};
}

// Used for the run that an apply request has just made and for the latest run in the overview, so
// both have the same shape.
Json retention_run_payload(const investigation::RetentionRun& run) {
  return Json{{"run_id", run.run_id},
              {"cutoff_at", wire_time(run.cutoff_at)},
              {"terminal_jobs_deleted", run.terminal_jobs_deleted},
              {"unreferenced_events_deleted", run.unreferenced_events_deleted},
              {"executed_by", run.executed_by},
              {"executed_at", wire_time(run.executed_at)}};
}

HttpResponse retention_unavailable() {
  return HttpResponse::error(409, "retention operation rejected");
}
HttpResponse rotation_unavailable() {
  // Carries the same status and text as the device routes give when the enrollment service is
  // absent, so the two cases look alike to a client.
  return HttpResponse::error(409, "device enrollment failed");
}
HttpResponse responses_unavailable() {
  return HttpResponse::error(404, "response action is unavailable");
}

// A service the composition always provides; an application built without
// it (the collector routes' tests) answers a bare 500 rather than crash.
template <typename T>
T& required(T* service) {
  // Used for the case and replay services. The other services are tested in the handlers, which
  // return a fixed answer where this throws.
  if (!service) throw Error("appliance service is not composed");
  return *service;
}

// Passes the principal's own tenant as the target, so the question is only whether the principal
// holds the capability there. Handlers that give a service bare tenant and user ids call this
// first, because such a service cannot see who is asking. Handlers that pass the whole principal
// mostly leave it out.
void require_route_capability(const SessionPrincipal& principal, Capability capability) {
  identity::require_capability(principal, principal.tenant_id, capability);
}

}  // namespace

// Registers handlers that capture this, so the application must outlive their use by the server.
// The service pointers are tested on each request and not at registration. Reads start with
// require_session and changes with require_human_mutation; a body is parsed only after that guard
// and any capability check, so a refused caller learns nothing about its input.
void StandaloneApplication::install_workspace_routes(net::HttpsServer& server) {
  using routes::guarded;

  // ---- Devices and device credentials ----

  server.route("GET", "/v1/devices", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_session(request);
                 require_route_capability(principal, Capability::VIEW);
                 // Tested after the guard and the capability check, so only a caller allowed to
                 // view devices sees this 409.
                 if (!services_.enrollment)
                   return HttpResponse::error(409, "device enrollment failed");
                 Json devices = Json::array();
                 for (const auto& device :
                      services_.enrollment->list_devices(principal.tenant_id, clock_())) {
                   Json row = Json::object();
                   row["device_id"] = device.device_id;
                   row["display_name"] = device.display_name;
                   row["platform"] = device.platform;
                   row["status"] = device.status;
                   // A device without an enrollment time or a last contact still gets its row,
                   // with null in these fields.
                   row["enrolled_at"] = wire_time_or_null(device.enrolled_at);
                   row["last_seen_at"] = wire_time_or_null(device.last_seen_at);
                   row["active_credentials"] = device.active_credentials;
                   devices.push_back(std::move(row));
                 }
                 return json_answer(200, Json{{"devices", std::move(devices)}});
               }));

  server.route("POST", "/v1/devices/enrollment-grants", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 // Creating a grant needs MANAGE, while listing devices needs only VIEW.
                 require_route_capability(principal, Capability::MANAGE);
                 Json input = parse_record(request, grant_rules());
                 if (!services_.enrollment)
                   return HttpResponse::error(409, "device enrollment failed");
                 // The rules have already put null in place of an absent field, so the lookup
                 // finds a value either way.
                 std::optional<std::string> expected = optional_text(input["expected_device_id"]);
                 enrollment::EnrollmentGrant grant = services_.enrollment->issue_grant(
                     principal.tenant_id, principal.user_id, clock_(),
                     std::chrono::minutes(input["expires_in_minutes"].get<int64_t>()), expected);
                 Json body = Json::object();
                 body["token_id"] = grant.token_id;
                 // The token itself is part of this answer, and no other route here returns it.
                 // The device list and the rotation answer carry no grant data.
                 body["token"] = grant.token;
                 body["expires_at"] = wire_time(grant.expires_at);
                 body["expected_device_id"] = text_or_null(grant.expected_device_id);
                 return json_answer(201, body);
               }));

  server.route(
      "POST", "/v1/devices/{device_id}/credentials/rotate", guarded([this](HttpRequest& request) {
        SessionPrincipal principal = require_human_mutation(request);
        require_route_capability(principal, Capability::MANAGE);
        Json input = parse_record(request, rotation_rules());
        if (!services_.credential_rotation) return rotation_unavailable();
        // The lifetime is passed in hours, 24 for each day. Dereferencing the path parameter
        // relies on the route pattern naming {device_id}, so the two names must change together.
        enrollment::CredentialRotationState state = services_.credential_rotation->initiate(
            principal.tenant_id, std::string(*request.path_param("device_id")), principal.user_id,
            clock_(), std::chrono::hours(24 * input["lifetime_days"].get<int64_t>()));
        Json body = Json::object();
        body["rotation_id"] = state.rotation_id;
        body["device_id"] = state.device_id;
        // Both credentials are given by id only, beside the time at which delivery of the
        // replacement expires.
        body["predecessor_credential_id"] = state.predecessor_credential_id;
        body["replacement_credential_id"] = state.replacement_credential_id;
        body["status"] = state.status;
        body["delivery_expires_at"] = wire_time(state.delivery_expires_at);
        return json_answer(201, body);
      }));

  server.route("POST", "/v1/devices/{device_id}/credentials/{credential_id}/revoke",
               guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 require_route_capability(principal, Capability::MANAGE);
                 if (!services_.enrollment)
                   return HttpResponse::error(409, "device enrollment failed");
                 // The service's result goes out as the revoked flag under status 200. A client
                 // has to read the flag, since false does not change the status.
                 bool revoked = services_.enrollment->revoke_credential(
                     principal.tenant_id, path_text(request, "device_id"),
                     path_text(request, "credential_id"), clock_());
                 return json_answer(200, Json{{"revoked", revoked}});
               }));

  server.route("POST", "/v1/devices/{device_id}/revoke", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 require_route_capability(principal, Capability::MANAGE);
                 if (!services_.enrollment)
                   return HttpResponse::error(409, "device enrollment failed");
                 // Acts on the device as a whole, so no credential id is passed. As with a single
                 // credential, the outcome is in the flag and not in the status.
                 bool revoked = services_.enrollment->revoke_device(
                     principal.tenant_id, path_text(request, "device_id"), clock_());
                 return json_answer(200, Json{{"revoked", revoked}});
               }));

  // ---- Dashboard projections ----
  //
  // The presentation repository refuses an out-of-range limit, device id or
  // search as an argument error; to the browser that is its own refusal,
  // 400 "dashboard projection is unavailable". The operations repository's
  // argument errors stay plain value errors (a bare 500).

  auto presented = [](auto&& project) {
    // Runs the given call and rethrows a ValueError as a PresentationError with the same message;
    // other exceptions pass through unchanged. Handlers wrap only the repository call, so query
    // parameters parsed outside it keep their own kind of error.
    try {
      return project();
    } catch (const ValueError& error) {
      throw investigation::PresentationError(error.what());
    }
  };
  // Joins the session guard and the VIEW check for the read routes below. Handlers capture this
  // lambda and presented by value, because both are locals that are gone once this function
  // returns while the handlers live on.
  auto viewer = [this](const HttpRequest& request) {
    SessionPrincipal principal = require_session(request);
    require_route_capability(principal, Capability::VIEW);
    return principal;
  };

  server.route("GET", "/v1/dashboard/summary", guarded([this, viewer](HttpRequest& request) {
                 SessionPrincipal principal = viewer(request);
                 // This route depends on the operations service and most other dashboard routes on
                 // the presentation service, so one group can answer while the other is
                 // unavailable.
                 if (!services_.operations) return projection_unavailable();
                 return json_answer(
                     200, services_.operations->summary(principal.tenant_id, clock_()).to_json());
               }));

  server.route("GET", "/v1/dashboard/posture",
               guarded([this, viewer, presented](HttpRequest& request) {
                 SessionPrincipal principal = viewer(request);
                 if (!services_.presentation) return projection_unavailable();
                 Json body = presented([&] {
                   return services_.presentation->posture(principal.tenant_id, clock_()).to_json();
                 });
                 // The worker state comes from health() and is added to the finished projection.
                 // It is read outside presented, so an error there is not reported as a refused
                 // projection.
                 body["worker"] = health()["worker"];
                 return json_answer(200, body);
               }));

  server.route(
      "GET", "/v1/dashboard/devices", guarded([this, viewer, presented](HttpRequest& request) {
        SessionPrincipal principal = viewer(request);
        // Parsed before the service is tested, so a malformed limit is refused even when no
        // presentation service exists. The route sets only the default of 200; the range is left
        // to the repository.
        int64_t limit = routes::integer_query(request, "limit", 200);
        if (!services_.presentation) return projection_unavailable();
        Json devices = presented([&] {
          return services_.presentation->device_health(principal.tenant_id, clock_(), limit);
        });
        return json_answer(200, Json{{"devices", std::move(devices)}});
      }));

  server.route("GET", "/v1/dashboard/devices/{device_id}",
               guarded([this, viewer, presented](HttpRequest& request) {
                 SessionPrincipal principal = viewer(request);
                 if (!services_.presentation) return projection_unavailable();
                 // Uses the same projection as the device list, narrowed to one id with a limit of
                 // 1, so both views of a device are computed alike.
                 Json devices = presented([&] {
                   return services_.presentation->device_health(principal.tenant_id, clock_(), 1,
                                                                path_text(request, "device_id"));
                 });
                 // An empty result means the principal's tenant has no such device. The test must
                 // stay ahead of front(), which needs at least one element.
                 if (devices.empty())
                   return HttpResponse::error(404, "Device not found in this network.");
                 return json_answer(200, Json{{"device", std::move(devices.front())}});
               }));

  server.route("GET", "/v1/dashboard/cases",
               guarded([this, viewer, presented](HttpRequest& request) {
                 SessionPrincipal principal = viewer(request);
                 std::optional<investigation::CaseFilterStatus> status;
                 std::optional<investigation::CaseFilterPriority> priority;
                 // An absent parameter leaves the filter at nullopt. A word the parser does not
                 // know is refused and not ignored, since a mistyped filter would otherwise return
                 // an unfiltered queue that looks like a valid result.
                 if (auto text = request.query_value("status")) {
                   status = investigation::parse_case_filter_status(*text);
                   if (!status)
                     throw RequestValidationError("query parameter status is not permitted");
                 }
                 if (auto text = request.query_value("priority")) {
                   priority = investigation::parse_case_filter_priority(*text);
                   if (!priority)
                     throw RequestValidationError("query parameter priority is not permitted");
                 }
                 // A missing search becomes an empty string, whereas a missing device_id further
                 // down stays nullopt, so the repository can tell an absent device filter from an
                 // empty one.
                 std::string query = request.query_value("query").value_or(std::string());
                 int64_t limit = routes::integer_query(request, "limit", 200);
                 std::optional<std::string> device_id;
                 if (auto text = request.query_value("device_id")) device_id = std::string(*text);
                 if (!services_.presentation) return projection_unavailable();
                 Json cases = presented([&] {
                   return services_.presentation->case_queue(principal.tenant_id, status, priority,
                                                             query, limit, device_id);
                 });
                 return json_answer(200, Json{{"cases", std::move(cases)}});
               }));

  server.route(
      "GET", "/v1/dashboard/responses", guarded([this, viewer, presented](HttpRequest& request) {
        SessionPrincipal principal = viewer(request);
        int64_t limit = routes::integer_query(request, "limit", 200);
        if (!services_.presentation) return projection_unavailable();
        // The projection's own rows are sent as they come. The /v1/response-actions route instead
        // builds each row with response_payload, so the two lists need not have the same keys.
        Json actions = presented(
            [&] { return services_.presentation->response_queue(principal.tenant_id, limit); });
        return json_answer(200, Json{{"actions", std::move(actions)}});
      }));

  server.route("GET", "/v1/dashboard/case-assignees",
               guarded([this, viewer, presented](HttpRequest& request) {
                 SessionPrincipal principal = viewer(request);
                 if (!services_.presentation) return projection_unavailable();
                 // Takes neither a limit nor a clock reading; the tenant alone selects the
                 // assignees.
                 Json assignees = presented(
                     [&] { return services_.presentation->case_assignees(principal.tenant_id); });
                 return json_answer(200, Json{{"assignees", std::move(assignees)}});
               }));

  // Bare lists, not objects.
  server.route("GET", "/v1/alerts", guarded([this, viewer](HttpRequest& request) {
                 SessionPrincipal principal = viewer(request);
                 // Defaults to 30 rows. The repository call is not wrapped in presented, unlike
                 // the queues above.
                 int64_t limit = routes::integer_query(request, "limit", 30);
                 if (!services_.operations) return projection_unavailable();
                 return json_answer(
                     200, services_.operations->recent_alerts(principal.tenant_id, limit));
               }));

  server.route("GET", "/v1/cases", guarded([this, viewer](HttpRequest& request) {
                 SessionPrincipal principal = viewer(request);
                 // Defaults to 20 rows and takes no filters, unlike the /v1/dashboard/cases queue,
                 // which starts from 200.
                 int64_t limit = routes::integer_query(request, "limit", 20);
                 if (!services_.operations) return projection_unavailable();
                 return json_answer(200,
                                    services_.operations->recent_cases(principal.tenant_id, limit));
               }));

  // ---- Cases ----

  server.route(
      "GET", "/v1/cases/{case_id}", guarded([this](HttpRequest& request) {
        // No capability is checked in this route. The case service receives the whole principal,
        // not just a tenant id, so any such check has to come from get_case.
        SessionPrincipal principal = require_session(request);
        return json_answer(
            200, case_payload(
                     required(services_.cases).get_case(principal, path_text(request, "case_id"))));
      }));

  server.route("GET", "/v1/cases/{case_id}/evidence", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_session(request);
                 require_route_capability(principal, Capability::VIEW);
                 std::string case_id = path_text(request, "case_id");
                 // The returned case is dropped; the call matters only for the exception it may
                 // throw. The evidence query below takes just a tenant and a case id, so this has
                 // to run first for the case service to have its say about the principal.
                 required(services_.cases).get_case(principal, case_id);
                 if (!services_.presentation) return projection_unavailable();
                 investigation::CaseEvidence evidence =
                     services_.presentation->case_evidence(principal.tenant_id, case_id);
                 Json body = Json::object();
                 body["evidence"] = std::move(evidence.evidence);
                 // Sent beside the list so that a client can tell a shortened list from a complete
                 // one.
                 body["total"] = evidence.total;
                 body["truncated"] = evidence.truncated;
                 return json_answer(200, body);
               }));

  server.route("POST", "/v1/cases/{case_id}/notes", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 Json input = parse_record(request, note_rules());
                 // Answers 201 with just the new activity entry. A client that wants the updated
                 // activity count has to read the case again.
                 return json_answer(
                     201,
                     activity_payload(required(services_.cases)
                                          .add_note(principal, path_text(request, "case_id"),
                                                    input["note"].get<std::string>(), clock_())));
               }));

  server.route("POST", "/v1/cases/{case_id}/assignment", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 Json input = parse_record(request, assignment_rules());
                 // Null or an absent assignee reaches the service as nullopt. The answer is the
                 // whole case, including its version and the resulting assignee.
                 return json_answer(
                     200,
                     case_payload(required(services_.cases)
                                      .assign(principal, path_text(request, "case_id"),
                                              optional_text(input["assignee_user_id"]), clock_())));
               }));

  server.route("POST", "/v1/cases/{case_id}/transitions", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 Json input = parse_record(request, transition_rules());
                 // The body rule has already limited the status to known words. The service
                 // receives the principal with it, and its returned case is the answer.
                 return json_answer(
                     200,
                     case_payload(required(services_.cases)
                                      .transition(principal, path_text(request, "case_id"),
                                                  input["status"].get<std::string>(), clock_())));
               }));

  server.route("POST", "/v1/cases/{case_id}/dispositions", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 Json input = parse_record(request, disposition_rules());
                 // Answers with the new disposition alone under 201, not with the case. The status
                 // here is the verdict on the case and uses different words from the case status
                 // in the transition route.
                 return json_answer(
                     201, disposition_payload(
                              required(services_.cases)
                                  .record_disposition(principal, path_text(request, "case_id"),
                                                      input["status"].get<std::string>(),
                                                      input["rationale"].get<std::string>(),
                                                      optional_text(input["false_positive_reason"]),
                                                      clock_())));
               }));

  // ---- Response actions ----

  server.route(
      "POST", "/v1/cases/{case_id}/response-actions", guarded([this](HttpRequest& request) {
        SessionPrincipal principal = require_human_mutation(request);
        Json input = parse_record(request, proposal_rules());
        // The body is parsed before this test, so a malformed proposal gets its validation error
        // even when the response service is absent.
        if (!services_.responses) return responses_unavailable();
        // The lifetime is passed as a plain number of seconds next to the clock reading, not as a
        // chrono duration as in the enrollment routes. With the default, that number is 300.
        return json_answer(
            201,
            response_payload(services_.responses->propose(
                principal, path_text(request, "case_id"), input["action_type"].get<std::string>(),
                input["device_id"].get<std::string>(), input["rationale"].get<std::string>(),
                clock_(), input["expires_in_seconds"].get<int64_t>())));
      }));

  server.route(
      "GET", "/v1/response-actions", guarded([this](HttpRequest& request) {
        SessionPrincipal principal = require_session(request);
        // Defaults to 100 actions. It is parsed ahead of the service test, so a bad limit is
        // reported first.
        int64_t limit = routes::integer_query(request, "limit", 100);
        if (!services_.responses) return responses_unavailable();
        Json actions = Json::array();
        // The list call takes the clock reading as well as the principal, unlike the dashboard's
        // response queue, which gets only the tenant and the limit.
        for (const auto& action : services_.responses->list_actions(principal, clock_(), limit)) {
          actions.push_back(response_payload(action));
        }
        return json_answer(200, Json{{"actions", std::move(actions)}});
      }));

  server.route(
      "POST", "/v1/response-actions/{action_id}/approve", guarded([this](HttpRequest& request) {
        // Approval reads no body: the path names the action and the principal is the approver.
        // This route does not compare the approver with the proposer, so the two-person rule
        // depends on the whole principal reaching the service.
        SessionPrincipal principal = require_human_mutation(request);
        if (!services_.responses) return responses_unavailable();
        return json_answer(200, response_payload(services_.responses->approve(
                                    principal, path_text(request, "action_id"), clock_())));
      }));

  server.route("POST", "/v1/response-actions/{action_id}/reject",
               guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 Json input = parse_record(request, rejection_rules());
                 if (!services_.responses) return responses_unavailable();
                 // The answer is the full action in the same shape as for an approval, with the
                 // rejection fields as the service returned them.
                 return json_answer(200, response_payload(services_.responses->reject(
                                             principal, path_text(request, "action_id"),
                                             input["reason"].get<std::string>(), clock_())));
               }));

  // ---- Retention, audit and replay ----
  //
  // Without a retention service the routes answer as it would refuse, after
  // their guards.

  server.route("GET", "/v1/retention", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_session(request);
                 if (!services_.retention) return retention_unavailable();
                 // Bound as const, so this read can call only const methods of the service.
                 const auto& retention = *services_.retention;
                 const Timestamp now = clock_();
                 const investigation::RetentionPreview preview = retention.preview(principal, now);
                 // Empty when the service has no run to report; the answer then carries null for
                 // latest_run.
                 const auto run = retention.latest_run(principal);
                 Json body = Json::object();
                 body["policy"] = retention_policy_payload(retention.policy(principal));
                 body["preview"] = Json{{"cutoff_at", wire_time(preview.cutoff_at)},
                                        {"terminal_jobs", preview.terminal_jobs},
                                        {"unreferenced_events", preview.unreferenced_events}};
                 body["latest_run"] = run ? retention_run_payload(*run) : Json(nullptr);
                 // Fixed words for the client, not derived from the service or the database. They
                 // must be edited by hand if a retention run ever starts to remove one of these
                 // kinds.
                 body["preserved"] = Json::array(
                     {"alerts", "cases", "dispositions", "response actions", "audit chain"});
                 return json_answer(200, body);
               }));
  server.route("PUT", "/v1/retention/policy", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 Json input = parse_record(request, retention_policy_rules());
                 if (!services_.retention) return retention_unavailable();
                 // Answers with the policy the service returns, not with the input, so the author
                 // and the time of the change are included.
                 return json_answer(
                     200, retention_policy_payload(services_.retention->set_policy(
                              principal, input["telemetry_days"].get<int64_t>(), clock_())));
               }));
  server.route("POST", "/v1/retention/apply", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 if (!services_.retention) return retention_unavailable();
                 // No body is read, so a client cannot choose a cutoff here. Figures from an
                 // earlier preview are not passed along either: the run uses its own clock
                 // reading, and its counts can differ from what the preview showed.
                 return json_answer(
                     200, retention_run_payload(services_.retention->apply(principal, clock_())));
               }));

  server.route("GET", "/v1/audit/verify", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_session(request);
                 // The check belongs to the case service and gets the whole principal. The status
                 // is 200 whenever verify_audit returns, so a client must read the verdict in the
                 // body.
                 return json_answer(200,
                                    required(services_.cases).verify_audit(principal).to_json());
               }));

  server.route("POST", "/v1/alerts/{alert_id}/replay", guarded([this](HttpRequest& request) {
                 SessionPrincipal principal = require_human_mutation(request);
                 // Checked here because the replay service receives only the tenant and user ids.
                 // It asks for TRIAGE, where the device changes ask for MANAGE.
                 require_route_capability(principal, Capability::TRIAGE);
                 Json input = parse_record(request, replay_rules());
                 // The mode is "original" unless the body says "current". The user id goes along
                 // with the alert, so the service knows who asked for the replay.
                 investigation::ReplayResult result =
                     required(services_.replay)
                         .replay(principal.tenant_id, path_text(request, "alert_id"),
                                 principal.user_id, input["mode"].get<std::string>(), clock_());
                 Json body = Json::object();
                 body["replay_id"] = result.replay_id;
                 body["alert_id"] = result.alert_id;
                 body["mode"] = result.mode;
                 body["outcome"] = result.outcome;
                 // Has three states: true, false, and null when the replay gave no verdict. A
                 // client must not treat null as false.
                 body["matched"] = result.matched ? Json(*result.matched) : Json(nullptr);
                 // The rule's id, version and digest and the detector version go out together, so
                 // a result can be tied to the exact rule and detector behind it.
                 body["rule_id"] = result.rule_id;
                 body["rule_version"] = result.rule_version;
                 body["rule_digest"] = result.rule_digest;
                 body["detector_version"] = result.detector_version;
                 body["evidence"] = result.evidence;
                 return json_answer(201, body);
               }));
}

}  // namespace varnholt::appliance
