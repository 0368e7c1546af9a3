/*
 * Runs passkey sign-in for people: first-administrator setup, invitations, extra passkeys,
 * recovery codes and the sessions these lead to. A passkey ceremony has two halves: a begin call
 * stores a short-lived random challenge and returns options, and the matching complete call loads
 * the challenge, verifies the response outside a transaction, then consumes the challenge and
 * writes its results in one transaction. Tokens and recovery codes are kept in the database only
 * as keyed digests. Times are stored as UTC text and compared as text. A session token is turned
 * into a SessionPrincipal, a snapshot that sensitive writes check again against the database.
 */
#include "appliance/identity/human_identity_service.h"

#include <algorithm>

#include "base/unicode.h"

namespace varnholt::identity {

namespace {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// Purpose labels of the keyed digests. Never change them once data exists:
// every stored digest depends on its label.
constexpr std::string_view kBootstrapTokenLabel = "bootstrap-token";
constexpr std::string_view kInviteTokenLabel = "human-invite-token";
constexpr std::string_view kSessionTokenLabel = "session-token";
// Keys the stored digest of a csrf token, whereas the derivation label below produces the token
// itself. Two labels are needed because the token is an HMAC of the session id, and the database
// must hold something other than that token.
constexpr std::string_view kCsrfTokenLabel = "csrf-token";
constexpr std::string_view kCsrfDerivationLabel = "csrf-derivation";
// Used under the recovery pepper, not the session pepper that keys the labels above.
constexpr std::string_view kRecoveryCodeLabel = "recovery-code";

// Counted in code points, not bytes.
constexpr size_t kMaxNameLength = 120;

// 32 random bytes become 43 characters. The base64url alphabet has no ".", so a token built as id
// "." secret can be split at its first dot.
std::string random_token() {
  return base64url_encode(random_bytes(32));
}

// The stored challenge form: base64url with its "=" padding.
std::string padded_base64url(std::string_view bytes) {
  // A 32-byte challenge encodes to 43 characters, and the loop adds one "=" to reach 44.
  std::string text = base64url_encode(bytes);
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

// Reverses padded_base64url. It strips however many "=" stand at the end, so unpadded text is
// accepted too.
std::optional<std::string> decode_padded_base64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  try {
    std::string bytes = base64url_decode(text);
    // Empty bytes count as a decoding failure, so a caller that gets a value never verifies a
    // response against an empty challenge.
    if (bytes.empty()) return std::nullopt;
    return bytes;
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// Negative seconds go back in time, which the last-seen check uses. 60 seconds become 60,000,000
// microseconds.
Timestamp plus_seconds(const Timestamp& now, int64_t seconds) {
  return now.to_utc().plus_micros(seconds * 1'000'000);
}

// The one form in which times are written and bound here. SQL conditions such as expires_at > ?3
// and the string comparison in authenticate_session compare these texts directly, so a time
// formatted any other way could sort wrongly and make an expired row look live.
std::string utc(const Timestamp& time) {
  return time.to_utc().utc_text();
}

// Reads a time back from the database. Text that does not parse, or has no offset, is refused with
// IdentityError rather than assumed to be UTC.
Timestamp stored_time(const std::string& text) {
  Timestamp parsed;
  try {
    parsed = Timestamp::parse(text);
  } catch (const ValueError&) {
    throw IdentityError("stored identity timestamp is invalid");
  }
  if (!parsed.has_offset()) throw IdentityError("stored identity timestamp has no offset");
  return parsed.to_utc();
}

// Trimmed text of 1 to 120 characters, or nothing.
std::optional<std::string> bounded_name(std::string_view text) {
  // Trimming comes before the length check, so surrounding spaces do not count towards the 120. A
  // name of 120 two-byte letters passes although it takes 240 bytes.
  std::string_view trimmed = trim(text);
  if (trimmed.empty() || lenient_code_point_length(trimmed) > kMaxNameLength) return std::nullopt;
  return std::string(trimmed);
}

// Groups of lower-case letters and digits joined by single hyphens, at most 48 characters.
bool valid_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 48 || slug.front() == '-' || slug.back() == '-') return false;
  // Holds the character before c, so that two hyphens in a row are caught: "acme-2" passes, "a--b"
  // fails at its second hyphen. The starting value cannot reject a good slug, since a leading
  // hyphen was already refused above.
  char previous = '-';
  for (char c : slug) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
    if (c == '-' && previous == '-') return false;
    previous = c;
  }
  return true;
}

// Tells whether the query yields at least one row. The arguments are bound as text in list order,
// the first to ?1, so their order must follow the numbering in the SQL.
bool exists(Connection& connection, std::string_view sql, std::initializer_list<std::string> args) {
  Statement query = connection.prepare(sql);
  int index = 1;
  for (const std::string& arg : args) query.bind(index++, arg);
  return query.step();
}

// Looks across every tenant and ignores the tenant's own status. One active administrator anywhere
// is enough to close bootstrap.
bool active_administrator_exists(Connection& connection) {
  return exists(connection,
                "SELECT 1 FROM users WHERE role = 'admin' AND status = 'active' LIMIT 1", {});
}

// How stale a session's recorded last-seen time may get.
constexpr int64_t kLastSeenResolutionSeconds = 60;

// A session row with its user and tenant.
struct SessionRow {
  std::string tenant_id;
  std::string session_id;
  std::string user_id;
  // Digest of the whole token, session id included, under the session-token label.
  std::string secret_hash;
  std::string csrf_hash;
  std::string expires_at;
  // True when revoked_at holds a time; the time itself is not loaded.
  bool revoked = false;
  std::string email;
  std::string display_name;
  std::string role;
  std::string user_status;
  std::string tenant_status;
  // Empty when the column is null, which authenticate_session treats as due for an update.
  std::string last_seen_at;
};

// Finds the session by id alone and returns it even when it is revoked, expired or belongs to a
// disabled user or tenant. Judging that state is up to the caller. Because of the inner joins, a
// session whose user or tenant row is gone comes back as nothing.
std::optional<SessionRow> read_session(Connection& connection, const std::string& session_id) {
  Statement query = connection.prepare(
      "SELECT s.tenant_id, s.session_id, s.user_id, s.secret_hash, s.csrf_hash, s.expires_at, "
      "s.revoked_at IS NOT NULL, u.email, u.display_name, u.role, u.status, t.status, "
      "s.last_seen_at "
      "FROM sessions s JOIN users u ON u.tenant_id = s.tenant_id AND u.user_id = s.user_id "
      "JOIN tenants t ON t.tenant_id = s.tenant_id WHERE s.session_id = ?1");
  query.bind(1, session_id);
  if (!query.step()) return std::nullopt;
  SessionRow row;
  row.tenant_id = query.text(0);
  row.session_id = query.text(1);
  row.user_id = query.text(2);
  row.secret_hash = query.text(3);
  row.csrf_hash = query.text(4);
  row.expires_at = query.text(5);
  row.revoked = query.integer(6) != 0;
  row.email = query.text(7);
  row.display_name = query.text(8);
  row.role = query.text(9);
  row.user_status = query.text(10);
  row.tenant_status = query.text(11);
  row.last_seen_at = query.is_null(12) ? std::string() : query.text(12);
  return row;
}

// Copies the row into the snapshot that callers carry through a request. The csrf digest goes
// along so that verify_csrf needs no database read. Throws IdentityError when the stored expiry
// cannot be read.
SessionPrincipal principal_of(const SessionRow& row) {
  return SessionPrincipal{row.tenant_id,
                          row.user_id,
                          row.email,
                          row.display_name,
                          row.role,
                          row.session_id,
                          stored_time(row.expires_at),
                          row.csrf_hash};
}

// Does no duplicate check of its own. Invitations and extra passkeys look for the credential id in
// the tenant first, inside the same transaction, to answer with their own error.
void insert_passkey(Connection& connection, const std::string& tenant_id,
                    const std::string& user_id, const RegistrationVerification& passkey,
                    const std::string& label, const std::string& now) {
  connection
      .prepare(
          "INSERT INTO passkey_credentials (tenant_id, user_id, credential_id, public_key, "
          "sign_count, label, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .bind(1, tenant_id)
      .bind(2, user_id)
      .bind(3, passkey.credential_id)
      .bind_blob(4, passkey.public_key)
      .bind(5, passkey.sign_count)
      .bind(6, label)
      .bind(7, now)
      .run();
}

// A user starts out active, so this must run in the transaction that also stores the passkey.
// Otherwise a failure in between would leave an active user who has no way to sign in.
void insert_user(Connection& connection, const std::string& tenant_id, const std::string& user_id,
                 const std::string& email, const std::string& display_name, const std::string& role,
                 const std::string& now) {
  connection
      .prepare(
          "INSERT INTO users (tenant_id, user_id, email, display_name, role, status, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 'active', ?6)")
      .bind(1, tenant_id)
      .bind(2, user_id)
      .bind(3, email)
      .bind(4, display_name)
      .bind(5, role)
      .bind(6, now)
      .run();
}

// Returns a reference into the context, so the Challenge that owns it must outlive the result. A
// member that is missing, not a string or empty is refused, which lets complete_bootstrap use the
// values without further checks.
const std::string& context_member(const Json& context, const char* name) {
  auto it = context.find(name);
  if (it == context.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw ChallengeError("passkey challenge context is incomplete");
  }
  return it->get_ref<const std::string&>();
}

}  // namespace

// A stored challenge as load_challenge reads it back. Bootstrap challenges have neither tenant nor
// user, because neither exists yet; their details travel in the context instead.
struct HumanIdentityService::Challenge {
  std::string challenge_id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  Json context;
  std::string challenge;  // raw bytes
};

std::string normalize_email(std::string_view email) {
  std::string_view trimmed = trim(email);
  if (!is_valid_utf8(trimmed)) throw IdentityError("email identity is invalid");
  // The 320 limit is applied to the folded text, since that is what gets stored.
  std::string folded = case_fold(trimmed);
  size_t at = folded.find('@');
  if (code_point_length(folded) > 320 || at == std::string::npos || at == 0 ||
      at + 1 == folded.size() || folded.find('@', at + 1) != std::string::npos ||
      folded.find('.', at + 1) == std::string::npos) {
    throw IdentityError("email identity is invalid");
  }
  return folded;
}

HumanIdentityService::HumanIdentityService(const appliance::StandaloneDatabase& database,
                                           std::shared_ptr<const PasskeyAdapter> passkeys,
                                           std::string_view session_pepper,
                                           std::string_view recovery_pepper,
                                           const appliance::StandaloneAuditLog* audit,
                                           Options options)
    : database_(database),
      passkeys_(std::move(passkeys)),
      session_pepper_(session_pepper),
      recovery_pepper_(recovery_pepper),
      audit_(audit),
      options_(options) {
  // Tests the member, because the parameter has already been moved from. The adapter is used
  // without a null check everywhere else in this class.
  if (!passkeys_) throw IdentityError("passkey adapter is required");
  // Both lengths are in bytes. The audit log, by contrast, may be null: only issuing and
  // completing invitations need it, and they refuse without it.
  if (session_pepper.size() < 32 || recovery_pepper.size() < 32) {
    throw IdentityError("identity peppers must contain at least 32 bytes");
  }
  // From five minutes to one day, both ends allowed.
  if (options.session_ttl_seconds < 300 || options.session_ttl_seconds > 86400) {
    throw IdentityError("session_ttl_seconds must be between 300 and 86400");
  }
  // From one to fifteen minutes, both ends allowed. This is the time a person has between the
  // begin and complete calls.
  if (options.challenge_ttl_seconds < 60 || options.challenge_ttl_seconds > 900) {
    throw IdentityError("challenge_ttl_seconds must be between 60 and 900");
  }
}

// HMAC of label ":" value under the session pepper. The labels contain no colon, so the first
// colon marks where the value starts, and a digest made for one purpose cannot match one made for
// another even if the values are equal.
std::string HumanIdentityService::session_digest(std::string_view label,
                                                 std::string_view value) const {
  std::string material;
  material.reserve(label.size() + 1 + value.size());
  material.append(label).append(":").append(value);
  std::string digest = hmac_sha256_hex(session_pepper_.view(), material);
  // The buffer holds the plain token, so it is overwritten before it is freed. The reserve above
  // keeps the appends from reallocating, which would leave a copy behind in the old buffer.
  secure_wipe(material);
  return digest;
}

// Same construction as session_digest but under the recovery pepper, so changing the session
// pepper leaves stored recovery codes usable.
std::string HumanIdentityService::recovery_digest(std::string_view value) const {
  std::string material = std::string(kRecoveryCodeLabel) + ":" + std::string(value);
  std::string digest = hmac_sha256_hex(recovery_pepper_.view(), material);
  secure_wipe(material);
  return digest;
}

// The same session id and pepper give the same token each time. That is how session_csrf can hand
// it out again although only its digest is stored.
std::string HumanIdentityService::derive_csrf(const std::string& session_id) const {
  return session_digest(kCsrfDerivationLabel, session_id);
}

// ---------------------------------------------------------------------------
// Challenges

AuthCeremony HumanIdentityService::create_challenge(Connection& connection, const char* purpose,
                                                    const std::optional<std::string>& tenant_id,
                                                    const std::optional<std::string>& user_id,
                                                    const Json& context, const Timestamp& now,
                                                    std::string* challenge_bytes) const {
  // Sign-in options are public: without this, one address could grow the
  // table by a row per request for as long as it kept asking.
  connection.prepare("DELETE FROM auth_challenges WHERE expires_at <= ?1").bind(1, utc(now)).run();
  // Stores a new challenge and hands its raw bytes back through the out parameter, because the
  // caller needs them to build the passkey options. The purpose must be the same word the complete
  // call passes to load_challenge.
  AuthCeremony ceremony;
  ceremony.challenge_id = random_uuid4();
  ceremony.expires_at = plus_seconds(now, options_.challenge_ttl_seconds);
  *challenge_bytes = random_bytes(32);
  // A null context is stored as an empty object, since load_challenge refuses context that is not
  // an object.
  connection
      .prepare(
          "INSERT INTO auth_challenges (challenge_id, tenant_id, user_id, purpose, challenge_b64, "
          "context_json, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
      .bind(1, ceremony.challenge_id)
      .bind(2, tenant_id)
      .bind(3, user_id)
      .bind(4, purpose)
      .bind(5, padded_base64url(*challenge_bytes))
      .bind(6, canonical_json(context.is_null() ? Json::object() : context))
      .bind(7, utc(now))
      .bind(8, utc(ceremony.expires_at))
      .run();
  // The options are still unset here; each caller fills them in from the passkey adapter.
  return ceremony;
}

// Reads a challenge without spending it. The complete calls use it before the slow verification
// and call consume_challenge afterwards, inside their transaction, so two requests may both get
// past this point but only one can finish.
HumanIdentityService::Challenge HumanIdentityService::load_challenge(
    Connection& connection, const std::string& challenge_id, const char* purpose,
    const Timestamp& now) const {
  // Matching on purpose keeps a challenge made for sign-in from completing a registration. A
  // challenge is dead at the very moment of its expiry, which fits the cleanup in create_challenge
  // that deletes rows with expires_at <= now.
  Statement query = connection.prepare(
      "SELECT tenant_id, user_id, challenge_b64, context_json FROM auth_challenges "
      "WHERE challenge_id = ?1 AND purpose = ?2 AND consumed_at IS NULL AND expires_at > ?3");
  query.bind(1, challenge_id).bind(2, purpose).bind(3, utc(now));
  // Unknown, wrong purpose, already used and expired all give this one answer.
  if (!query.step()) throw ChallengeError("passkey challenge is inactive");
  Challenge challenge;
  challenge.challenge_id = challenge_id;
  challenge.tenant_id = query.optional_text(0);
  challenge.user_id = query.optional_text(1);
  try {
    challenge.context = parse_json(query.text(3));
  } catch (const ValueError&) {
    throw ChallengeError("passkey challenge context is invalid");
  }
  if (!challenge.context.is_object()) throw ChallengeError("passkey challenge context is invalid");
  // The database holds padded text while the adapter verifies against raw bytes.
  std::optional<std::string> bytes = decode_padded_base64url(query.text(2));
  if (!bytes) throw ChallengeError("passkey challenge encoding is invalid");
  challenge.challenge = std::move(*bytes);
  return challenge;
}

// Marks the challenge as used. The conditions are repeated in the UPDATE itself, so the check and
// the change are one step. Call it inside the transaction that writes the ceremony's results: if a
// later step fails and nothing is committed, the challenge is not spent either.
void HumanIdentityService::consume_challenge(Connection& connection,
                                             const std::string& challenge_id,
                                             const Timestamp& now) const {
  connection
      .prepare(
          "UPDATE auth_challenges SET consumed_at = ?1 "
          "WHERE challenge_id = ?2 AND consumed_at IS NULL AND expires_at > ?1")
      .bind(1, utc(now))
      .bind(2, challenge_id)
      .run();
  // Zero changed rows means another request used the challenge first, or that it expired since
  // load_challenge read it.
  if (connection.changes() != 1) {
    throw ChallengeError("passkey challenge was already consumed or expired");
  }
}

// ---------------------------------------------------------------------------
// Sessions

SessionIssue HumanIdentityService::issue_session(Connection& connection,
                                                 const std::string& tenant_id,
                                                 const std::string& user_id,
                                                 const Timestamp& now) const {
  // Column 0 is true only for an active user in an active tenant with no owner_memberships row. A
  // platform owner's projected account in another network therefore gets no session of its own
  // here; the owner signs in at home.
  Statement identity = connection.prepare(
      "SELECT u.status = 'active' AND t.status = 'active' AND NOT EXISTS ("
      "  SELECT 1 FROM owner_memberships m WHERE m.tenant_id = u.tenant_id AND m.user_id = "
      "u.user_id) "
      "FROM users u JOIN tenants t ON t.tenant_id = u.tenant_id "
      "WHERE u.tenant_id = ?1 AND u.user_id = ?2");
  identity.bind(1, tenant_id).bind(2, user_id);
  // A missing user and an inactive one are refused alike. Callers run this inside their
  // transaction, so the refusal also keeps their earlier writes from being committed.
  if (!identity.step() || identity.integer(0) == 0) {
    throw SessionError("sign-in identity is inactive");
  }

  SessionIssue issue;
  // The token is this id, a dot and the secret. The id part lets authenticate_session find the row
  // by key, and the secret part proves possession.
  const std::string session_id = random_uuid4();
  std::string secret = random_token();
  issue.token = session_id + "." + secret;
  secure_wipe(secret);
  issue.csrf_token = derive_csrf(session_id);
  const std::string now_text = utc(now);
  // Only digests are stored, and the secret's digest covers the whole token. The plain token and
  // csrf token exist only in the returned issue. last_seen_at starts as the creation time, so
  // requests in the first minute write nothing.
  connection
      .prepare(
          "INSERT INTO sessions (tenant_id, session_id, user_id, secret_hash, csrf_hash, "
          "created_at, "
          "expires_at, last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?6)")
      .bind(1, tenant_id)
      .bind(2, session_id)
      .bind(3, user_id)
      .bind(4, session_digest(kSessionTokenLabel, issue.token))
      .bind(5, session_digest(kCsrfTokenLabel, issue.csrf_token))
      .bind(6, now_text)
      .bind(7, utc(plus_seconds(now, options_.session_ttl_seconds)))
      .run();
  // Reads the row back so that the principal is built by the same path as in authenticate_session.
  // The row is visible although the caller's transaction has not committed, because the read uses
  // the same connection.
  std::optional<SessionRow> row = read_session(connection, session_id);
  if (!row) throw SessionError("new session could not be loaded");
  issue.principal = principal_of(*row);
  return issue;
}

SessionPrincipal HumanIdentityService::authenticate_session(const std::string& token,
                                                            const Timestamp& now) const {
  // Splits at the first dot and needs text on both sides: "abc", ".abc" and "abc." are refused
  // before the database is touched.
  size_t dot = token.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == token.size()) {
    throw SessionError("session is invalid");
  }
  const std::string session_id = token.substr(0, dot);
  // Every analyst request comes through here: the thread's kept connection
  // saves opening one (about a millisecond) per request.
  Connection& connection = database_.thread_connection();
  // The row is found by id, but nothing in it is used until the digest of the full token matches.
  // An unknown id and a wrong secret get the same message.
  std::optional<SessionRow> row = read_session(connection, session_id);
  if (!row || !constant_time_equal(session_digest(kSessionTokenLabel, token), row->secret_hash)) {
    throw SessionError("session is invalid");
  }
  const std::string now_text = utc(now);
  // Runs after the secret has been proven, so only a holder of the real token can learn that a
  // session is inactive. Both times are UTC text, and a session whose expiry equals now has ended.
  if (row->revoked || row->user_status != "active" || row->tenant_status != "active" ||
      !(row->expires_at > now_text)) {
    throw SessionError("session is inactive");
  }
  // The last-seen time only informs (no idle limit depends on it), so it is
  // kept to the minute: an analyst's dashboard asks several times a second,
  // and a write on each request waits for the write lock behind the
  // collectors' batches (measured with 200 collectors and 20 analysts: the
  // analysts' median request from 6-9 ms to 60-480 ms, /health's p99 from
  // about 60 ms to 1.5 s). When it is due it goes through the thread's kept
  // connection, whose commit need not wait for the disk: a power cut can at
  // worst lose a last-seen time, and the next synchronous commit syncs it.
  if (!is_known_role(row->role)) throw SessionError("session role is invalid");
  // With now at 12:00:30 the limit is 11:59:30. A last-seen time of 11:59:31 is fresh enough and
  // skips the write; 11:59:30 or earlier, or none at all, falls through to the update.
  if (!row->last_seen_at.empty() &&
      row->last_seen_at > utc(plus_seconds(now, -kLastSeenResolutionSeconds))) {
    return principal_of(*row);
  }
  connection.prepare("UPDATE sessions SET last_seen_at = ?1 WHERE session_id = ?2")
      .bind(1, now_text)
      .bind(2, session_id)
      .run();
  return principal_of(*row);
}

// Checks against the digest carried in the principal, so it does no database work. The principal
// must come from authenticating the same request; one kept from earlier would hold an earlier
// digest.
void HumanIdentityService::verify_csrf(const SessionPrincipal& principal,
                                       const std::string& csrf_token) const {
  if (csrf_token.empty() ||
      !constant_time_equal(session_digest(kCsrfTokenLabel, csrf_token), principal.csrf_hash)) {
    throw HumanAuthorizationError("csrf verification failed");
  }
}

// Gives the session's csrf token again by deriving it, for a client that no longer has it. For a
// session issued under the current pepper, the digest written here equals the one already stored,
// so tokens already handed out keep working.
std::string HumanIdentityService::session_csrf(const SessionPrincipal& principal,
                                               const Timestamp& now) const {
  std::string token = derive_csrf(principal.session_id);
  Connection connection = database_.connect();
  // The UPDATE doubles as the check that the session is still live, since only an unrevoked,
  // unexpired row is touched. It also refreshes last_seen_at without the one-minute limit used in
  // authenticate_session.
  connection
      .prepare(
          "UPDATE sessions SET csrf_hash = ?1, last_seen_at = ?2 "
          "WHERE session_id = ?3 AND revoked_at IS NULL AND expires_at > ?2")
      .bind(1, session_digest(kCsrfTokenLabel, token))
      .bind(2, utc(now))
      .bind(3, principal.session_id)
      .run();
  if (connection.changes() != 1) throw SessionError("session is inactive");
  return token;
}

// Revoking twice is harmless: the second UPDATE matches no row and the first revocation time
// stays. The number of changed rows is not checked, so a session that does not exist causes no
// error.
void HumanIdentityService::revoke_session(const SessionPrincipal& principal,
                                          const Timestamp& now) const {
  Connection connection = database_.connect();
  connection
      .prepare("UPDATE sessions SET revoked_at = ?1 WHERE session_id = ?2 AND revoked_at IS NULL")
      .bind(1, utc(now))
      .bind(2, principal.session_id)
      .run();
}

// ---------------------------------------------------------------------------
// Authorisation

void HumanIdentityService::require_capability(const SessionPrincipal& principal,
                                              const std::string& tenant_id,
                                              Capability capability) const {
  // The qualification is needed because this member hides the free function of the same name;
  // without it the call would recurse.
  identity::require_capability(principal, tenant_id, capability);
}

// Answers from the database, not from a principal, so it can judge someone who is not signed in,
// such as the issuer of an old invitation. An ordinary administrator needs an active user row with
// the admin role in an active tenant. A projected owner must also pass the check of the home
// account below.
bool HumanIdentityService::is_active_administrator(Connection& connection,
                                                   const std::string& tenant_id,
                                                   const std::string& user_id) const {
  // The LEFT JOIN keeps ordinary administrators in the result. Their home_tenant_id is null, which
  // is how the two cases are told apart.
  Statement row = connection.prepare(
      "SELECT u.status = 'active' AND u.role = 'admin' AND t.status = 'active', m.home_tenant_id "
      "FROM users u JOIN tenants t ON t.tenant_id = u.tenant_id "
      "LEFT JOIN owner_memberships m ON m.tenant_id = u.tenant_id AND m.user_id = u.user_id "
      "WHERE u.tenant_id = ?1 AND u.user_id = ?2");
  row.bind(1, tenant_id).bind(2, user_id);
  if (!row.step() || row.integer(0) == 0) return false;
  std::optional<std::string> home = row.optional_text(1);
  if (!home) return true;
  // A platform owner's projection into a network holds authority only while
  // the owner still holds the owner row and an active home administrator account.
  return exists(connection,
                "SELECT 1 FROM platform_owners p "
                "JOIN users u ON u.tenant_id = p.home_tenant_id AND u.user_id = p.user_id "
                "JOIN tenants t ON t.tenant_id = p.home_tenant_id "
                "WHERE p.home_tenant_id = ?1 AND p.user_id = ?2 AND u.status = 'active' "
                "AND u.role = 'admin' AND t.status = 'active'",
                {*home, user_id});
}

// Confirms that what the principal claims still holds now. The principal was filled when the
// request was authenticated, and the role or session may have changed since. Call it inside the
// write transaction, before the writes that depend on it, as issue_human_invite does.
void HumanIdentityService::require_current_capability(Connection& connection,
                                                      const SessionPrincipal& principal,
                                                      Capability capability,
                                                      const Timestamp& now) const {
  identity::require_capability(principal, principal.tenant_id, capability);
  const char* changed = "administrator authority changed; sign in again";
  // The session row belongs to the tenant where the person signed in, which may differ from
  // principal.tenant_id when an owner acts in another network. The joins therefore check the home
  // user and home tenant.
  Statement session = connection.prepare(
      "SELECT s.tenant_id FROM sessions s "
      "JOIN users u ON u.tenant_id = s.tenant_id AND u.user_id = s.user_id "
      "JOIN tenants t ON t.tenant_id = s.tenant_id "
      "WHERE s.session_id = ?1 AND s.user_id = ?2 AND s.revoked_at IS NULL AND s.expires_at > ?3 "
      "AND u.status = 'active' AND t.status = 'active'");
  session.bind(1, principal.session_id).bind(2, principal.user_id).bind(3, utc(now));
  if (!session.step()) throw HumanAuthorizationError(changed);
  const std::string home_tenant = session.text(0);
  // The stored role must equal the role in the principal, not merely be strong enough. A change in
  // either direction means signing in again.
  if (!exists(connection,
              "SELECT 1 FROM users u JOIN tenants t ON t.tenant_id = u.tenant_id "
              "WHERE u.tenant_id = ?1 AND u.user_id = ?2 AND u.status = 'active' "
              "AND t.status = 'active' AND u.role = ?3",
              {principal.tenant_id, principal.user_id, principal.role})) {
    throw HumanAuthorizationError(changed);
  }
  // Reached when the session's own tenant is not the one being acted on. The membership row must
  // point back to exactly that home tenant, and the projected account must still carry
  // administrator authority.
  if (principal.tenant_id != home_tenant) {
    if (!exists(connection,
                "SELECT 1 FROM owner_memberships "
                "WHERE tenant_id = ?1 AND user_id = ?2 AND home_tenant_id = ?3",
                {principal.tenant_id, principal.user_id, home_tenant}) ||
        !is_active_administrator(connection, principal.tenant_id, principal.user_id)) {
      throw HumanAuthorizationError("platform owner authority is inactive");
    }
  }
}

// ---------------------------------------------------------------------------
// Bootstrap

BootstrapStatus HumanIdentityService::bootstrap_status() const {
  Connection connection = database_.connect();
  // Bootstrap is complete as soon as an active administrator exists; no separate flag is stored.
  return BootstrapStatus{active_administrator_exists(connection)};
}

// Returns the plain token once; the database keeps its digest. Tokens issued earlier are left as
// they are, so several can be active together until one completes bootstrap or
// revoke_unused_bootstrap_tokens is called.
std::string HumanIdentityService::issue_bootstrap_token(const Timestamp& now,
                                                        int lifetime_seconds) const {
  if (lifetime_seconds < 60 || lifetime_seconds > 3600) {
    throw BootstrapError("bootstrap ttl must be between 60 and 3600 seconds");
  }
  Connection connection = database_.connect();
  Transaction transaction(connection);
  // Checked inside the same transaction as the insert, so the token is stored on the basis of what
  // was just read.
  if (active_administrator_exists(connection)) {
    throw BootstrapError("standalone bootstrap is already complete");
  }
  std::string token = random_token();
  connection
      .prepare(
          "INSERT INTO bootstrap_tokens (token_hash, created_at, expires_at) VALUES (?1, ?2, ?3)")
      .bind(1, session_digest(kBootstrapTokenLabel, token))
      .bind(2, utc(now))
      .bind(3, utc(plus_seconds(now, lifetime_seconds)))
      .run();
  transaction.commit();
  return token;
}

// Returns how many tokens were revoked. Expired tokens that were never used count too, because the
// condition does not look at expires_at.
int HumanIdentityService::revoke_unused_bootstrap_tokens(const Timestamp& now) const {
  Connection connection = database_.connect();
  Transaction transaction(connection);
  connection
      .prepare(
          "UPDATE bootstrap_tokens SET revoked_at = ?1 WHERE used_at IS NULL AND revoked_at IS "
          "NULL")
      .bind(1, utc(now))
      .run();
  int revoked = static_cast<int>(connection.changes());
  transaction.commit();
  return revoked;
}

// A token is active only while no active administrator exists, so completing bootstrap with one
// token disables the others as well.
bool HumanIdentityService::bootstrap_token_active(Connection& connection,
                                                  const std::string& token_hash,
                                                  const Timestamp& now) const {
  return exists(connection,
                "SELECT 1 FROM bootstrap_tokens WHERE token_hash = ?1 AND used_at IS NULL "
                "AND revoked_at IS NULL AND expires_at > ?2",
                {token_hash, utc(now)}) &&
         !active_administrator_exists(connection);
}

// Creates no tenant or user yet. The checked values are stored in the challenge context, and
// complete_bootstrap reads them from there. The client thus cannot change the slug, name or
// address between the two calls.
AuthCeremony HumanIdentityService::begin_bootstrap(const std::string& token,
                                                   const std::string& tenant_slug,
                                                   const std::string& tenant_display_name,
                                                   const std::string& email,
                                                   const std::string& display_name,
                                                   const Timestamp& now) const {
  const std::string normalized_email = normalize_email(email);
  if (!valid_slug(tenant_slug)) throw BootstrapError("tenant slug is invalid");
  std::optional<std::string> tenant_name = bounded_name(tenant_display_name);
  if (!tenant_name) throw BootstrapError("tenant display name is invalid");
  std::optional<std::string> admin_name = bounded_name(display_name);
  if (!admin_name) throw BootstrapError("administrator display name is invalid");

  // The context receives this digest, so the plain token does not reach the challenge table.
  const std::string token_hash = session_digest(kBootstrapTokenLabel, token);
  Connection connection = database_.connect();
  if (!bootstrap_token_active(connection, token_hash, now)) {
    throw BootstrapError("bootstrap token is inactive");
  }
  // Chosen before the user exists because the passkey is registered for this id.
  // complete_bootstrap must insert the user under the same id, so it travels in the context.
  const std::string user_id = random_uuid4();
  Json context = {{"token_hash", token_hash},
                  {"tenant_slug", tenant_slug},
                  {"tenant_display_name", *tenant_name},
                  {"email", normalized_email},
                  {"display_name", *admin_name},
                  {"user_id", user_id}};
  std::string challenge;
  AuthCeremony ceremony = create_challenge(connection, "bootstrap", std::nullopt, std::nullopt,
                                           context, now, &challenge);
  // The empty last argument is the list of credentials the user already has; a new user has none.
  ceremony.options =
      passkeys_->registration_options(user_id, normalized_email, *admin_name, challenge, {});
  return ceremony;
}

// Finishes bootstrap by creating the tenant, its administrator with a passkey, the platform owner
// row, recovery codes and a session, all or nothing. The token is required a second time, so
// knowing the challenge id is not enough.
SessionIssue HumanIdentityService::complete_bootstrap(const std::string& token,
                                                      const std::string& challenge_id,
                                                      const Json& response,
                                                      const Timestamp& now) const {
  Connection connection = database_.connect();
  Challenge challenge = load_challenge(connection, challenge_id, "bootstrap", now);
  // These are references into challenge.context, which must stay unchanged until the end of the
  // method.
  const std::string& token_hash = context_member(challenge.context, "token_hash");
  const std::string& slug = context_member(challenge.context, "tenant_slug");
  const std::string& tenant_name = context_member(challenge.context, "tenant_display_name");
  const std::string& email = context_member(challenge.context, "email");
  const std::string& display_name = context_member(challenge.context, "display_name");
  const std::string& user_id = context_member(challenge.context, "user_id");
  if (!constant_time_equal(session_digest(kBootstrapTokenLabel, token), token_hash)) {
    throw BootstrapError("bootstrap token does not match the challenge");
  }
  // Asked again because minutes may have passed since begin_bootstrap, and it saves verifying a
  // passkey for a dead token. The UPDATE in the transaction below remains the deciding check.
  if (!bootstrap_token_active(connection, token_hash, now)) {
    throw BootstrapError("bootstrap token is inactive");
  }

  RegistrationVerification passkey;
  try {
    // Whatever the adapter throws becomes one ChallengeError, so the caller does not see why
    // verification failed.
    passkey = passkeys_->verify_registration(response, challenge.challenge);
  } catch (const std::exception&) {
    throw ChallengeError("passkey registration verification failed");
  }

  const std::string tenant_id = random_uuid4();
  const std::string now_text = utc(now);
  // Starts after verification, so no transaction is open during it. For that reason both the
  // challenge and the token are tested again by the conditional UPDATEs that follow.
  Transaction transaction(connection);
  consume_challenge(connection, challenge_id, now);
  connection
      .prepare(
          "UPDATE bootstrap_tokens SET used_at = ?1 WHERE token_hash = ?2 AND used_at IS NULL "
          "AND revoked_at IS NULL AND expires_at > ?1")
      .bind(1, now_text)
      .bind(2, token_hash)
      .run();
  // If two tokens are being completed at once, the later one finds the administrator created by
  // the earlier one and stops here. This check has to come before insert_user, which adds an
  // active administrator itself.
  if (connection.changes() != 1 || active_administrator_exists(connection)) {
    throw BootstrapError("bootstrap token is no longer active");
  }
  // Gives a clear error for a taken slug. The slug was checked for form in begin_bootstrap but not
  // for being free.
  if (exists(connection, "SELECT 1 FROM tenants WHERE slug = ?1", {slug})) {
    throw BootstrapError("tenant slug is already in use");
  }
  connection
      .prepare(
          "INSERT INTO tenants (tenant_id, slug, display_name, status, created_at) "
          "VALUES (?1, ?2, ?3, 'active', ?4)")
      .bind(1, tenant_id)
      .bind(2, slug)
      .bind(3, tenant_name)
      .bind(4, now_text)
      .run();
  insert_user(connection, tenant_id, user_id, email, display_name, "admin", now_text);
  insert_passkey(connection, tenant_id, user_id, passkey, "Initial passkey", now_text);
  // Makes the first administrator the platform owner. is_active_administrator looks for this row
  // when the owner's projection into another network is judged.
  connection
      .prepare(
          "INSERT INTO platform_owners (singleton, home_tenant_id, user_id, created_at) "
          "VALUES (1, ?1, ?2, ?3)")
      .bind(1, tenant_id)
      .bind(2, user_id)
      .bind(3, now_text)
      .run();
  std::vector<std::string> codes = store_recovery_codes(connection, tenant_id, user_id, now);
  // Must follow insert_user, because issue_session reads the user and tenant rows just written.
  SessionIssue issue = issue_session(connection, tenant_id, user_id, now);
  transaction.commit();
  // The plain codes are attached after the commit. This answer is the only place they appear,
  // since the table holds just their digests.
  issue.recovery_codes = std::move(codes);
  return issue;
}

// Adds kRecoveryCodeCount new codes and returns them in plain form. Existing codes are not
// touched. It belongs in the caller's transaction, so a person never gets codes for an account
// that was not committed.
std::vector<std::string> HumanIdentityService::store_recovery_codes(Connection& connection,
                                                                    const std::string& tenant_id,
                                                                    const std::string& user_id,
                                                                    const Timestamp& now) const {
  std::vector<std::string> codes;
  Statement insert = connection.prepare(
      "INSERT INTO recovery_codes (tenant_id, user_id, code_hash, created_at) VALUES (?1, ?2, ?3, "
      "?4)");
  // Tenant, user and time are bound once and reused by every run; only the digest changes in the
  // loop.
  insert.bind(1, tenant_id).bind(2, user_id).bind(4, utc(now));
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    // 16 random bytes give a code of 22 characters.
    codes.push_back(base64url_encode(random_bytes(16)));
    insert.bind(3, recovery_digest(codes.back()));
    insert.run();
  }
  return codes;
}

