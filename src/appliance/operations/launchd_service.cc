/*
 * Installs, reports on and removes the appliance's launch daemon. Each operation first requires
 * macOS and root, then builds the property list it would write now and compares it with the file
 * on disk and with what launchctl reports as loaded. Install and uninstall change things only if
 * that comparison holds, and do so under a lock file in the appliance root; status takes no lock.
 * Install prepares the appliance, writes the list and then activates the job, and a failed
 * activation is undone in steps whose outcomes decide the final message. The expected bytes tie it
 * all together, so whatever alters them alters what counts as installed.
 */
#include "appliance/operations/launchd_service.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "appliance/operations/launchd_files.h"
#include "base/plist.h"
#include "macos/launchd.h"
#include "platform/host.h"

namespace varnholt::appliance {

namespace fs = std::filesystem;

namespace {

// Handed as a plain function to the plist file, the lock and the default runner, so their refusals
// have the same type as the direct ones here. The rollback in install() catches exactly that type.
[[noreturn]] void raise_error(const std::string& message) {
  throw StandaloneLaunchdError(message);
}

// The executable's checks all speak of the executable itself: whichever
// part fails, the operator has to fix the same installation.
[[noreturn]] void raise_executable(const std::string& message) {
  (void)message;
  throw StandaloneLaunchdError("runtime executable is not trusted");
}

// The first text is for a path that cannot be looked up or resolved, the second for one that was
// found and failed a check. The second must stay equal to the text in raise_executable.
constexpr const char* kExecutableUnavailable = "runtime executable is unavailable";
constexpr const char* kExecutableUntrusted = "runtime executable is not trusted";

// Filled by field name because all the members are strings: in a positional list, two swapped
// texts would still compile.
DaemonPlistTexts plist_texts() {
  DaemonPlistTexts texts;
  texts.path_not_absolute = "launch daemon plist path must be absolute";
  texts.unavailable = "launch daemon plist is unavailable";
  texts.not_regular = "launch daemon plist is not a trusted regular file";
  texts.unsafe = "launch daemon plist ownership or mode is unsafe";
  texts.oversized = "launch daemon plist is oversized";
  texts.installation_failed = "launch daemon plist installation failed";
  texts.sync_failed = "launch daemon directory sync failed";
  texts.changed = "launch daemon plist changed during the operation";
  texts.removal_failed = "launch daemon plist removal failed";
  texts.unexpected_existing = "an unexpected standalone launch daemon configuration already exists";
  return texts;
}

// Positional, in the order of LifecycleLockTexts: unavailable, unsafe, busy.
const LifecycleLockTexts kLockTexts{"launchd operation lock is unavailable",
                                    "launchd operation lock is unsafe",
                                    "another launchd lifecycle operation is already running"};

// The appliance root as the launchd lock needs it: a real directory of the
// effective user with mode exactly 0700.
void require_appliance_root(const std::string& root, uid_t owner) {
  // Stricter than require_trusted_directory: a mode of 0755 is fine for the plist directory but
  // fails here, as does 01700.
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0) raise_error("appliance root is unavailable");
  if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) || info.st_uid != owner ||
      (info.st_mode & 07777) != 0700) {
    raise_error("appliance root is not trusted");
  }
}

// A directory holding the executable: its own entry as launchd's daemons
// require, and every ancestor under the operator-directory rule.
void require_executable_directory(const std::string& directory, uid_t owner) {
  struct stat info {};
  // Looked up here first because raise_executable turns every message into "not trusted"; without
  // this, a missing directory would be reported that way too.
  if (::lstat(directory.c_str(), &info) != 0) raise_error(kExecutableUnavailable);
  require_trusted_directory(directory, "runtime executable", owner, raise_executable);
  if (!operator_directory_trusted(directory, owner)) raise_error(kExecutableUntrusted);
}

}  // namespace

