/*
 * Lists who could become the platform owner of an appliance, and writes one chosen administrator
 * in as owner, directly on the local database. Both operations start with the same preflight on
 * directory, database file and schema, then take the operation lock, and only then open their
 * working connection. Listing reads under a shared lock; designation needs the exclusive one,
 * verifies the audit chain of every network and makes its changes in a single transaction. One SQL
 * fragment defines who qualifies, so both apply the same conditions. A refusal raised before the
 * commit leaves the stored data as it was.
 */
#include "appliance/operations/owner_setup.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "appliance/data/operation_lock.h"
#include "appliance/data/store.h"
#include "appliance/identity/network_lifecycle.h"
#include "appliance/operations/appliance_lifecycle.h"
#include "appliance/operations/operator_paths.h"
#include "base/sqlite.h"

namespace varnholt::appliance {

namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

constexpr const char* kUntrustedDirectory =
    "owner setup requires a trusted operator-owned directory";

// Resets the statement after the single step, so no read is left open on the connection when the
// caller goes on to write through it.
bool any_row(Statement& statement) {
  const bool found = statement.step();
  statement.reset();
  return found;
}

}  // namespace

// The rule accepts only paths that begin with "/", so the path is made absolute and normalized
// first: "data/../db" run from /srv is examined as /srv/db. An empty path is refused before it
// reaches fs::absolute.
void require_operator_directory(const std::string& path) {
  // A link on the way decides where the path leads: whoever could replace
  // it could point the command at a database of their choosing; the rule
  // examines each one (see operator_directory_trusted).
  if (path.empty() ||
      !operator_directory_trusted(fs::absolute(path).lexically_normal().string(), ::geteuid())) {
    throw OwnerSetupError(kUntrustedDirectory);
  }
}

Json OwnerStatus::to_json() const {
  Json out = Json::object();
  if (owner) {
    out["owner"] = Json{{"home_tenant_id", owner->first}, {"user_id", owner->second}};
  } else {
    // Written as an explicit null so that the key is present whether or not an owner exists.
    out["owner"] = nullptr;
  }
  Json list = Json::array();
  for (const OwnerCandidate& candidate : candidates) {
    Json row = Json::object();
    row["tenant_id"] = candidate.tenant_id;
    row["user_id"] = candidate.user_id;
    row["email"] = candidate.email;
    row["display_name"] = candidate.display_name;
    row["network_slug"] = candidate.network_slug;
    list.push_back(std::move(row));
  }
  out["candidates"] = std::move(list);
  // Lets a reader notice a list that may have been cut: status() stops at this many rows, so a
  // list of exactly 200 may not be complete.
  out["candidate_limit"] = kOwnerCandidateLimit;
  return out;
}

PlatformOwnerSetup::PlatformOwnerSetup(const StandaloneDatabase& database,
                                       const StandaloneAuditLog& audit)
    : database_(database), audit_(audit) {}

// The directory rule comes first, because what is found at the database path means little if
// others could replace that entry.
void PlatformOwnerSetup::preflight() const {
  const fs::path path = fs::absolute(database_.database_path());
  require_operator_directory(path.parent_path().string());
  struct stat info {};
  // lstat does not follow links, so a database path that is itself a symbolic link fails the
  // regular-file test and is refused with the same message as a second hard link. If lstat fails,
  // the schema inspection below decides.
  if (::lstat(path.c_str(), &info) == 0 && (!S_ISREG(info.st_mode) || info.st_nlink != 1)) {
    throw OwnerSetupError("owner setup requires a database without hard links");
  }
  bool current = false;
  try {
    current = inspect_schema(path.string()).state == "current";
  } catch (const std::exception&) {
    // A schema that cannot be inspected counts as not current, so both cases end in the same
    // OwnerSetupError.
    current = false;
  }
  if (!current) throw OwnerSetupError("upgrade the appliance schema before designating its owner");
}

