/*
 * Seals a credential secret into two base64url texts and opens them again, with the credential id
 * fed into the authentication both ways. encrypt() and resolve() must build identical associated
 * data, so both take it from one helper. Bad input to sealing raises ValueError, while failures in
 * opening become EnrollmentError.
 */
#include "appliance/enrollment/credential_cipher.h"

namespace varnholt::enrollment {
namespace {

// For the id abc this gives varnholt-device-credential-v1:abc, rebuilt on each call and not
// stored.
std::string associated_data(const std::string& credential_id) {
  std::string out(kCredentialAssociatedDataLabel);
  out += credential_id;
  return out;
}

}  // namespace

AesGcmDeviceCredentialCipher::AesGcmDeviceCredentialCipher(std::string_view key) : key_(key) {
  if (key_.size() != kAesGcmKeyBytes) {
    throw ValueError("device credential encryption key must contain exactly 32 bytes");
  }
}

AesGcmDeviceCredentialCipher AesGcmDeviceCredentialCipher::from_secret_bundle(
    const appliance::StandaloneSecretBundle& bundle) {
  return AesGcmDeviceCredentialCipher(bundle.credential_key().view());
}

EncryptedCredential AesGcmDeviceCredentialCipher::encrypt(const std::string& credential_id,
                                                          std::string_view secret) const {
  if (secret.size() < 32)
    throw ValueError("device credential secret must contain at least 32 bytes");
  // A nonce must not repeat under one GCM key, so each call draws a new one and returns it beside
  // the ciphertext.
  const std::string nonce = random_bytes(kAesGcmNonceBytes);
  const std::string sealed =
      aes256_gcm_encrypt(key_.view(), nonce, secret, associated_data(credential_id));
  return EncryptedCredential{base64url_encode(sealed), base64url_encode(nonce)};
}

SecretBuffer AesGcmDeviceCredentialCipher::resolve(const std::string& credential_id,
                                                   const std::string& secret_ciphertext,
                                                   const std::string& secret_iv) const {
  std::string sealed, nonce;
  try {
    sealed = base64url_decode(secret_ciphertext);
    nonce = base64url_decode(secret_iv);
  } catch (const ValueError&) {
    throw EnrollmentError("device credential ciphertext is invalid");
  }
  // The tag alone takes 16 bytes, so 15 sealed bytes are refused before decryption.
  if (nonce.size() != kAesGcmNonceBytes || sealed.size() < kAesGcmTagBytes) {
    throw EnrollmentError("device credential decryption failed");
  }
  try {
    return aes256_gcm_decrypt(key_.view(), nonce, sealed, associated_data(credential_id));
  } catch (const Error&) {
    throw EnrollmentError("device credential decryption failed");
  }
}

}  // namespace varnholt::enrollment
