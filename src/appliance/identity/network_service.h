// Networks and the one platform owner above them.
//
// A network is a tenant with its own people, devices, cases and audit
// chain. The owner is an administrator of one network, the home; in every
// other network the owner has a projection (a copy of the user row, linked
// to the home by an owner membership) and acts there only through a
// selection the server verifies on each request (scope). Nobody else ever
// leaves their own network.
//
// Reads take their own connection; every change runs in one BEGIN
// IMMEDIATE transaction that re-checks authority inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appliance/data/audit_log.h"
#include "appliance/data/database.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/network_names.h"
#include "appliance/identity/principal.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/timestamp.h"

namespace varnholt::identity {

inline constexpr int kMaxNetworks = 200;
inline constexpr const char* kReservedNetworkNames[] = {"www",   "soc",   "api", "support",
                                                        "admin", "owner", "mail"};

// One row of the network list.
struct NetworkRow {
  std::string tenant_id;
  std::string slug;
  std::string display_name;
  std::string status;
  std::optional<std::string> login_domain;
  int64_t revision = 1;
  int64_t route_enabled = 0;
  bool is_owner_home = false;
  int64_t devices = 0;         // active devices
  int64_t people = 0;          // active endpoint accounts
  int64_t reset_requests = 0;  // unresolved password reset requests

  Json to_json() const;
};

struct CreatedNetwork {
  std::string tenant_id;
  std::string slug;
  std::string display_name;
  std::string login_domain;
  std::string routing_status = "namespace_only";
  int64_t revision = 1;

  Json to_json() const;
};

// Groups of lower-case letters and digits joined by single hyphens, 3 to 48
// characters, and not a reserved name.
bool is_valid_network_slug(std::string_view slug);
// Trimmed, 1 to 120 code points, none below 32; nothing when it is not.
std::optional<std::string> valid_network_display_name(std::string_view name);

class NetworkService {
 public:
  // The database, identity service and audit log must outlive the service.
  // A non-empty base domain is normalised here (NetworkError when it cannot
  // be); an empty one counts as none.
  NetworkService(const appliance::StandaloneDatabase& database,
                 const HumanIdentityService& identity, const appliance::StandaloneAuditLog& audit,
                 std::optional<std::string> base_domain);

  bool is_owner(const SessionPrincipal& principal) const;
  // The principal to act as in `network_id` (empty: its own tenant).
  // HumanAuthorizationError "network is not available to this identity".
  SessionPrincipal scope(const SessionPrincipal& principal, const std::string& network_id) const;
  // The owner sees every network, anybody else only their own; at most 200,
  // by creation time and then tenant id.
  std::vector<NetworkRow> list_networks(const SessionPrincipal& principal) const;
  // NetworkError with the console texts; HumanAuthorizationError "only the
  // platform owner can create networks". Audits "network.created" in the new
  // network and in the owner's home.
  CreatedNetwork create_network(const SessionPrincipal& principal, const std::string& slug,
                                const std::string& display_name, const Timestamp& now) const;

  // MANAGE, re-read inside the caller's write transaction.
  void require_admin_in(sqlite::Connection& connection, const SessionPrincipal& principal,
                        const Timestamp& now) const;
  // Before reads and transactions: HumanAuthorizationError "network
  // administrator authority is inactive" or "platform owner authority is
  // inactive".
  void require_admin(const SessionPrincipal& principal) const;

  // The owner test on an open connection (inside a transaction).
  bool is_owner_on(sqlite::Connection& connection, const SessionPrincipal& principal) const;

  const std::optional<std::string>& base_domain() const { return base_domain_; }
  const appliance::StandaloneDatabase& database() const { return database_; }
  const HumanIdentityService& identity() const { return identity_; }
  const appliance::StandaloneAuditLog& audit() const { return audit_; }

 private:
  const appliance::StandaloneDatabase& database_;
  const HumanIdentityService& identity_;
  const appliance::StandaloneAuditLog& audit_;
  std::optional<std::string> base_domain_;
};

}  // namespace varnholt::identity
