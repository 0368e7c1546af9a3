/*
 * Decides from a fixed role order whether a signed-in person may use a capability. A role's
 * position in kRoles becomes its rank, each capability asks for a minimum rank, and
 * require_capability adds the tenant match and turns a refusal into an exception.
 */
#include "appliance/identity/principal.h"

#include <algorithm>

namespace varnholt::identity {

std::string_view capability_text(Capability capability) {
  switch (capability) {
    case Capability::VIEW: return "view";
    case Capability::TRIAGE: return "triage";
    case Capability::DISPOSITION: return "disposition";
    case Capability::PROPOSE_RESPONSE: return "propose_response";
    case Capability::APPROVE_RESPONSE: return "approve_response";
    case Capability::MANAGE: return "manage";
  }
  return "";
}

bool is_known_role(std::string_view role) {
  return std::find(std::begin(kRoles), std::end(kRoles), role) != std::end(kRoles);
}

bool role_has_capability(std::string_view role, Capability capability) {
  // Each role adds to the one below it, so the table is a minimum rank per capability.
  int rank = -1;
  // The index is the rank, so reordering kRoles changes authority. "analyst" has index 1: it
  // passes TRIAGE, which needs 1, and fails APPROVE_RESPONSE, which needs 2.
  for (int i = 0; i < 4; ++i) {
    if (kRoles[i] == role) rank = i;
  }
  // An unknown role still has rank -1 and stops here.
  if (rank < 0) return false;
  switch (capability) {
    case Capability::VIEW: return rank >= 0;
    case Capability::TRIAGE:
    case Capability::DISPOSITION: return rank >= 1;
    case Capability::PROPOSE_RESPONSE:
    case Capability::APPROVE_RESPONSE: return rank >= 2;
    case Capability::MANAGE: return rank >= 3;
  }
  return false;
}

void require_capability(const SessionPrincipal& principal, std::string_view tenant_id, Capability capability) {
  if (principal.tenant_id != tenant_id || !role_has_capability(principal.role, capability)) {
    throw HumanAuthorizationError("principal is not authorized for this operation");
  }
}

}  // namespace varnholt::identity
