/*
 * Creates tenants as networks, lists them, and decides whether a principal may act as
 * administrator or platform owner in them. Authority is read from the database through owner_test,
 * which the listing, scope, creation and require_admin all reach. A session starts in its home
 * tenant. scope swaps the tenant for another network the owner belongs to, and require_admin later
 * recovers the home from the session row. create_network validates its text first, then does its
 * authority checks, limits, inserts and audit entries in one transaction, so a throw before the
 * commit leaves no half-made network.
 */
#include "appliance/identity/network_service.h"

#include <algorithm>

#include "appliance/data/store.h"
#include "base/crypto.h"
#include "base/unicode.h"

namespace varnholt::identity {

namespace {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// Only existence matters, so one step is enough. The reset ends the read, leaving no open cursor
// while later statements run on the same connection.
bool any_row(Statement& statement) {
  const bool found = statement.step();
  statement.reset();
  return found;
}

// The owner row naming this home and user, with the user still an active
// administrator of an active home.
constexpr const char* kOwnerTest =
    "SELECT 1 FROM platform_owners p "
    "JOIN users u ON u.tenant_id = p.home_tenant_id AND u.user_id = p.user_id "
    "JOIN tenants t ON t.tenant_id = p.home_tenant_id "
    "WHERE p.home_tenant_id = ?1 AND p.user_id = ?2 AND u.status = 'active' "
    "AND u.role = 'admin' AND t.status = 'active'";

// Takes home and user separately rather than a principal, because require_admin tests the home
// found in the session row, which differs from the principal's tenant once it is scoped.
bool owner_test(Connection& connection, const std::string& home, const std::string& user) {
  Statement query = connection.prepare(kOwnerTest);
  query.bind(1, home).bind(2, user);
  return any_row(query);
}

}  // namespace

// A network without a namespace row still gets the "login_domain" key, with null as its value, so
// readers of the list can rely on the key being there.
Json NetworkRow::to_json() const {
  Json out = Json::object();
  out["tenant_id"] = tenant_id;
  out["slug"] = slug;
  out["display_name"] = display_name;
  out["status"] = status;
  out["login_domain"] = login_domain ? Json(*login_domain) : Json(nullptr);
  out["revision"] = revision;
  out["route_enabled"] = route_enabled;
  out["is_owner_home"] = is_owner_home;
  out["devices"] = devices;
  out["people"] = people;
  out["reset_requests"] = reset_requests;
  return out;
}

// create_network sets neither routing_status nor revision, so a new network reports the struct
// defaults, "namespace_only" and 1.
Json CreatedNetwork::to_json() const {
  Json out = Json::object();
  out["tenant_id"] = tenant_id;
  out["slug"] = slug;
  out["display_name"] = display_name;
  out["login_domain"] = login_domain;
  out["routing_status"] = routing_status;
  out["revision"] = revision;
  return out;
}

// One flag carries the grammar. In "a--b" the first hyphen sets after_hyphen and the second finds
// it still set, so the text is refused. A leading hyphen fails the same way because the flag
// starts out true.
bool is_valid_network_slug(std::string_view slug) {
  if (slug.size() < 3 || slug.size() > 48) return false;
  bool after_hyphen = true;  // a group must start the text and follow each hyphen
  for (char c : slug) {
    if (c == '-') {
      if (after_hyphen) return false;
      after_hyphen = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      after_hyphen = false;
    } else {
      return false;
    }
  }
  // Still set here means the text ended in a hyphen, as in "lab-".
  if (after_hyphen) return false;
  // Whole names are compared, so "api" is refused while "api-2" passes.
  return std::none_of(std::begin(kReservedNetworkNames), std::end(kReservedNetworkNames),
                      [&](const char* reserved) { return slug == reserved; });
}

// Validity is checked before counting, since code points are only meaningful in well-formed UTF-8.
// The limit is on code points, not bytes: 120 two-byte letters fill 240 bytes and still pass.
std::optional<std::string> valid_network_display_name(std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  std::string_view trimmed = trim(name);
  const size_t length = code_point_length(trimmed);
  if (length < 1 || length > 120) return std::nullopt;
  for (char c : trimmed) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, and every
    // non-ASCII name would be refused as if it held control characters.
    if (static_cast<unsigned char>(c) < 32) return std::nullopt;
  }
  return std::string(trimmed);
}