Json LaunchdInstallResult::to_json() const {
  // data_preserved keeps its default of true; neither install() nor uninstall() assigns it.
  return Json{{"installed_plist", installed_plist},
              {"already_active", already_active},
              {"loaded", loaded},
              {"plist_path", plist_path},
              {"appliance_root", appliance_root},
              {"data_preserved", data_preserved}};
}

Json LaunchdServiceStatus::to_json() const {
  return Json{{"plist_installed", plist_installed},
              {"configuration_matches", configuration_matches},
              {"loaded", loaded},
              {"plist_path", plist_path},
              {"appliance_root", appliance_root}};
}

Json LaunchdUninstallResult::to_json() const {
  return Json{{"removed_plist", removed_plist},
              {"was_loaded", was_loaded},
              {"plist_path", plist_path},
              {"appliance_root", appliance_root},
              {"data_preserved", data_preserved}};
}

SupervisionFacts SupervisionFacts::of_host() {
  // Both facts are functions, so the host is asked at each call and not once when the service is
  // built.
  return {[] { return platform::host().facts().system_name; },
          [] { return platform::host().facts().effective_uid; }};
}

// Returns an empty string when the system cannot tell; check_executable then refuses it as not
// absolute.
std::string running_program_path() {
#ifdef __APPLE__
  char buffer[PATH_MAX];
  uint32_t size = sizeof buffer;
  // A non-zero result means that the path does not fit the buffer.
  if (_NSGetExecutablePath(buffer, &size) != 0) return {};
  return absolute_operator_path(buffer);
#else
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
#endif
}

// The result is compared byte for byte with the installed file. Changing the order of the
// arguments, adding a flag or formatting a number differently therefore makes every plist already
// on disk "unexpected": install and uninstall refuse it, and status reports no match.
std::string appliance_launchd_plist(const ApplianceLaunchConfig& config,
                                    const std::string& executable) {
  const std::string root = AppliancePaths::from_root(config.root).root;
  // Paths are made absolute because the daemon starts in the appliance root, where a path relative
  // to the operator's shell would name something else.
  PlistValue::Array arguments{executable,
                              "standalone-appliance",
                              "serve",
                              "--root",
                              root,
                              "--rules",
                              absolute_operator_path(config.rules_directory),
                              "--admin-origin",
                              config.admin_origin,
                              "--rp-id",
                              config.rp_id,
                              "--host",
                              config.host,
                              "--port",
                              std::to_string(config.port),
                              "--tls-certificate",
                              absolute_operator_path(config.tls_certificate),
                              "--tls-private-key",
                              absolute_operator_path(config.tls_private_key),
                              "--worker-interval-seconds",
                              float_text(config.worker_interval_seconds),
                              "--backup-retention-count",
                              std::to_string(config.backup_retention_count),
                              "--bootstrap-ttl-seconds",
                              std::to_string(config.bootstrap_ttl_seconds),
                              "--managed-service"};
  // Optional settings add arguments only when they differ from the default, so a "direct"
  // configuration without a base domain has neither flag in its bytes.
  if (config.network_base_domain) {
    arguments.emplace_back("--network-base-domain");
    arguments.emplace_back(*config.network_base_domain);
  }
  if (config.ingress_mode != "direct") {
    arguments.emplace_back("--ingress-mode");
    arguments.emplace_back(config.ingress_mode);
  }
  // launchd starts the daemon again after a failure but leaves it stopped after exit status 0, and
  // ThrottleInterval keeps starts at least 10 seconds apart. The label has to be the one the
  // runner builds its "system/" target from. Umask is decimal because property list integers have
  // no octal form: 7 * 8 + 7 = 63.
  PlistValue::Dictionary plist{
      // Loaded only because install enables it: a stray copy of the file
      // does not start at boot on its own.
      {"Disabled", true},
      {"KeepAlive", PlistValue::Dictionary{{"SuccessfulExit", false}}},
      {"Label", kLaunchdLabel},
      {"ProgramArguments", std::move(arguments)},
      {"RunAtLoad", true},
      {"ThrottleInterval", 10},
      {"Umask", 63},  // octal 077
      {"WorkingDirectory", root},
  };
  return write_xml_plist(plist);
}

