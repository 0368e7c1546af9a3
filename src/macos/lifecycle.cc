/*
 * Activates the Mac collector, uninstalls it, and reports or releases network containment; the
 * public class forwards to one shared Impl holding the paths and the replaceable options. Each
 * operation first requires macOS and root, and a condition that is not met ends it with an
 * exception. The order of steps limits what a failure leaves behind: activation proves a check-in
 * before it loads the daemon, and uninstall validates its targets, stops the daemon, releases the
 * PF state and deletes the Keychain items before it removes the installed files.
 */
#include "macos/lifecycle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "collector/credentials.h"
#include "collector/spool.h"
#include "macos/launch_daemon_plist.h"
#include "macos/launchd.h"
#include "platform/host.h"

namespace varnholt::macos {
namespace {

namespace fs = std::filesystem;
using collector::CollectorDefinition;
using collector::CredentialSource;

constexpr const char* kLauncherPath = "/Library/Varnholt/bin/varnholt";
constexpr const char* kPfStatePath = "/Library/Application Support/Varnholt/response/pf-state.json";
constexpr const char* kSpoolPath = "/Library/Application Support/Varnholt/varnholt-agent-spool.db";
constexpr const char* kRecoveredSummary =
    "Varnholt containment released; collector remains disabled until agent-activate is run "
    "explicitly.";

// [[noreturn]] lets a function such as load_definition end its catch block without returning a
// value.
[[noreturn]] void fail(const std::string& message) { throw MacOSEndpointLifecycleError(message); }

std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

bool writable_by_others(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// The `admin` group of macOS. Its members are the Mac's administrators, who
// can act as root anyway, so a directory only they may write (the stock
// /Applications is root:admin 0775) trusts no one root does not.
constexpr gid_t kMacOSAdminGroup = 80;

// Mode 0775 with group 80 gives false, the same mode with group 0 gives true, and 0777 gives true
// for either group.
bool writable_by_others_than_admins(const struct stat& info) {
  if ((info.st_mode & S_IWOTH) != 0) return true;
  return (info.st_mode & S_IWGRP) != 0 && info.st_gid != kMacOSAdminGroup;
}

// A path in a definition names the fixed place either as written on a Mac
// or as that place under this host's root.
bool names_fixed_path(const std::string& configured, const char* fixed,
                      const platform::Host& host) {
  // The comparison is textual, so another spelling of the same place, such as one with a doubled
  // slash, does not match.
  return configured == fixed || configured == host.path(fixed);
}

}  // namespace

// Uninstall deletes just these names from the rules directory. A rule added to the package must be
// listed here too, or its file stays behind and keeps the directory from being removed.
const std::vector<std::string>& packaged_rule_files() {
  static const std::vector<std::string> files = {
      "credential_dumping.yml",      "edge_sensitive_path_scan.yml",  "encoded_powershell.yml",
      "phishing_email.yml",          "privilege_grant.yml",           "run_key_persistence.yml",
      "santa_denied_execution.yml",  "santa_gatekeeper_override.yml", "santa_xprotect.yml",
      "suspicious_process_tree.yml"};
  return files;
}

MacOSEndpointPaths MacOSEndpointPaths::installed(const platform::Host& host,
                                                 const std::string& config_path) {
  MacOSEndpointPaths p;
  auto at = [&host](const char* path) { return host.path(path); };
  p.collector_wrapper = at(kLauncherPath);
  p.collector_runtime = at("/Library/Varnholt/bin/varnholt-runtime");
  // Taken as given, while the other paths are mapped through the host, so the caller must pass a
  // path that already works on this host.
  p.collector_config = config_path;
  p.default_config = at("/Library/Application Support/Varnholt/collector.default.yml");
  p.controls_config = at("/Library/Application Support/Varnholt/agents.yml");
  p.telemetry_spool = at(kSpoolPath);
  p.account_enrollment_lock = at("/Library/Application Support/Varnholt/account-enrollment.lock");
  p.pf_recovery_state = at(kPfStatePath);
  p.status_snapshot = at("/Library/Varnholt/status/agent-status.json");
  p.account_server = at("/Library/Varnholt/status/account-server.json");
  p.network_membership = at("/Library/Varnholt/status/network-membership.json");
  p.account_installer_defaults = at("/Library/Varnholt/installer/account-server.default.json");
  p.rules_directory = at("/Library/Varnholt/rules");
  p.launch_daemon = at("/Library/LaunchDaemons/com.varnholt.agent.plist");
  p.user_dashboard_app = at("/Applications/Varnholt.app");
  p.collector_log = at("/var/log/varnholt-agent.log");
  p.collector_error_log = at("/var/log/varnholt-agent-error.log");
  p.status_directory = at("/Library/Varnholt/status");
  p.launcher_directory = at("/Library/Varnholt/bin");
  p.support_directory = at("/Library/Application Support/Varnholt");
  p.package_root = at("/Library/Varnholt");
  return p;
}

Json MacOSEndpointActivationResult::to_json() const {
  Json out = Json::object();
  out["device_id"] = device_id;
  out["first_check_in_verified"] = first_check_in_verified;
  out["launch_daemon_loaded"] = launch_daemon_loaded;
  out["resumed_existing_daemon"] = resumed_existing_daemon;
  return out;
}

Json MacOSEndpointUninstallResult::to_json() const {
  Json out = Json::object();
  out["launch_daemon_stopped"] = launch_daemon_stopped;
  out["pf_state_released_or_absent"] = pf_state_released_or_absent;
  out["keychain_items_removed"] = keychain_items_removed;
  out["package_receipt_forgotten"] = package_receipt_forgotten;
  out["removed"] = removed;
  out["preserved"] = preserved;
  return out;
}

Json MacOSContainmentRecoveryResult::to_json() const {
  Json out = Json::object();
  out["collector_disabled"] = collector_disabled;
  out["state"] = state;
  out["summary"] = summary;
  return out;
}

Json ContainmentPosture::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  // A missing expiry becomes an explicit null, so readers find the key in either case.
  out["expires_at"] = expires_at ? Json(expires_at->plain_text()) : Json(nullptr);
  return out;
}

class MacOSEndpointLifecycle::Impl {
 public:
  // host_ is chosen from the member options_, not the moved-from parameter, so options_ must stay
  // declared before host_. A host supplied through the options is held by reference and has to
  // outlive this object. The default functions below capture `this`, so an Impl must not be copied
  // or moved.
  Impl(MacOSEndpointPaths paths, Options options)
      : paths_(std::move(paths)),
        options_(std::move(options)),
        host_(options_.host ? *options_.host : platform::host()) {
    if (!options_.runner) {
      // The default runner gets the same path fields that the operations later put into their
      // commands, which is what makes its exact comparison succeed. A runner supplied by the
      // caller is used as it is, without this allowlist.
      options_.runner = std::make_shared<FixedMacOSLifecycleRunner>(
          LifecycleCommandPaths{paths_.collector_wrapper, paths_.collector_runtime,
                                paths_.collector_config, paths_.launch_daemon},
          host_);
    }
    if (!options_.platform_name) {
      options_.platform_name = [this] { return host_.facts().system_name; };
    }
    if (!options_.effective_user) {
      options_.effective_user = [this] { return host_.facts().effective_uid; };
    }
  }

