// Two-person governance of active response: containment of one Mac
// (isolate_endpoint) and its release (release_endpoint).
//
// An action is proposed by one person on an open case, approved (or
// rejected) by a different person before its deadline, handed to the target
// device's collector on its next signed poll (and re-delivered on later
// polls up to max_dispatch_attempts deliveries), and finished by the result
// that same device reports. One deadline, expires_at, bounds approval,
// delivery and result alike.
//
// Every operation is one BEGIN IMMEDIATE transaction that also appends its
// audit entries (the device poll runs as a unit of StandaloneDatabase::write,
// like the collector's other signed writes), and every state change is an UPDATE conditional on the
// state read; a changed-row count other than one is a lost race, reported
// and never retried. Expiry is lazy: the deadline and closed-case sweeps run
// inside a proposal (for its device), a list (for the tenant) and a poll
// (for the polling device). Actions are always loaded by tenant and id
// together. The schema's partial unique index allows one live action per
// device, and its triggers repeat the two-person rule.
//
// Errors, and the HTTP answers they map to (the detailed messages stay
// inside the appliance):
//   ResponseNotFoundError      404 "response action is unavailable"
//   ResponseConflictError      409 "response action transition rejected"
//   ResponseExpiredError       409 (a ResponseConflictError)
//   ResponseValidationError    400 "response action input rejected"
//   DeviceActionBindingError   403 "response device binding failed"
//   identity::HumanAuthorizationError  403 "authorization failed" (missing
//     capability, changed authority, the proposer acting as reviewer)
//   appliance::CollectorAuthenticationError / CollectorReplayError from the
//     device routes' signature check, as the collector routes map them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appliance/data/audit_log.h"
#include "appliance/data/authenticator.h"
#include "appliance/data/database.h"
#include "appliance/identity/principal.h"
#include "appliance/investigation/current_authority.h"
#include "base/error.h"
#include "base/timestamp.h"

namespace varnholt::investigation {

class ResponseGovernanceError : public Error {
 public:
  using Error::Error;
};
class ResponseNotFoundError : public ResponseGovernanceError {
 public:
  using ResponseGovernanceError::ResponseGovernanceError;
};
class ResponseConflictError : public ResponseGovernanceError {
 public:
  using ResponseGovernanceError::ResponseGovernanceError;
};
// The action's deadline (or its case's closing) ended it; the expiry was
// committed before this was raised.
class ResponseExpiredError : public ResponseConflictError {
 public:
  using ResponseConflictError::ResponseConflictError;
};
class ResponseValidationError : public ResponseGovernanceError {
 public:
  using ResponseGovernanceError::ResponseGovernanceError;
};
class DeviceActionBindingError : public ResponseGovernanceError {
 public:
  using ResponseGovernanceError::ResponseGovernanceError;
};

enum class ResponseActionType { kIsolateEndpoint, kReleaseEndpoint };
enum class ResponseActionStatus {
  kProposed,
  kApproved,
  kRejected,
  kDispatched,
  kSucceeded,
  kFailed,
  kExpired
};
enum class ResponseResultStatus { kSucceeded, kFailed };

std::string_view to_text(ResponseActionType type);
std::string_view to_text(ResponseActionStatus status);
std::string_view to_text(ResponseResultStatus status);
std::optional<ResponseActionType> parse_response_action_type(std::string_view text);
std::optional<ResponseActionStatus> parse_response_action_status(std::string_view text);
std::optional<ResponseResultStatus> parse_response_result_status(std::string_view text);

struct ResponseAction {
  std::string action_id;
  std::string tenant_id;
  std::string case_id;
  std::string action_type;
  std::string target_id;
  std::string rationale;
  std::string status;
  std::string proposed_by;
  Timestamp proposed_at;
  std::optional<std::string> approved_by;
  std::optional<Timestamp> approved_at;
  std::optional<std::string> rejected_by;
  std::optional<Timestamp> rejected_at;
  std::optional<std::string> rejection_reason;
  int64_t dispatch_count = 0;
  std::optional<Timestamp> dispatched_at;
  Timestamp expires_at;
  std::optional<Timestamp> completed_at;
  std::optional<std::string> result_summary;
  std::vector<std::string> result_evidence;  // empty without a result
};

// One action as a device's poll hands it out.
struct AgentResponseAction {
  std::string action_id;
  std::string action_type;
  std::string target_type;  // always "device"
  std::string target_id;
  std::string rationale;
  std::string risk_level;  // always "active"
  Timestamp expires_at;
};

struct ResponseResult {
  std::string action_id;
  std::string status;  // succeeded or failed, as recorded
  bool changed = false;
};

// Bounds.
inline constexpr size_t kResponseRationaleMax = 500;
inline constexpr size_t kRejectionReasonMax = 500;
inline constexpr size_t kResultSummaryMax = 500;
inline constexpr size_t kResultEvidenceItems = 20;
inline constexpr size_t kResultEvidenceItemMax = 256;
inline constexpr int64_t kPollBatch = 20;
// The audit actor of expiries.
inline constexpr const char* kResponseGovernor = "standalone-response-governor";

class StandaloneResponseService {
 public:
  // Every reference must outlive the service. ValueError
  // "max_dispatch_attempts must be between 1 and 5" otherwise.
  StandaloneResponseService(const appliance::StandaloneDatabase& database,
                            const CurrentAuthority& authority,
                            const appliance::StandaloneAuditLog& audit_log,
                            const appliance::DeviceHmacAuthenticator& authenticator,
                            int max_dispatch_attempts = 5);