namespace {

// Active administrators of active networks with an unrevoked passkey who
// are not projections of an owner.
constexpr const char* kCandidates =
    "SELECT u.tenant_id, u.user_id, u.email, u.display_name, t.slug "
    "FROM users u JOIN tenants t ON t.tenant_id = u.tenant_id "
    "WHERE u.status = 'active' AND u.role = 'admin' AND t.status = 'active' "
    "AND EXISTS (SELECT 1 FROM passkey_credentials k WHERE k.tenant_id = u.tenant_id "
    "  AND k.user_id = u.user_id AND k.revoked_at IS NULL) "
    "AND NOT EXISTS (SELECT 1 FROM owner_memberships m WHERE m.tenant_id = u.tenant_id "
    "  AND m.user_id = u.user_id) ";

// Takes the first row without any ordering, so it relies on the table holding at most one;
// designate() inserts only after this has found none.
std::optional<std::pair<std::string, std::string>> read_owner(Connection& connection) {
  Statement owner = connection.prepare("SELECT home_tenant_id, user_id FROM platform_owners");
  if (!owner.step()) return std::nullopt;
  return std::make_pair(owner.text(0), owner.text(1));
}

}  // namespace

OwnerStatus PlatformOwnerSetup::status() const {
  preflight();
  ApplianceOperationLock lock(database_.database_path());
  // Shared mode lets other shared holders carry on, and keeps out a designation, which needs the
  // lock exclusively.
  ScopedOperationLock held(lock, ScopedOperationLock::Mode::kShared);
  Connection connection = database_.connect();
  Transaction transaction(connection, false);
  OwnerStatus status;
  status.owner = read_owner(connection);
  Statement candidates =
      connection.prepare(std::string(kCandidates) + "ORDER BY t.slug, u.email LIMIT ?1");
  // The limit is ?1 here, while designate() appends its own conditions to the same fragment and
  // uses ?1 and ?2 for the ids.
  candidates.bind(1, kOwnerCandidateLimit);
  while (candidates.step()) {
    status.candidates.push_back({candidates.text(0), candidates.text(1), candidates.text(2),
                                 candidates.text(3), candidates.text(4)});
  }
  return status;
}