  MacOSEndpointActivationResult activate() {
    check_environment("activation");
    CollectorDefinition definition = verify_package();
    check_credentials(definition);
    LaunchdJob job(kCollectorLabel, paths_.launch_daemon, *options_.runner);
    // Recorded before the check-in because it decides the rest: a job that was loaded is restarted
    // and not rolled back on failure, while one that was not is enabled, bootstrapped and rolled
    // back if that fails.
    const bool was_loaded = job.print(5);
    // Taken before the run, so a contact that an earlier run left in the spool is older than this
    // mark and does not count.
    const Timestamp check_in_started = Timestamp::now_utc();
    run({paths_.collector_wrapper, "agent", "--config", paths_.collector_config}, 120);
    // A collector run survives an unreachable, untrusted or failing
    // appliance and still exits 0; only an answer to a signed request shows
    // that this Mac can deliver, so nothing is loaded without one.
    if (!check_in_reached_appliance(definition, check_in_started)) {
      fail("first check-in did not reach the appliance");
    }
    if (was_loaded) {
      // -k restarts a running instance. A failure throws from here directly, outside the try
      // below, so a daemon that was already loaded is not booted out.
      job.kickstart(15);
    } else {
      try {
        // The verified plist says Disabled, so enable has to come first. It also says RunAtLoad,
        // so bootstrap starts the job and no kickstart is needed.
        job.enable(5);
        job.bootstrap(15);
      } catch (const Error&) {
        job.roll_back(10);
        fail("launch daemon activation failed after verified first check-in");
      }
    }
    // A bootstrap that returned 0 does not show that the job is still loaded, so launchctl is
    // asked again.
    if (!job.print(5)) {
      if (!was_loaded) job.roll_back(10);
      fail("launch daemon did not remain loaded after first check-in");
    }
    MacOSEndpointActivationResult result;
    result.device_id = definition.device_id;
    result.first_check_in_verified = true;
    result.launch_daemon_loaded = true;
    result.resumed_existing_daemon = was_loaded;
    return result;
  }

