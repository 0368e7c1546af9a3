// The collector's credential pair: where a run gets it (the launcher's
// standard-input document, the System keychain through the launcher, or the
// environment), the access policy applied to it, and the store that rotates
// it.
//
// Credentials live only in memory for one run. Every message here names at
// most a keychain account, never a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "collector/definition.h"

namespace varnholt::platform {
class Host;
}

namespace varnholt::collector {

// The credential record. Its secrets are overwritten when it goes away.
struct CollectorSecrets {
  std::string credential_id;
  std::string credential_secret;
  std::optional<std::string> access_client_id;
  std::optional<std::string> access_client_secret;

  CollectorSecrets() = default;
  CollectorSecrets(std::string id, std::string secret,
                   std::optional<std::string> access_id = std::nullopt,
                   std::optional<std::string> access_secret = std::nullopt)
      : credential_id(std::move(id)),
        credential_secret(std::move(secret)),
        access_client_id(std::move(access_id)),
        access_client_secret(std::move(access_secret)) {}
  ~CollectorSecrets();
  CollectorSecrets(const CollectorSecrets&) = default;
  CollectorSecrets& operator=(const CollectorSecrets&) = default;
  CollectorSecrets(CollectorSecrets&&) = default;
  CollectorSecrets& operator=(CollectorSecrets&&) = default;
};

inline constexpr size_t kMaxCredentialDocumentBytes = 4096;

// The launcher's credential document: exactly {credential-id,
// credential-secret} or those plus {access-client-id, access-client-secret}.
// Throws ValueError: "collector credential payload exceeds 4 KB", "...
// is invalid", "... has invalid fields", "... has invalid values". A null
// access value is absent.
CollectorSecrets parse_credential_document(std::string_view bytes);
// Reads at most 4097 bytes from `fd` (standard input) and parses them. The
// bytes read are wiped before returning.
CollectorSecrets read_credential_document(int fd);

// The names of the four environment variables of the `agent` command.
struct CredentialEnvironmentNames {
  std::string credential_id = "VARNHOLT_CREDENTIAL_ID";
  std::string credential_secret = "VARNHOLT_CREDENTIAL_SECRET";
  std::string access_client_id = "VARNHOLT_ACCESS_CLIENT_ID";
  std::string access_client_secret = "VARNHOLT_ACCESS_CLIENT_SECRET";
};

// Throws ValueError("collector credential environment variables are
// required") when the ID or the secret is unset or empty. An Access variable
// that is set, even to empty text, is present.
CollectorSecrets read_credentials_from_environment(const CredentialEnvironmentNames& names);

// Requires both Access values when the definition asks for the proxy
// ("collector configuration requires Cloudflare Access credentials"),
// otherwise drops them whatever the source supplied.
CollectorSecrets apply_access_policy(CollectorSecrets secrets,
                                     const CollectorDefinition& definition);

// Atomically replaces the device's credential pair, after checking that the
// stored pair is still the one with `expected_credential_id`.
class CredentialPairStore {
 public:
  virtual ~CredentialPairStore() = default;
  virtual void replace_pair(const std::string& expected_credential_id,
                            const std::string& credential_id,
                            std::string_view credential_secret) = 0;
};

enum class KeychainEnrollmentState { kEmpty, kPresent };

// The runtime's side of the keychain launcher: every operation runs the
// launcher at /Library/Varnholt/bin/varnholt (under the host's root) with a
// fixed argument list, no shell, a time limit and its output captured. The
// launcher's exit statuses are not interpreted beyond zero and non-zero; it
// reports nothing else, and its standard error is discarded. All failures are
// ValueErrors with fixed texts naming at most an account.
class MacOSSystemKeychain : public CredentialPairStore {
 public:
  static constexpr std::string_view kLauncherPath = "/Library/Varnholt/bin/varnholt";

  // Throws ValueError("invalid collector keychain service").
  explicit MacOSSystemKeychain(std::string service);
  MacOSSystemKeychain(std::string service, const platform::Host& host);

  const std::string& service() const { return service_; }

  // One account's value, trailing CR and LF removed.
  std::string read(const std::string& account) const;
  // credential-id, credential-secret and, only when `require_access`,
  // access-client-id and access-client-secret.
  CollectorSecrets load(bool require_access) const;
  void store_initial(const std::string& credential_id, std::string_view credential_secret) const;
  void require_initial_empty() const;
  KeychainEnrollmentState enrollment_state() const;
  // Removes every item of the service (the launcher's keychain-delete-all);
  // an empty keychain is not an error.
  void remove_all() const;
  void replace_pair(const std::string& expected_credential_id, const std::string& credential_id,
                    std::string_view credential_secret) override;

 private:
  void require_macos() const;

  std::string service_;
  const platform::Host& host_;
};

}  // namespace varnholt::collector
