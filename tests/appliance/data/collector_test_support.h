// A tenant with two enrolled devices and their credentials, and a signer that
// produces the collectors' request form, for the authenticator and ingestion
// tests.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include "appliance/data/authenticator.h"
#include "appliance/data/store.h"
#include "base/crypto.h"
#include "data_test_support.h"

namespace varnholt::appliance::testing {

// The stored "ciphertext" is the secret itself, except for texts the tests
// use to make resolution fail.
class PlainSecretResolver : public CredentialSecretResolver {
 public:
  SecretBuffer resolve(const std::string&, const std::string& secret_ciphertext,
                       const std::string&) const override {
    if (secret_ciphertext == "undecryptable") throw CryptoError("authentication failed");
    return SecretBuffer(secret_ciphertext);
  }
};

// `openssl dgst -sha256 -r <arguments>`: the hex digest, computed by a tool
// independent of ours.
inline std::string openssl_dgst(const std::string& arguments) {
  std::string output;
  FILE* pipe = popen(("openssl dgst -sha256 -r " + arguments).c_str(), "r");
  if (!pipe) throw std::runtime_error("openssl did not start");
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  pclose(pipe);
  return output.substr(0, output.find(' '));
}

// 43 characters of URL-safe Base64, as credentials are issued.
inline const std::string kSecret1 = "c2VjcmV0LW9mLWRldmljZS1vbmUtZm9yLXRlc3RzLi4";
inline const std::string kSecret2 = "c2VjcmV0LW9mLWRldmljZS10d28tZm9yLXRlc3RzLi4";

class CollectorTest : public DatabaseTest {
 protected:
  void SetUp() override {
    database_.initialize();
    const Timestamp created = Timestamp::parse("2024-01-01T00:00:00Z");
    const Timestamp expires = Timestamp::parse("2025-01-01T00:00:00Z");
    store_.create_tenant("t1", "t1", "Tenant", created);
    store_.register_device("t1", "mac-1", "Mac 1", "macos", created);
    store_.register_device("t1", "mac-2", "Mac 2", "macos", created);
    store_.register_device_credential("cred-1", "t1", "mac-1", "one", kSecret1, "iv", created,
                                      expires);
    store_.register_device_credential("cred-2", "t1", "mac-2", "two", kSecret2, "iv", created,
                                      expires);
  }

  static SignedCollectorRequest signed_request(const std::string& method, const std::string& path,
                                               const std::string& body, const std::string& stamp,
                                               const std::string& nonce,
                                               const std::string& credential_id = "cred-1",
                                               const std::string& secret = kSecret1) {
    SignedCollectorRequest request{method, path, body, credential_id, stamp, nonce, ""};
    request.signature =
        hmac_sha256_hex(secret, DeviceHmacAuthenticator::canonical_request(request));
    return request;
  }

  int64_t nonce_count() { return std::stoll(scalar("SELECT COUNT(*) FROM device_auth_nonces")); }

  StandaloneStore store_{database_};
  PlainSecretResolver resolver_;
  DeviceHmacAuthenticator authenticator_{database_, resolver_, 300};
};

}  // namespace varnholt::appliance::testing