  ContainmentPosture containment_status() {
    check_environment("containment status");
    return containment_adapter().containment_status();
  }

  MacOSContainmentRecoveryResult release_containment(const std::string& confirmation) {
    check_environment("containment release");
    if (confirmation != kContainmentReleaseConfirmation) {
      fail(std::string("containment release requires --confirm ") + kContainmentReleaseConfirmation);
    }
    // Checked before the daemon is stopped, so a refusal leaves the collector running as it was.
    require_fixed_recovery_state();
    LaunchdJob job(kCollectorLabel, paths_.launch_daemon, *options_.runner);
    // bootout may fail because it also does so for a job that is not loaded; print then settles
    // the question. disable must succeed, or its exception ends the release before the PF state is
    // touched, since a job left enabled could load again at the next boot.
    if (job.stop(15, true, 10, false, 5)) {
      fail("launch daemon remains loaded; containment release stopped");
    }
    std::string released;
    try {
      released = containment_adapter().release_owned_state_for_recovery();
    } catch (const Error&) {
      fail("Varnholt PF state could not be safely released");
    }
    // The adapter's answer is not enough on its own: the state file itself must be gone.
    if (anything_at(paths_.pf_recovery_state)) {
      fail("Varnholt PF recovery state remains; containment release stopped");
    }
    if (released == "isolated") fail("containment release returned an invalid state");
    MacOSContainmentRecoveryResult result;
    result.collector_disabled = true;
    result.state = released;
    result.summary = kRecoveredSummary;
    return result;
  }

