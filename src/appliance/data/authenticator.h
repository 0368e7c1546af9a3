// Verification of device-signed collector requests.
//
// Collectors hold no login state: each request carries an HMAC-SHA256
// signature, keyed with the device credential's secret, over five lines
// joined by line feeds (method, path without query, timestamp header, nonce
// header, hex SHA-256 of the body), plus a timestamp within the clock-skew
// window and a nonce that is accepted once per credential. Only the five
// request shapes collectors make are accepted, so a stolen credential cannot
// reach any other route.
#pragma once

#include <string>

#include "appliance/data/database.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/timestamp.h"

namespace varnholt::appliance {

// One collector request as the HTTP layer received it. Missing headers are
// empty texts.
struct SignedCollectorRequest {
  std::string method;
  std::string path;  // without the query string
  std::string body;  // raw bytes; empty for GET
  std::string credential_id;  // x-varnholt-credential-id
  std::string timestamp;      // x-varnholt-timestamp
  std::string nonce;          // x-varnholt-nonce
  std::string signature;      // x-varnholt-signature
};

struct AuthenticatedDevice {
  std::string tenant_id;
  std::string device_id;
  std::string credential_id;
};

// Turns a credential's stored ciphertext into its secret bytes. The
// appliance's implementation is the device credential cipher.
class CredentialSecretResolver {
 public:
  virtual ~CredentialSecretResolver() = default;
  // Throws on any failure; the authenticator does not look at the kind.
  virtual SecretBuffer resolve(const std::string& credential_id,
                               const std::string& secret_ciphertext,
                               const std::string& secret_iv) const = 0;
};

// A refused collector request. The message says why; it stays inside the
// appliance (the HTTP answer is a fixed text).
class CollectorAuthenticationError : public Error {
 public:
  using Error::Error;
};

// The request's nonce was already accepted for its credential.
class CollectorReplayError : public CollectorAuthenticationError {
 public:
  using CollectorAuthenticationError::CollectorAuthenticationError;
};

class DeviceHmacAuthenticator {
 public:
  // The database and resolver must outlive the authenticator. Throws
  // ValueError unless 30 <= max_clock_skew_seconds <= 900.
  DeviceHmacAuthenticator(const StandaloneDatabase& database,
                          const CredentialSecretResolver& secret_resolver,
                          int max_clock_skew_seconds = 300);

  // The bytes that are signed (see the file comment). A query string on the
  // path is never part of them.
  static std::string canonical_request(const SignedCollectorRequest& request);

  // Checks shape, header formats, the time window, the credential with its
  // device and tenant, and the signature, then consumes the nonce, all in one
  // write of the database (StandaloneDatabase::write): a refused request
  // consumes nothing and changes nothing. Throws CollectorAuthenticationError (CollectorReplayError
  // for a replayed nonce); database errors pass through. `now` without an
  // offset is a programming error (std::logic_error).
  AuthenticatedDevice authenticate(const SignedCollectorRequest& request,
                                   const Timestamp& now) const;

  int max_clock_skew_seconds() const { return max_clock_skew_seconds_; }

 private:
  // The credential checks and the nonce, inside the write; `path` is the
  // request's path without its query.
  AuthenticatedDevice consume(sqlite::Connection& connection, const SignedCollectorRequest& request,
                              std::string_view path, const Timestamp& now) const;
  int64_t skew_micros() const { return int64_t{max_clock_skew_seconds_} * 1'000'000; }

  const StandaloneDatabase& database_;
  const CredentialSecretResolver& secret_resolver_;
  int max_clock_skew_seconds_;
};

// Reads a collector timestamp header: "YYYY-MM-DD", one separator character,
// hours with optional minutes and seconds, a fraction of exactly 3 or 6
// digits, and an offset ("Z" or a sign with hours and minutes, optionally
// seconds). Returns nullopt for text that does not parse; a result without an
// offset is returned naive so the caller can say so.
std::optional<Timestamp> parse_collector_timestamp(std::string_view text);

}  // namespace varnholt::appliance
