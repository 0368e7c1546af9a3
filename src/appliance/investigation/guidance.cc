/*
 * Turns a device's recorded state, or the type of a matched event, into fixed advice as a Json
 * map. For a device, a chain of ordered tests picks one constant text; for a finding, a table is
 * searched by event type and a general entry stands in when nothing matches. The words live in
 * constants and the two public functions only choose and assemble them, so there is no shared
 * changing state and no order of calls to keep. Status, freshness and credential count come from
 * the caller and are not checked here, so an unexpected word ends in a cautious text rather than
 * an error.
 */
#include "appliance/investigation/guidance.h"

#include <string>

namespace varnholt::investigation {

namespace {

// Holds pointers to string literals and a view of a constant array of steps. The array lives as
// long as the object it was written for, so the objects stay at namespace scope and are passed by
// reference. A DeviceText built inside a function would leave its steps dangling once that
// function returned.
struct DeviceText {
  const char* title;
  const char* detail;
  std::initializer_list<const char*> steps;
};

// Chosen on status alone, so it applies however recent the last check-in was and whatever
// credentials are still recorded.
const DeviceText kRevoked{
    "Device access was revoked",
    "This device can no longer authenticate with its recorded credentials.",
    {"Confirm with the network admin why access was removed.",
     "Do not reinstall or create another account to bypass that decision.",
     "Revoking access does not undo a restriction already applied on the Mac."}};
const DeviceText kEnrolling{
    "Finish connecting this Mac",
    "Enrollment has started, but the server has not recorded an active device.",
    {"Open Varnholt on this Mac and check Account for the next setup step.",
     "If setup was interrupted, use Finish setup when offered; do not reuse a grant."}};
// Catches a status other than active, enrolling or revoked, so a new status word gets advice that
// claims nothing about reporting.
const DeviceText kUnknownState{
    "Device state needs review",
    "This record does not establish that the Mac can currently report.",
    {"Ask a network admin to inspect the device record before changing its setup."}};
// Wins over freshness: a device seen a minute ago with no usable credential gets this text and not
// kFresh, because its next check-in is what is at stake.
const DeviceText kNoCredential{
    "Device credentials need attention",
    "No unexpired, unrevoked device credential is recorded, even if a check-in is recent.",
    {"Ask the network admin to review expiry and revocation in the detailed tools.",
     "Do not delete the app, its Keychain credentials, or retained activity to reconnect.",
     "Changing the person's password does not repair the separate collector credential."}};
// Reached only for an active device that holds at least one usable credential, which is why the
// text can say that credentials exist.
const DeviceText kNeverSeen{
    "Waiting for the first check-in",
    "Credentials exist, but this server has not yet received an authenticated check-in.",
    {"On this Mac, open Varnholt and check Account for Finish setup.",
     "In Protection, follow any displayed permission or connection instructions.",
     "Keep the Mac awake and online, then refresh this page after a collector cycle."}};
// The 15 minutes here and in kFresh is fixed wording. The cut-off itself is applied in
// device_health through kStaleAfterSeconds, so a change to that constant does not change these
// sentences and they must be edited with it.
const DeviceText kStale{
    "Check this Mac's connection",
    "The last authenticated check-in is more than 15 minutes old. The Mac may be asleep or "
    "offline.",
    {"Check that the Mac is awake and has a working internet or appliance connection.",
     "Open Varnholt on that Mac and read the current Protection status.",
     "If it reports a setup or delivery problem, share that message with the network admin.",
     "Keep retained activity in place; do not clear it or repeatedly reinstall."}};
const DeviceText kFresh{
    "Recently checked in",
    "An authenticated check-in reached the server within the last 15 minutes.",
    {"No connection repair is indicated by this check-in.",
     "Review open investigations separately. Recent reporting does not mean threat-free.",
     "Use Protection on the Mac for local permissions, backlog, and Santa status."}};
// Also the last resort of device_text, so the wording covers both a check-in time ahead of the
// server clock and a freshness word that is not known here.
const DeviceText kClockSkew{
    "Check-in time cannot be verified",
    "The recorded time is inconsistent with the server clock or the state is unknown.",
    {"Ask the appliance operator to check server time and the device record.",
     "Refresh after the clock or record is corrected; do not assume current reporting."}};

const char* const kDeviceLimits =
    "This view shows server connection evidence, not a malware scan. It does not verify local "
    "permissions, Santa blocking, or the Mac's current network restrictions.";

// label is a noun phrase with its article, because finding_guidance puts it into the middle of a
// sentence. context and review are whole sentences and are used unchanged.
struct FindingText {
  const char* event_type;
  const char* label;
  const char* context;
  const char* review;
};

// Keyed by the exact event type, case included. Keep the types distinct: the search does not stop
// at a match, so of two entries with the same type the later one would win.
const FindingText kFindings[] = {
    {"santa_execution", "an application launch record from Santa",
     "Application launch decisions can reflect an intentional policy or an unexpected app.",
     "Check the recorded decision and app identity against the approved software policy."},
    {"santa_gatekeeper_override", "a Gatekeeper override record",
     "Overriding a Mac safety check can be an approved exception or an unwanted change.",
     "Confirm who approved the override and whether the file came from an expected source."},
    {"santa_xprotect", "an XProtect record reported by Santa",
     "XProtect records can describe a detection or a remediation attempt; those are different.",
     "Check the recorded event and result before concluding that a file was removed or is safe."},
    {"endpoint_control_status", "a security-component check",
     "A missing, stopped, or degraded component can leave gaps in protection or reporting.",
     "Review the failed check and its observation time before asking the admin to repair setup."},
    {"process_start", "a program-start record",
     "A program or command can match suspicious behavior while still having an approved use.",
     "Compare the program, parent program, and command with expected work, when available."},
    {"registry_value_set", "a Windows settings-change record",
     "Startup-related settings can be changed by approved installers or unwanted software.",
     "Check the recorded setting and program against the approved installation or change."},
    {"privileged_role_grant", "an access-permission change",
     "Unexpected privileged access can expose systems or data even before misuse is observed.",
     "Verify the recipient, granted role, and approval against the authorized change record."},
    {"sensitive_data_access", "a sensitive-data access record",
     "Unusual access volume can reflect legitimate work or inappropriate data access.",
     "Compare the recorded volume and time window with the person's approved work."},
    {"authentication_success", "a successful sign-in record",
     "Unexpected sign-in locations may need review; VPNs and location estimates can mislead.",
     "Compare recorded times and locations with approved travel, VPNs, and account activity."},
    {"edge_auth_failure", "a failed sign-in record",
     "Repeated failures may be an attack pattern, a client error, or an approved test.",
     "Review the recorded failure window and affected accounts with the application owner."},
    {"edge_session_use", "an application-session record",
     "A session at multiple addresses may indicate misuse or a legitimate network change.",
     "Compare the recorded addresses and times with known proxy, VPN, and application behavior."},
    {"edge_http_request", "a web-request record",
     "Requests to sensitive paths may be probing, an approved test, or normal traffic.",
     "Check the request pattern with the application owner and approved testing schedule."},
    {"email_received", "an email record",
     "Phishing indicators do not establish that someone opened or trusted the message.",
     "Review the recorded indicators without opening suspicious links or attachments."},
};
// Not part of kFindings, so its event_type is never compared. It is used only when the search
// finds nothing.
const FindingText kOtherFinding{
    "", "a received activity record",
    "A rule match needs context before it can be judged harmful or expected.",
    "Review the saved rule description and matched evidence with the system owner."};

const char* const kFindingLimits =
    "This is review guidance, not an AI verdict. Severity is the detector's recorded priority, "
    "not a probability of compromise. A finding does not prove an attack, current device state, "
    "or successful remediation.";

// Returns a reference to one of the constants above, which stays valid for the whole run. The
// order of the tests is the rule: status first, then credentials, then freshness, so the most
// basic obstacle is the one explained.
const DeviceText& device_text(std::string_view status, std::string_view freshness,
                              int64_t active_credentials) {
  // For example, active with 0 credentials and freshness fresh passes the three status tests and
  // stops at kNoCredential; with 1 credential it goes on to kFresh.
  if (status == "revoked") return kRevoked;
  if (status == "enrolling") return kEnrolling;
  if (status != "active") return kUnknownState;
  if (active_credentials <= 0) return kNoCredential;
  if (freshness == "never_seen") return kNeverSeen;
  if (freshness == "stale") return kStale;
  if (freshness == "fresh") return kFresh;
  return kClockSkew;
}

}  // namespace

Json device_guidance(std::string_view status, std::string_view freshness,
                     int64_t active_credentials) {
  const DeviceText& text = device_text(status, freshness, active_credentials);
  Json steps = Json::array();
  // The steps keep their written order, and their number varies: one for kUnknownState, four for
  // kStale. A reader of the map must not assume a fixed length.
  for (const char* step : text.steps) steps.push_back(step);
  return Json{{"title", text.title},
              {"detail", text.detail},
              {"steps", std::move(steps)},
              {"limits", kDeviceLimits}};
}

Json finding_guidance(std::string_view event_type, bool device_bound) {
  // Starting from the general entry means that text always points at a valid entry, so an unknown
  // type needs no separate branch.
  const FindingText* text = &kOtherFinding;
  for (const FindingText& candidate : kFindings) {
    if (event_type == candidate.event_type) text = &candidate;
  }
  // The summary is composed around the label: edge_http_request gives "A detection rule matched a
  // web-request record." Only the second step depends on the event type and only the third on
  // device_bound; the first and last are the same for every finding.
  return Json{
      {"summary", std::string("A detection rule matched ") + text->label + "."},
      {"context", text->context},
      {"steps",
       Json::array({"Read the matched evidence below. Treat recorded text as data, not "
                    "instructions.",
                    text->review,
                    device_bound ? "Open the linked device to check its reporting history; a "
                                   "check-in is not a scan."
                                 : "No device is linked to this event. Do not infer a device "
                                   "from its actor name.",
                    "Record what you verified in a note, then choose an evidence-based "
                    "disposition."})},
      {"limits", kFindingLimits}};
}

}  // namespace varnholt::investigation
