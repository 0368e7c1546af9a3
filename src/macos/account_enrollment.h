// Joining a network through the Mac's user instead of an operator.
//
// An application in the user's session signs the user in to the appliance,
// obtains a one-use enrollment grant for the user's endpoint account and
// hands it to the privileged runtime in a file. MacAccountEnrollment is the
// root-only side of that handoff: it pins the appliance in an account-server
// profile, consumes a handoff request only when its owner, age and content
// digest are exactly what the caller names, claims the grant with account
// context, stores the credential pair through the keychain launcher, writes
// the network-membership receipt and activates the collector.
// MacInstallerProvisioning applies the destination an installer package
// carries as defaults, never replacing a connection that already exists.
//
// Every file is trusted only after its owner, mode, link count and size
// were checked on the open descriptor, and only in a directory chain no one
// but root (or the expected owner) can write. Every public operation runs
// under one exclusive, non-blocking lock per Mac.
//
// A claim burns the device id at the appliance whatever happens next, so a
// claim is recorded on disk before it is made. When the steps after it
// cannot finish (or the process dies), the record makes the next operation
// take back the stored credentials and pin a fresh device id, so that the
// person's next sign-in enrolls cleanly instead of meeting "device identity
// is already registered". Activation is the exception: its credentials are
// valid, and finish_activation completes it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"
#include "collector/credentials.h"
#include "collector/enrollment.h"

namespace varnholt::platform {
class Host;
}

namespace varnholt::macos {

// Every refusal of the account handoff. Messages are fixed texts that never
// carry request content or secrets.
class MacAccountError : public Error {
 public:
  using Error::Error;
};

inline constexpr const char* kAccountServerProfilePath =
    "/Library/Varnholt/status/account-server.json";
inline constexpr const char* kNetworkMembershipPath =
    "/Library/Varnholt/status/network-membership.json";
inline constexpr const char* kAccountClaimRecordPath =
    "/Library/Varnholt/status/account-claim.json";
inline constexpr const char* kHandoffDirectory = "/private/var/tmp";
inline constexpr const char* kInstallerDefaultsPath =
    "/Library/Varnholt/installer/account-server.default.json";
inline constexpr const char* kAccountCollectorService = "com.varnholt.collector.v2";

struct AccountServerProfile {
  std::string schema_version = "varnholt-account-server-v1";
  std::string api_host;
  int64_t api_port = 0;
  std::string device_id;

  Json to_json() const;
  // Exactly the four keys; a valid collector destination. Throws ValueError.
  static AccountServerProfile from_json(const Json& value);
};

// The handoff file's content. The grant is wiped when the record goes away
// and never printed.
struct AccountEnrollmentRequest {
  std::string schema_version;
  std::string grant;
  std::string expected_account_id;
  std::string expected_tenant_id;
  std::string expected_device_id;
  std::string display_name;

  AccountEnrollmentRequest() = default;
  AccountEnrollmentRequest(const AccountEnrollmentRequest&) = delete;
  AccountEnrollmentRequest& operator=(const AccountEnrollmentRequest&) = delete;
  AccountEnrollmentRequest(AccountEnrollmentRequest&&) = default;
  AccountEnrollmentRequest& operator=(AccountEnrollmentRequest&&) = default;
  ~AccountEnrollmentRequest();

  // Throws ValueError.
  static AccountEnrollmentRequest from_json(const Json& value);
};

struct NetworkMembershipReceipt {
  std::string schema_version = "varnholt-network-membership-v1";
  std::string api_host;
  int64_t api_port = 0;
  std::string device_id;
  std::string tenant_id;
  std::string account_id;
  std::string network_name;
  int64_t local_uid = 0;
  Timestamp enrolled_at;
  std::string activation_state;  // "configured" or "reporting"