NetworkService::NetworkService(const appliance::StandaloneDatabase& database,
                               const HumanIdentityService& identity,
                               const appliance::StandaloneAuditLog& audit,
                               std::optional<std::string> base_domain)
    : database_(database), identity_(identity), audit_(audit) {
  // When this leaves base_domain_ unset, the service still works for listing and checks. Only
  // create_network refuses.
  if (base_domain && !base_domain->empty()) base_domain_ = normalize_domain(*base_domain);
}

// Treats the principal's tenant as the home. Pass the unscoped principal: one returned by scope
// for another network carries that network's id, which does not match the owner's home row.
bool NetworkService::is_owner_on(Connection& connection, const SessionPrincipal& principal) const {
  return owner_test(connection, principal.tenant_id, principal.user_id);
}

// Uses its own connection, so the answer can be out of date by the time a change runs.
// create_network therefore repeats the test inside its transaction.
bool NetworkService::is_owner(const SessionPrincipal& principal) const {
  Connection connection = database_.connect();
  return is_owner_on(connection, principal);
}

SessionPrincipal NetworkService::scope(const SessionPrincipal& principal,
                                       const std::string& network_id) const {
  // Staying in one's own tenant needs no lookup, so the principal comes back unchanged and its
  // authority has not been re-read here.
  if (network_id.empty() || network_id == principal.tenant_id) return principal;
  Connection connection = database_.connect();
  Statement membership = connection.prepare(
      "SELECT 1 FROM owner_memberships m "
      "JOIN tenants t ON t.tenant_id = m.tenant_id "
      "JOIN users u ON u.tenant_id = m.tenant_id AND u.user_id = m.user_id "
      "WHERE m.tenant_id = ?1 AND m.home_tenant_id = ?2 AND m.user_id = ?3 "
      "AND t.status = 'active' AND u.status = 'active' AND u.role = 'admin'");
  membership.bind(1, network_id).bind(2, principal.tenant_id).bind(3, principal.user_id);
  // A missing owner row, an unknown network, an inactive tenant and a missing membership all give
  // the same message, so the caller cannot tell which one applied.
  if (!is_owner_on(connection, principal) || !any_row(membership)) {
    throw HumanAuthorizationError("network is not available to this identity");
  }
  // Only tenant and role change. The session id and user id must survive, because require_admin
  // uses them to find the home tenant again.
  SessionPrincipal scoped = principal;
  scoped.tenant_id = network_id;
  scoped.role = "admin";
  return scoped;
}

