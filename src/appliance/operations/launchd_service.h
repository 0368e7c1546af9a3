// The appliance's own root launch daemon: `varnholt-runtime
// standalone-appliance serve ... --managed-service` under launchd.
//
// Install prepares and migrates the appliance before the daemon first
// starts, writes the property list byte for byte from the launch
// configuration, and loads it with the fixed launchctl sequence; a
// half-finished activation is undone, including the bootstrap token that
// could no longer be delivered. A daemon counts as installed only when the
// file on disk is identical to what would be written now, so status and
// uninstall must be given the options install was given. Appliance data is
// never touched by install or uninstall.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appliance/operations/appliance_lifecycle.h"
#include "appliance/operations/launchd_files.h"
#include "base/error.h"
#include "base/json.h"

namespace varnholt::appliance {

inline constexpr const char* kLaunchdLabel = "com.varnholt.standalone";
inline constexpr const char* kLaunchdDomainLabel = "system/com.varnholt.standalone";
inline constexpr const char* kLaunchdPlist = "/Library/LaunchDaemons/com.varnholt.standalone.plist";

// Every refusal of this daemon's lifecycle; never command output.
class StandaloneLaunchdError : public Error {
 public:
  using Error::Error;
};

struct LaunchdInstallResult {
  bool installed_plist = false;
  bool already_active = false;
  bool loaded = false;
  std::string plist_path;
  std::string appliance_root;
  bool data_preserved = true;
  // Printed apart from the map, on standard error.
  std::optional<std::string> bootstrap_token;

  Json to_json() const;  // without the token
};

struct LaunchdServiceStatus {
  bool plist_installed = false;
  bool configuration_matches = false;
  bool loaded = false;
  std::string plist_path;
  std::string appliance_root;

  Json to_json() const;
};

struct LaunchdUninstallResult {
  bool removed_plist = false;
  bool was_loaded = false;
  std::string plist_path;
  std::string appliance_root;
  bool data_preserved = true;

  Json to_json() const;
};

// The host facts the daemon's lifecycle depends on; each defaults to the
// process's host (platform::host()).
struct SupervisionFacts {
  std::function<std::string()> system_name;
  std::function<uid_t()> effective_user;

  static SupervisionFacts of_host();
};

// The property list's bytes for `config` run by `executable`. Pure: no file
// is examined.
std::string appliance_launchd_plist(const ApplianceLaunchConfig& config,
                                    const std::string& executable);

// The running program's own path, absolute.
std::string running_program_path();

// The launchctl runner that accepts only this daemon's six operations on
// `plist_path` ("launchd command is not allowlisted"; "launchd command
// failed").
std::unique_ptr<LaunchdCommandRunner> fixed_launchd_runner(const std::string& plist_path,
                                                           const platform::Host& host);

class StandaloneLaunchdService {
 public:
  struct Options {
    std::string plist_path = kLaunchdPlist;
    std::optional<std::string> program_executable;  // default: the running program
    std::shared_ptr<LaunchdCommandRunner> runner;   // default: fixed_launchd_runner
    SupervisionFacts facts;                         // default: SupervisionFacts::of_host()
    RuntimeComposer composer;                       // what prepare_runtime composes
  };

  StandaloneLaunchdService(ApplianceLaunchConfig config, Options options);

  LaunchdInstallResult install();
  LaunchdServiceStatus status();
  LaunchdUninstallResult uninstall();

 private:
  void require_environment() const;
  // Checks the executable, then builds the expected bytes.
  std::string expected_plist() const;
  void check_executable() const;
  bool loaded();

  StandaloneApplianceLifecycle lifecycle_;
  Options options_;
  std::string executable_;
};

}  // namespace varnholt::appliance