// ---------------------------------------------------------------------------
// Passkey sign-in

AuthCeremony HumanIdentityService::begin_authentication(const std::string& tenant_slug,
                                                        const std::string& email,
                                                        const Timestamp& now) const {
  const std::string normalized_email = normalize_email(email);
  Connection connection = database_.connect();
  Statement user = connection.prepare(
      "SELECT u.tenant_id, u.user_id FROM users u JOIN tenants t ON t.tenant_id = u.tenant_id "
      "WHERE t.slug = ?1 AND t.status = 'active' AND u.email = ?2 AND u.status = 'active'");
  user.bind(1, tenant_slug).bind(2, normalized_email);
  // An unknown network, an unknown address, an inactive account and, further down, an account
  // without passkeys share this message.
  if (!user.step()) throw ChallengeError("authentication cannot be started");
  const std::string tenant_id = user.text(0);
  const std::string user_id = user.text(1);
  std::vector<std::string> credential_ids;
  Statement passkeys = connection.prepare(
      "SELECT credential_id FROM passkey_credentials WHERE tenant_id = ?1 AND user_id = ?2 "
      "AND revoked_at IS NULL ORDER BY created_at, credential_id");
  passkeys.bind(1, tenant_id).bind(2, user_id);
  while (passkeys.step()) credential_ids.push_back(passkeys.text(0));
  if (credential_ids.empty()) throw ChallengeError("authentication cannot be started");

  std::string challenge;
  // Tenant and user are stored with the challenge. complete_authentication takes the identity from
  // there and asks the client only for the challenge id and the response.
  AuthCeremony ceremony = create_challenge(connection, "authentication", tenant_id, user_id,
                                           Json::object(), now, &challenge);
  ceremony.options = passkeys_->authentication_options(challenge, credential_ids);
  return ceremony;
}

