/*
 * Issues, claims and revokes the grants through which a device gets its first credential, and
 * lists a tenant's devices. Each service method renders `now` once as UTC text and uses that for
 * stored times and expiry comparisons, so one call judges everything at a single instant. The
 * state is in the database: a grant starts open and ends used or revoked, and conditional UPDATEs
 * keep it from leaving the open state twice. The claim and the revocations of credentials and
 * devices span several statements and so run in a transaction, which undoes its writes unless
 * commit is reached.
 */
#include "appliance/enrollment/enrollment_service.h"

#include <algorithm>

#include "appliance/data/store.h"
#include "base/digest.h"
#include "base/sqlite.h"
#include "base/unicode.h"

namespace varnholt::enrollment {

using appliance::parse_utc;
using appliance::utc_text;

namespace {

constexpr int64_t kMinute = 60;
constexpr int64_t kDay = 86400;

// A secret or token: 32 random bytes, base64url without padding.
std::string random_token() {
  // 32 bytes are 256 bits at 6 bits per character, so the text has 43 characters and fits the 32
  // to 128 that claim_grant accepts. Device secrets come from here as well as grant tokens.
  return base64url_encode(random_bytes(32));
}

// A NULL column stays empty; text that is present has to parse.
std::optional<Timestamp> optional_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_utc(*text);
}

}  // namespace

void require_identifier(const std::string& value, const char* label) {
  if (!is_enrollment_identifier(value)) throw ValueError(std::string(label) + " is invalid");
}

// Compares ASCII ranges by hand, so the answer does not depend on the locale and bytes of
// non-ASCII letters fail. Accepted characters take one byte each, which makes size() the character
// count: "mac-01.lab" passes, "mac 01" does not.
bool is_enrollment_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

DeviceEnrollmentService::DeviceEnrollmentService(const appliance::StandaloneDatabase& database,
                                                 const AesGcmDeviceCredentialCipher& cipher)
    : database_(database), cipher_(cipher) {}

// The token is returned in plain form while only its hash goes into the row. The tenant check and
// the insert are one INSERT ... SELECT, so the tenant cannot become inactive between them.
EnrollmentGrant DeviceEnrollmentService::issue_grant(
    const std::string& tenant_id, const std::string& created_by, const Timestamp& now,
    std::chrono::seconds expires_in, const std::optional<std::string>& expected_device_id) const {
  const std::string now_text = utc_text(now);
  require_identifier(tenant_id, "tenant identity");
  require_identifier(created_by, "grant creator");
  if (expected_device_id) require_identifier(*expected_device_id, "expected device identity");
  // Both ends are allowed: 300 and 86400 seconds pass, 299 and 86401 throw.
  if (expires_in.count() < 5 * kMinute || expires_in.count() > kDay) {
    throw ValueError("enrollment grants must expire between 5 minutes and 24 hours");
  }
  std::string token = random_token();
  const std::string token_id = random_uuid4();
  // Counts from the text that is stored as created_at, so the two stored times lie exactly
  // `expires_in` apart. The default of 15 minutes adds 900,000,000 microseconds.
  const Timestamp expires_at = parse_utc(now_text).plus_micros(expires_in.count() * 1'000'000);

  sqlite::Connection connection = database_.connect();
  sqlite::Statement insert = connection.prepare(
      "INSERT INTO enrollment_tokens (token_id, tenant_id, token_hash, expected_device_id,"
      " created_by, created_at, expires_at)"
      " SELECT ?1, tenant_id, ?2, ?3, ?4, ?5, ?6 FROM tenants"
      " WHERE tenant_id = ?7 AND status = 'active'");
  insert.bind(1, token_id)
      .bind(2, sha256_hex(token))
      .bind(3, expected_device_id)
      .bind(4, created_by)
      .bind(5, now_text)
      .bind(6, utc_text(expires_at))
      .bind(7, tenant_id)
      .run();
  // An unknown or inactive tenant selects no row, so nothing is inserted and the count is 0.
  if (connection.changes() != 1) throw EnrollmentError("active organization not found");
  return EnrollmentGrant{token_id, std::move(token), expires_at, expected_device_id};
}