// The runner keeps a reference to `host`, so the host must outlive it. The plist path is fixed
// here too: bootstrap of any other file is refused.
std::unique_ptr<LaunchdCommandRunner> fixed_launchd_runner(const std::string& plist_path,
                                                           const platform::Host& host) {
  return std::make_unique<AllowlistedLaunchctlRunner>(
      kLaunchdLabel, plist_path, host,
      AllowlistedLaunchctlRunner::Texts{"launchd command is not allowlisted",
                                        "launchd command failed"},
      raise_error);
}

// lifecycle_ copies or reads options.composer before options_ takes the rest by move. That holds
// because lifecycle_ is declared first in the class; swapping the two members would hand it a
// moved-from composer.
StandaloneLaunchdService::StandaloneLaunchdService(ApplianceLaunchConfig config, Options options)
    : lifecycle_(std::move(config), options.composer), options_(std::move(options)) {
  // Each fact falls back on its own, so a caller may replace one and keep the host's answer for
  // the other.
  if (!options_.facts.system_name)
    options_.facts.system_name = SupervisionFacts::of_host().system_name;
  if (!options_.facts.effective_user) {
    options_.facts.effective_user = SupervisionFacts::of_host().effective_user;
  }
  if (!options_.runner)
    options_.runner = fixed_launchd_runner(options_.plist_path, platform::host());
  // A given but empty path is kept as it is and refused later by check_executable, not replaced by
  // the running program.
  executable_ = options_.program_executable ? *options_.program_executable : running_program_path();
}

// Called first by install, status and uninstall, before any file is examined. With root
// established, the owner that the later checks compare against is uid 0.
void StandaloneLaunchdService::require_environment() const {
  if (options_.facts.system_name() != "Darwin") {
    raise_error("standalone launchd supervision requires macOS");
  }
  if (options_.facts.effective_user() != 0) {
    raise_error("standalone launchd supervision requires root");
  }
}

// launchd will run this file as root, so nobody else may be able to replace it: the directory
// holding the path, a link at its end, and the final file with its directory are all checked.
void StandaloneLaunchdService::check_executable() const {
  const uid_t owner = options_.facts.effective_user();
  if (executable_.empty() || executable_.front() != '/') {
    raise_error("runtime executable path must be absolute");
  }
  const fs::path path(executable_);
  require_executable_directory(path.parent_path().string(), owner);
  struct stat link {};
  if (::lstat(executable_.c_str(), &link) != 0) raise_error(kExecutableUnavailable);
  std::string final_path = executable_;
  if (S_ISLNK(link.st_mode)) {
    // Only the owner of the link matters; who can replace it is decided by its directory, checked
    // above.
    if (link.st_uid != owner) raise_error(kExecutableUntrusted);
    char resolved[PATH_MAX];
    if (::realpath(executable_.c_str(), resolved) == nullptr) raise_error(kExecutableUnavailable);
    final_path = resolved;
    // With /usr/local/bin/tool linking to /opt/tool/bin/tool, both bin directories have to pass.
    // The plist still names the link and not its target, so the first one stays relevant at every
    // start.
    require_executable_directory(fs::path(final_path).parent_path().string(), owner);
  }
  struct stat info {};
  if (::lstat(final_path.c_str(), &info) != 0) raise_error(kExecutableUnavailable);
  // One execute bit is enough: 0755 and 0700 pass, 0775 fails for group write and 0644 for having
  // no execute bit.
  if (!S_ISREG(info.st_mode) || info.st_uid != owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (info.st_mode & 0111) == 0) {
    raise_error(kExecutableUntrusted);
  }
}

