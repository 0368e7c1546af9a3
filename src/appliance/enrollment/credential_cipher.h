// Sealing of collector credential secrets at rest.
//
// The appliance must read a collector's secret back to check its request
// HMACs, so the secret cannot be stored as a digest. It is sealed with
// AES-256-GCM under the credential key of the secret bundle, with a fresh
// 12-byte nonce per sealing and associated data that binds the credential id:
// a ciphertext copied onto another credential row does not open.
#pragma once

#include <string>
#include <string_view>

#include "appliance/data/authenticator.h"
#include "appliance/data/secrets.h"
#include "base/crypto.h"
#include "base/error.h"

namespace varnholt::enrollment {

// An enrollment or credential transition that must fail closed. The HTTP
// layer answers every one with 409 "device enrollment failed"; the detailed
// message stays inside the appliance.
class EnrollmentError : public Error {
 public:
  using Error::Error;
};

// Both members in base64url without padding, as stored in
// device_credentials.secret_ciphertext and secret_iv.
struct EncryptedCredential {
  std::string ciphertext;  // ciphertext followed by the 16-byte tag
  std::string iv;          // the 12-byte nonce
};

// Names this sealed format; the credential id follows it in the associated
// data. Changing it would make every stored credential unreadable.
inline constexpr std::string_view kCredentialAssociatedDataLabel = "varnholt-device-credential-v1:";

// Also the collector authenticator's secret resolver: resolve() is the
// CredentialSecretResolver contract.
class AesGcmDeviceCredentialCipher : public appliance::CredentialSecretResolver {
 public:
  // ValueError "device credential encryption key must contain exactly 32
  // bytes" otherwise. The key is copied into a buffer that wipes itself.
  explicit AesGcmDeviceCredentialCipher(std::string_view key);
  // Keyed with the bundle's credential key (credential.key), as the
  // appliance runs it.
  static AesGcmDeviceCredentialCipher from_secret_bundle(
      const appliance::StandaloneSecretBundle& bundle);

  // ValueError "device credential secret must contain at least 32 bytes"
  // for a shorter secret.
  EncryptedCredential encrypt(const std::string& credential_id, std::string_view secret) const;

  // EnrollmentError "device credential ciphertext is invalid" for text
  // outside the base64url alphabet or of an impossible length;
  // EnrollmentError "device credential decryption failed" when the bytes do
  // not open under this key and credential id.
  SecretBuffer resolve(const std::string& credential_id, const std::string& secret_ciphertext,
                       const std::string& secret_iv) const override;

 private:
  SecretBuffer key_;
};

}  // namespace varnholt::enrollment