// The join on password_version drops grants issued before a password change, and a grant without
// an account row matches nothing. This read is outside the claim's transaction, so claim_grant
// tests the account again for itself.
AccountEnrollmentContext DeviceEnrollmentService::account_context_for_grant(
    const std::string& token, const Timestamp& now) const {
  const std::string now_text = utc_text(now);
  sqlite::Connection connection = database_.connect();
  sqlite::Statement query = connection.prepare(
      "SELECT g.account_id, g.tenant_id, t.display_name FROM enrollment_tokens e"
      " JOIN account_enrollment_grants g ON g.token_id = e.token_id AND g.tenant_id = e.tenant_id"
      " JOIN endpoint_accounts a ON a.tenant_id = g.tenant_id AND a.account_id = g.account_id"
      " JOIN tenants t ON t.tenant_id = e.tenant_id"
      " WHERE e.token_hash = ?1 AND e.expires_at > ?2 AND e.revoked_at IS NULL"
      " AND a.status = 'active' AND a.setup_completed_at IS NOT NULL"
      " AND a.password_version = g.password_version AND t.status = 'active'");
  query.bind(1, sha256_hex(token)).bind(2, now_text);
  // One error stands for an unknown token, an expired grant and an inactive account alike, so the
  // caller cannot tell which it was.
  if (!query.step()) throw EnrollmentError("account enrollment context is unavailable");
  return AccountEnrollmentContext{query.text(0), query.text(1), query.text(2)};
}