std::string StandaloneLaunchdService::expected_plist() const {
  // Since every operation compares against these bytes, status and uninstall also fail when the
  // executable is missing or no longer trusted.
  check_executable();
  return appliance_launchd_plist(lifecycle_.config(), executable_);
}

bool StandaloneLaunchdService::loaded() {
  // Asked anew on each call; install and uninstall keep the first answer in was_loaded and decide
  // by that.
  macos::LaunchdJob job(kLaunchdLabel, options_.plist_path, *options_.runner);
  return job.print(5);
}

LaunchdServiceStatus StandaloneLaunchdService::status() {
  require_environment();
  const std::string expected = expected_plist();
  DaemonPlistFile plist(options_.plist_path, plist_texts(), options_.facts.effective_user(),
                        raise_error);
  // A missing file gives false for both plist fields, but a file with the wrong type, owner or
  // mode throws, so no status is returned for it.
  std::optional<std::string> installed = plist.read();
  LaunchdServiceStatus status;
  status.plist_installed = installed.has_value();
  status.configuration_matches = installed && *installed == expected;
  status.loaded = loaded();
  status.plist_path = options_.plist_path;
  status.appliance_root = lifecycle_.paths().root;
  return status;
}

// Runs in three stages: checks that change no service, preparation of the appliance, then the
// plist and launchd. Each stage undoes more on failure than the one before, so a new step belongs
// after everything it would need undone.
LaunchdInstallResult StandaloneLaunchdService::install() {
  require_environment();
  const uid_t owner = options_.facts.effective_user();
  lifecycle_.preflight();
  // The root is checked before the lock because the lock file is created inside it.
  require_appliance_root(lifecycle_.paths().root, owner);
  LifecycleLock lock((fs::path(lifecycle_.paths().root) / ".launchd-service.lock").string(),
                     kLockTexts, owner, raise_error);
  // Asked again now that the lock is held: another lifecycle command may have changed the
  // appliance since the first call, whose result is not used.
  const std::string schema_state = lifecycle_.preflight().first.state;

  const std::string expected = expected_plist();
  DaemonPlistFile plist(options_.plist_path, plist_texts(), owner, raise_error);
  const std::optional<std::string> installed = plist.read();
  const bool was_loaded = loaded();
  // The same text as in plist_texts(), so the message does not depend on whether this check or the
  // later one in install_exact finds the different file.
  if (installed && *installed != expected) {
    raise_error("an unexpected standalone launch daemon configuration already exists");
  }
  // A job loaded without its file may run anything, so it is not adopted. After these two checks,
  // a loaded job has exactly the expected plist on disk.
  if (was_loaded && !installed) {
    raise_error("the standalone launch daemon is loaded without its trusted plist");
  }

  LaunchdInstallResult result;
  result.plist_path = options_.plist_path;
  result.appliance_root = lifecycle_.paths().root;
  if (was_loaded) {
    // The running daemon holds the database: migrating under it is not
    // this command's to do.
    if (schema_state != "current") {
      raise_error("stop the standalone launch daemon before applying an appliance upgrade");
    }
    // Repeating an install on a running daemon ends here, with no token and installed_plist false.
    result.already_active = true;
    result.loaded = true;
    return result;
  }

  // Reached only when the job is not loaded; a matching plist may still be on disk from before.
  PreparedAppliance prepared = lifecycle_.prepare_runtime(std::nullopt, true);
  // Closed at once: the daemon's own start must take the appliance's locks.
  prepared.runtime->close();
  prepared.runtime.reset();
  const std::optional<std::string> token = prepared.bootstrap_token;

  // From here on a token exists that nobody has seen yet; a failure that
  // stops the daemon from starting must also take it back.
  auto revoke_token = [&]() {
    // No token means nothing to take back, which counts as success; otherwise the rollback below
    // would ask for manual recovery without cause.
    if (!token) return true;
    try {
      lifecycle_.revoke_pending_bootstrap_tokens();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };

  // Remembers whether this call wrote the plist. A matching file found on disk leaves it false,
  // and the rollback then keeps that file.
  bool created = false;
  try {
    // Confirms that the preparation brought the schema up to date before anything is written for
    // launchd.
    if (lifecycle_.preflight().first.state != "current") {
      raise_error("appliance schema did not reach the supported version");
    }
    created = plist.install_exact(expected);
  } catch (const std::exception&) {
    // launchd has not been touched yet and install_exact handles its own file, so the token is all
    // that is left to undo.
    revoke_token();
    throw;
  }

  macos::LaunchdJob job(kLaunchdLabel, options_.plist_path, *options_.runner);
  try {
    // The order matters: the plist says Disabled, and launchd refuses to bootstrap a disabled job,
    // so enable comes first. kickstart needs the job that bootstrap loaded, and print then
    // confirms that it is still there.
    job.enable(5);
    job.bootstrap(15);
    job.kickstart(15);
    if (!job.print(5)) raise_error("launch daemon did not remain loaded");
  } catch (const StandaloneLaunchdError&) {
    const bool rolled_back = job.roll_back(10);
    const bool revoked = revoke_token();
    // Starts out true when there is no file of ours to remove. With created true it becomes true
    // only after the removal, so a failed roll_back or revocation leaves the plist in place and
    // leads to the manual recovery message.
    bool removed = !created;
    if (created && rolled_back && revoked) {
      try {
        plist.remove_exact({expected});
        removed = true;
      } catch (const std::exception&) {
        removed = false;
      }
    }
    if (!rolled_back || !revoked || !removed) {
      raise_error("launch daemon activation failed and rollback requires manual recovery");
    }
    raise_error("launch daemon activation failed; service changes were rolled back");
  }

  // False when an identical plist was already there and only the activation was missing.
  result.installed_plist = created;
  result.loaded = true;
  result.bootstrap_token = token;
  return result;
}

LaunchdUninstallResult StandaloneLaunchdService::uninstall() {
  require_environment();
  const uid_t owner = options_.facts.effective_user();
  std::optional<LifecycleLock> lock;
  struct stat info {};
  // Without an appliance root there is nowhere to put the lock file, and the daemon can still be
  // removed; the lock is then skipped. Otherwise it is held until the function returns.
  if (::lstat(lifecycle_.paths().root.c_str(), &info) == 0) {
    require_appliance_root(lifecycle_.paths().root, owner);
    lock.emplace((fs::path(lifecycle_.paths().root) / ".launchd-service.lock").string(), kLockTexts,
                 owner, raise_error);
  }
  const std::string expected = expected_plist();
  DaemonPlistFile plist(options_.plist_path, plist_texts(), owner, raise_error);
  const std::optional<std::string> installed = plist.read();
  const bool was_loaded = loaded();
  // Checked before launchctl changes anything, so a foreign plist leaves its job running.
  if (installed && *installed != expected) {
    raise_error("refusing to remove an unexpected launch daemon configuration");
  }
  macos::LaunchdJob job(kLaunchdLabel, options_.plist_path, *options_.runner);
  // The job is unloaded before its file goes, so a failed bootout leaves the plist in place and
  // uninstall can be repeated.
  if (was_loaded) job.bootout(15);
  // Done even when nothing was loaded or installed: launchd keeps the enabled state from install
  // apart from the plist, so deleting the file would not clear it.
  job.disable(5, true);
  // Reads the file once more and refuses if it changed since the check above.
  if (installed) plist.remove_exact({expected});

  LaunchdUninstallResult result;
  // remove_exact throws on failure, so a plist that was present has been removed by now. With
  // nothing installed or loaded, uninstall succeeds and reports false for both.
  result.removed_plist = installed.has_value();
  result.was_loaded = was_loaded;
  result.plist_path = options_.plist_path;
  result.appliance_root = lifecycle_.paths().root;
  return result;
}

}  // namespace varnholt::appliance