std::vector<NetworkRow> NetworkService::list_networks(const SessionPrincipal& principal) const {
  Connection connection = database_.connect();
  // One read transaction, so the counts and the rows agree.
  Transaction transaction(connection, false);
  const bool owner = is_owner_on(connection, principal);
  // The left joins keep tenants that have no namespace, revision or route row; these show a null
  // domain, revision 1 and route 0. When ?1 is 1 the filter passes every tenant, and when it is 0
  // only the principal's own tenant remains.
  Statement query = connection.prepare(
      "SELECT t.tenant_id, t.slug, t.display_name, t.status, n.login_domain, "
      "COALESCE(r.revision, 1), COALESCE(nr.enabled, 0), "
      "EXISTS (SELECT 1 FROM platform_owners p WHERE p.home_tenant_id = t.tenant_id), "
      "(SELECT COUNT(*) FROM devices d WHERE d.tenant_id = t.tenant_id AND d.status = 'active'), "
      "(SELECT COUNT(*) FROM endpoint_accounts a WHERE a.tenant_id = t.tenant_id "
      " AND a.status = 'active'), "
      "(SELECT COUNT(*) FROM password_reset_requests q WHERE q.tenant_id = t.tenant_id "
      " AND q.resolved_at IS NULL) "
      "FROM tenants t "
      "LEFT JOIN network_namespaces n ON n.tenant_id = t.tenant_id "
      "LEFT JOIN network_revisions r ON r.tenant_id = t.tenant_id "
      "LEFT JOIN network_routes nr ON nr.tenant_id = t.tenant_id "
      "WHERE ?1 OR t.tenant_id = ?2 "
      "ORDER BY t.created_at, t.tenant_id LIMIT ?3");
  query.bind(1, owner ? 1 : 0).bind(2, principal.tenant_id).bind(3, kMaxNetworks);
  std::vector<NetworkRow> rows;
  while (query.step()) {
    NetworkRow row;
    row.tenant_id = query.text(0);
    row.slug = query.text(1);
    row.display_name = query.text(2);
    row.status = query.text(3);
    row.login_domain = query.optional_text(4);
    row.revision = query.integer(5);
    row.route_enabled = query.integer(6);
    row.is_owner_home = query.integer(7) != 0;
    row.devices = query.integer(8);
    row.people = query.integer(9);
    row.reset_requests = query.integer(10);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The cheap text checks come before the connection is opened, so bad input never takes the write
// lock.
CreatedNetwork NetworkService::create_network(const SessionPrincipal& principal,
                                              const std::string& slug,
                                              const std::string& display_name,
                                              const Timestamp& now) const {
  if (!is_valid_network_slug(slug)) {
    throw NetworkError("Choose a 3-48 character network name using letters and hyphens.");
  }
  std::optional<std::string> name = valid_network_display_name(display_name);
  if (!name) throw NetworkError("Enter a network display name of 1-120 characters.");
  if (!base_domain_) {
    throw NetworkError("Configure VARNHOLT_NETWORK_BASE_DOMAIN on the appliance first.");
  }
  CreatedNetwork created;
  created.slug = slug;
  created.display_name = *name;
  // Normalised again because the joined name can break the length limit even though both parts
  // passed. A base domain of 180 characters with a slug of 12 gives 180 + 1 + 12 = 193, over the
  // limit of 190.
  created.login_domain = normalize_domain(slug + "." + *base_domain_);
  created.tenant_id = random_uuid4();
  const std::string now_text = appliance::utc_text(now);

  Connection connection = database_.connect();
  Transaction transaction(connection);
  require_admin_in(connection, principal, now);
  if (!is_owner_on(connection, principal)) {
    throw HumanAuthorizationError("only the platform owner can create networks");
  }
  // Counting under the write lock keeps two creations from both seeing 199 tenants and both going
  // ahead. The count covers tenants of any status, the owner's home included.
  Statement count = connection.prepare("SELECT COUNT(*) FROM tenants");
  count.step();
  const int64_t tenants = count.integer(0);
  count.reset();
  if (tenants >= kMaxNetworks) {
    throw NetworkError("This appliance has reached its 200-network safety limit.");
  }
  // The domain is checked as well as the slug, since a namespace row may already hold it under a
  // different slug. UNION ALL is enough because only the presence of a row matters.
  Statement taken = connection.prepare(
      "SELECT 1 FROM tenants WHERE slug = ?1 "
      "UNION ALL SELECT 1 FROM network_namespaces WHERE login_domain = ?2");
  taken.bind(1, slug).bind(2, created.login_domain);
  if (any_row(taken)) throw NetworkError("That network name is already in use.");

  connection
      .prepare(
          "INSERT INTO tenants (tenant_id, slug, display_name, status, created_at) "
          "VALUES (?1, ?2, ?3, 'active', ?4)")
      .bind(1, created.tenant_id)
      .bind(2, slug)
      .bind(3, created.display_name)
      .bind(4, now_text)
      .run();
  connection
      .prepare(
          "INSERT INTO network_namespaces (tenant_id, login_domain, created_at) "
          "VALUES (?1, ?2, ?3)")
      .bind(1, created.tenant_id)
      .bind(2, created.login_domain)
      .bind(3, now_text)
      .run();
  // The owner's projection: the home row's identity, an administrator here.
  connection
      .prepare(
          "INSERT INTO users (tenant_id, user_id, email, display_name, role, status, created_at) "
          "SELECT ?1, user_id, email, display_name, 'admin', 'active', ?2 FROM users "
          "WHERE tenant_id = ?3 AND user_id = ?4")
      .bind(1, created.tenant_id)
      .bind(2, now_text)
      .bind(3, principal.tenant_id)
      .bind(4, principal.user_id)
      .run();
  // An INSERT from a SELECT that finds nothing succeeds with zero rows, so the missing home user
  // has to be caught here. This must directly follow that insert, before another statement alters
  // the change count.
  appliance::expect_one_change(connection, "platform owner identity is unavailable");
  // This is the row scope looks for. Without it the owner could not enter the new network.
  connection
      .prepare(
          "INSERT INTO owner_memberships (tenant_id, user_id, home_tenant_id) "
          "VALUES (?1, ?2, ?3)")
      .bind(1, created.tenant_id)
      .bind(2, principal.user_id)
      .bind(3, principal.tenant_id)
      .run();
  // Both entries are written on the same connection before the commit, so the network and its
  // audit records are kept or dropped together.
  audit_.append(connection, created.tenant_id, "network.created", "platform_owner",
                principal.user_id, "network", created.tenant_id,
                Json{{"login_domain", created.login_domain}}, now);
  audit_.append(connection, principal.tenant_id, "network.created", "platform_owner",
                principal.user_id, "network", created.tenant_id, Json::object(), now);
  transaction.commit();
  return created;
}

void NetworkService::require_admin_in(Connection& connection, const SessionPrincipal& principal,
                                      const Timestamp& now) const {
  identity_.require_current_capability(connection, principal, Capability::MANAGE, now);
}

// Works for scoped and unscoped principals. With home A and a principal scoped to B, the session
// yields A, the user must be an active administrator in B, and the owner test then runs against A.
void NetworkService::require_admin(const SessionPrincipal& principal) const {
  require_capability(principal, principal.tenant_id, Capability::MANAGE);
  const char* inactive = "network administrator authority is inactive";
  Connection connection = database_.connect();
  // A single read transaction lets the three queries judge the same state of the database.
  Transaction transaction(connection, false);
  // The session is matched by id and user but not by the principal's tenant, because a scoped
  // principal's session still belongs to the home.
  Statement session = connection.prepare(
      "SELECT s.tenant_id FROM sessions s "
      "JOIN users u ON u.tenant_id = s.tenant_id AND u.user_id = s.user_id "
      "WHERE s.session_id = ?1 AND s.user_id = ?2 AND s.revoked_at IS NULL "
      "AND u.status = 'active' AND u.role = 'admin'");
  session.bind(1, principal.session_id).bind(2, principal.user_id);
  if (!session.step()) throw HumanAuthorizationError(inactive);
  // Copied out before the reset, which ends the life of the statement's column text.
  const std::string home = session.text(0);
  session.reset();
  Statement here = connection.prepare(
      "SELECT 1 FROM users u JOIN tenants t ON t.tenant_id = u.tenant_id "
      "WHERE u.tenant_id = ?1 AND u.user_id = ?2 AND u.status = 'active' AND u.role = 'admin' "
      "AND t.status = 'active'");
  here.bind(1, principal.tenant_id).bind(2, principal.user_id);
  if (!any_row(here)) throw HumanAuthorizationError(inactive);
  // Outside the home, an administrator row alone is not enough: the user must also still be the
  // platform owner there.
  if (principal.tenant_id != home && !owner_test(connection, home, principal.user_id)) {
    throw HumanAuthorizationError("platform owner authority is inactive");
  }
}

}  // namespace varnholt::identity