// Signs in with a passkey. The challenge decides who is signing in, the response names one of that
// user's credentials, and the adapter verifies it against the stored key. Then one transaction
// spends the challenge, moves the counter and issues the session.
SessionIssue HumanIdentityService::complete_authentication(const std::string& challenge_id,
                                                           const Json& response,
                                                           const Timestamp& now) const {
  Connection connection = database_.connect();
  Challenge challenge = load_challenge(connection, challenge_id, "authentication", now);
  // The two columns may be null in the table, as they are for bootstrap, so they are checked
  // before being dereferenced below.
  if (!challenge.tenant_id || challenge.tenant_id->empty() || !challenge.user_id ||
      challenge.user_id->empty()) {
    throw ChallengeError("passkey challenge identity is incomplete");
  }
  std::string credential_id;
  try {
    // This id comes from a response that is not verified yet, so it serves only to look up the
    // key. The query also demands the challenge's tenant and user, which rules out naming another
    // person's credential.
    credential_id = passkeys_->response_credential_id(response);
  } catch (const std::exception&) {
    throw ChallengeError("passkey assertion has no valid credential");
  }
  Statement stored = connection.prepare(
      "SELECT public_key, sign_count FROM passkey_credentials WHERE tenant_id = ?1 "
      "AND user_id = ?2 AND credential_id = ?3 AND revoked_at IS NULL");
  stored.bind(1, *challenge.tenant_id).bind(2, *challenge.user_id).bind(3, credential_id);
  if (!stored.step()) throw ChallengeError("passkey assertion credential is unavailable");
  const std::string public_key = stored.text(0);
  const int64_t sign_count = stored.integer(1);
  // Ends the read before the transaction starts on the same connection.
  stored.reset();

  AuthenticationVerification verified;
  try {
    verified =
        passkeys_->verify_authentication(response, challenge.challenge, public_key, sign_count);
  } catch (const std::exception&) {
    throw ChallengeError("passkey assertion verification failed");
  }
  // Ties the verified result to the credential whose key was loaded, since the counter update
  // below uses that id.
  if (verified.credential_id != credential_id) {
    throw ChallengeError("passkey assertion credential does not match");
  }

  Transaction transaction(connection);
  // Spent before the counter moves. If the counter update or the session is then refused, nothing
  // is committed and the challenge stays open until it expires.
  consume_challenge(connection, challenge_id, now);
  // The counter only moves forward, also against a concurrent sign-in that
  // verified against the same stored value.
  connection
      .prepare(
          "UPDATE passkey_credentials SET sign_count = ?1, last_used_at = ?2 "
          "WHERE tenant_id = ?3 AND credential_id = ?4 AND revoked_at IS NULL "
          "AND (sign_count < ?1 OR (sign_count = 0 AND ?1 = 0))")
      .bind(1, verified.new_sign_count)
      .bind(2, utc(now))
      .bind(3, *challenge.tenant_id)
      .bind(4, credential_id)
      .run();
  // Say the stored count is 5 and two sign-ins both verify with 6. The first sets 6; the second
  // finds 6 < 6 false, changes no row and is refused. A passkey that always reports 0 passes
  // through the second half of the condition. A credential revoked since it was read also ends
  // here.
  if (connection.changes() != 1) throw ChallengeError("passkey assertion verification failed");
  SessionIssue issue = issue_session(connection, *challenge.tenant_id, *challenge.user_id, now);
  transaction.commit();
  return issue;
}

