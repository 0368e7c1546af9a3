// The appliance's four 32-byte secrets, one private file each.
//
// The directory must belong to the effective user with no group or other
// permission bits; each file must be a regular file of that user with mode
// exactly 0600. Every check runs on an open descriptor, never on a path that
// could be swapped between the check and the use.
#pragma once

#include <string>

#include "base/crypto.h"
#include "base/error.h"

namespace varnholt::appliance {

// Any failure to provide or trust the secrets; messages are fixed texts.
class SecretProvisioningError : public Error {
 public:
  using Error::Error;
};

class StandaloneSecretBundle {
 public:
  static constexpr size_t kSecretSize = 32;

  // Creates the directory (and parents, mode 0700) and any missing secret,
  // then loads all four.
  static StandaloneSecretBundle load_or_create(const std::string& directory);
  // Loads only: never creates a directory or a secret.
  static StandaloneSecretBundle load_existing(const std::string& directory);

  const SecretBuffer& session_pepper() const { return session_pepper_; }
  const SecretBuffer& recovery_pepper() const { return recovery_pepper_; }
  const SecretBuffer& credential_key() const { return credential_key_; }
  const SecretBuffer& audit_key() const { return audit_key_; }

 private:
  static StandaloneSecretBundle load(const std::string& directory, bool create);

  SecretBuffer session_pepper_;
  SecretBuffer recovery_pepper_;
  SecretBuffer credential_key_;
  SecretBuffer audit_key_;
};

}  // namespace varnholt::appliance
