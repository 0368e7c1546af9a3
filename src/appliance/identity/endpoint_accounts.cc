/*
 * Runs the sign-in life cycle of endpoint accounts: an admin creates an account with a generated
 * password, the person logs in, replaces that password, and then obtains short-lived grants for
 * enrolling a device. Connections are opened per call, so state passes between calls only through
 * the database, while the service itself keeps the password hasher and the session key. Sessions
 * and grants are tied to a password version, and replacing a password raises that version, deletes
 * the session and revokes unused grants. Password derivations run before the write transaction
 * opens, so the facts they relied on are checked again inside it. Secrets go back to the caller in
 * plain form once, and only hashes or digests are stored.
 */
#include "appliance/identity/endpoint_accounts.h"

#include "appliance/data/store.h"
#include "base/digest.h"
#include "base/unicode.h"

namespace varnholt::identity {

namespace {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// Never change while endpoint sessions exist: stored digests depend on it.
constexpr std::string_view kSessionLabel = "varnholt endpoint session token v1";

// Durations are in microseconds, the unit that later() passes to plus_micros. One minute is
// 60,000,000, so the 15-minute session is 900,000,000. The seven-day value is 10,080 minutes or
// 604,800,000,000, which needs 64 bits.
constexpr int64_t kMinute = 60LL * 1'000'000;
constexpr int64_t kSessionLifetime = 15 * kMinute;
constexpr int64_t kGrantLifetime = 5 * kMinute;
constexpr int64_t kInitialPasswordLifetime = 7 * 24 * 60 * kMinute;

// Every login refusal uses this one text, so an unknown name, a wrong password and an expired
// initial password read the same to the caller.
constexpr const char* kInvalidCredentials = "account credentials are invalid";
constexpr const char* kInactiveSession = "endpoint session is inactive";

// Compares explicit ASCII ranges instead of using the locale-dependent character functions, so
// bytes of non-ASCII letters are refused.
bool is_lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// One lower-case letter or digit, then up to 63 of those or ".", "_", "-".
bool is_valid_alias(std::string_view alias) {
  if (alias.empty() || alias.size() > 64 || !is_lower_alnum(alias.front())) return false;
  for (char c : alias) {
    if (!is_lower_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Accepts 1 to 128 characters. Unlike an alias, a device id may contain capitals and colons and
// may start with punctuation, and its case is kept as given.
bool is_valid_device_id(std::string_view device_id) {
  if (device_id.empty() || device_id.size() > 128) return false;
  for (char c : device_id) {
    const bool allowed =
        is_lower_alnum(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == ':' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The argument counts random bytes, not characters. Base64 turns 24 bytes into 32 characters and
// 32 bytes into at least 43, so session tokens fit the 32 to 128 length window that resolve()
// enforces.
std::string random_secret(size_t bytes) {
  return base64url_encode(random_bytes(bytes));
}

// Returns the same text form that is stored and compared in SQL, so expiry checks on these values
// are text comparisons and depend on utc_text sorting in time order.
std::string later(const Timestamp& now, int64_t micros) {
  return appliance::utc_text(now.plus_micros(micros));
}

// Shared by login and me() so both describe an account alike. The setup flag is inverted here: a
// finished setup becomes must_change_password = false.
Json public_account(const std::string& account_id, const std::string& username,
                    const std::string& display_name, const std::string& tenant_id,
                    bool setup_complete) {
  Json account = Json::object();
  account["account_id"] = account_id;
  account["username"] = username;
  account["display_name"] = display_name;
  account["tenant_id"] = tenant_id;
  account["must_change_password"] = !setup_complete;
  return account;
}

// Unused tokens of the account's grants stop working; a claimed one has
// already become a device and is left alone.
void revoke_open_grants(Connection& connection, const std::string& tenant_id,
                        const std::string& account_id, const std::string& now_text) {
  // Grants are found through account_enrollment_grants, which links a token to its account. A
  // token without a row there is not touched by this update.
  connection
      .prepare(
          "UPDATE enrollment_tokens SET revoked_at = ?1 WHERE revoked_at IS NULL "
          "AND used_at IS NULL AND token_id IN (SELECT token_id FROM account_enrollment_grants "
          "WHERE tenant_id = ?2 AND account_id = ?3)")
      .bind(1, now_text)
      .bind(2, tenant_id)
      .bind(3, account_id)
      .run();
}

// Stores a new password hash under a new password version, which ends the
// account's session and unused grants. `complete_setup` marks the person's
// own first choice; an administrator's reset leaves the setup state as it
// was and gives a pending account a fresh week.
void replace_password(Connection& connection, const std::string& tenant_id,
                      const std::string& account_id, const std::string& password_hash,
                      bool complete_setup, const Timestamp& now) {
  const std::string now_text = appliance::utc_text(now);
  // SQL evaluates every right-hand side against the row as it was before the update, so the expiry
  // expression has to repeat the COALESCE instead of reading the new setup time. With a null ?1
  // and a pending account, both are null and the expiry moves to now plus seven days. If either is
  // set, the CASE has no ELSE branch and the expiry becomes null, meaning the password does not
  // expire.
  connection
      .prepare(
          "UPDATE endpoint_accounts SET "
          "setup_completed_at = COALESCE(setup_completed_at, ?1), "
          "initial_password_expires_at = CASE WHEN COALESCE(setup_completed_at, ?1) IS NULL "
          "THEN ?2 END, "
          "password_hash = ?3, password_version = password_version + 1 "
          "WHERE tenant_id = ?4 AND account_id = ?5")
      .bind(1, complete_setup ? std::optional<std::string>(now_text) : std::nullopt)
      .bind(2, later(now, kInitialPasswordLifetime))
      .bind(3, password_hash)
      .bind(4, tenant_id)
      .bind(5, account_id)
      .run();
  // Sessions also stop matching through the raised version, but deleting them removes the rows at
  // once. A caller that wants to keep the person signed in must issue a new session after this
  // function, not before.
  connection.prepare("DELETE FROM endpoint_sessions WHERE tenant_id = ?1 AND account_id = ?2")
      .bind(1, tenant_id)
      .bind(2, account_id)
      .run();
  revoke_open_grants(connection, tenant_id, account_id, now_text);
}

// Writes through the caller's connection, so a call made before commit places the entry in the
// same transaction as the change it describes. The actor may be an admin, the account itself or a
// fixed word for a request made without a session.
void audit_account(const NetworkService& networks, Connection& connection,
                   const std::string& tenant_id, const char* action, const std::string& actor_id,
                   const std::string& target_id, const Timestamp& now) {
  networks.audit().append(connection, tenant_id, action, "account_workflow", actor_id,
                          "endpoint_account", target_id, Json::object(), now);
}

}  // namespace

// Trims and lower-cases the name, then splits it at the first "@". The part before it must be a
// valid alias and the part after it a non-empty run of lower-case letters, digits, dots and
// hyphens. A second "@" therefore lands in the domain part and is refused. Throws NetworkError on
// bad input, which login and request_reset catch so that they can answer in their own way.
std::string normalize_account_username(std::string_view text) {
  const std::string name = lower_case(trim(text));
  const size_t at = name.find('@');
  bool valid = name.size() <= 254 && at != std::string::npos && is_valid_alias(name.substr(0, at));
  // The view points into name, so name must stay unchanged while it is in use. When "@" is the
  // last character, the start equals the length, which substr allows, and the domain is empty.
  const std::string_view domain =
      std::string_view(name).substr(at == std::string::npos ? 0 : at + 1);
  valid = valid && !domain.empty();
  for (char c : domain) valid = valid && (is_lower_alnum(c) || c == '.' || c == '-');
  if (!valid) throw NetworkError("Enter the full account name your network admin gave you.");
  return name;
}

// Snapshot of one live session joined with its account and tenant. resolve() fills it by position,
// so the field order here must match both the select list and the initializer there.
struct EndpointAccountService::ResolvedSession {
  std::string tenant_id;
  std::string account_id;
  std::string username;
  std::string display_name;
  bool setup_complete = false;
  std::string network_name;
  // Kept for change_password, which compares the new password with the current one; me() leaves it
  // out of its answer.
  std::string password_hash;
};

EndpointAccountService::EndpointAccountService(const NetworkService& networks,
                                               std::string_view session_pepper)
    : networks_(networks), hasher_(session_pepper) {
  // Derives a separate key for session digests instead of using the pepper directly, as the
  // password hasher is given that same pepper. A different pepper or label yields a different key,
  // and stored session digests then no longer match their tokens.
  std::string key = hmac_sha256(session_pepper, kSessionLabel);
  session_key_ = SecretBuffer::adopt(key);
}

// Keyed digest under which a session is stored and looked up. The database holds this value rather
// than the token, so a token cannot be read back from a row.
std::string EndpointAccountService::session_digest(std::string_view token) const {
  return hmac_sha256_hex(session_key_.view(), token);
}

// Creates an account in the admin's own tenant and returns its generated password, which is not
// recoverable later because only the hash is stored. The password is hashed before the transaction
// begins, so the slow derivation does not prolong it. Admin rights are checked once up front and
// again on the transaction's connection, next to the writes that depend on them.
Json EndpointAccountService::create_account(const SessionPrincipal& principal,
                                            const std::string& alias,
                                            const std::string& display_name,
                                            const Timestamp& now) const {
  networks_.require_admin(principal);
  if (!is_valid_alias(alias)) {
    throw NetworkError("Use a lowercase account name without an @domain suffix.");
  }
  std::optional<std::string> name = valid_network_display_name(display_name);
  if (!name) throw NetworkError("Enter a display name of 1-120 characters.");
  const std::string initial_password = random_secret(24);
  const std::string password_hash = hasher_.hash(initial_password);
  const std::string account_id = random_uuid4();
  const std::string& tenant_id = principal.tenant_id;
  const std::string expires_at = later(now, kInitialPasswordLifetime);

  Connection connection = networks_.database().connect();
  Transaction transaction(connection);
  networks_.require_admin_in(connection, principal, now);
  Statement network = connection.prepare(
      "SELECT n.login_domain FROM tenants t JOIN network_namespaces n "
      "ON n.tenant_id = t.tenant_id WHERE t.tenant_id = ?1 AND t.status = 'active'");
  network.bind(1, tenant_id);
  if (!network.step()) {
    throw NetworkError("This network needs a login namespace before adding people.");
  }
  // The full name passes through the same normalization that login applies, so the stored form
  // equals what a person's input becomes. This also applies the 254-character limit to alias and
  // domain together.
  const std::string username = normalize_account_username(alias + "@" + network.text(0));
  network.reset();
  Statement count =
      connection.prepare("SELECT COUNT(*) FROM endpoint_accounts WHERE tenant_id = ?1");
  count.bind(1, tenant_id);
  count.step();
  // The count includes accounts of every status, and it runs in the same transaction as the
  // insert. Reaching the limit exactly already refuses: the last account allowed is the one that
  // brings the count up to it.
  if (count.integer(0) >= kMaxAccountsPerNetwork) {
    throw NetworkError("This network has reached its 1,000-account safety limit.");
  }
  count.reset();
  // The search is not limited to the tenant, so a username is unique across all networks.
  Statement taken = connection.prepare("SELECT 1 FROM endpoint_accounts WHERE username = ?1");
  taken.bind(1, username);
  if (taken.step()) throw NetworkError("That account name is already in use.");
  taken.reset();
  // A new account starts at password version 1 with no setup time, which makes the initial
  // password's expiry effective until the person chooses their own.
  connection
      .prepare(
          "INSERT INTO endpoint_accounts (tenant_id, account_id, username, display_name, "
          "password_hash, password_version, initial_password_expires_at, setup_completed_at, "
          "status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, NULL, 'active', ?7)")
      .bind(1, tenant_id)
      .bind(2, account_id)
      .bind(3, username)
      .bind(4, *name)
      .bind(5, password_hash)
      .bind(6, expires_at)
      .bind(7, appliance::utc_text(now))
      .run();
  audit_account(networks_, connection, tenant_id, "endpoint_account.created", principal.user_id,
                account_id, now);
  transaction.commit();

  Json body = Json::object();
  body["account_id"] = account_id;
  body["username"] = username;
  body["initial_password"] = initial_password;
  body["must_change_password"] = true;
  body["expires_at"] = expires_at;
  return body;
}

// Lists the admin's own tenant, oldest first, with the account id breaking ties so the order is
// stable. At most 1000 rows are returned.
Json EndpointAccountService::list_accounts(const SessionPrincipal& principal) const {
  networks_.require_admin(principal);
  Connection connection = networks_.database().connect();
  Statement query = connection.prepare(
      "SELECT a.account_id, a.username, a.display_name, a.status, a.created_at, "
      "a.setup_completed_at, COALESCE(m.revision, 1) FROM endpoint_accounts a "
      "LEFT JOIN management_revisions m ON m.tenant_id = a.tenant_id AND m.kind = 'account' "
      "AND m.identity_id = a.account_id WHERE a.tenant_id = ?1 "
      "ORDER BY a.created_at, a.account_id LIMIT 1000");
  query.bind(1, principal.tenant_id);
  Json accounts = Json::array();
  while (query.step()) {
    Json account = Json::object();
    account["account_id"] = query.text(0);
    account["username"] = query.text(1);
    account["display_name"] = query.text(2);
    account["status"] = query.text(3);
    account["created_at"] = query.text(4);
    std::optional<std::string> setup = query.optional_text(5);
    // An account whose setup is pending is reported with an explicit JSON null, so the key is
    // present in every entry. The revision likewise falls back to 1 when management_revisions has
    // no row for the account.
    account["setup_completed_at"] = setup ? Json(*setup) : Json(nullptr);
    account["revision"] = query.integer(6);
    accounts.push_back(std::move(account));
  }
  return accounts;
}

// Works in two stages: find the account and verify the password without a write transaction, then
// confirm inside one that nothing relevant changed and issue the session. The result replaces any
// earlier session of the account.
Json EndpointAccountService::login(const std::string& username, const std::string& password,
                                   const Timestamp& now) const {
  // Every refusal costs one derivation, so neither the answer nor its time
  // tells whether the name exists.
  std::string name;
  try {
    name = normalize_account_username(username);
  } catch (const NetworkError&) {
    hasher_.dummy_verify(password);
    throw SessionError(kInvalidCredentials);
  }
  const std::string domain = name.substr(name.find('@') + 1);
  Connection connection = networks_.database().connect();
  // The domain in the name must also be the tenant's current login domain. If a network's domain
  // changes, usernames that carry the old one no longer match here.
  Statement lookup = connection.prepare(
      "SELECT a.tenant_id, a.account_id, a.password_hash, a.password_version "
      "FROM endpoint_accounts a JOIN tenants t ON t.tenant_id = a.tenant_id "
      "JOIN network_namespaces n ON n.tenant_id = a.tenant_id "
      "WHERE a.username = ?1 AND a.status = 'active' AND t.status = 'active' "
      "AND n.login_domain = ?2");
  lookup.bind(1, name).bind(2, domain);
  if (!lookup.step()) {
    lookup.reset();
    hasher_.dummy_verify(password);
    throw SessionError(kInvalidCredentials);
  }
  const std::string tenant_id = lookup.text(0);
  const std::string account_id = lookup.text(1);
  const std::string stored = lookup.text(2);
  const int64_t version = lookup.integer(3);
  // Finishes the read before the slow verification, so no open cursor holds a database snapshot
  // during it. The values needed later have been copied out above.
  lookup.reset();
  if (!hasher_.verify(password, stored)) throw SessionError(kInvalidCredentials);

  Transaction transaction(connection);
  // Verification took time, and the password may have been replaced or the account disabled
  // meanwhile. Matching the version that was verified catches this: if version 3 was checked and a
  // reset has made it 4, no row is found and login is refused.
  Statement again = connection.prepare(
      "SELECT a.initial_password_expires_at FROM endpoint_accounts a "
      "JOIN tenants t ON t.tenant_id = a.tenant_id WHERE a.tenant_id = ?1 "
      "AND a.account_id = ?2 AND a.status = 'active' AND t.status = 'active' "
      "AND a.password_version = ?3");
  again.bind(1, tenant_id).bind(2, account_id).bind(3, version);
  if (!again.step()) throw SessionError(kInvalidCredentials);
  std::optional<std::string> expires = again.optional_text(0);
  again.reset();
  // The expiry is null once setup is complete, so this limits only initial passwords. A password
  // expiring at exactly the current time is already refused.
  if (expires && *expires <= appliance::utc_text(now)) throw SessionError(kInvalidCredentials);
  Json session = issue_session(connection, tenant_id, account_id, now);
  transaction.commit();
  return session;
}

// Call inside the caller's transaction: the old session is deleted and the new one inserted in
// separate statements, and a failure between them must not be committed. Returns the plain token
// with its expiry and the public account data.
Json EndpointAccountService::issue_session(Connection& connection, const std::string& tenant_id,
                                           const std::string& account_id,
                                           const Timestamp& now) const {
  const std::string token = random_secret(32);
  const std::string expires_at = later(now, kSessionLifetime);
  // Removes expired sessions of all accounts, not just this one, so the table is cleaned up as
  // people log in. The delete that follows then ends this account's live session, leaving at most
  // one per account.
  connection.prepare("DELETE FROM endpoint_sessions WHERE expires_at <= ?1")
      .bind(1, appliance::utc_text(now))
      .run();
  connection.prepare("DELETE FROM endpoint_sessions WHERE tenant_id = ?1 AND account_id = ?2")
      .bind(1, tenant_id)
      .bind(2, account_id)
      .run();
  Statement account = connection.prepare(
      "SELECT username, display_name, setup_completed_at IS NOT NULL, password_version "
      "FROM endpoint_accounts WHERE tenant_id = ?1 AND account_id = ?2");
  account.bind(1, tenant_id).bind(2, account_id);
  if (!account.step()) throw SessionError(kInvalidCredentials);
  Json body = Json::object();
  body["token"] = token;
  body["expires_at"] = expires_at;
  body["account"] = public_account(account_id, account.text(0), account.text(1), tenant_id,
                                   account.integer(2) != 0);
  // The session records the version current at this moment, and resolve() accepts it only while
  // the account still has that version. After replace_password this reads the already raised
  // number, because it runs on the same connection.
  const int64_t version = account.integer(3);
  account.reset();
  connection
      .prepare(
          "INSERT INTO endpoint_sessions (token_hash, tenant_id, account_id, password_version, "
          "expires_at) VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, session_digest(token))
      .bind(2, tenant_id)
      .bind(3, account_id)
      .bind(4, version)
      .bind(5, expires_at)
      .run();
  return body;
}

// Turns a token into its session or throws, and is the common entry check for the calls that act
// on a session. Token, expiry, password version and both statuses are tested in a single query, so
// one SessionError covers them all. With require_setup, a valid session whose initial password is
// still in place gets a HumanAuthorizationError instead.
EndpointAccountService::ResolvedSession EndpointAccountService::resolve(Connection& connection,
                                                                        const std::string& token,
                                                                        const Timestamp& now,
                                                                        bool require_setup) const {
  const size_t length = lenient_code_point_length(token);
  // Bounds the input before it is hashed and looked up. The length is counted in code points, not
  // bytes.
  if (length < 32 || length > 128) throw SessionError(kInactiveSession);
  Statement query = connection.prepare(
      "SELECT s.tenant_id, s.account_id, a.username, a.display_name, "
      "a.setup_completed_at IS NOT NULL, t.display_name, a.password_hash "
      "FROM endpoint_sessions s "
      "JOIN endpoint_accounts a ON a.tenant_id = s.tenant_id AND a.account_id = s.account_id "
      "JOIN tenants t ON t.tenant_id = s.tenant_id "
      "WHERE s.token_hash = ?1 AND s.expires_at > ?2 AND s.password_version = a.password_version "
      "AND a.status = 'active' AND t.status = 'active'");
  // Expiry is strict: a session issued at 12:00:00 works until just before 12:15:00 and is
  // inactive at that instant, which agrees with the "<=" cleanup in issue_session.
  query.bind(1, session_digest(token)).bind(2, appliance::utc_text(now));
  if (!query.step()) throw SessionError(kInactiveSession);
  ResolvedSession session{query.text(0),         query.text(1), query.text(2), query.text(3),
                          query.integer(4) != 0, query.text(5), query.text(6)};
  query.reset();
  if (require_setup && !session.setup_complete) {
    throw HumanAuthorizationError("change the initial password before connecting this Mac");
  }
  return session;
}

// Allows a session with a pending setup, so a client can learn from must_change_password that the
// password still has to be changed.
Json EndpointAccountService::me(const std::string& token, const Timestamp& now) const {
  Connection connection = networks_.database().connect();
  ResolvedSession session = resolve(connection, token, now, false);
  Json body = public_account(session.account_id, session.username, session.display_name,
                             session.tenant_id, session.setup_complete);
  body["network_name"] = session.network_name;
  return body;
}

// Deletes by digest without resolving the session first. An unknown, expired or already removed
// token matches no row and is not an error, so repeating a logout is harmless.
void EndpointAccountService::logout(const std::string& token) const {
  Connection connection = networks_.database().connect();
  connection.prepare("DELETE FROM endpoint_sessions WHERE token_hash = ?1")
      .bind(1, session_digest(token))
      .run();
}

// Serves only the first choice of a password; once setup is complete, a new one comes through an
// admin's reset. On success the token used for the call stops working, and the answer carries its
// replacement.
Json EndpointAccountService::change_password(const std::string& token, const std::string& password,
                                             const Timestamp& now) const {
  Connection connection = networks_.database().connect();
  const ResolvedSession session = resolve(connection, token, now, false);
  if (session.setup_complete) {
    throw HumanAuthorizationError("ask your network admin for a password reset");
  }
  // A match means the person entered the password already in use, which would complete setup
  // without changing anything.
  if (hasher_.verify(password, session.password_hash)) {
    throw NetworkError("Choose a different password from the one your admin supplied.");
  }
  const std::string password_hash = hasher_.hash(password);

  Transaction transaction(connection);
  // The session proves the password version it was issued under is still
  // the account's; a change that won the race has already ended it.
  const ResolvedSession current = resolve(connection, token, now, false);
  if (current.setup_complete) {
    throw HumanAuthorizationError("ask your network admin for a password reset");
  }
  // The order matters: replace_password deletes the account's session, so issue_session has to
  // follow it or the new session would be removed as well. Both share the transaction, so the
  // password change and the new token are committed together.
  replace_password(connection, current.tenant_id, current.account_id, password_hash, true, now);
  audit_account(networks_, connection, current.tenant_id, "endpoint_account.password_changed",
                current.account_id, current.account_id, now);
  Json answer = issue_session(connection, current.tenant_id, current.account_id, now);
  transaction.commit();
  return answer;
}

// Records that someone asked for a reset and leaves the password and sessions untouched until an
// admin acts. Malformed and unknown names return quietly, exactly as a recorded request does, so
// the result does not reveal whether an account exists.
void EndpointAccountService::request_reset(const std::string& username,
                                           const Timestamp& now) const {
  std::string name;
  try {
    name = normalize_account_username(username);
  } catch (const NetworkError&) {
    return;
  }
  Connection connection = networks_.database().connect();
  Transaction transaction(connection);
  Statement account = connection.prepare(
      "SELECT a.tenant_id, a.account_id FROM endpoint_accounts a "
      "JOIN tenants t ON t.tenant_id = a.tenant_id "
      "WHERE a.username = ?1 AND a.status = 'active' AND t.status = 'active'");
  account.bind(1, name);
  if (!account.step()) return;
  const std::string tenant_id = account.text(0);
  const std::string account_id = account.text(1);
  account.reset();
  // At most one open request per account: a second ask changes nothing.
  connection
      .prepare(
          "INSERT INTO password_reset_requests (request_id, tenant_id, account_id, requested_at) "
          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING")
      .bind(1, random_uuid4())
      .bind(2, tenant_id)
      .bind(3, account_id)
      .bind(4, appliance::utc_text(now))
      .run();
  // The count is 1 only when a row was inserted and 0 when the conflict clause skipped it, so
  // repeated requests add no audit entries. It must be read before the audit append, which runs
  // statements on the same connection.
  if (connection.changes() == 1) {
    audit_account(networks_, connection, tenant_id, "endpoint_account.reset_requested",
                  "unauthenticated", account_id, now);
  }
  transaction.commit();
}

// Shows the unresolved requests of the admin's own tenant, oldest first and at most 1000. The
// request_id returned here is what reset_password expects.
Json EndpointAccountService::reset_requests(const SessionPrincipal& principal) const {
  networks_.require_admin(principal);
  Connection connection = networks_.database().connect();
  Statement query = connection.prepare(
      "SELECT r.request_id, r.requested_at, r.account_id, a.username, a.display_name "
      "FROM password_reset_requests r JOIN endpoint_accounts a "
      "ON a.tenant_id = r.tenant_id AND a.account_id = r.account_id "
      "WHERE r.tenant_id = ?1 AND r.resolved_at IS NULL "
      "ORDER BY r.requested_at, r.request_id LIMIT 1000");
  query.bind(1, principal.tenant_id);
  Json requests = Json::array();
  while (query.step()) {
    Json request = Json::object();
    request["request_id"] = query.text(0);
    request["requested_at"] = query.text(1);
    request["account_id"] = query.text(2);
    request["username"] = query.text(3);
    request["display_name"] = query.text(4);
    requests.push_back(std::move(request));
  }
  return requests;
}

// Resolves one open request by giving the account a generated password, which the admin receives
// in plain form and passes on. The derivation again precedes the transaction, and admin rights are
// checked on both sides of it.
Json EndpointAccountService::reset_password(const SessionPrincipal& principal,
                                            const std::string& request_id,
                                            const Timestamp& now) const {
  networks_.require_admin(principal);
  const std::string password = random_secret(24);
  const std::string password_hash = hasher_.hash(password);

  Connection connection = networks_.database().connect();
  Transaction transaction(connection);
  networks_.require_admin_in(connection, principal, now);
  // Requiring the tenant and an unresolved request in the same transaction as the update means a
  // request can be used once, and only by an admin of its own network.
  Statement request = connection.prepare(
      "SELECT r.account_id, a.username, a.setup_completed_at IS NOT NULL "
      "FROM password_reset_requests r JOIN endpoint_accounts a "
      "ON a.tenant_id = r.tenant_id AND a.account_id = r.account_id "
      "WHERE r.request_id = ?1 AND r.tenant_id = ?2 AND r.resolved_at IS NULL "
      "AND a.status = 'active'");
  request.bind(1, request_id).bind(2, principal.tenant_id);
  if (!request.step()) {
    throw NetworkError("That reset request is unavailable or already resolved.");
  }
  const std::string account_id = request.text(0);
  const std::string username = request.text(1);
  const bool setup_complete = request.integer(2) != 0;
  request.reset();
  // Passing false keeps the setup state, so the flag read above is still right for the answer. A
  // pending account must still choose its own password and has seven days to do so; a completed
  // one continues with the new password and no expiry.
  replace_password(connection, principal.tenant_id, account_id, password_hash, false, now);
  connection
      .prepare(
          "UPDATE password_reset_requests SET resolved_at = ?1, resolved_by = ?2 "
          "WHERE request_id = ?3")
      .bind(1, appliance::utc_text(now))
      .bind(2, principal.user_id)
      .bind(3, request_id)
      .run();
  audit_account(networks_, connection, principal.tenant_id, "endpoint_account.password_reset",
                principal.user_id, account_id, now);
  transaction.commit();

  Json body = Json::object();
  body["username"] = username;
  body["password"] = password;
  body["must_change_password"] = !setup_complete;
  return body;
}

// Issues a five-minute token for enrolling the named device, bound to that device id through
// expected_device_id. The session must belong to an account that has finished setup. The session
// check, the revocation and both inserts share one transaction.
Json EndpointAccountService::enrollment_grant(const std::string& token,
                                              const std::string& device_id,
                                              const Timestamp& now) const {
  if (!is_valid_device_id(device_id)) {
    throw NetworkError("This Mac needs a valid device identity.");
  }
  const std::string grant = random_secret(32);
  const std::string token_id = random_uuid4();
  const std::string now_text = appliance::utc_text(now);
  const std::string expires_at = later(now, kGrantLifetime);

  Connection connection = networks_.database().connect();
  Transaction transaction(connection);
  const ResolvedSession session = resolve(connection, token, now, true);
  // One open grant per account: an earlier one that was never claimed ends.
  revoke_open_grants(connection, session.tenant_id, session.account_id, now_text);
  connection
      .prepare(
          "INSERT INTO enrollment_tokens (token_id, tenant_id, token_hash, expected_device_id, "
          "created_by, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .bind(1, token_id)
      .bind(2, session.tenant_id)
      .bind(3, sha256_hex(grant))
      .bind(4, device_id)
      .bind(5, session.account_id)
      .bind(6, now_text)
      .bind(7, expires_at)
      .run();
  // Links the token to the account, which is what lets revoke_open_grants find it later. The
  // password version is copied from the account row within this statement, so it is the one in
  // force when the grant is made.
  connection
      .prepare(
          "INSERT INTO account_enrollment_grants (token_id, tenant_id, account_id, "
          "password_version) SELECT ?1, tenant_id, account_id, password_version "
          "FROM endpoint_accounts WHERE tenant_id = ?2 AND account_id = ?3")
      .bind(1, token_id)
      .bind(2, session.tenant_id)
      .bind(3, session.account_id)
      .run();
  audit_account(networks_, connection, session.tenant_id, "endpoint_account.enrollment_requested",
                session.account_id, token_id, now);
  transaction.commit();

  Json body = Json::object();
  body["token"] = grant;
  body["device_id"] = device_id;
  body["expires_at"] = expires_at;
  return body;
}

}  // namespace varnholt::identity