// ---------------------------------------------------------------------------
// Invitations

HumanInviteIssue HumanIdentityService::issue_human_invite(
    const SessionPrincipal& principal, const std::string& email, const std::string& display_name,
    const std::string& role, const Timestamp& now, int lifetime_seconds) const {
  // A first check on the principal alone, which refuses early without opening the database. The
  // same capability is checked against current rows inside the transaction.
  identity::require_capability(principal, principal.tenant_id, Capability::MANAGE);
  // Tested before anything is written, because an invitation is not issued without its audit
  // entry.
  if (audit_ == nullptr) throw HumanInviteError("human invite audit is unavailable");
  const std::string normalized_email = normalize_email(email);
  std::optional<std::string> name = bounded_name(display_name);
  if (!name) throw HumanInviteError("invite display name is invalid");
  if (role != "responder" && role != "admin") {
    throw HumanInviteError("invite role must be responder or admin");
  }
  if (lifetime_seconds < 60 || lifetime_seconds > 3600) {
    throw HumanInviteError("invite ttl must be between 60 and 3600 seconds");
  }

  HumanInviteIssue issue;
  issue.invite_id = random_uuid4();
  // The plain token is returned to the administrator; the row stores only its digest, by which
  // begin_human_invite later finds the invitation.
  issue.token = random_token();
  issue.role = role;
  issue.expires_at = plus_seconds(now, lifetime_seconds);
  const std::string now_text = utc(now);
  const std::string expires_text = utc(issue.expires_at);

  Connection connection = database_.connect();
  Transaction transaction(connection);
  // Comes first in the transaction, so an administrator who was demoted or signed out since
  // authentication can no longer invite.
  require_current_capability(connection, principal, Capability::MANAGE, now);
  // A user with this address blocks the invitation whatever the user's status. An earlier
  // invitation blocks only while it is open: once consumed, revoked or expired, a new one may be
  // issued.
  if (exists(connection, "SELECT 1 FROM users WHERE tenant_id = ?1 AND email = ?2",
             {principal.tenant_id, normalized_email}) ||
      exists(connection,
             "SELECT 1 FROM human_invites WHERE tenant_id = ?1 AND email = ?2 "
             "AND consumed_at IS NULL AND revoked_at IS NULL AND expires_at > ?3",
             {principal.tenant_id, normalized_email, now_text})) {
    throw HumanInviteError("invite identity is already active");
  }
  connection
      .prepare(
          "INSERT INTO human_invites (invite_id, tenant_id, token_hash, email, display_name, role, "
          "created_by, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
      .bind(1, issue.invite_id)
      .bind(2, principal.tenant_id)
      .bind(3, session_digest(kInviteTokenLabel, issue.token))
      .bind(4, normalized_email)
      .bind(5, *name)
      .bind(6, role)
      .bind(7, principal.user_id)
      .bind(8, now_text)
      .bind(9, expires_text)
      .run();
  // Written through the same connection before the commit, so the invitation and its audit entry
  // are stored together or not at all. The entry names the invitation by id and leaves out the
  // address and the token.
  audit_->append(connection, principal.tenant_id, "human_invite.issued", "user", principal.user_id,
                 "human_invite", issue.invite_id,
                 Json{{"expires_at", expires_text}, {"role", role}}, now.to_utc());
  transaction.commit();
  return issue;
}

// Starts accepting an invitation. It does not consume the invitation, so a person who cancels the
// passkey prompt can begin again. Each call stores a new challenge with a new user id.
AuthCeremony HumanIdentityService::begin_human_invite(const std::string& token,
                                                      const Timestamp& now) const {
  const std::string now_text = utc(now);
  Connection connection = database_.connect();
  Statement invite = connection.prepare(
      "SELECT i.invite_id, i.email, i.display_name, i.expires_at FROM human_invites i "
      "JOIN tenants t ON t.tenant_id = i.tenant_id WHERE i.token_hash = ?1 "
      "AND i.consumed_at IS NULL AND i.revoked_at IS NULL AND i.expires_at > ?2 "
      "AND t.status = 'active'");
  invite.bind(1, session_digest(kInviteTokenLabel, token)).bind(2, now_text);
  if (!invite.step()) throw HumanInviteError("human invite is inactive");
  const std::string invite_id = invite.text(0);
  const std::string email = invite.text(1);
  const std::string display_name = invite.text(2);
  const Timestamp invite_expires = stored_time(invite.text(3));
  // Finishes the read on this connection before the insert below.
  invite.reset();

  AuthCeremony ceremony;
  // Stored with the challenge, because the passkey is registered for this id and
  // complete_human_invite must create the user under it.
  const std::string user_id = random_uuid4();
  ceremony.challenge_id = random_uuid4();
  // A challenge never outlives its invitation. With 100 seconds left on the invitation and a
  // challenge lifetime of 300, the challenge gets 100.
  ceremony.expires_at = std::min(invite_expires, plus_seconds(now, options_.challenge_ttl_seconds));
  const std::string challenge = random_bytes(32);
  connection
      .prepare(
          "INSERT INTO human_invite_challenges (challenge_id, invite_id, user_id, challenge_b64, "
          "created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, ceremony.challenge_id)
      .bind(2, invite_id)
      .bind(3, user_id)
      .bind(4, padded_base64url(challenge))
      .bind(5, now_text)
      .bind(6, utc(ceremony.expires_at))
      .run();
  ceremony.options = passkeys_->registration_options(user_id, email, display_name, challenge, {});
  return ceremony;
}

// Turns an open invitation into a user with a passkey, recovery codes and a session. Address, name
// and role come from the invitation row, not from the request, so the invited person cannot choose
// a stronger role.
SessionIssue HumanIdentityService::complete_human_invite(const std::string& token,
                                                         const std::string& challenge_id,
                                                         const Json& response,
                                                         const Timestamp& now) const {
  if (audit_ == nullptr) throw HumanInviteError("human invite audit is unavailable");
  const std::string now_text = utc(now);
  const char* inactive = "human invite challenge is inactive";
  Connection connection = database_.connect();
  // Finds the challenge only together with the token of its own invitation. Column 8 combines the
  // checks for used, revoked and expired into one value, so these cases and an unknown pair end in
  // the same error.
  Statement row = connection.prepare(
      "SELECT c.user_id, c.challenge_b64, i.invite_id, i.tenant_id, i.email, i.display_name, "
      "i.role, i.created_by, "
      "c.consumed_at IS NULL AND i.consumed_at IS NULL AND i.revoked_at IS NULL "
      "AND c.expires_at > ?3 AND i.expires_at > ?3 "
      "FROM human_invite_challenges c JOIN human_invites i ON i.invite_id = c.invite_id "
      "JOIN tenants t ON t.tenant_id = i.tenant_id "
      "WHERE c.challenge_id = ?1 AND i.token_hash = ?2 AND t.status = 'active'");
  row.bind(1, challenge_id).bind(2, session_digest(kInviteTokenLabel, token)).bind(3, now_text);
  if (!row.step() || row.integer(8) == 0) throw HumanInviteError(inactive);
  const std::string user_id = row.text(0);
  std::optional<std::string> challenge = decode_padded_base64url(row.text(1));
  const std::string invite_id = row.text(2);
  const std::string tenant_id = row.text(3);
  const std::string email = row.text(4);
  const std::string display_name = row.text(5);
  const std::string role = row.text(6);
  const std::string issuer = row.text(7);
  // Every column has been copied out by now, so the statement can be released before the
  // transaction.
  row.reset();
  if (!challenge) throw HumanInviteError(inactive);

  RegistrationVerification passkey;
  try {
    passkey = passkeys_->verify_registration(response, *challenge);
  } catch (const std::exception&) {
    throw HumanInviteError("invite passkey verification failed");
  }

  // Verification is done, so the state read earlier may be out of date. The two UPDATEs below
  // repeat the conditions and settle which request wins.
  Transaction transaction(connection);
  const char* spent = "human invite was already consumed or expired";
  connection
      .prepare(
          "UPDATE human_invite_challenges SET consumed_at = ?1 "
          "WHERE challenge_id = ?2 AND consumed_at IS NULL AND expires_at > ?1")
      .bind(1, now_text)
      .bind(2, challenge_id)
      .run();
  if (connection.changes() != 1) throw HumanInviteError(spent);
  // Consuming the challenge alone would not be enough: one invitation can have several open
  // challenges, for example from two browser tabs. Whoever consumes the invitation first wins, and
  // the other attempt changes no row here.
  connection
      .prepare(
          "UPDATE human_invites SET consumed_at = ?1 WHERE invite_id = ?2 AND consumed_at IS NULL "
          "AND revoked_at IS NULL AND expires_at > ?1")
      .bind(1, now_text)
      .bind(2, invite_id)
      .run();
  if (connection.changes() != 1) throw HumanInviteError(spent);
  // An invitation is only as good as its issuer's present authority. If the issuer has been
  // demoted or disabled since, the person cannot join, even though the invitation has not expired.
  if (!is_active_administrator(connection, tenant_id, issuer)) {
    throw HumanInviteError("human invite issuer is no longer authorized");
  }
  // Checked again because a user with this address may have been created after the invitation was
  // issued. The credential id must be new within the tenant too.
  if (exists(connection, "SELECT 1 FROM users WHERE tenant_id = ?1 AND email = ?2",
             {tenant_id, email}) ||
      exists(connection,
             "SELECT 1 FROM passkey_credentials WHERE tenant_id = ?1 AND credential_id = ?2",
             {tenant_id, passkey.credential_id})) {
    throw HumanInviteError("invite identity is already active");
  }
  insert_user(connection, tenant_id, user_id, email, display_name, role, now_text);
  insert_passkey(connection, tenant_id, user_id, passkey, "Invited passkey", now_text);
  std::vector<std::string> codes = store_recovery_codes(connection, tenant_id, user_id, now);
  // Part of the same transaction, with the new user as the actor.
  audit_->append(connection, tenant_id, "human_invite.accepted", "user", user_id, "human_invite",
                 invite_id, Json{{"role", role}}, now.to_utc());
  SessionIssue issue;
  // Needs the user row inserted above. A refusal is turned into HumanInviteError, so callers of
  // the invitation flow have one error type for it.
  try {
    issue = issue_session(connection, tenant_id, user_id, now);
  } catch (const SessionError& error) {
    throw HumanInviteError(error.what());
  }
  transaction.commit();
  issue.recovery_codes = std::move(codes);
  return issue;
}

// ---------------------------------------------------------------------------
// Extra passkeys

AuthCeremony HumanIdentityService::begin_passkey_registration(const SessionPrincipal& principal,
                                                              const Timestamp& now) const {
  // Starts adding a passkey for someone already signed in. The credentials the user still holds
  // are given to the adapter as the last argument, which the flows for new users leave empty.
  Connection connection = database_.connect();
  std::vector<std::string> existing;
  Statement passkeys = connection.prepare(
      "SELECT credential_id FROM passkey_credentials WHERE tenant_id = ?1 AND user_id = ?2 "
      "AND revoked_at IS NULL ORDER BY created_at, credential_id");
  passkeys.bind(1, principal.tenant_id).bind(2, principal.user_id);
  while (passkeys.step()) existing.push_back(passkeys.text(0));
  passkeys.reset();
  std::string challenge;
  // Bound to the principal's tenant and user, which the complete call compares with whoever is
  // signed in then.
  AuthCeremony ceremony = create_challenge(connection, "registration", principal.tenant_id,
                                           principal.user_id, Json::object(), now, &challenge);
  ceremony.options = passkeys_->registration_options(principal.user_id, principal.email,
                                                     principal.display_name, challenge, existing);
  return ceremony;
}

std::string HumanIdentityService::complete_passkey_registration(const SessionPrincipal& principal,
                                                                const std::string& challenge_id,
                                                                const Json& response,
                                                                const std::string& label,
                                                                const Timestamp& now) const {
  Connection connection = database_.connect();
  Challenge challenge = load_challenge(connection, challenge_id, "registration", now);
  // An absent tenant or user in the challenge compares unequal to any string, so such a challenge
  // is refused as well. This happens before the challenge is consumed, so a stranger's attempt
  // does not spend it.
  if (challenge.tenant_id != principal.tenant_id || challenge.user_id != principal.user_id) {
    throw HumanAuthorizationError("passkey challenge belongs to another principal");
  }
  // Checked before verification and consumption, so a bad label does not cost the person the
  // challenge.
  std::optional<std::string> trimmed_label = bounded_name(label);
  if (!trimmed_label) throw ChallengeError("passkey label is invalid");
  RegistrationVerification passkey;
  try {
    passkey = passkeys_->verify_registration(response, challenge.challenge);
  } catch (const std::exception&) {
    throw ChallengeError("passkey registration verification failed");
  }
  Transaction transaction(connection);
  consume_challenge(connection, challenge_id, now);
  // Covers the whole tenant, revoked credentials included, so a revoked passkey cannot be
  // registered again under the same id.
  if (exists(connection,
             "SELECT 1 FROM passkey_credentials WHERE tenant_id = ?1 AND credential_id = ?2",
             {principal.tenant_id, passkey.credential_id})) {
    throw ChallengeError("passkey credential is already registered");
  }
  insert_passkey(connection, principal.tenant_id, principal.user_id, passkey, *trimmed_label,
                 utc(now));
  transaction.commit();
  return passkey.credential_id;
}

// ---------------------------------------------------------------------------
// Recovery

SessionIssue HumanIdentityService::recover_session(const std::string& tenant_slug,
                                                   const std::string& email,
                                                   const std::string& recovery_code,
                                                   const Timestamp& now) const {
  // Signs in with a one-time recovery code in place of a passkey. The answer carries a session but
  // no new codes, and the user's other unused codes stay valid.
  const std::string normalized_email = normalize_email(email);
  // Spaces around a pasted code are dropped; its letter case is kept, because base64url
  // distinguishes case. The lookup compares digests, so the plain code does not appear in the
  // query.
  const std::string code_hash = recovery_digest(trim(recovery_code));
  const char* invalid = "recovery credentials are invalid";
  Connection connection = database_.connect();
  Transaction transaction(connection);
  // The code must be unused and belong to this very user in this network, so a valid code with
  // another person's address finds nothing.
  Statement owner = connection.prepare(
      "SELECT u.tenant_id, u.user_id FROM tenants t JOIN users u ON u.tenant_id = t.tenant_id "
      "JOIN recovery_codes r ON r.tenant_id = u.tenant_id AND r.user_id = u.user_id "
      "WHERE t.slug = ?1 AND t.status = 'active' AND u.email = ?2 AND u.status = 'active' "
      "AND r.code_hash = ?3 AND r.used_at IS NULL");
  owner.bind(1, tenant_slug).bind(2, normalized_email).bind(3, code_hash);
  // A wrong network, address or code, and a code already used, cannot be told apart by this
  // message.
  if (!owner.step()) throw SessionError(invalid);
  const std::string tenant_id = owner.text(0);
  const std::string user_id = owner.text(1);
  owner.reset();
  connection
      .prepare(
          "UPDATE recovery_codes SET used_at = ?1 WHERE tenant_id = ?2 AND code_hash = ?3 "
          "AND used_at IS NULL")
      .bind(1, utc(now))
      .bind(2, tenant_id)
      .bind(3, code_hash)
      .run();
  // The used_at condition in the UPDATE makes a code work once: if it was spent in the meantime,
  // no row changes and no session is issued.
  if (connection.changes() != 1) throw SessionError(invalid);
  // Issued in the same transaction as spending the code, so if the session is refused, the code is
  // not used up.
  SessionIssue issue = issue_session(connection, tenant_id, user_id, now);
  transaction.commit();
  return issue;
}

}  // namespace varnholt::identity