// Validates the arguments, prepares a new credential, then checks the grant and its account under
// the write lock. From there an unused grant creates the device, while a used one can only hand
// back the credential it created before.
EnrolledDeviceCredential DeviceEnrollmentService::claim_grant(
    const std::string& token, const std::string& device_id, const std::string& display_name,
    const std::string& platform, const Timestamp& now,
    std::chrono::seconds credential_lifetime) const {
  const std::string now_text = utc_text(now);
  require_identifier(device_id, "device identity");
  // The trimmed name is the one stored and the one compared on resume, so a retry may differ in
  // surrounding blanks.
  const std::string name(trim(display_name));
  // Counts code points, not bytes: 100 accented letters of two UTF-8 bytes each still pass.
  if (name.empty() || lenient_code_point_length(name) > 100) {
    throw ValueError("device display name must contain between 1 and 100 characters");
  }
  if (platform != "macos") throw ValueError("device platform is not supported");
  // Throws EnrollmentError rather than ValueError, so a token of impossible length is refused as a
  // bad grant and not as a malformed argument.
  if (token.size() < 32 || token.size() > 128) throw EnrollmentError("enrollment grant is invalid");
  if (credential_lifetime.count() < kDay || credential_lifetime.count() > 365 * kDay) {
    throw ValueError("device credential lifetime must be between 1 and 365 days");
  }

  // Everything random and every sealing happens before the write lock.
  const std::string token_hash = sha256_hex(token);
  // The id exists before the sealing because encrypt() takes it, and the resume below passes the
  // stored id to resolve(). On a resume this new id, secret and expiry are simply dropped.
  const std::string credential_id = random_uuid4();
  std::string fresh = random_token();
  SecretBuffer secret = SecretBuffer::adopt(fresh);
  const EncryptedCredential sealed = cipher_.encrypt(credential_id, secret.view());
  const Timestamp expires_at =
      parse_utc(now_text).plus_micros(credential_lifetime.count() * 1'000'000);

  const char* const kUnavailable = "enrollment grant is invalid or expired";
  sqlite::Connection connection = database_.connect();
  // Takes the write lock before the grant is read. A second claim of the same grant therefore
  // waits, then finds used_at set and goes down the resume path.
  sqlite::Transaction transaction(connection);

  std::string token_id, tenant_id;
  std::optional<std::string> expected_device, used_at, claimed_device;
  {
    // The block ends the statement before the writes below; what they need is copied out first.
    sqlite::Statement grant = connection.prepare(
        "SELECT e.token_id, e.tenant_id, e.expected_device_id, e.expires_at, e.used_at,"
        " e.revoked_at, e.claimed_device_id, t.status FROM enrollment_tokens e"
        " JOIN tenants t ON t.tenant_id = e.tenant_id WHERE e.token_hash = ?1");
    grant.bind(1, token_hash);
    if (!grant.step()) throw EnrollmentError(kUnavailable);
    token_id = grant.text(0);
    tenant_id = grant.text(1);
    expected_device = grant.optional_text(2);
    used_at = grant.optional_text(4);
    claimed_device = grant.optional_text(6);
    // Times are compared as text, which relies on both sides being written by utc_text. A grant
    // expiring at exactly `now` is already refused, as in the SQL of account_context_for_grant. A
    // set used_at is no reason to refuse here, since the resume branch judges it.
    if (grant.text(7) != "active" || !grant.is_null(5) || grant.text(3) <= now_text ||
        (expected_device && *expected_device != device_id)) {
      throw EnrollmentError(kUnavailable);
    }
  }
  {
    // The LEFT JOIN matters: with an inner join, a grant whose account is gone would give no row
    // and pass as a grant without an account. As written, the missing account yields a row whose
    // value is 0, because IS NOT NULL is false for it.
    sqlite::Statement authority = connection.prepare(
        "SELECT a.status = 'active' AND a.setup_completed_at IS NOT NULL"
        " AND a.password_version = g.password_version"
        " FROM account_enrollment_grants g LEFT JOIN endpoint_accounts a"
        " ON a.tenant_id = g.tenant_id AND a.account_id = g.account_id WHERE g.token_id = ?1");
    authority.bind(1, token_id);
    // No row means the grant is not tied to an account and needs no further authority. A row must
    // hold true; 0 and NULL, which a NULL status or password version can give, both refuse.
    if (authority.step() && (authority.is_null(0) || authority.integer(0) == 0)) {
      throw EnrollmentError("account enrollment authority is no longer active");
    }
  }

  if (used_at) {
    // Resume: the same device details, a device never seen by the collector
    // authenticator, and its first credential still usable.
    if (claimed_device != device_id) throw EnrollmentError(kUnavailable);
    sqlite::Statement device = connection.prepare(
        "SELECT display_name, platform, status, last_seen_at FROM devices"
        " WHERE tenant_id = ?1 AND device_id = ?2");
    device.bind(1, tenant_id).bind(2, device_id);
    if (!device.step() || device.text(0) != name || device.text(1) != platform ||
        device.text(2) != "active" || !device.is_null(3)) {
      throw EnrollmentError(kUnavailable);
    }
    // Usability is computed as a column instead of filtered in WHERE. Filtering would skip a
    // revoked first credential and pick a later one of the same name; this way the oldest is
    // chosen and then refused.
    sqlite::Statement first = connection.prepare(
        "SELECT credential_id, secret_ciphertext, secret_iv, expires_at,"
        " activated_at IS NOT NULL AND revoked_at IS NULL AND expires_at > ?3"
        " FROM device_credentials WHERE tenant_id = ?1 AND device_id = ?2 AND name = ?4"
        " ORDER BY created_at, credential_id LIMIT 1");
    first.bind(1, tenant_id)
        .bind(2, device_id)
        .bind(3, now_text)
        .bind(4, kInitialEnrollmentCredential);
    if (!first.step() || first.integer(4) == 0) throw EnrollmentError(kUnavailable);
    std::string stored_id = first.text(0);
    SecretBuffer stored = cipher_.resolve(stored_id, first.text(1), first.text(2));
    // The expiry is the stored one, so the lifetime given with the retry has no effect. Nothing
    // was written on this path, so returning without a commit loses nothing.
    return EnrolledDeviceCredential{tenant_id, device_id, std::move(stored_id), std::move(stored),
                                    parse_utc(first.text(3))};
  }

  {
    // Status is not looked at, so a revoked device also blocks its id from being enrolled again in
    // this tenant. The same id in another tenant does not.
    sqlite::Statement exists =
        connection.prepare("SELECT 1 FROM devices WHERE tenant_id = ?1 AND device_id = ?2");
    exists.bind(1, tenant_id).bind(2, device_id);
    if (exists.step()) throw EnrollmentError("device identity is already registered");
  }
  // last_seen_at starts as NULL, which is what keeps the resume open for this device.
  connection
      .prepare(
          "INSERT INTO devices (tenant_id, device_id, display_name, platform, status,"
          " enrolled_at, last_seen_at) VALUES (?1, ?2, ?3, ?4, 'active', ?5, NULL)")
      .bind(1, tenant_id)
      .bind(2, device_id)
      .bind(3, name)
      .bind(4, platform)
      .bind(5, now_text)
      .run();
  // ?7 fills both created_at and activated_at, so the credential counts as active from the moment
  // of the claim.
  connection
      .prepare(
          "INSERT INTO device_credentials (credential_id, tenant_id, device_id, name,"
          " secret_ciphertext, secret_iv, created_at, expires_at, activated_at)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?7)")
      .bind(1, credential_id)
      .bind(2, tenant_id)
      .bind(3, device_id)
      .bind(4, kInitialEnrollmentCredential)
      .bind(5, sealed.ciphertext)
      .bind(6, sealed.iv)
      .bind(7, now_text)
      .bind(8, utc_text(expires_at))
      .run();
  connection
      .prepare(
          "UPDATE enrollment_tokens SET used_at = ?1, claimed_device_id = ?2"
          " WHERE token_id = ?3 AND used_at IS NULL AND revoked_at IS NULL")
      .bind(1, now_text)
      .bind(2, device_id)
      .bind(3, token_id)
      .run();
  // Throwing here leaves before the commit, so the device and credential inserted above are undone
  // with it.
  if (connection.changes() != 1) throw EnrollmentError("enrollment grant is no longer available");
  transaction.commit();
  // The secret is handed out only after the commit, so the caller cannot receive one whose row was
  // rolled back.
  return EnrolledDeviceCredential{tenant_id, device_id, credential_id, std::move(secret),
                                  expires_at};
}