Json PlatformOwnerSetup::designate(const std::string& tenant_id, const std::string& user_id,
                                   const std::string& confirmation, const Timestamp& now) const {
  // Checked before the database is touched, so a missing confirmation costs no lock and no
  // inspection.
  if (confirmation != kOwnerConfirmation || !now.has_offset()) {
    throw OwnerSetupError(std::string("owner designation requires --confirm ") +
                          kOwnerConfirmation);
  }
  preflight();
  ApplianceOperationLock lock(database_.database_path());
  std::optional<ScopedOperationLock> held;  // released however this ends
  try {
    // Built inside the try so that only a refused lock is translated, yet held in the outer
    // optional so that it lasts until the function returns.
    held.emplace(lock, ScopedOperationLock::Mode::kExclusive);
  } catch (const RestoreOfflineError&) {
    throw OwnerSetupError("stop the standalone runtime before designating its owner");
  }

  Connection connection = database_.connect();
  std::vector<std::string> tenants;
  {
    Statement query =
        connection.prepare("SELECT tenant_id FROM tenants ORDER BY tenant_id LIMIT ?1");
    // Asks for one row more than is allowed, 201, so that too many networks can be told from
    // exactly 200. With a plain limit of 200 the surplus networks would silently get no
    // membership.
    query.bind(1, kOwnerCandidateLimit + 1);
    while (query.step()) tenants.push_back(query.text(0));
  }
  if (tenants.size() > static_cast<size_t>(kOwnerCandidateLimit)) {
    throw OwnerSetupError("owner setup supports at most 200 networks");
  }
  // Runs over all networks before the first write, because the loop below appends to these same
  // chains and should not extend one that fails verification.
  for (const std::string& tenant : tenants) {
    if (!audit_.verify(tenant).valid) {
      throw OwnerSetupError("verify the appliance audit key and chain before owner setup");
    }
  }

  const std::string now_text = appliance::utc_text(now);
  const std::string operator_id = std::to_string(::geteuid());
  Transaction transaction(connection);
  // Repeating the command for the same user reports success without writing or committing
  // anything; a different user is refused.
  if (auto owner = read_owner(connection)) {
    if (owner->first == tenant_id && owner->second == user_id) {
      return Json{
          {"status", "already_designated"}, {"home_tenant_id", tenant_id}, {"user_id", user_id}};
    }
    throw OwnerSetupError("an owner is already designated; this is not an owner-transfer command");
  }
  Statement memberships = connection.prepare("SELECT 1 FROM owner_memberships LIMIT 1");
  // Membership rows without an owner row do not fit what this function writes, so it stops instead
  // of building on them.
  if (any_row(memberships)) {
    throw OwnerSetupError("existing owner membership data needs explicit recovery");
  }
  Statement candidate =
      connection.prepare(std::string(kCandidates) + "AND u.tenant_id = ?1 AND u.user_id = ?2");
  candidate.bind(1, tenant_id).bind(2, user_id);
  if (!candidate.step()) {
    throw OwnerSetupError("select an active administrator with an active passkey");
  }
  // Read while the row is current, before the reset; every projection below copies these two
  // values.
  const std::string email = candidate.text(2);
  const std::string display_name = candidate.text(3);
  candidate.reset();

  for (const std::string& network : tenants) {
    // The home network already holds the real account, which would otherwise be reported as a
    // conflict with itself.
    if (network == tenant_id) continue;
    Statement conflict = connection.prepare(
        "SELECT 1 FROM users WHERE tenant_id = ?1 AND (user_id = ?2 OR email = ?3)");
    conflict.bind(1, network).bind(2, user_id).bind(3, email);
    // A match on either the user id or the email is enough. This may throw after earlier networks
    // were filled in; without the commit those inserts do not take effect.
    if (any_row(conflict)) {
      throw OwnerSetupError("an existing network identity conflicts; no identities were merged");
    }
    connection
        .prepare(
            "INSERT INTO users (tenant_id, user_id, email, display_name, role, status, "
            "created_at) VALUES (?1, ?2, ?3, ?4, 'admin', 'active', ?5)")
        .bind(1, network)
        .bind(2, user_id)
        .bind(3, email)
        .bind(4, display_name)
        .bind(5, now_text)
        .run();
    connection
        .prepare(
            "INSERT INTO owner_memberships (tenant_id, user_id, home_tenant_id) "
            "VALUES (?1, ?2, ?3)")
        .bind(1, network)
        .bind(2, user_id)
        .bind(3, tenant_id)
        .run();
    // Passes the open connection so that the audit entry belongs to the same transaction as the
    // rows it describes.
    audit_.append(connection, network, "platform_owner.membership_created", "local_operator",
                  operator_id, "user", user_id, Json{{"home_tenant_id", tenant_id}}, now);
  }
  connection
      .prepare(
          "INSERT INTO platform_owners (singleton, home_tenant_id, user_id, created_at) "
          "VALUES (1, ?1, ?2, ?3)")
      .bind(1, tenant_id)
      .bind(2, user_id)
      .bind(3, now_text)
      .run();
  // The owner signs in again, so that no session predates the authority.
  identity::end_sign_ins(connection, tenant_id, user_id, now_text);
  // Counts the home network too: with 3 networks, 2 projections are created and 3 is reported.
  const auto networks = static_cast<int64_t>(tenants.size());
  audit_.append(connection, tenant_id, "platform_owner.designated", "local_operator", operator_id,
                "user", user_id, Json{{"networks", networks}}, now);
  transaction.commit();
  return Json{{"status", "designated"},
              {"home_tenant_id", tenant_id},
              {"user_id", user_id},
              {"sign_in_again", true},
              {"networks", networks}};
}

}  // namespace varnholt::appliance