  Json to_json() const;
  static NetworkMembershipReceipt from_json(const Json& value);
};

struct AccountInstallerDefaults {
  std::string schema_version = "varnholt-account-installer-v1";
  std::string mode;  // "manual" or "account"
  std::optional<std::string> api_host;
  int64_t api_port = 443;

  // Throws ValueError ("an account installer requires a fixed server host",
  // "manual installers must not carry an account destination", field faults).
  void validate() const;
  Json to_json() const;
  static AccountInstallerDefaults from_json(const Json& value);
};

// What the handoff needs of the System keychain of the collector.
class InitialCredentialStore {
 public:
  virtual ~InitialCredentialStore() = default;
  // Fails when a credential pair exists or the keychain cannot be asked.
  virtual void require_initial_empty() = 0;
  virtual void store_initial(const std::string& credential_id,
                             std::string_view credential_secret) = 0;
  virtual collector::KeychainEnrollmentState enrollment_state() = 0;
  // Takes away a pair an unfinished enrollment stored; absent is fine.
  virtual void discard_initial() = 0;
};

// The System keychain through the keychain launcher, for one service.
std::shared_ptr<InitialCredentialStore> system_keychain_store(const std::string& service,
                                                              const platform::Host& host);

// Where the handoff's files live on one host.
struct MacAccountPaths {
  std::string account_server;
  std::string network_membership;
  std::string claim_record;
  std::string handoff_directory;
  std::string collector_config;
  std::string installer_defaults;
  std::string enrollment_lock;  // account-enrollment.lock beside the definition

  static MacAccountPaths installed(const platform::Host& host);
};

// Claims `grant` at the profile's destination with account context.
using AccountClaim = std::function<collector::EndpointEnrollmentResult(
    const AccountServerProfile& profile, const std::string& grant,
    const std::string& display_name)>;

class MacAccountEnrollment {
 public:
  struct Options {
    std::optional<MacAccountPaths> paths;                 // default: installed(host)
    uid_t expected_owner = 0;                             // of every root-side file
    std::shared_ptr<InitialCredentialStore> credentials;  // default: the System keychain
    AccountClaim claim;                    // default: the enrollment client over HTTPS
    std::function<void()> activate;        // default: the package lifecycle's activate
    const platform::Host* host = nullptr;  // default: platform::host()
    // Called with the name of each local step that follows the claim
    // ("store-credentials", "write-receipt", "activate", "mark-reporting")
    // just before it runs; tests throw from it to fail that step.
    std::function<void(std::string_view step)> before_step;
  };

  MacAccountEnrollment();
  explicit MacAccountEnrollment(Options options);

  AccountServerProfile configure_server(const std::string& api_host, int64_t api_port);
  NetworkMembershipReceipt enroll(int64_t uid, const std::string& digest, const Timestamp& now);
  NetworkMembershipReceipt finish_activation(int64_t uid);

 private:
  friend class MacInstallerProvisioning;
  class Impl;
  std::shared_ptr<Impl> impl_;
};

class MacInstallerProvisioning {
 public:
  explicit MacInstallerProvisioning(MacAccountEnrollment& enrollment);
  // {"status": ...} and, for an existing profile, "matches_installer".
  Json provision();

 private:
  MacAccountEnrollment& enrollment_;
};

// The profile at `path`, trusted for `expected_owner`. Throws MacAccountError.
AccountServerProfile read_account_profile(const std::string& path, uid_t expected_owner);

// The handoff request of `uid` named by `digest` in `directory`, checked
// for owner, mode, links, size, age at `now` and digest; never consumed.
// Throws MacAccountError.
AccountEnrollmentRequest read_account_request(int64_t uid, const std::string& digest,
                                              const Timestamp& now, const std::string& directory);

// Build-time: writes a defaults file (account mode when a host is given)
// created exclusively, mode 0644 whatever the umask; an existing file is
// never replaced. Throws ValueError or FileSystemError.
void write_installer_defaults(const std::string& path, const std::optional<std::string>& api_host,
                              int64_t api_port);

}  // namespace varnholt::macos