// Sorts in memory after reading all rows, because the order uses case_fold, which the query does
// not apply.
std::vector<DeviceSummary> DeviceEnrollmentService::list_devices(const std::string& tenant_id,
                                                                 const Timestamp& now) const {
  const std::string now_text = utc_text(now);
  require_identifier(tenant_id, "tenant identity");
  sqlite::Connection connection = database_.connect();
  sqlite::Statement query = connection.prepare(
      "SELECT d.device_id, d.display_name, d.platform, d.status, d.enrolled_at, d.last_seen_at,"
      " (SELECT COUNT(*) FROM device_credentials c WHERE c.tenant_id = d.tenant_id"
      "  AND c.device_id = d.device_id AND c.activated_at IS NOT NULL AND c.revoked_at IS NULL"
      "  AND c.expires_at > ?2)"
      " FROM devices d WHERE d.tenant_id = ?1");
  query.bind(1, tenant_id).bind(2, now_text);
  std::vector<std::pair<std::string, DeviceSummary>> rows;
  while (query.step()) {
    DeviceSummary summary{query.text(0),
                          query.text(1),
                          query.text(2),
                          query.text(3),
                          optional_time(query.optional_text(4)),
                          optional_time(query.optional_text(5)),
                          query.integer(6)};
    const std::string& name = summary.display_name;
    // A name that is not valid UTF-8 sorts by its raw bytes instead of being folded. Folding puts
    // "alpha" before "Beta", where byte order would do the reverse. The key is built before
    // `summary`, to which `name` refers, is moved away.
    std::string key = is_valid_utf8(name) ? case_fold(name) : name;
    rows.emplace_back(std::move(key), std::move(summary));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // std::sort is not stable, so the device id settles equal names and keeps the order the same
    // between calls.
    return a.second.device_id < b.second.device_id;
  });
  std::vector<DeviceSummary> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.second));
  return out;
}

// Returns false for a grant that is unknown, used, already revoked or of another tenant. A
// repeated call leaves the first revoked_at as it was.
bool DeviceEnrollmentService::revoke_grant(const std::string& tenant_id,
                                           const std::string& token_id,
                                           const Timestamp& now) const {
  const std::string now_text = utc_text(now);
  require_identifier(tenant_id, "tenant identity");
  sqlite::Connection connection = database_.connect();
  connection
      .prepare(
          "UPDATE enrollment_tokens SET revoked_at = ?1 WHERE tenant_id = ?2 AND token_id = ?3"
          " AND used_at IS NULL AND revoked_at IS NULL")
      .bind(1, now_text)
      .bind(2, tenant_id)
      .bind(3, token_id)
      .run();
  return connection.changes() == 1;
}

