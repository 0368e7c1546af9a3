// The credential rotation envelope: a replacement credential pair encrypted
// to the device's current (predecessor) credential.
//
// The appliance seals it, the collector opens it; both use this code, so the
// two fixed labels of the key derivation can never drift apart. The key is
// HKDF-SHA256 over the predecessor secret, salted with the SHA-256 of the
// associated data, which binds rotation, device and predecessor credential:
// an envelope moved to another device or credential does not authenticate.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"

namespace varnholt::protocol {

// Every failure to seal or open an envelope; the message never contains key
// material, plaintext or the secret.
class CredentialRotationEnvelopeError : public ValueError {
 public:
  using ValueError::ValueError;
};

inline constexpr std::string_view kRotationSchemaVersion = "varnholt-credential-rotation-v1";
inline constexpr std::string_view kRotationAlgorithm = "AES-256-GCM-HKDF-SHA256";

struct CredentialRotationEnvelope {
  std::string schema_version{kRotationSchemaVersion};
  std::string algorithm{kRotationAlgorithm};
  std::string rotation_id;
  std::string device_id;
  std::string predecessor_credential_id;
  Timestamp delivery_expires_at;  // UTC
  std::string ciphertext;         // base64url, no padding: encrypted material then tag
  std::string iv;                 // base64url, no padding: the 12-byte nonce

  // Throws CredentialRotationEnvelopeError naming each failing field.
  void validate() const;
  // Extra keys are refused; the expiry is normalised to UTC.
  static CredentialRotationEnvelope from_json(const Json& value);
  // Wire form; the expiry as ISO 8601 UTC text ending in "Z".
  Json to_json() const;
};

// The plaintext of an envelope. Holds a secret: keep it short-lived.
struct CredentialRotationMaterial {
  std::string rotation_id;
  std::string device_id;
  std::string predecessor_credential_id;
  std::string replacement_credential_id;
  std::string replacement_secret;
  Timestamp replacement_expires_at;  // UTC

  ~CredentialRotationMaterial();
  CredentialRotationMaterial() = default;
  CredentialRotationMaterial(const CredentialRotationMaterial&) = default;
  CredentialRotationMaterial& operator=(const CredentialRotationMaterial&) = default;
  CredentialRotationMaterial(CredentialRotationMaterial&&) = default;
  CredentialRotationMaterial& operator=(CredentialRotationMaterial&&) = default;

  // Throws CredentialRotationEnvelopeError naming each failing field, or
  // "replacement credential must differ from predecessor".
  void validate() const;
  static CredentialRotationMaterial from_json(const Json& value);
  // The plaintext bytes: compact, key-sorted, ASCII-only JSON.
  SecretBuffer plaintext() const;
};

// Appliance side. Throws CredentialRotationEnvelopeError ("predecessor secret
// is invalid", "delivery expiry must be timezone-aware", validation).
CredentialRotationEnvelope encrypt_rotation_material(const CredentialRotationMaterial& material,
                                                     std::string_view predecessor_secret,
                                                     const Timestamp& delivery_expires_at);

// Collector side: checks clock, expiry and binding before any decryption,
// then authenticates and checks the material's binding.
CredentialRotationMaterial decrypt_rotation_envelope(const CredentialRotationEnvelope& envelope,
                                                     std::string_view predecessor_secret,
                                                     const std::string& expected_device_id,
                                                     const std::string& expected_credential_id,
                                                     const Timestamp& now);

}  // namespace varnholt::protocol