  // Capability propose_response. `expires_in_seconds` 60 to 900. The case
  // must be open in the tenant and the device active in it; a device with a
  // live action refuses a second one. Audited as response.proposed.
  ResponseAction propose(const identity::SessionPrincipal& principal, const std::string& case_id,
                         std::string_view action_type, const std::string& device_id,
                         std::string_view rationale, const Timestamp& now,
                         int64_t expires_in_seconds = 300) const;

  // Capability approve_response; never the proposer. A proposed or approved
  // action whose case closed or whose deadline passed is expired (committed)
  // and reported as ResponseExpiredError. Audited as response.approved.
  ResponseAction approve(const identity::SessionPrincipal& principal, const std::string& action_id,
                         const Timestamp& now) const;

  // Capability approve_response; never the proposer; a reason of 1 to 500
  // characters. Looks only at the deadline, not at the case. Audited as
  // response.rejected.
  ResponseAction reject(const identity::SessionPrincipal& principal, const std::string& action_id,
                        std::string_view reason, const Timestamp& now) const;

  // Capability view. Reads only: a past-deadline action shows its old status.
  ResponseAction get(const identity::SessionPrincipal& principal,
                     const std::string& action_id) const;

  // Capability view; `limit` 1 to 200. Runs both sweeps over the tenant,
  // then returns the newest proposals first.
  std::vector<ResponseAction> list_actions(const identity::SessionPrincipal& principal,
                                           const Timestamp& now, int64_t limit = 100) const;

  // The signed poll of GET /v1/agent/actions?device_id=... The signature is
  // checked (and its nonce consumed) first, in a transaction of its own.
  // Returns at most 20 actions by approval time, then action id; approved
  // ones become dispatched, dispatched ones count one more delivery.
  std::vector<AgentResponseAction> poll_device(const appliance::SignedCollectorRequest& request,
                                               const std::string& requested_device_id,
                                               const Timestamp& now) const;

  // The signed POST /v1/agent/actions/{action_id}/result. An absent
  // evidence list is an empty one. The identical result sent again returns
  // changed false.
  ResponseResult submit_device_result(const appliance::SignedCollectorRequest& request,
                                      const std::string& action_id, std::string_view status,
                                      std::string_view summary,
                                      const std::optional<std::vector<std::string>>& evidence,
                                      const Timestamp& now) const;

  int max_dispatch_attempts() const { return max_dispatch_attempts_; }

 private:
  const appliance::StandaloneDatabase& database_;
  const CurrentAuthority& authority_;
  const appliance::StandaloneAuditLog& audit_log_;
  const appliance::DeviceHmacAuthenticator& authenticator_;
  int max_dispatch_attempts_;
};

}  // namespace varnholt::investigation
