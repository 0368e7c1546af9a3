// Passkeys: the WebAuthn relying-party side, behind a small contract.
//
// HumanIdentityService never parses WebAuthn structures itself. It hands a
// PasskeyAdapter the challenge bytes and the stored credential material and
// gets back browser options (JSON documents in the WebAuthn JSON form, binary
// members as unpadded base64url, ready to send to a browser unchanged) and
// verified results. Every verification failure is a PasskeyError with a fixed
// text naming what was refused; the service turns each of them into its own
// ceremony error, so these texts never reach a client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace varnholt::identity {

// A refused passkey response or an unusable relying-party configuration.
class PasskeyError : public Error {
 public:
  using Error::Error;
};

struct RegistrationVerification {
  std::string credential_id;  // unpadded base64url of the raw credential id
  std::string public_key;     // the COSE_Key bytes exactly as the authenticator sent them
  int64_t sign_count = 0;
};

struct AuthenticationVerification {
  std::string credential_id;  // unpadded base64url
  int64_t new_sign_count = 0;
};

// The contract HumanIdentityService depends on. Implementations keep no
// mutable state: every operation may run on any thread at any time.
class PasskeyAdapter {
 public:
  virtual ~PasskeyAdapter() = default;

  // Creation options (PublicKeyCredentialCreationOptions in JSON form) for a
  // new credential of `user_id` (a UUID; its UTF-8 bytes become the user
  // handle), excluding the given credential ids.
  virtual Json registration_options(
      const std::string& user_id, const std::string& user_name, const std::string& display_name,
      std::string_view challenge, const std::vector<std::string>& exclude_credential_ids) const = 0;

  // Verifies a creation response (PublicKeyCredential JSON) made for
  // `challenge`. Throws PasskeyError.
  virtual RegistrationVerification verify_registration(const Json& response,
                                                       std::string_view challenge) const = 0;

  // Request options (PublicKeyCredentialRequestOptions in JSON form)
  // allowing exactly the given credential ids.
  virtual Json authentication_options(
      std::string_view challenge, const std::vector<std::string>& allowed_credential_ids) const = 0;

  // The credential id a response names (its "id" member, trailing "="
  // removed). Throws PasskeyError("passkey response has no credential
  // identity") when it is missing, not text or empty.
  virtual std::string response_credential_id(const Json& response) const = 0;

  // Verifies an assertion made for `challenge` with the stored COSE key and
  // signature counter. When either counter is non-zero the received one must
  // be greater than the stored one. Throws PasskeyError.
  virtual AuthenticationVerification verify_authentication(const Json& response,
                                                           std::string_view challenge,
                                                           std::string_view stored_public_key,
                                                           int64_t stored_sign_count) const = 0;
};

// The production adapter over OpenSSL 3 and libcbor.
//
// Accepts attestation formats "none" and "packed" (self attestation and an
// x5c certificate, checked for the packed certificate rules; no trust anchors
// are configured, so the chain itself is not judged), COSE keys ES256
// (P-256), EdDSA (Ed25519) and RS256. Client data must name the expected
// ceremony type, challenge and exactly the administrator origin; authenticator
// data must carry the SHA-256 of the relying-party id and both the
// user-present and user-verified flags. CBOR is checked for well-formedness,
// definite lengths, nesting depth and size before libcbor decodes it.
class WebAuthnPasskeyAdapter : public PasskeyAdapter {
 public:
  static constexpr int64_t kTimeoutMillis = 300000;

  // `origin` is the administrator origin ("https://host[:port]"); a trailing
  // "/" is removed. Throws PasskeyError("passkey relying-party configuration
  // is invalid") for an empty id or name or an origin not beginning with
  // "https://".
  WebAuthnPasskeyAdapter(std::string rp_id, std::string rp_name, std::string origin);

  Json registration_options(const std::string& user_id, const std::string& user_name,
                            const std::string& display_name, std::string_view challenge,
                            const std::vector<std::string>& exclude_credential_ids) const override;
  RegistrationVerification verify_registration(const Json& response,
                                               std::string_view challenge) const override;
  Json authentication_options(
      std::string_view challenge,
      const std::vector<std::string>& allowed_credential_ids) const override;
  std::string response_credential_id(const Json& response) const override;
  AuthenticationVerification verify_authentication(const Json& response, std::string_view challenge,
                                                   std::string_view stored_public_key,
                                                   int64_t stored_sign_count) const override;

  const std::string& rp_id() const { return rp_id_; }
  const std::string& origin() const { return origin_; }

 private:
  std::string rp_id_;
  std::string rp_name_;
  std::string origin_;
  std::string rp_id_hash_;  // SHA-256 of rp_id_, compared with every authenticator data
};

}  // namespace varnholt::identity
