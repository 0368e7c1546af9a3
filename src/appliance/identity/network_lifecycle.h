// Managing networks after they exist: a network's name and state, its login
// namespace, its team and endpoint accounts, and invitations.
//
// Every change carries the revision the console last saw; a stale one is
// refused (NetworkConflictError) rather than overwriting a newer change, a
// change that would change nothing writes nothing, and each change states
// the access it ends in its audit entry. No change here ever touches an
// enrolled Mac's device credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appliance/identity/network_service.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/timestamp.h"

namespace varnholt::identity {

// A network as a change sees it, read inside the change's transaction.
struct NetworkForChange {
  std::string tenant_id;
  std::string display_name;
  std::string status;
  std::optional<std::string> login_domain;
  int64_t revision = 1;
};

// NetworkError "that network is unavailable"; NetworkConflictError "the
// network changed; refresh before trying again".
NetworkForChange load_network_for_change(sqlite::Connection& connection,
                                         const std::string& tenant_id, int64_t revision);
// Stores revision + 1 and returns it.
int64_t raise_network_revision(sqlite::Connection& connection, const std::string& tenant_id,
                               int64_t revision);
// MANAGE re-read in the transaction, then the owner test:
// HumanAuthorizationError "only the platform owner can configure networks".
void require_owner_in(const NetworkService& networks, sqlite::Connection& connection,
                      const SessionPrincipal& principal, const Timestamp& now);

// Revokes the user's sessions in the tenant and spends its open passkey
// challenges, so that only a new sign-in carries the user's new authority.
// Returns how many sessions were revoked.
int64_t end_sign_ins(sqlite::Connection& connection, const std::string& tenant_id,
                     const std::string& user_id, const std::string& now_text);

// The chains a network-wide change by the owner is audited in: the
// network's, and the owner's own when that is another.
std::vector<std::string> owner_audit_chains(const SessionPrincipal& owner,
                                            const std::string& tenant_id);

class NetworkLifecycleService {
 public:
  explicit NetworkLifecycleService(const NetworkService& networks) : networks_(networks) {}

  // Owner only. {tenant_id, revision, status}.
  Json update_network(const SessionPrincipal& principal, const std::string& tenant_id,
                      const std::string& display_name, const std::string& status, int64_t revision,
                      const Timestamp& now) const;
  // Owner only. {tenant_id, login_domain, revision, routing_status}.
  Json adopt_namespace(const SessionPrincipal& principal, const std::string& tenant_id,
                       const std::string& slug, int64_t revision, const Timestamp& now) const;
  // Network administrator. {members, invitations}.
  Json team(const SessionPrincipal& principal, const Timestamp& now) const;
  // Network administrator. {user_id, role, status, revision}.
  Json update_member(const SessionPrincipal& principal, const std::string& user_id,
                     const std::string& role, const std::string& status,
                     const std::string& expected_role, const std::string& expected_status,
                     int64_t revision, const Timestamp& now) const;
  // Network administrator. {account_id, revision, status}.
  Json update_account(const SessionPrincipal& principal, const std::string& account_id,
                      const std::string& display_name, const std::string& status, int64_t revision,
                      const Timestamp& now) const;
  // Network administrator. {status: "revoked"}.
  Json revoke_invite(const SessionPrincipal& principal, const std::string& invite_id,
                     const Timestamp& now) const;

 private:
  const NetworkService& networks_;
};

}  // namespace varnholt::identity