bool DeviceEnrollmentService::revoke_credential(const std::string& tenant_id,
                                                const std::string& device_id,
                                                const std::string& credential_id,
                                                const Timestamp& now) const {
  const std::string now_text = utc_text(now);
  require_identifier(tenant_id, "tenant identity");
  require_identifier(device_id, "device identity");
  sqlite::Connection connection = database_.connect();
  // Counting and revoking share one transaction. Otherwise two calls retiring credentials A and B
  // at once could each count the other as the remaining one and leave the device with none.
  sqlite::Transaction transaction(connection);
  sqlite::Statement others = connection.prepare(
      "SELECT COUNT(*) FROM device_credentials WHERE tenant_id = ?1 AND device_id = ?2"
      " AND credential_id <> ?3 AND activated_at IS NOT NULL AND revoked_at IS NULL"
      " AND expires_at > ?4");
  others.bind(1, tenant_id).bind(2, device_id).bind(3, credential_id).bind(4, now_text);
  // The count leaves out the credential being retired, so a device with a single active credential
  // gives 0 and is refused.
  if (!others.step() || others.integer(0) == 0) {
    throw EnrollmentError("credential cannot be retired without an active replacement");
  }
  connection
      .prepare(
          "UPDATE device_credentials SET revoked_at = ?1 WHERE tenant_id = ?2 AND device_id = ?3"
          " AND credential_id = ?4 AND revoked_at IS NULL")
      .bind(1, now_text)
      .bind(2, tenant_id)
      .bind(3, device_id)
      .bind(4, credential_id)
      .run();
  // Read before the next UPDATE, which replaces the connection's change count.
  const bool changed = connection.changes() == 1;
  // A live rotation delivering this credential would have the device
  // install one that can never sign: it ends with the credential.
  connection
      .prepare(
          "UPDATE device_credential_rotations SET status = 'cancelled', cancelled_at = ?1,"
          " envelope_ciphertext = NULL, envelope_iv = NULL WHERE tenant_id = ?2"
          " AND device_id = ?3 AND replacement_credential_id = ?4"
          " AND status IN ('pending', 'delivered')")
      .bind(1, now_text)
      .bind(2, tenant_id)
      .bind(3, device_id)
      .bind(4, credential_id)
      .run();
  transaction.commit();
  return changed;
}

// The status change comes first and decides the rest: on an unknown or already revoked device it
// changes no row, and the follow-up updates are not run.
bool DeviceEnrollmentService::revoke_device(const std::string& tenant_id,
                                            const std::string& device_id,
                                            const Timestamp& now) const {
  const std::string now_text = utc_text(now);
  require_identifier(tenant_id, "tenant identity");
  require_identifier(device_id, "device identity");
  sqlite::Connection connection = database_.connect();
  sqlite::Transaction transaction(connection);
  connection
      .prepare(
          "UPDATE devices SET status = 'revoked', revoked_at = ?1 WHERE tenant_id = ?2"
          " AND device_id = ?3 AND status <> 'revoked'")
      .bind(1, now_text)
      .bind(2, tenant_id)
      .bind(3, device_id)
      .run();
  if (connection.changes() != 1) return false;  // nothing written: the rollback is a no-op
  // Unlike revoke_credential, no replacement is asked for, since the whole device is being shut
  // out.
  connection
      .prepare(
          "UPDATE device_credentials SET revoked_at = ?1 WHERE tenant_id = ?2 AND device_id = ?3"
          " AND revoked_at IS NULL")
      .bind(1, now_text)
      .bind(2, tenant_id)
      .bind(3, device_id)
      .run();
  connection
      .prepare(
          "UPDATE device_credential_rotations SET status = 'cancelled', cancelled_at = ?1,"
          " envelope_ciphertext = NULL, envelope_iv = NULL WHERE tenant_id = ?2"
          " AND device_id = ?3 AND status IN ('pending', 'delivered')")
      .bind(1, now_text)
      .bind(2, tenant_id)
      .bind(3, device_id)
      .run();
  // Only grants naming this device are closed. An open grant for any device stays usable, but
  // cannot bring this id back, because claim_grant refuses an id that has a row.
  connection
      .prepare(
          "UPDATE enrollment_tokens SET revoked_at = ?1 WHERE tenant_id = ?2"
          " AND expected_device_id = ?3 AND used_at IS NULL AND revoked_at IS NULL")
      .bind(1, now_text)
      .bind(2, tenant_id)
      .bind(3, device_id)
      .run();
  transaction.commit();
  return true;
}

}  // namespace varnholt::enrollment
