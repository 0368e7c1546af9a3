/*
 * Applies administrative changes to networks, team members, endpoint accounts and invitations,
 * each inside one database transaction. The methods that change a network, member or account
 * follow one order: validate the input, open the transaction, check the principal's authority,
 * load the row and compare revisions, write, raise the revision, append to the audit log, commit.
 * The free helpers take the caller's connection, so their reads and writes belong to the caller's
 * transaction. Revisions live in tables beside the rows they guard, and a missing revision row
 * counts as 1.
 */
#include "appliance/identity/network_lifecycle.h"

#include "appliance/data/store.h"

namespace varnholt::identity {

namespace {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// Runs one change and answers how many rows it touched.
int64_t run_counted(Connection& connection, Statement&& statement) {
  // The count must be read straight after the run, because a later write on the same connection
  // replaces it.
  statement.run();
  return connection.changes();
}

// An identity that was never changed has no row here and reads as revision 1. The query in team()
// uses the same default, so a revision listed there can be passed back to update_member unchanged.
int64_t identity_revision(Connection& connection, const std::string& tenant_id, const char* kind,
                          const std::string& identity_id) {
  Statement query = connection.prepare(
      "SELECT revision FROM management_revisions WHERE tenant_id = ?1 AND kind = ?2 "
      "AND identity_id = ?3");
  query.bind(1, tenant_id).bind(2, kind).bind(3, identity_id);
  return query.step() ? query.integer(0) : 1;
}

// Stores the caller's revision plus one without reading the current value, so the caller must
// already have matched that revision against identity_revision in the same transaction. For a
// first change, revision 1 finds no row and inserts 2; the next change conflicts on the key and
// updates 2 to 3.
int64_t raise_identity_revision(Connection& connection, const std::string& tenant_id,
                                const char* kind, const std::string& identity_id,
                                int64_t revision) {
  connection
      .prepare(
          "INSERT INTO management_revisions (tenant_id, kind, identity_id, revision) "
          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (tenant_id, kind, identity_id) "
          "DO UPDATE SET revision = excluded.revision")
      .bind(1, tenant_id)
      .bind(2, kind)
      .bind(3, identity_id)
      .bind(4, revision + 1)
      .run();
  return revision + 1;
}

// Proposed and approved actions become expired; a dispatched one was
// already sent to a Mac and is left to finish.
int64_t expire_undelivered_responses(Connection& connection, const std::string& tenant_id,
                                     const std::optional<std::string>& user_id,
                                     const std::string& now_text) {
  // A null user widens the change to the whole tenant, which is how suspending a network uses it.
  // With a user given, an action matches if that person either proposed or approved it, so an
  // action proposed by someone else also expires when this user approved it.
  Statement expire = connection.prepare(
      "UPDATE response_actions SET status = 'expired', completed_at = ?1 "
      "WHERE tenant_id = ?2 AND status IN ('proposed', 'approved') "
      "AND (?3 IS NULL OR proposed_by = ?3 OR approved_by = ?3)");
  expire.bind(1, now_text).bind(2, tenant_id).bind(3, user_id);
  return run_counted(connection, std::move(expire));
}

// Reads only the first row of platform_owners, and gives an empty string when there is none.
std::string owner_home(Connection& connection) {
  Statement owner = connection.prepare("SELECT home_tenant_id FROM platform_owners");
  return owner.step() ? owner.text(0) : std::string();
}

// A user counts as an owner identity in the owner's home network and also in any network where
// owner_memberships lists them. One row from either half is enough, so duplicates from UNION ALL
// do no harm.
bool is_owner_identity(Connection& connection, const std::string& tenant_id,
                       const std::string& user_id) {
  Statement query = connection.prepare(
      "SELECT 1 FROM platform_owners WHERE home_tenant_id = ?1 AND user_id = ?2 "
      "UNION ALL SELECT 1 FROM owner_memberships WHERE tenant_id = ?1 AND user_id = ?2");
  query.bind(1, tenant_id).bind(2, user_id);
  return query.step();
}

// Sign-in states differ from network states: "suspended" is valid for a network but is refused
// here for a person.
bool valid_sign_in_state(const std::string& status) {
  return status == "active" || status == "disabled";
}

}  // namespace

// Reads the network and checks the caller's revision in one step, so call it inside the
// transaction that will write. Both joins are outer joins: a network without a namespace still
// loads, with login_domain unset, and one without a revision row loads as revision 1. If the
// stored revision is 7 and the caller passes 6, the call throws and nothing has been written.
NetworkForChange load_network_for_change(Connection& connection, const std::string& tenant_id,
                                         int64_t revision) {
  Statement query = connection.prepare(
      "SELECT t.display_name, t.status, n.login_domain, COALESCE(r.revision, 1) FROM tenants t "
      "LEFT JOIN network_namespaces n ON n.tenant_id = t.tenant_id "
      "LEFT JOIN network_revisions r ON r.tenant_id = t.tenant_id WHERE t.tenant_id = ?1");
  query.bind(1, tenant_id);
  if (!query.step()) throw NetworkError("that network is unavailable");
  NetworkForChange network{tenant_id, query.text(0), query.text(1), query.optional_text(2),
                           query.integer(3)};
  // Finishes the read, now that its columns are copied, before the caller starts writing on this
  // connection.
  query.reset();
  if (network.revision != revision) {
    throw NetworkConflictError("the network changed; refresh before trying again");
  }
  return network;
}

// Works from the revision passed in, not the stored one, so load_network_for_change must have
// accepted that number first in the same transaction. Revision 4 is stored and returned as 5.
int64_t raise_network_revision(Connection& connection, const std::string& tenant_id,
                               int64_t revision) {
  connection
      .prepare(
          "INSERT INTO network_revisions (tenant_id, revision) VALUES (?1, ?2) "
          "ON CONFLICT (tenant_id) DO UPDATE SET revision = excluded.revision")
      .bind(1, tenant_id)
      .bind(2, revision + 1)
      .run();
  return revision + 1;
}

// Works on the caller's connection, so the sign-ins end only if the caller commits. The session
// count is taken before the challenges are updated; spent challenges are not part of the result.
int64_t end_sign_ins(Connection& connection, const std::string& tenant_id,
                     const std::string& user_id, const std::string& now_text) {
  Statement sessions = connection.prepare(
      "UPDATE sessions SET revoked_at = ?1 WHERE tenant_id = ?2 AND user_id = ?3 "
      "AND revoked_at IS NULL");
  sessions.bind(1, now_text).bind(2, tenant_id).bind(3, user_id);
  const int64_t revoked = run_counted(connection, std::move(sessions));
  connection
      .prepare(
          "UPDATE auth_challenges SET consumed_at = ?1 WHERE tenant_id = ?2 AND user_id = ?3 "
          "AND consumed_at IS NULL")
      .bind(1, now_text)
      .bind(2, tenant_id)
      .bind(3, user_id)
      .run();
  return revoked;
}

// An owner who changes their own home network gets one chain, so the same event is not written
// twice to it.
std::vector<std::string> owner_audit_chains(const SessionPrincipal& owner,
                                            const std::string& tenant_id) {
  if (owner.tenant_id == tenant_id) return {tenant_id};
  return {tenant_id, owner.tenant_id};
}

// Both tests run on the caller's connection, so they belong to the same transaction as the change
// they permit. The administrator test comes first, and a failure there keeps the owner test from
// running.
void require_owner_in(const NetworkService& networks, Connection& connection,
                      const SessionPrincipal& principal, const Timestamp& now) {
  networks.require_admin_in(connection, principal, now);
  if (!networks.is_owner_on(connection, principal)) {
    throw HumanAuthorizationError("only the platform owner can configure networks");
  }
}

// Renames, suspends or resumes a network. Only the step from active to suspended ends access. A
// rename or a resume leaves the revoked object empty, and a resume restores nothing that the
// suspension ended, so people must sign in again and grants must be issued again.
Json NetworkLifecycleService::update_network(const SessionPrincipal& principal,
                                             const std::string& tenant_id,
                                             const std::string& display_name,
                                             const std::string& status, int64_t revision,
                                             const Timestamp& now) const {
  std::optional<std::string> name = valid_network_display_name(display_name);
  if (!name || (status != "active" && status != "suspended")) {
    throw NetworkError("enter a valid network name and status");
  }
  const std::string now_text = appliance::utc_text(now);
  Connection connection = networks_.database().connect();
  Transaction transaction(connection);
  require_owner_in(networks_, connection, principal, now);
  const NetworkForChange network = load_network_for_change(connection, tenant_id, revision);
  // Tested before the no-change shortcut and before any write. The owner's home network can still
  // be renamed, because only the status "suspended" is refused.
  if (status == "suspended" && owner_home(connection) == tenant_id) {
    throw NetworkError("the platform owner's home network must remain active");
  }
  // Compares the validated name, not the raw argument. Returning here skips the revision, the
  // audit entry and the commit, so a repeated request leaves the revision the console holds still
  // valid.
  if (network.display_name == *name && network.status == status) {
    return Json{{"tenant_id", tenant_id}, {"revision", revision}, {"status", status}};
  }

  Json revoked = Json::object();
  if (network.status == "active" && status == "suspended") {
    // A paused network keeps its data and every Mac's credentials; what
    // ends is every way in that a person or a pending grant still holds.
    Statement sessions = connection.prepare(
        "UPDATE sessions SET revoked_at = ?1 WHERE tenant_id = ?2 AND revoked_at IS NULL");
    sessions.bind(1, now_text).bind(2, tenant_id);
    revoked["human_sessions"] = run_counted(connection, std::move(sessions));
    // Endpoint sessions are deleted, not stamped with a time like human sessions, so the count in
    // the audit payload is what this change records of them.
    Statement endpoint = connection.prepare("DELETE FROM endpoint_sessions WHERE tenant_id = ?1");
    endpoint.bind(1, tenant_id);
    revoked["endpoint_sessions"] = run_counted(connection, std::move(endpoint));
    connection
        .prepare(
            "UPDATE auth_challenges SET consumed_at = ?1 WHERE tenant_id = ?2 "
            "AND consumed_at IS NULL")
        .bind(1, now_text)
        .bind(2, tenant_id)
        .run();
    // Expiry is compared as text, which depends on expires_at being stored in the same sortable
    // form that utc_text gives. Invitations that are used, already revoked or expired are left as
    // they are, so the count covers only those still open.
    Statement invites = connection.prepare(
        "UPDATE human_invites SET revoked_at = ?1 WHERE tenant_id = ?2 AND consumed_at IS NULL "
        "AND revoked_at IS NULL AND expires_at > ?1");
    invites.bind(1, now_text).bind(2, tenant_id);
    revoked["invitations"] = run_counted(connection, std::move(invites));
    // Unlike the invitations, this has no expiry test, so the count can include grants that had
    // already run out.
    Statement grants = connection.prepare(
        "UPDATE enrollment_tokens SET revoked_at = ?1 WHERE tenant_id = ?2 AND revoked_at IS NULL");
    grants.bind(1, now_text).bind(2, tenant_id);
    revoked["enrollment_grants"] = run_counted(connection, std::move(grants));
    revoked["undelivered_responses"] =
        expire_undelivered_responses(connection, tenant_id, std::nullopt, now_text);
  }
  connection.prepare("UPDATE tenants SET display_name = ?1, status = ?2 WHERE tenant_id = ?3")
      .bind(1, *name)
      .bind(2, status)
      .bind(3, tenant_id)
      .run();
  // The revision rises for a plain rename too, so another console still holding the old number is
  // refused on its next change.
  const int64_t next = raise_network_revision(connection, tenant_id, revision);
  Json payload = Json::object();
  payload["previous_status"] = network.status;
  payload["status"] = status;
  payload["previous_name"] = network.display_name;
  payload["display_name"] = *name;
  payload["revision"] = next;
  payload["revoked"] = revoked;
  // The audit entries are appended on the same connection before the commit, so the change and its
  // record are committed together. An owner acting on another network writes the same payload to
  // both chains.
  for (const std::string& chain : owner_audit_chains(principal, tenant_id)) {
    networks_.audit().append(connection, chain, "network.updated", "platform_owner",
                             principal.user_id, "network", tenant_id, payload, now);
  }
  transaction.commit();
  return Json{{"tenant_id", tenant_id}, {"revision", next}, {"status", status}};
}

// Gives a network its login domain once. Nothing here updates an existing namespace row, so a
// network that has one is refused whatever slug is sent.
Json NetworkLifecycleService::adopt_namespace(const SessionPrincipal& principal,
                                              const std::string& tenant_id, const std::string& slug,
                                              int64_t revision, const Timestamp& now) const {
  const std::optional<std::string>& base = networks_.base_domain();
  if (!base) throw NetworkError("configure VARNHOLT_NETWORK_BASE_DOMAIN first");
  if (!is_valid_network_slug(slug)) {
    throw NetworkError("choose a 3-48 character account subdomain using letters and hyphens");
  }
  // Joins the slug and the base domain before normalizing: slug "north" with base "example.test"
  // gives "north.example.test". The normalized form is used for both the uniqueness check and the
  // insert, so the two cannot disagree.
  const std::string login_domain = normalize_domain(slug + "." + *base);
  Connection connection = networks_.database().connect();
  Transaction transaction(connection);
  require_owner_in(networks_, connection, principal, now);
  const NetworkForChange network = load_network_for_change(connection, tenant_id, revision);
  if (network.login_domain) {
    throw NetworkConflictError("this network already has an immutable login namespace");
  }
  if (network.status != "active") {
    throw NetworkError("resume the network before configuring its account namespace");
  }
  // Checked in the same transaction as the insert, so that a domain held by another network is
  // reported as a conflict the caller can act on.
  Statement taken = connection.prepare("SELECT 1 FROM network_namespaces WHERE login_domain = ?1");
  taken.bind(1, login_domain);
  if (taken.step()) throw NetworkConflictError("that account subdomain is already in use");
  taken.reset();
  connection
      .prepare(
          "INSERT INTO network_namespaces (tenant_id, login_domain, created_at) "
          "VALUES (?1, ?2, ?3)")
      .bind(1, tenant_id)
      .bind(2, login_domain)
      .bind(3, appliance::utc_text(now))
      .run();
  // The namespace counts as a change to the network, so it uses the same revision as
  // update_network. A console that loaded the network before the adoption must refresh before
  // renaming or suspending it.
  const int64_t next = raise_network_revision(connection, tenant_id, revision);
  networks_.audit().append(connection, tenant_id, "network.namespace_adopted", "platform_owner",
                           principal.user_id, "network", tenant_id,
                           Json{{"login_domain", login_domain}, {"revision", next}}, now);
  transaction.commit();
  return Json{{"tenant_id", tenant_id},
              {"login_domain", login_domain},
              {"revision", next},
              {"routing_status", "namespace_only"}};
}

// Lists the principal's own network and takes no tenant argument, so an administrator cannot ask
// for another network's team. It writes nothing. Each list stops at 1000 rows without telling the
// caller that more exist.
Json NetworkLifecycleService::team(const SessionPrincipal& principal, const Timestamp& now) const {
  Connection connection = networks_.database().connect();
  Transaction transaction(connection, false);
  networks_.require_admin_in(connection, principal, now);
  // The owner flag checks the same two tables as is_owner_identity, so a member flagged here is
  // one that update_member will refuse to change. The user_id in the ordering keeps members with
  // equal names in a stable order.
  Statement members = connection.prepare(
      "SELECT u.user_id, u.email, u.display_name, u.role, u.status, COALESCE(r.revision, 1), "
      "EXISTS (SELECT 1 FROM platform_owners p WHERE p.home_tenant_id = u.tenant_id "
      "  AND p.user_id = u.user_id) OR EXISTS (SELECT 1 FROM owner_memberships m "
      "  WHERE m.tenant_id = u.tenant_id AND m.user_id = u.user_id) "
      "FROM users u LEFT JOIN management_revisions r ON r.tenant_id = u.tenant_id "
      "AND r.kind = 'user' AND r.identity_id = u.user_id "
      "WHERE u.tenant_id = ?1 ORDER BY u.display_name, u.user_id LIMIT 1000");
  members.bind(1, principal.tenant_id);
  Json member_rows = Json::array();
  while (members.step()) {
    Json row = Json::object();
    row["user_id"] = members.text(0);
    row["email"] = members.text(1);
    row["display_name"] = members.text(2);
    row["role"] = members.text(3);
    row["status"] = members.text(4);
    row["revision"] = members.integer(5);
    row["is_platform_owner"] = members.integer(6) != 0;
    member_rows.push_back(std::move(row));
  }
  // Shows only invitations that can still be used: not consumed, not revoked and not past their
  // expiry at the given time.
  Statement invites = connection.prepare(
      "SELECT invite_id, email, display_name, role, created_at, expires_at FROM human_invites "
      "WHERE tenant_id = ?1 AND consumed_at IS NULL AND revoked_at IS NULL AND expires_at > ?2 "
      "ORDER BY created_at, invite_id LIMIT 1000");
  invites.bind(1, principal.tenant_id).bind(2, appliance::utc_text(now));
  Json invite_rows = Json::array();
  while (invites.step()) {
    Json row = Json::object();
    row["invite_id"] = invites.text(0);
    row["email"] = invites.text(1);
    row["display_name"] = invites.text(2);
    row["role"] = invites.text(3);
    row["created_at"] = invites.text(4);
    row["expires_at"] = invites.text(5);
    invite_rows.push_back(std::move(row));
  }
  return Json{{"members", std::move(member_rows)}, {"invitations", std::move(invite_rows)}};
}

// Changes a member's role, sign-in state or both. Any real change ends the member's sessions,
// invitations, grants and pending responses, even a promotion or a return from disabled to active,
// because all of them were obtained under the previous authority.
Json NetworkLifecycleService::update_member(const SessionPrincipal& principal,
                                            const std::string& user_id, const std::string& role,
                                            const std::string& status,
                                            const std::string& expected_role,
                                            const std::string& expected_status, int64_t revision,
                                            const Timestamp& now) const {
  if (!is_known_role(role) || !valid_sign_in_state(status)) {
    throw NetworkError("select a valid network role and sign-in state");
  }
  const std::string& tenant_id = principal.tenant_id;
  const std::string now_text = appliance::utc_text(now);
  Connection connection = networks_.database().connect();
  Transaction transaction(connection);
  networks_.require_admin_in(connection, principal, now);
  // The lookup is bound to the principal's tenant, so an id from another network gives the same
  // error as an unknown one.
  Statement member =
      connection.prepare("SELECT role, status FROM users WHERE tenant_id = ?1 AND user_id = ?2");
  member.bind(1, tenant_id).bind(2, user_id);
  if (!member.step()) throw NetworkError("that team member is not in this network");
  const std::string previous_role = member.text(0);
  const std::string previous_status = member.text(1);
  member.reset();
  // Compares the revision before anything is written. A member with no revision row is at 1, so
  // the first change must send 1 and gets 2 back.
  if (identity_revision(connection, tenant_id, "user", user_id) != revision) {
    throw NetworkConflictError("this account changed; refresh before trying again");
  }
  // A second guard beside the revision: even with a matching number, the change is refused if the
  // stored role or status is not what the caller says it saw.
  if (previous_role != expected_role || previous_status != expected_status) {
    throw NetworkConflictError("this team member changed; refresh before trying again");
  }
  // Keeps administrators from locking themselves out, and keeps a network administrator from
  // demoting or disabling the platform owner. It runs before the no-change shortcut, so even a
  // request that changes nothing is refused for these identities.
  if (user_id == principal.user_id || is_owner_identity(connection, tenant_id, user_id)) {
    throw NetworkError("your own sign-in and platform owner identities cannot be changed here");
  }
  if (previous_role == role && previous_status == status) {
    return Json{{"user_id", user_id}, {"role", role}, {"status", status}, {"revision", revision}};
  }

  connection
      .prepare("UPDATE users SET role = ?1, status = ?2 WHERE tenant_id = ?3 AND user_id = ?4")
      .bind(1, role)
      .bind(2, status)
      .bind(3, tenant_id)
      .bind(4, user_id)
      .run();
  // Whatever the member held or had started under the old authority ends.
  const int64_t revoked_sessions = end_sign_ins(connection, tenant_id, user_id, now_text);
  // Selects by created_by: these are invitations the member sent to others, which would otherwise
  // outlive the authority they were sent under.
  Statement invites = connection.prepare(
      "UPDATE human_invites SET revoked_at = ?1 WHERE tenant_id = ?2 AND created_by = ?3 "
      "AND consumed_at IS NULL AND revoked_at IS NULL AND expires_at > ?1");
  invites.bind(1, now_text).bind(2, tenant_id).bind(3, user_id);
  const int64_t revoked_invitations = run_counted(connection, std::move(invites));
  Statement grants = connection.prepare(
      "UPDATE enrollment_tokens SET revoked_at = ?1 WHERE tenant_id = ?2 AND created_by = ?3 "
      "AND revoked_at IS NULL");
  grants.bind(1, now_text).bind(2, tenant_id).bind(3, user_id);
  const int64_t revoked_grants = run_counted(connection, std::move(grants));
  // Covers responses the member proposed as well as those they only approved.
  const int64_t expired = expire_undelivered_responses(connection, tenant_id, user_id, now_text);
  const int64_t next = raise_identity_revision(connection, tenant_id, "user", user_id, revision);
  Json payload = Json::object();
  payload["previous_role"] = previous_role;
  payload["role"] = role;
  payload["previous_status"] = previous_status;
  payload["status"] = status;
  payload["revoked_sessions"] = revoked_sessions;
  payload["revoked_invitations"] = revoked_invitations;
  payload["revoked_enrollment_grants"] = revoked_grants;
  payload["expired_undelivered_responses"] = expired;
  networks_.audit().append(connection, tenant_id, "team.member_updated", "user", principal.user_id,
                           "user", user_id, payload, now);
  transaction.commit();
  return Json{{"user_id", user_id}, {"role", role}, {"status", status}, {"revision", next}};
}

// Changes the name or sign-in state of an endpoint account. A rename alone ends no access; a
// change of state in either direction ends the account's sessions and enrollment grants.
Json NetworkLifecycleService::update_account(const SessionPrincipal& principal,
                                             const std::string& account_id,
                                             const std::string& display_name,
                                             const std::string& status, int64_t revision,
                                             const Timestamp& now) const {
  std::optional<std::string> name = valid_network_display_name(display_name);
  if (!name || !valid_sign_in_state(status)) {
    throw NetworkError("enter a valid name and sign-in state");
  }
  const std::string& tenant_id = principal.tenant_id;
  const std::string now_text = appliance::utc_text(now);
  Connection connection = networks_.database().connect();
  Transaction transaction(connection);
  networks_.require_admin_in(connection, principal, now);
  Statement account = connection.prepare(
      "SELECT display_name, status FROM endpoint_accounts WHERE tenant_id = ?1 "
      "AND account_id = ?2");
  account.bind(1, tenant_id).bind(2, account_id);
  if (!account.step()) throw NetworkError("this person is not in the selected network");
  const std::string previous_name = account.text(0);
  const std::string previous_status = account.text(1);
  account.reset();
  // The kind "account" keeps these revisions apart from those of team members, so an equal id
  // under "user" has its own count.
  if (identity_revision(connection, tenant_id, "account", account_id) != revision) {
    throw NetworkConflictError("this account changed; refresh before trying again");
  }
  if (previous_name == *name && previous_status == status) {
    return Json{{"account_id", account_id}, {"revision", revision}, {"status", status}};
  }

  int64_t revoked_sessions = 0;
  // The step from disabled back to active also passes through here, so nothing issued before the
  // account was disabled comes back to life when it is enabled.
  if (previous_status != status) {
    Statement sessions = connection.prepare(
        "DELETE FROM endpoint_sessions WHERE tenant_id = ?1 AND account_id = ?2");
    sessions.bind(1, tenant_id).bind(2, account_id);
    revoked_sessions = run_counted(connection, std::move(sessions));
    // The grants are found through account_enrollment_grants, which links tokens to accounts.
    // Tokens of the same network without such a link to this account are left alone.
    connection
        .prepare(
            "UPDATE enrollment_tokens SET revoked_at = ?1 WHERE revoked_at IS NULL AND token_id "
            "IN (SELECT token_id FROM account_enrollment_grants WHERE tenant_id = ?2 "
            "AND account_id = ?3)")
        .bind(1, now_text)
        .bind(2, tenant_id)
        .bind(3, account_id)
        .run();
    // A new password version voids every grant issued under the old one.
    connection
        .prepare(
            "UPDATE endpoint_accounts SET password_version = password_version + 1 "
            "WHERE tenant_id = ?1 AND account_id = ?2")
        .bind(1, tenant_id)
        .bind(2, account_id)
        .run();
    // Open reset requests are closed only when the account is disabled, with the acting
    // administrator recorded as the resolver. Enabling an account leaves them as they are.
    if (status == "disabled") {
      connection
          .prepare(
              "UPDATE password_reset_requests SET resolved_at = ?1, resolved_by = ?2 "
              "WHERE tenant_id = ?3 AND account_id = ?4 AND resolved_at IS NULL")
          .bind(1, now_text)
          .bind(2, principal.user_id)
          .bind(3, tenant_id)
          .bind(4, account_id)
          .run();
    }
  }
  connection
      .prepare(
          "UPDATE endpoint_accounts SET display_name = ?1, status = ?2 WHERE tenant_id = ?3 "
          "AND account_id = ?4")
      .bind(1, *name)
      .bind(2, status)
      .bind(3, tenant_id)
      .bind(4, account_id)
      .run();
  // Raised once for each saved change, whether it touched the name, the state or both. Password
  // versions are counted separately: disabling and then enabling an account at version 3 takes it
  // to 5.
  const int64_t next =
      raise_identity_revision(connection, tenant_id, "account", account_id, revision);
  Json payload = Json::object();
  payload["previous_status"] = previous_status;
  payload["status"] = status;
  payload["display_name"] = *name;
  payload["revision"] = next;
  payload["revoked_sessions"] = revoked_sessions;
  payload["collector_credentials_unchanged"] = true;
  networks_.audit().append(connection, tenant_id, "endpoint_account.updated", "user",
                           principal.user_id, "endpoint_account", account_id, payload, now);
  transaction.commit();
  return Json{{"account_id", account_id}, {"revision", next}, {"status", status}};
}

// Needs no revision, because the conditions in the UPDATE do the checking. Expiry is not among
// them, so an invitation that ran out unused can still be marked as revoked.
Json NetworkLifecycleService::revoke_invite(const SessionPrincipal& principal,
                                            const std::string& invite_id,
                                            const Timestamp& now) const {
  Connection connection = networks_.database().connect();
  Transaction transaction(connection);
  networks_.require_admin_in(connection, principal, now);
  Statement revoke = connection.prepare(
      "UPDATE human_invites SET revoked_at = ?1 WHERE invite_id = ?2 AND tenant_id = ?3 "
      "AND consumed_at IS NULL AND revoked_at IS NULL");
  revoke.bind(1, appliance::utc_text(now)).bind(2, invite_id).bind(3, principal.tenant_id);
  // Zero rows means the invitation was used, was already revoked, belongs to another network or
  // does not exist; all four give the same conflict. Throwing here comes before the audit entry,
  // so of two administrators revoking the same invitation only the first leaves a record.
  if (run_counted(connection, std::move(revoke)) != 1) {
    throw NetworkConflictError(
        "this invitation was already used or revoked; refresh the team list");
  }
  networks_.audit().append(connection, principal.tenant_id, "human_invite.revoked", "user",
                           principal.user_id, "human_invite", invite_id, Json::object(), now);
  transaction.commit();
  return Json{{"status", "revoked"}};
}

}  // namespace varnholt::identity