  MacOSEndpointUninstallResult uninstall(const std::string& confirmation, bool delete_spool,
                                         bool delete_logs) {
    check_environment("uninstall");
    if (confirmation != kUninstallConfirmation) {
      fail(std::string("endpoint uninstall requires --confirm ") + kUninstallConfirmation);
    }

    // Preflight: nothing is changed until everything to be touched passed.
    trust_file(paths_.collector_wrapper, std::nullopt, true);
    // The mode must be exactly 0600, so a configuration that its group can read stops the
    // uninstall.
    trust_file(paths_.collector_config, 0600, false);
    // The launcher is run further down to delete the Keychain items, so its signature is verified
    // before anything depends on it.
    run({kCodesignPath, "--verify", "--strict", paths_.collector_wrapper}, 15);
    CollectorDefinition definition = load_definition();
    // keychain-delete-all is given no service name. A definition that uses another service is
    // therefore refused, since its items could not be reported as removed.
    if (definition.credential_source != CredentialSource::kMacosSystemKeychain ||
        definition.keychain_service != collector::kLauncherKeychainService) {
      fail("installed collector Keychain ownership is not recognized");
    }
    // The check after cleanup looks only at the fixed state file, so state kept elsewhere would go
    // unnoticed.
    if (!names_fixed_path(definition.response_state_path, kPfStatePath, host_)) {
      fail("configured PF recovery state is outside the uninstall allowlist");
    }
    // Matters only when the spool is to be deleted; a spool kept elsewhere does not block an
    // uninstall that preserves it.
    if (delete_spool && !names_fixed_path(definition.spool_path, kSpoolPath, host_)) {
      fail("configured telemetry spool is outside the uninstall allowlist");
    }
    // Absent targets pass, but one that exists with the wrong mode ends the uninstall while the
    // daemon still runs. A status snapshot of mode 0600 does so, because 0644 is required exactly.
    for (const auto& target : optional_targets(delete_spool, delete_logs)) {
      trust_optional_file(target.path, target.mode, target.executable);
    }
    trust_application_tree();

    LaunchdJob job(kCollectorLabel, paths_.launch_daemon, *options_.runner);
    // The daemon has to be stopped before the PF state, Keychain items and files go, or a running
    // collector could still use or recreate them.
    if (job.stop(15, true, 10, false, 5)) {
      fail("launch daemon remains loaded; endpoint uninstall stopped");
    }
    try {
      pf_cleanup(definition);
    } catch (const Error&) {
      fail("Varnholt PF state could not be safely released");
    }
    if (anything_at(paths_.pf_recovery_state)) {
      fail("Varnholt PF recovery state remains; endpoint uninstall stopped");
    }
    // Has to precede the removal loop, which deletes the launcher that does this work. A failure
    // throws while the application and the launcher are still in place.
    run({paths_.collector_wrapper, "keychain-delete-all"}, 30);

    MacOSEndpointUninstallResult result;
    // The tree is walked again just before the recursive delete, because it may have changed since
    // the preflight. False means no application is installed, and then it is not listed as
    // removed.
    if (trust_application_tree()) {
      std::error_code error;
      fs::remove_all(paths_.user_dashboard_app, error);
      if (error) fail("validated endpoint application could not be removed");
      result.removed.push_back("user_dashboard_app");
    }
    for (const auto& [category, path] : removal_order(delete_spool, delete_logs)) {
      // The exact mode was enforced in the preflight and is not compared again. Owner, file type,
      // links and shared write permission are.
      if (!trust_optional_file(path, std::nullopt, false)) continue;
      // A file that disappears between the check and the unlink gives ENOENT and is still listed
      // as removed.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail("validated endpoint file could not be removed");
      }
      result.removed.push_back(category);
    }
    // Children come before their parents, because rmdir removes only empty directories: the
    // status, rules and launcher directories precede the package root. A preserved spool keeps the
    // support directory in place.
    for (const std::string& directory :
         {parent_of(paths_.pf_recovery_state), paths_.status_directory, paths_.rules_directory,
          paths_.launcher_directory, paths_.support_directory, paths_.package_root}) {
      struct stat info {};
      if (::lstat(directory.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
      check_removal_directory(directory);
      ::rmdir(directory.c_str());  // a directory that is not empty stays
    }
    // -1 stands for a pkgutil that timed out or could not start. Forgetting the receipt is the one
    // step whose failure is reported in the result instead of thrown, as the files are already
    // gone.
    int forgotten = -1;
    try {
      forgotten = run({kPkgutilPath, "--forget", kCollectorPackageId}, 15, true);
    } catch (const LifecycleCommandError&) {
      forgotten = -1;
    }
    if (!delete_spool) result.preserved.push_back("telemetry_spool");
    if (!delete_logs) result.preserved.push_back("collector_logs");
    // These are constants because a failure in any of the three steps has thrown before this
    // point.
    result.launch_daemon_stopped = true;
    result.pf_state_released_or_absent = true;
    result.keychain_items_removed = true;
    result.package_receipt_forgotten = forgotten == 0;
    return result;
  }

 private:
  // A file that uninstall may find missing. Without a `mode` the exact permission bits are free,
  // though write access for group or others is still refused; `executable` asks for at least one
  // execute bit.
  struct OptionalTarget {
    std::string path;
    std::optional<mode_t> mode;
    bool executable = false;
  };

  // Calls the functions anew for each operation, so supplied replacements decide both answers. The
  // operation's name goes straight into the message.
  void check_environment(const std::string& operation) {
    if (options_.platform_name() != "Darwin") fail("endpoint " + operation + " requires macOS");
    if (options_.effective_user() != 0) fail("endpoint " + operation + " requires root");
  }

  int run(const std::vector<std::string>& arguments, int timeout, bool allow_failure = false) {
    return options_.runner->run(arguments, timeout, allow_failure);
  }

  // `admins_may_write`: the directory is one macOS itself leaves writable
  // by the admin group (only ever the application's parent).
  void trust_directory(const std::string& path, bool admins_may_write = false) {
    // lstat describes a link itself, not its target, so a link to a well-protected directory is
    // still refused.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) fail("installed package directory is unavailable");
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) || info.st_uid != options_.expected_owner ||
        (admins_may_write ? writable_by_others_than_admins(info) : writable_by_others(info))) {
      fail("installed package directory is not trusted");
    }
  }

