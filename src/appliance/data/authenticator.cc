/*
 * Decides whether a device-signed request is accepted and, if so, which tenant and device it
 * belongs to. authenticate first refuses a wrong method or path, malformed header text and a
 * timestamp outside the skew window, all without touching the database. What remains goes to
 * consume, which runs inside one database write: it loads the credential with its device and
 * tenant, recomputes the signature, and after a match records the nonce and the last-use times.
 * The signature check has to come before the nonce insert, or an unsigned request could use up a
 * nonce.
 */
#include "appliance/data/authenticator.h"

#include <stdexcept>

#include "appliance/data/store.h"
#include "base/digest.h"
#include "protocol/signed_request.h"

namespace varnholt::appliance {
namespace {

constexpr std::string_view kIngestPath = "/v1/ingest/events";
constexpr std::string_view kActionsPath = "/v1/agent/actions";
constexpr std::string_view kRotationPath = "/v1/agent/credential-rotation";
constexpr std::string_view kRotationAckPath = "/v1/agent/credential-rotation/ack";

std::string_view without_query(std::string_view path) {
  // Without a '?' find returns npos, and substr then keeps the whole path.
  return path.substr(0, path.find('?'));
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A UUID in lower-case hex with hyphens, 8-4-4-4-12.
bool is_lower_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Positions 8, 13, 18 and 23 must hold a hyphen and the other 32 a lower-case hex digit, so an
    // upper-case UUID is refused.
    if (hyphen ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

// Matching is exact and case-sensitive: a trailing slash, a lower-case method or an unlisted
// method is refused. The path must already be free of its query.
bool allowed_shape(std::string_view method, std::string_view path) {
  if (method == "POST") {
    if (path == kIngestPath || path == kRotationAckPath) return true;
    constexpr std::string_view prefix = "/v1/agent/actions/";
    constexpr std::string_view suffix = "/result";
    // The length test comes first, so the 36 characters after the prefix are exactly what lies
    // between prefix and suffix: 18 + 36 + 7 = 61 characters in total.
    return path.size() == prefix.size() + 36 + suffix.size() && path.starts_with(prefix) &&
           path.ends_with(suffix) && is_lower_uuid(path.substr(prefix.size(), 36));
  }
  if (method == "GET") return path == kActionsPath || path == kRotationPath;
  return false;
}

// Both length bounds are inclusive. A missing header arrives as an empty text and fails the
// minimum, which is at least 1 for each caller.
bool matches(std::string_view text, size_t min, size_t max, bool (*allowed)(char)) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool credential_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; }
bool nonce_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

[[noreturn]] void refuse(const char* message) { throw CollectorAuthenticationError(message); }

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the end. For 2024-02-29, y becomes 2023, era 5, yoe 23, doy 365 and doe 8765, giving 730485 +
  // 8765 - 719468 = 19782.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A forward-only reader over a text it does not own. A failed take or digits leaves the position
// where it was, so the caller may try another form at the same place.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    // peek answers '\0' at the end, so the done test keeps take('\0') from succeeding there and
    // moving past the text.
    if (peek() != c || done()) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` ASCII digits.
  bool digits(size_t count, int64_t& value) {
    if (text_.size() - pos_ < count) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return true;
  }
  size_t run_of_digits() const {
    size_t n = 0;
    while (pos_ + n < text_.size() && text_[pos_ + n] >= '0' && text_[pos_ + n] <= '9') ++n;
    return n;
  }
  // Has no bounds check: call it only after peek or done has shown that a character is left, since
  // digits subtracts the position from the size.
  void skip() { ++pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<Timestamp> parse_collector_timestamp(std::string_view text) {
  Cursor in(text);
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
  if (!in.digits(4, year) || !in.take('-') || !in.digits(2, month) || !in.take('-') ||
      !in.digits(2, day)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range is tested before the day, because the month indexes kDays. February gets its
  // extra day here: 28 + 1 = 29 for 2024, but 28 for 2100.
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) {
    return std::nullopt;
  }
  std::optional<int32_t> offset;
  if (!in.done()) {
    const char separator = in.peek();
    // A byte from 0x80 up would be part of a multi-byte character, of which skip would consume
    // just one byte.
    if (static_cast<unsigned char>(separator) >= 0x80) return std::nullopt;
    in.skip();
    if (!in.digits(2, hour) || hour > 23) return std::nullopt;
    if (in.take(':')) {
      if (!in.digits(2, minute) || minute > 59) return std::nullopt;
      if (in.take(':')) {
        // A leap second written as 60 is refused.
        if (!in.digits(2, second) || second > 59) return std::nullopt;
        if (in.take('.')) {
          const size_t n = in.run_of_digits();
          // The digits are counted before they are read, so ".1234" is refused as a whole instead
          // of being cut to three digits. With three digits, ".123" becomes 123000 microseconds.
          if (n != 3 && n != 6) return std::nullopt;
          in.digits(n, micros);
          if (n == 3) micros *= 1000;
        }
      }
    }
    if (in.take('Z')) {
      offset = 0;
    } else if (in.peek() == '+' || in.peek() == '-') {
      const int sign = in.peek() == '-' ? -1 : 1;
      in.skip();
      int64_t oh = 0, om = 0, os = 0;
      if (!in.digits(2, oh) || !in.take(':') || !in.digits(2, om) || om > 59) return std::nullopt;
      if (in.take(':') && (!in.digits(2, os) || os > 59)) return std::nullopt;
      const int64_t total = oh * 3600 + om * 60 + os;
      // The hours have no range check of their own; this limit covers them. "+05:30" gives 19800
      // seconds, "-23:59:59" is the furthest offset west, and "+24:00" is refused.
      if (total >= 86400) return std::nullopt;
      offset = static_cast<int32_t>(sign * total);
    }
    // Leftover text after the offset, or after the time when there is no offset, makes the whole
    // timestamp invalid.
    if (!in.done()) return std::nullopt;
  }
  const int64_t local = ((days_from_civil(year, static_cast<unsigned>(month),
                                          static_cast<unsigned>(day)) *
                              86400 +
                          hour * 3600 + minute * 60 + second) *
                         1'000'000) +
                        micros;
  return Timestamp::from_local_micros(local, offset);
}

DeviceHmacAuthenticator::DeviceHmacAuthenticator(const StandaloneDatabase& database,
                                                 const CredentialSecretResolver& secret_resolver,
                                                 int max_clock_skew_seconds)
    : database_(database),
      secret_resolver_(secret_resolver),
      max_clock_skew_seconds_(max_clock_skew_seconds) {
  // The upper bound also limits how long nonces are kept: at 900 seconds, a nonce row expires 1800
  // seconds after its request.
  if (max_clock_skew_seconds < 30 || max_clock_skew_seconds > 900) {
    throw ValueError("max_clock_skew_seconds must be between 30 and 900");
  }
}

// The timestamp goes in as the header's text, not as the parsed instant, so two spellings of one
// instant need different signatures.
std::string DeviceHmacAuthenticator::canonical_request(const SignedCollectorRequest& request) {
  return protocol::canonical_request(request.method, request.path, request.timestamp, request.nonce,
                                     request.body);
}

AuthenticatedDevice DeviceHmacAuthenticator::authenticate(const SignedCollectorRequest& request,
                                                          const Timestamp& now) const {
  if (!now.has_offset()) throw std::logic_error("authentication clock must be timezone-aware");

  const std::string_view path = without_query(request.path);
  if (!allowed_shape(request.method, path)) refuse("collector request semantics are not allowed");
  if (!matches(request.credential_id, 1, 128, credential_char)) {
    refuse("collector credential identity is invalid");
  }
  if (!matches(request.nonce, 16, 128, nonce_char)) refuse("collector nonce is invalid");
  // 64 characters are the 32 bytes of an HMAC-SHA256 in hex.
  if (!matches(request.signature, 64, 64, is_lower_hex)) refuse("collector signature is invalid");

  const std::optional<Timestamp> signed_at = parse_collector_timestamp(request.timestamp);
  if (!signed_at) refuse("collector timestamp is invalid");
  if (!signed_at->has_offset()) refuse("collector timestamp must include an offset");
  const int64_t difference = signed_at->utc_micros() - now.utc_micros();
  // Both ends of the window are accepted: with a skew of 300 seconds, a request signed exactly 300
  // seconds ago passes, and one a microsecond older is refused.
  if (difference > skew_micros() || difference < -skew_micros()) {
    refuse("collector timestamp is outside the allowed window");
  }

  AuthenticatedDevice device;
  database_.write(
      [&](sqlite::Connection& connection) { device = consume(connection, request, path, now); });
  return device;
}

AuthenticatedDevice DeviceHmacAuthenticator::consume(sqlite::Connection& connection,
                                                     const SignedCollectorRequest& request,
                                                     std::string_view path,
                                                     const Timestamp& now) const {
  const std::string now_text = utc_text(now);

  std::string tenant_id, device_id, ciphertext, iv, expires_at, device_status, tenant_status;
  bool revoked = false, activated = false;
  // Every statement here comes from the writer connection's cache: this
  // runs on the single writer thread for every collector request.
  {
    sqlite::Statement& lookup = connection.cached(
        "SELECT c.tenant_id, c.device_id, c.secret_ciphertext, c.secret_iv, c.expires_at,"
        " c.revoked_at IS NOT NULL, c.activated_at IS NOT NULL, d.status, t.status"
        " FROM device_credentials c"
        " JOIN devices d ON d.tenant_id = c.tenant_id AND d.device_id = c.device_id"
        " JOIN tenants t ON t.tenant_id = c.tenant_id"
        " WHERE c.credential_id = ?1");
    lookup.bind(1, request.credential_id);
    if (!lookup.step()) {
      // The cached statement outlives this call, so no destructor ends its scan; it has to be
      // reset before the exception leaves.
      lookup.reset();
      refuse("collector credential is not active");
    }
    // The columns are copied into strings because SQLite's column memory does not survive the
    // reset below.
    tenant_id = lookup.text(0);
    device_id = lookup.text(1);
    ciphertext = lookup.text(2);
    iv = lookup.text(3);
    expires_at = lookup.text(4);
    revoked = lookup.integer(5) != 0;
    activated = lookup.integer(6) != 0;
    device_status = lookup.text(7);
    tenant_status = lookup.text(8);
    lookup.reset();
  }

  // A replacement credential is not active until the collector acknowledges
  // its rotation; that acknowledgement is the one request it may sign before.
  bool pending_acknowledgement = false;
  // allowed_shape lets this path through with POST only, so the path alone identifies the
  // acknowledgement.
  if (!activated && path == kRotationAckPath) {
    sqlite::Statement& rotation = connection.cached(
        "SELECT 1 FROM device_credential_rotations WHERE replacement_credential_id = ?1"
        " AND tenant_id = ?2 AND device_id = ?3 AND status = 'delivered'");
    rotation.bind(1, request.credential_id).bind(2, tenant_id).bind(3, device_id);
    pending_acknowledgement = rotation.step();
    rotation.reset();
  }
  // A credential is already expired at the exact instant of expires_at. The message matches the
  // one for an unknown credential, so it does not tell these cases apart.
  if (revoked || (!activated && !pending_acknowledgement) || device_status != "active" ||
      tenant_status != "active" || parse_utc(expires_at) <= now) {
    refuse("collector credential is not active");
  }

  SecretBuffer secret;
  try {
    secret = secret_resolver_.resolve(request.credential_id, ciphertext, iv);
  } catch (...) {
    // Whatever the resolver throws becomes an ordinary refusal, so its error type and text do not
    // reach the caller.
    refuse("collector credential material is unavailable");
  }
  if (secret.size() < 32) refuse("collector credential material is invalid");

  const std::string expected =
      protocol::request_signature(secret.view(), canonical_request(request));
  secret.wipe();
  // The comparison time does not depend on how many leading characters agree, so it gives no hint
  // for guessing a signature piece by piece.
  if (!constant_time_equal(expected, request.signature)) refuse("collector signature is invalid");

  // A nonce must be remembered for as long as its request could still be
  // accepted. It is stored until now + 2 x skew; a request is accepted until
  // its timestamp + skew, which is at most that same instant. Only rows whose
  // expiry is strictly past are purged, so at the boundary instant itself the
  // nonce is still here and the replay is refused.
  sqlite::Statement& purge =
      connection.cached("DELETE FROM device_auth_nonces WHERE expires_at < ?1");
  // Removes the expired nonces of all credentials. The comparison is between texts, so utc_text
  // must keep text order equal to time order. It runs before the insert so that an expired row
  // cannot make a reused nonce look like a replay.
  purge.bind(1, now_text).run();

  sqlite::Statement& remember = connection.cached(
      "INSERT OR IGNORE INTO device_auth_nonces (credential_id, nonce, expires_at)"
      " VALUES (?1, ?2, ?3)");
  // With a skew of 300 seconds and now at 1000, the latest acceptable timestamp is 1300. That
  // request could be repeated until 1600, which is now + 2 x 300.
  remember.bind(1, request.credential_id)
      .bind(2, request.nonce)
      .bind(3, utc_text(now.plus_micros(2 * skew_micros())))
      .run();
  // An ignored insert changes no row, which is how a known nonce shows. The count belongs to the
  // latest data change, so no other write may come between the insert and this test.
  if (connection.changes() != 1) throw CollectorReplayError("collector request nonce was replayed");

  sqlite::Statement& used = connection.cached(
      "UPDATE device_credentials SET last_used_at = ?1 WHERE credential_id = ?2");
  // Both times recorded here are the appliance's clock, not the timestamp the collector signed.
  used.bind(1, now_text).bind(2, request.credential_id).run();
  sqlite::Statement& seen = connection.cached(
      "UPDATE devices SET last_seen_at = ?1 WHERE tenant_id = ?2 AND device_id = ?3"
      " AND status = 'active'");
  seen.bind(1, now_text).bind(2, tenant_id).bind(3, device_id).run();
  return AuthenticatedDevice{tenant_id, device_id, request.credential_id};
}

}  // namespace varnholt::appliance
