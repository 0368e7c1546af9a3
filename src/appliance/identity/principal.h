// The signed-in person as every appliance service sees it, and the fixed
// role-to-capability rules that authorise it.
//
// This header is deliberately free of database and passkey code: the case,
// response, retention and network services only need the principal and the
// static capability check. The checks that re-read authority from the
// database live on HumanIdentityService.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timestamp.h"

namespace varnholt::identity {

class IdentityError : public Error {
 public:
  using Error::Error;
};
class BootstrapError : public IdentityError {
 public:
  using IdentityError::IdentityError;
};
class ChallengeError : public IdentityError {
 public:
  using IdentityError::IdentityError;
};
class SessionError : public IdentityError {
 public:
  using IdentityError::IdentityError;
};
class HumanAuthorizationError : public IdentityError {
 public:
  using IdentityError::IdentityError;
};
class HumanInviteError : public IdentityError {
 public:
  using IdentityError::IdentityError;
};

enum class Capability { VIEW, TRIAGE, DISPOSITION, PROPOSE_RESPONSE, APPROVE_RESPONSE, MANAGE };

// "view", "triage", ... as stored and sent.
std::string_view capability_text(Capability capability);

// The four roles in rising order of power.
inline constexpr std::string_view kRoles[] = {"viewer", "analyst", "responder", "admin"};

bool is_known_role(std::string_view role);
// ROLE_CAPABILITIES: false for an unknown role.
bool role_has_capability(std::string_view role, Capability capability);

struct SessionPrincipal {
  std::string tenant_id;
  std::string user_id;
  std::string email;
  std::string display_name;
  std::string role;
  std::string session_id;
  Timestamp expires_at;
  std::string csrf_hash;
};

// The static check: the tenant must be the principal's and the role must hold
// the capability, else HumanAuthorizationError
// "principal is not authorized for this operation".
void require_capability(const SessionPrincipal& principal, std::string_view tenant_id, Capability capability);

}  // namespace varnholt::identity