  void trust_file(const std::string& path, std::optional<mode_t> mode, bool executable) {
    // Whoever can write to a directory can replace a file in it, whatever the file's own mode, so
    // the parent is checked as well.
    trust_directory(parent_of(path));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) fail("installed package file is unavailable");
    // The mask 07777 includes the setuid, setgid and sticky bits, so a file of mode 04644 does not
    // pass for 0644.
    if (S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode) || info.st_uid != options_.expected_owner ||
        writable_by_others(info) || (mode && (info.st_mode & 07777) != *mode) ||
        (executable && (info.st_mode & 0111) == 0)) {
      fail("installed package file is not trusted");
    }
  }

  // False when nothing is there.
  bool trust_optional_file(const std::string& path, std::optional<mode_t> mode, bool executable) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      // ENOTDIR means a parent in the path is not a directory, so nothing can be there. Other
      // errors, such as denied access, throw and are not taken for absence.
      if (errno == ENOENT || errno == ENOTDIR) return false;
      fail("installed package file is unavailable");
    }
    if (S_ISLNK(info.st_mode)) fail("uninstall target is a symbolic link");
    trust_file(path, mode, executable);
    return true;
  }

  // Looks at the directory alone and not at its parent, unlike trust_file. The exception for the
  // admin group does not apply here, so a bundle directory of mode 0775 is refused even with group
  // 80.
  void check_removal_directory(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) fail("uninstall directory is unavailable");
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) || info.st_uid != options_.expected_owner ||
        writable_by_others(info)) {
      fail("uninstall directory is not trusted");
    }
  }

  // Visits the whole bundle and refuses it for a single bad entry, because remove_all later
  // deletes everything in it. Links are refused and not followed, so the walk cannot leave the
  // bundle or run in a circle.
  void walk_application_directory(const std::string& directory) {
    check_removal_directory(directory);
    // Names are collected and the listing closed before the walk descends, so one directory stream
    // is open at a time however deep the bundle is.
    std::vector<std::string> entries;
    if (DIR* listing = ::opendir(directory.c_str())) {
      while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") entries.push_back(directory + "/" + name);
      }
      ::closedir(listing);
    } else {
      fail("uninstall directory is unavailable");
    }
    // readdir promises no order; sorting makes the walk meet entries in the same order on each
    // run.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      struct stat info {};
      if (::lstat(entry.c_str(), &info) != 0) fail("uninstall target changed during validation");
      if (S_ISLNK(info.st_mode) || info.st_uid != options_.expected_owner ||
          writable_by_others(info) || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
        fail("uninstall application bundle is not trusted");
      }
      if (S_ISDIR(info.st_mode)) walk_application_directory(entry);
    }
  }

  // False when the application is not installed.
  bool trust_application_tree() {
    const std::string& app = paths_.user_dashboard_app;
    struct stat info {};
    if (::lstat(app.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      fail("uninstall directory is unavailable");
    }
    if (S_ISLNK(info.st_mode)) fail("uninstall target is a symbolic link");
    // The exception for administrators covers the parent only, as the stock /Applications needs
    // it; the bundle itself is held to the stricter rule.
    trust_directory(parent_of(app), true);
    walk_application_directory(app);
    return true;
  }

  static bool anything_at(const std::string& path) {
    struct stat info {};
    // Errors other than ENOENT count as something being there, so a state file that cannot be
    // examined is not taken for a released one. A dangling link counts as well.
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
  }

  CollectorDefinition load_definition() {
    try {
      return collector::load_collector_definition(paths_.collector_config);
    } catch (const Error&) {
      fail("installed collector configuration is invalid");
    }
  }

  // File checks come first, then the plist, then the signatures, and only then is the
  // configuration parsed. The definition is returned so that the credential and check-in steps
  // work from the one verified here.
  CollectorDefinition verify_package() {
    trust_file(paths_.collector_wrapper, std::nullopt, true);
    trust_file(paths_.collector_runtime, std::nullopt, true);
    trust_file(paths_.collector_config, 0600, false);
    trust_file(paths_.launch_daemon, 0644, false);
    std::string plist;
    try {
      FileDescriptor fd = open_no_follow(paths_.launch_daemon, O_RDONLY);
      // Uses the same size limit that the plist check applies.
      plist = read_descriptor(fd, paths_.launch_daemon, kMaxLaunchDaemonPlistBytes);
    } catch (const Error&) {
      fail("installed launch daemon plist is invalid");
    }
    auto resolve = [this](std::string_view written) {
      // Only absolute paths are mapped onto the host. An empty or relative one is returned
      // unchanged, so it matches only if it was configured in that form.
      return written.empty() || written.front() != '/' ? std::string(written) : host_.path(written);
    };
    if (!valid_collector_launch_daemon(
            plist, {paths_.collector_wrapper, paths_.collector_config}, resolve)) {
      fail("installed launch daemon plist is invalid");
    }
    // A non-zero codesign status leaves as the runner's own exception, not as a message from
    // fail().
    run({kCodesignPath, "--verify", "--strict", paths_.collector_wrapper}, 15);
    run({kCodesignPath, "--verify", "--strict", paths_.collector_runtime}, 15);
    CollectorDefinition definition = load_definition();
    if (definition.credential_source != CredentialSource::kMacosSystemKeychain) {
      fail("installed collector must use the macOS System Keychain");
    }
    return definition;
  }

  void check_credentials(const CollectorDefinition& definition) {
    try {
      // A supplied check replaces the Keychain lookup completely. Either way the result is not
      // kept: a return means the credentials are available, and an Error means they are not.
      if (options_.credential_check) {
        options_.credential_check(definition);
      } else {
        collector::MacOSSystemKeychain keychain(definition.keychain_service, host_);
        keychain.load(definition.access_proxy_required);
      }
    } catch (const Error&) {
      fail("collector credentials are unavailable in the System Keychain");
    }
  }

  bool check_in_reached_appliance(const CollectorDefinition& definition, const Timestamp& since) {
    if (options_.check_in_reached_appliance) {
      return options_.check_in_reached_appliance(definition, since);
    }
    try {
      // No recorded contact gives false, and an equal time counts: with `since` at 12:00:05, a
      // contact at 12:00:05 passes and one at 12:00:04 does not. A spool that cannot be read also
      // gives false, so activation stops before the daemon is loaded.
      std::optional<Timestamp> contact =
          collector::AgentSpool(definition.spool_path).last_appliance_contact();
      return contact && *contact >= since;
    } catch (const Error&) {
      return false;
    }
  }

  void pf_cleanup(const CollectorDefinition& definition) {
    // A supplied cleanup replaces the default. Both signal failure by throwing an Error, which
    // uninstall turns into its own message.
    if (options_.pf_cleanup) return options_.pf_cleanup(definition);
    pf_release_for_uninstall(definition, paths_.pf_recovery_state, pf_sources());
  }

  PfAdapterSources pf_sources() const {
    // Passes on the same platform and user functions that check_environment calls, so replacing
    // them in the options affects both.
    return {options_.platform_name, options_.effective_user, options_.expected_owner, &host_};
  }

  ContainmentRecoveryAdapter& containment_adapter() {
    // Created on first use and then kept, so a status query and a later release on the same object
    // share one adapter.
    if (!options_.containment_adapter) {
      options_.containment_adapter = pf_recovery_adapter(paths_.pf_recovery_state, pf_sources());
    }
    return *options_.containment_adapter;
  }

  // Recovery releases the fixed PF state only. A definition that keeps its
  // PF state elsewhere would leave containment in force while the console
  // reported it released, so it is refused, as removal refuses it. A
  // definition that is missing or cannot be read (a newer package's key, a
  // damaged file) says nothing of the kind, and must never keep the Mac
  // isolated: the fixed state is released then.
  void require_fixed_recovery_state() {
    std::optional<CollectorDefinition> definition;
    try {
      definition = collector::load_collector_definition(paths_.collector_config);
    } catch (const Error&) {
      return;
    }
    if (!names_fixed_path(definition->response_state_path, kPfStatePath, host_)) {
      fail("configured PF recovery state is outside the containment release allowlist");
    }
  }

  // Every path in removal_order must be covered by the preflight: the configuration and the
  // launcher are checked in uninstall itself, the others here. The PF state file appears only
  // here, since the cleanup has to remove it and not the removal loop.
  std::vector<OptionalTarget> optional_targets(bool delete_spool, bool delete_logs) const {
    std::vector<OptionalTarget> targets = {
        {paths_.collector_runtime, std::nullopt, true},
        {paths_.launch_daemon, 0644, false},
        {paths_.default_config, 0644, false},
        {paths_.controls_config, 0644, false},
        {paths_.status_snapshot, 0644, false},
        {paths_.account_server, 0644, false},
        {paths_.account_installer_defaults, 0644, false},
        {paths_.network_membership, 0644, false},
        {paths_.account_enrollment_lock, 0600, false},
        {paths_.pf_recovery_state, 0600, false},
    };
    for (const auto& name : packaged_rule_files()) {
      targets.push_back({paths_.rules_directory + "/" + name, 0644, false});
    }
    if (delete_spool) {
      // The empty suffix is the database itself. SQLite's write-ahead log can hold committed rows
      // that are not yet in the database, so leaving the side files would leave telemetry behind.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        targets.push_back({paths_.telemetry_spool + suffix, std::nullopt, false});
      }
    }
    if (delete_logs) {
      targets.push_back({paths_.collector_log, std::nullopt, false});
      targets.push_back({paths_.collector_error_log, std::nullopt, false});
    }
    return targets;
  }

  // Pairs the category reported in `removed` with the path to delete. The launch daemon comes
  // first, so that if a later file cannot be removed, launchd has no plist to load at the next
  // boot.
  std::vector<std::pair<std::string, std::string>> removal_order(bool delete_spool,
                                                                 bool delete_logs) const {
    std::vector<std::pair<std::string, std::string>> order = {
        {"launch_daemon", paths_.launch_daemon},
        {"status_snapshot", paths_.status_snapshot},
        {"account_server", paths_.account_server},
        {"account_installer_defaults", paths_.account_installer_defaults},
        {"network_membership", paths_.network_membership},
        {"account_enrollment_lock", paths_.account_enrollment_lock},
        {"controls_config", paths_.controls_config},
        {"default_config", paths_.default_config},
    };
    std::vector<std::string> rules = packaged_rule_files();
    std::sort(rules.begin(), rules.end());
    for (const auto& name : rules) {
      // The file name is part of the category, for example canonical_rule:santa_xprotect.yml.
      order.emplace_back("canonical_rule:" + name, paths_.rules_directory + "/" + name);
    }
    order.emplace_back("collector_runtime", paths_.collector_runtime);
    // The configuration and the launcher come after the other package files because the uninstall
    // preflight requires both. If an earlier removal fails, they are still there for another
    // attempt.
    order.emplace_back("collector_config", paths_.collector_config);
    order.emplace_back("collector_wrapper", paths_.collector_wrapper);
    if (delete_spool) {
      order.emplace_back("telemetry_spool", paths_.telemetry_spool);
      order.emplace_back("telemetry_spool_wal", paths_.telemetry_spool + "-wal");
      order.emplace_back("telemetry_spool_shm", paths_.telemetry_spool + "-shm");
    }
    if (delete_logs) {
      order.emplace_back("collector_log", paths_.collector_log);
      order.emplace_back("collector_error_log", paths_.collector_error_log);
    }
    return order;
  }

  MacOSEndpointPaths paths_;
  Options options_;
  const platform::Host& host_;
};

MacOSEndpointLifecycle::MacOSEndpointLifecycle(MacOSEndpointPaths paths)
    : MacOSEndpointLifecycle(std::move(paths), Options()) {}

// Copies of the lifecycle share this one Impl, and with it the options and the containment
// adapter.
MacOSEndpointLifecycle::MacOSEndpointLifecycle(MacOSEndpointPaths paths, Options options)
    : impl_(std::make_shared<Impl>(std::move(paths), std::move(options))) {}

MacOSEndpointActivationResult MacOSEndpointLifecycle::activate() { return impl_->activate(); }

MacOSEndpointUninstallResult MacOSEndpointLifecycle::uninstall(const std::string& confirmation,
                                                               bool delete_spool,
                                                               bool delete_logs) {
  return impl_->uninstall(confirmation, delete_spool, delete_logs);
}

ContainmentPosture MacOSEndpointLifecycle::containment_status() {
  return impl_->containment_status();
}

MacOSContainmentRecoveryResult MacOSEndpointLifecycle::release_containment(
    const std::string& confirmation) {
  return impl_->release_containment(confirmation);
}

}  // namespace varnholt::macos
