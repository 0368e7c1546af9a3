// The tunnel connector's root launch daemon: an operator-supplied
// `cloudflared`, pinned by its SHA-256, running `tunnel --no-autoupdate
// --config <file> run` with a configuration file that cloudflared itself has
// validated.
//
// The connector updates itself unless told not to, which would replace the
// pinned binary behind the digest check; so the daemon always starts it
// with --no-autoupdate. A daemon installed before that flag existed is still
// recognised by uninstall, so it can be removed and installed again.
//
// The binary, the configuration and the logs are the operator's: install
// and uninstall never write or remove them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appliance/operations/launchd_files.h"
#include "appliance/operations/launchd_service.h"
#include "base/error.h"
#include "base/json.h"

namespace varnholt::appliance {

inline constexpr const char* kConnectorLabel = "com.varnholt.cloudflared";
inline constexpr const char* kConnectorDomainLabel = "system/com.varnholt.cloudflared";
inline constexpr const char* kConnectorPlist =
    "/Library/LaunchDaemons/com.varnholt.cloudflared.plist";
inline constexpr const char* kConnectorStdoutLog = "/Library/Logs/Varnholt-cloudflared.out.log";
inline constexpr const char* kConnectorStderrLog = "/Library/Logs/Varnholt-cloudflared.err.log";

class ConnectorLaunchdError : public Error {
 public:
  using Error::Error;
};

struct ConnectorLaunchConfig {
  std::string binary;
  std::string binary_sha256;  // lower-cased on validation
  std::string config_file;
  std::string stdout_log = kConnectorStdoutLog;
  std::string stderr_log = kConnectorStderrLog;

  // The digest must be 64 hexadecimal characters (ConnectorLaunchdError
  // "connector SHA-256 must contain 64 hexadecimal characters"); it is
  // stored lower-cased. Paths are checked where they are used.
  void validate();
};

struct ConnectorInstallResult {
  bool installed_plist = false;
  bool already_active = false;
  bool loaded = false;
  std::string plist_path;

  Json to_json() const;
};

struct ConnectorServiceStatus {
  bool plist_installed = false;
  bool configuration_matches = false;
  bool loaded = false;
  std::string plist_path;
  std::string binary_path;
  std::string config_path;

  Json to_json() const;
};

struct ConnectorUninstallResult {
  bool removed_plist = false;
  bool was_loaded = false;
  std::string plist_path;
  bool config_preserved = false;

  Json to_json() const;
};

// The property list the daemon is installed with.
std::string connector_launchd_plist(const ConnectorLaunchConfig& config);
// The form written before the connector was started with --no-autoupdate;
// recognised only so that such a daemon can be removed.
std::string legacy_connector_launchd_plist(const ConnectorLaunchConfig& config);

// Runs `binary tunnel --config <file> ingress validate` without input,
// output discarded, within 10 seconds; any other outcome than status 0
// raises "connector configuration validation failed".
void validate_connector_configuration(const ConnectorLaunchConfig& config);

std::unique_ptr<LaunchdCommandRunner> fixed_connector_runner(const std::string& plist_path,
                                                             const platform::Host& host);

class TunnelConnectorLaunchdService {
 public:
  using Validator = std::function<void(const ConnectorLaunchConfig&)>;
  struct Options {
    std::string plist_path = kConnectorPlist;
    std::shared_ptr<LaunchdCommandRunner> runner;  // default: fixed_connector_runner
    SupervisionFacts facts;                        // default: SupervisionFacts::of_host()
    Validator validator;                           // default: validate_connector_configuration
  };

  // Validates the configuration (see ConnectorLaunchConfig::validate).
  TunnelConnectorLaunchdService(ConnectorLaunchConfig config, Options options);

  ConnectorInstallResult install();
  ConnectorServiceStatus status();
  ConnectorUninstallResult uninstall();

 private:
  void require_environment() const;
  void preflight() const;
  void check_binary() const;
  void check_configuration() const;
  bool loaded();

  ConnectorLaunchConfig config_;
  Options options_;
};

}  // namespace varnholt::appliance
