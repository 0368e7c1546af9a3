// Activation, removal and local containment recovery of the installed Mac
// endpoint package.
//
// Every privileged step is one fixed command from the runner's allowlist,
// and every file that is trusted or removed is first examined without
// following links for its type, owner and permissions. Removal validates
// everything it will touch before it stops the daemon, releases PF state,
// deletes keychain items or removes a file, and tolerates what an earlier
// partial run already removed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "collector/definition.h"
#include "base/timestamp.h"
#include "macos/command_runner.h"
#include "macos/lifecycle_error.h"

namespace varnholt::platform {
class Host;
}

namespace varnholt::macos {

inline constexpr const char* kUninstallConfirmation = "NJDAVBJMY-NLGDNUWQ";
inline constexpr const char* kContainmentReleaseConfirmation = "ETEIJXS-BKVGCBGR-AAGHSNVXDYM";
inline constexpr const char* kDefaultCollectorConfigPath =
    "/Library/Application Support/Varnholt/collector.yml";

// The ten rule files the package installs.
const std::vector<std::string>& packaged_rule_files();

// The installed layout on a host. Everything is fixed but the live
// definition, which --config may move.
struct MacOSEndpointPaths {
  std::string collector_wrapper;
  std::string collector_runtime;
  std::string collector_config;
  std::string default_config;
  std::string controls_config;
  std::string telemetry_spool;
  std::string account_enrollment_lock;
  std::string pf_recovery_state;
  std::string status_snapshot;
  std::string account_server;
  std::string network_membership;
  std::string account_installer_defaults;
  std::string rules_directory;
  std::string launch_daemon;
  std::string user_dashboard_app;
  std::string collector_log;
  std::string collector_error_log;
  // Directories removal may take away when they are left empty.
  std::string status_directory;
  std::string launcher_directory;
  std::string support_directory;
  std::string package_root;

  // The fixed paths under `host`'s root; `config_path` as given.
  static MacOSEndpointPaths installed(const platform::Host& host,
                                      const std::string& config_path = kDefaultCollectorConfigPath);
};

struct MacOSEndpointActivationResult {
  std::string device_id;
  bool first_check_in_verified = false;
  bool launch_daemon_loaded = false;
  bool resumed_existing_daemon = false;
  Json to_json() const;
};

struct MacOSEndpointUninstallResult {
  bool launch_daemon_stopped = false;
  bool pf_state_released_or_absent = false;
  bool keychain_items_removed = false;
  bool package_receipt_forgotten = false;
  std::vector<std::string> removed;
  std::vector<std::string> preserved;
  Json to_json() const;
};

struct MacOSContainmentRecoveryResult {
  bool collector_disabled = false;
  std::string state;
  std::string summary;
  Json to_json() const;
};

// The redacted PF containment posture: not_configured, released, isolated
// (with its expiry) or needs_attention.
struct ContainmentPosture {
  std::string state;
  std::optional<Timestamp> expires_at;
  // `expires_at` null or in the plain form with a space and "+00:00".
  Json to_json() const;
};

// What local recovery needs of the PF containment adapter. Its failures
// (containment codes, operating-system and value errors) are Errors.
class ContainmentRecoveryAdapter {
 public:
  virtual ~ContainmentRecoveryAdapter() = default;
  virtual ContainmentPosture containment_status() = 0;
  // Releases what the adapter owns; the result state (released, unchanged).
  virtual std::string release_owned_state_for_recovery() = 0;
};

// The PF adapter's side of removal and recovery, on the fixed state path.
// `pf_release_for_uninstall` releases with a disabled adapter built from
// the definition; `pf_recovery_adapter` is a disabled adapter for device
// local-recovery, localhost:443.
struct PfAdapterSources {
  std::function<std::string()> platform_name;
  std::function<uid_t()> effective_user;
  uid_t expected_owner = 0;
  const platform::Host* host = nullptr;
};
void pf_release_for_uninstall(const collector::CollectorDefinition& definition,
                              const std::string& state_path, const PfAdapterSources& sources);
std::shared_ptr<ContainmentRecoveryAdapter> pf_recovery_adapter(const std::string& state_path,
                                                                 const PfAdapterSources& sources);

class MacOSEndpointLifecycle {
 public:
  struct Options {
    std::shared_ptr<LifecycleCommandRunner> runner;  // default: FixedMacOSLifecycleRunner
    std::function<std::string()> platform_name;      // default: the host's system name
    std::function<uid_t()> effective_user;           // default: the host's effective uid
    uid_t expected_owner = 0;
    // Reads and discards the credentials; default: the keychain bridge's load.
    std::function<void(const collector::CollectorDefinition&)> credential_check;
    // Whether the first check-in, started at `since`, completed an
    // authenticated exchange with the appliance; default: the contact time
    // the collector records in its spool.
    std::function<bool(const collector::CollectorDefinition&, const Timestamp& since)>
        check_in_reached_appliance;
    // Releases PF state before removal; default: a disabled PF adapter from
    // the definition on the fixed state path (release_owned_state_for_uninstall).
    std::function<void(const collector::CollectorDefinition&)> pf_cleanup;
    // Default: a disabled PF adapter for device local-recovery, localhost:443,
    // on the fixed state path.
    std::shared_ptr<ContainmentRecoveryAdapter> containment_adapter;
    const platform::Host* host = nullptr;  // default: platform::host()
  };

  explicit MacOSEndpointLifecycle(MacOSEndpointPaths paths);
  MacOSEndpointLifecycle(MacOSEndpointPaths paths, Options options);

  MacOSEndpointActivationResult activate();
  MacOSEndpointUninstallResult uninstall(const std::string& confirmation, bool delete_spool = false,
                                         bool delete_logs = false);
  ContainmentPosture containment_status();
  MacOSContainmentRecoveryResult release_containment(const std::string& confirmation);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace varnholt::macos
