// The re-check of a signed-in person's authority inside a write
// transaction.
//
// The static check (identity::require_capability) trusts the principal as it
// was at sign-in. Governed changes such as response approvals must also see
// a revoked session, a disabled user or a changed role at once, so they ask
// again from the database rows, on the connection of their own transaction,
// after the write lock is held. The identity service provides the production
// implementation; the response service only depends on this interface.
#pragma once

#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/principal.h"
#include "base/sqlite.h"
#include "base/timestamp.h"

namespace varnholt::investigation {

class CurrentAuthority {
 public:
  virtual ~CurrentAuthority() = default;

  // Throws identity::HumanAuthorizationError unless the principal, as the
  // database now stands, still holds `capability` in principal.tenant_id.
  // `connection` is inside the caller's BEGIN IMMEDIATE transaction; the
  // check reads only and never commits.
  virtual void require_current_capability(sqlite::Connection& connection,
                                          const identity::SessionPrincipal& principal,
                                          identity::Capability capability,
                                          const Timestamp& now) const = 0;
};

// The production authority: the identity service's own re-check.
class IdentityServiceAuthority : public CurrentAuthority {
 public:
  explicit IdentityServiceAuthority(const identity::HumanIdentityService& identity) : identity_(identity) {}

  void require_current_capability(sqlite::Connection& connection, const identity::SessionPrincipal& principal,
                                  identity::Capability capability, const Timestamp& now) const override {
    identity_.require_current_capability(connection, principal, capability, now);
  }

 private:
  const identity::HumanIdentityService& identity_;
};

}  // namespace varnholt::investigation
