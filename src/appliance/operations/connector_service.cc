/*
 * Installs, inspects and removes the launch daemon that keeps a pinned tunnel binary running. The
 * service renders the expected property list from its configuration and compares it byte for byte
 * with the one on disk, so that text is how it recognises its own daemon. Status and install first
 * pass a preflight over host, binary, configuration and log directories, whereas uninstall checks
 * only the host and the configuration directory. Install and uninstall hold the same lock file
 * beside the configuration while they compare the plist with launchd's state and change either.
 */
#include "appliance/operations/connector_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/digest.h"
#include "base/plist.h"
#include "macos/launchd.h"
#include "platform/child_process.h"
#include "platform/host.h"

namespace varnholt::appliance {

namespace fs = std::filesystem;

namespace {

// Handed to the shared helpers as their error callback, so that their failures arrive as
// ConnectorLaunchdError, the type that install's rollback catches.
[[noreturn]] void raise_error(const std::string& message) {
  throw ConnectorLaunchdError(message);
}

// Both bounds are inclusive: a file of 1024 bytes passes and one of 1023 is refused.
constexpr int64_t kMinBinaryBytes = 1024;
constexpr int64_t kMaxBinaryBytes = 200000000;
constexpr int64_t kMaxConfigurationBytes = 262144;

DaemonPlistTexts plist_texts() {
  DaemonPlistTexts texts;
  texts.path_not_absolute = "connector plist path must be absolute";
  texts.unavailable = "connector plist is unavailable";
  texts.not_regular = "connector plist is not a trusted regular file";
  texts.unsafe = "connector plist ownership or mode is unsafe";
  texts.oversized = "connector plist is oversized";
  texts.installation_failed = "connector plist installation failed";
  texts.sync_failed = "connector directory sync failed";
  texts.changed = "connector plist changed during the operation";
  texts.removal_failed = "connector plist removal failed";
  texts.unexpected_existing = "an unexpected connector launch daemon configuration already exists";
  return texts;
}

const LifecycleLockTexts kLockTexts{"connector operation lock is unavailable",
                                    "connector operation lock is unsafe",
                                    "another connector lifecycle operation is already running"};

// The empty test must come first, because front() on an empty string is undefined.
bool absolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

// "/etc/x/c.yml" gives "/etc/x". A bare file name would give an empty string, so callers check
// that the path is absolute first.
std::string parent_of(const std::string& path) {
  return fs::path(path).parent_path().string();
}

// Builds both the current and the legacy text, which differ by one argument. Installed plists are
// compared with this output exactly, so changing a key, a value or the argument order makes
// install and uninstall refuse daemons written earlier, unless the old form stays recognised as
// the legacy one is.
std::string plist_with(const ConnectorLaunchConfig& config, bool no_autoupdate) {
  PlistValue::Array arguments{config.binary, "tunnel"};
  if (no_autoupdate) arguments.emplace_back("--no-autoupdate");
  arguments.emplace_back("--config");
  arguments.emplace_back(config.config_file);
  arguments.emplace_back("run");
  // KeepAlive with SuccessfulExit false restarts the process after a failing exit but not after
  // status 0, and ThrottleInterval keeps starts at least 10 seconds apart. The umask denies group
  // and others access to files the process creates.
  PlistValue::Dictionary plist{
      {"KeepAlive", PlistValue::Dictionary{{"SuccessfulExit", false}}},
      {"Label", kConnectorLabel},
      {"ProcessType", "Background"},
      {"ProgramArguments", std::move(arguments)},
      {"RunAtLoad", true},
      {"StandardErrorPath", config.stderr_log},
      {"StandardOutPath", config.stdout_log},
      {"ThrottleInterval", 10},
      {"Umask", 63},  // octal 077
  };
  return write_xml_plist(plist);
}

}  // namespace

void ConnectorLaunchConfig::validate() {
  bool hex = binary_sha256.size() == 64;
  // Lower-casing matters because check_binary compares digests as plain strings. The loop runs to
  // the end even after a bad character, so a rejected value has been lower-cased too. The unsigned
  // char casts keep negative char values out of the cctype functions, where they are undefined.
  for (char& c : binary_sha256) {
    hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!hex) raise_error("connector SHA-256 must contain 64 hexadecimal characters");
}

Json ConnectorInstallResult::to_json() const {
  return Json{{"installed_plist", installed_plist},
              {"already_active", already_active},
              {"loaded", loaded},
              {"plist_path", plist_path}};
}

Json ConnectorServiceStatus::to_json() const {
  return Json{{"plist_installed", plist_installed},
              {"configuration_matches", configuration_matches},
              {"loaded", loaded},
              {"plist_path", plist_path},
              {"binary_path", binary_path},
              {"config_path", config_path}};
}

Json ConnectorUninstallResult::to_json() const {
  return Json{{"removed_plist", removed_plist},
              {"was_loaded", was_loaded},
              {"plist_path", plist_path},
              {"config_preserved", config_preserved}};
}

std::string connector_launchd_plist(const ConnectorLaunchConfig& config) {
  return plist_with(config, true);
}

std::string legacy_connector_launchd_plist(const ConnectorLaunchConfig& config) {
  return plist_with(config, false);
}

// Executes the configured binary itself, which is why preflight calls it only after the digest
// check. A child that cannot be run, one that times out and one that exits non-zero all give the
// same message.
void validate_connector_configuration(const ConnectorLaunchConfig& config) {
  platform::ChildOptions options;
  options.time_limit = std::chrono::seconds(10);
  options.max_output_bytes = 64 * 1024;
  platform::ChildResult result;
  try {
    result = platform::run_child(
        config.binary, {"tunnel", "--config", config.config_file, "ingress", "validate"}, options);
  } catch (const Error&) {
    raise_error("connector configuration validation failed");
  }
  if (result.timed_out || result.exit_status != 0) {
    raise_error("connector configuration validation failed");
  }
}

std::unique_ptr<LaunchdCommandRunner> fixed_connector_runner(const std::string& plist_path,
                                                             const platform::Host& host) {
  return std::make_unique<AllowlistedLaunchctlRunner>(
      kConnectorLabel, plist_path, host,
      AllowlistedLaunchctlRunner::Texts{"connector launchd command is not allowlisted",
                                        "connector launchd command failed"},
      raise_error);
}

TunnelConnectorLaunchdService::TunnelConnectorLaunchdService(ConnectorLaunchConfig config,
                                                             Options options)
    : config_(std::move(config)), options_(std::move(options)) {
  // Runs before any default is filled in, so a malformed digest stops construction at once. Each
  // default below fills only an empty slot, which lets a caller replace one dependency and keep
  // the others.
  config_.validate();
  if (!options_.facts.system_name)
    options_.facts.system_name = SupervisionFacts::of_host().system_name;
  if (!options_.facts.effective_user) {
    options_.facts.effective_user = SupervisionFacts::of_host().effective_user;
  }
  if (!options_.runner) {
    options_.runner = fixed_connector_runner(options_.plist_path, platform::host());
  }
  if (!options_.validator) options_.validator = validate_connector_configuration;
}

void TunnelConnectorLaunchdService::require_environment() const {
  if (options_.facts.system_name() != "Darwin") {
    raise_error("connector launchd supervision requires macOS");
  }
  if (options_.facts.effective_user() != 0)
    raise_error("connector launchd supervision requires root");
}

// Checks the path first and the content second: directory trust, then file metadata, then the
// digest of the opened file. The result holds only for the moment of the call, so status and
// install each repeat it through preflight.
void TunnelConnectorLaunchdService::check_binary() const {
  const uid_t owner = options_.facts.effective_user();
  if (!absolute(config_.binary)) raise_error("connector binary path must be absolute");
  const std::string directory = parent_of(config_.binary);
  require_trusted_directory(directory, "connector binary directory", owner, raise_error);
  // Anyone who may write an ancestor could move the directory aside and
  // put another binary in its place between the digest check and launchd's
  // next start.
  if (!operator_directory_trusted(directory, owner)) {
    raise_error("connector binary directory is not trusted");
  }
  struct stat info {};
  if (::lstat(config_.binary.c_str(), &info) != 0) raise_error("connector binary is unavailable");
  // Mode 0755 passes, 0775 fails on the group write bit, and 0644 fails because no execute bit is
  // set. Since lstat does not follow links, a symbolic link is refused even when its target would
  // qualify.
  if (S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode) || info.st_uid != owner ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (info.st_mode & 0111) == 0 ||
      info.st_size < kMinBinaryBytes || info.st_size > kMaxBinaryBytes) {
    raise_error("connector binary is not trusted");
  }
  // The path may have changed since lstat. O_NOFOLLOW refuses a link put there meanwhile, and
  // O_NONBLOCK keeps the open from hanging on a FIFO. Matching inode and device then ties the
  // digest to the file whose metadata was checked.
  FileDescriptor fd(::open(config_.binary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) raise_error("connector binary could not be verified");
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_ino != info.st_ino ||
      opened.st_dev != info.st_dev) {
    raise_error("connector binary could not be verified");
  }
  Sha256Stream digest;
  // Hashing in 1 MiB pieces keeps memory use flat even for a binary near the 200 MB limit.
  std::string chunk(1 << 20, '\0');
  while (true) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) raise_error("connector binary could not be verified");
    if (got == 0) break;
    digest.update(chunk.data(), static_cast<size_t>(got));
  }
  // A case-sensitive comparison; the constructor has already lower-cased the pinned value.
  if (digest.finish_hex() != config_.binary_sha256) {
    raise_error("connector binary does not match the pinned SHA-256");
  }
}

// Looks at metadata only. Whether the content makes sense is left to the validator that preflight
// runs last.
void TunnelConnectorLaunchdService::check_configuration() const {
  const uid_t owner = options_.facts.effective_user();
  if (!absolute(config_.config_file)) raise_error("connector configuration path must be absolute");
  require_trusted_directory(parent_of(config_.config_file), "connector configuration directory",
                            owner, raise_error);
  struct stat info {};
  if (::lstat(config_.config_file.c_str(), &info) != 0) {
    raise_error("connector configuration is unavailable");
  }
  // The 07777 mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0600:
  // 0640, 0400 and 04600 are all refused. An empty file is refused as well.
  if (S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode) || info.st_uid != owner ||
      (info.st_mode & 07777) != 0600 || info.st_size < 1 || info.st_size > kMaxConfigurationBytes) {
    raise_error("connector configuration is not private");
  }
}

void TunnelConnectorLaunchdService::preflight() const {
  require_environment();
  check_binary();
  check_configuration();
  // Only the parent directories are examined, so the log files need not exist yet.
  for (const std::string* log : {&config_.stdout_log, &config_.stderr_log}) {
    if (!absolute(*log)) raise_error("connector log paths must be absolute");
    require_trusted_directory(parent_of(*log), "connector log directory",
                              options_.facts.effective_user(), raise_error);
  }
  options_.validator(config_);
}

// Asks launchd rather than the disk. A job can be loaded without its plist, or the plist can exist
// without a loaded job, so callers look at both.
bool TunnelConnectorLaunchdService::loaded() {
  macos::LaunchdJob job(kConnectorLabel, options_.plist_path, *options_.runner);
  return job.print(5);
}

// Throws when preflight fails instead of reporting a partial status. It takes no lock, so a
// concurrent install or uninstall may fall between the plist read and the launchd query. A legacy
// plist shows as installed but not matching.
ConnectorServiceStatus TunnelConnectorLaunchdService::status() {
  preflight();
  const std::string expected = connector_launchd_plist(config_);
  DaemonPlistFile plist(options_.plist_path, plist_texts(), options_.facts.effective_user(),
                        raise_error);
  const std::optional<std::string> installed = plist.read();
  ConnectorServiceStatus status;
  status.plist_installed = installed.has_value();
  status.configuration_matches = installed && *installed == expected;
  status.loaded = loaded();
  status.plist_path = options_.plist_path;
  status.binary_path = config_.binary;
  status.config_path = config_.config_file;
  return status;
}

// With a matching plist, a loaded job is left alone and an unloaded one is activated. With no
// plist, an unloaded job is installed afresh and a loaded one is an error. Any other plist is
// refused, including the legacy form, which has to be uninstalled first.
ConnectorInstallResult TunnelConnectorLaunchdService::install() {
  preflight();
  const uid_t owner = options_.facts.effective_user();
  const std::string directory = parent_of(config_.config_file);
  // Preflight has already vetted this directory. Uninstall uses the same lock name, so the two
  // exclude each other until the lock object goes out of scope.
  LifecycleLock lock((fs::path(directory) / ".connector-service.lock").string(), kLockTexts, owner,
                     raise_error);
  const std::string expected = connector_launchd_plist(config_);
  DaemonPlistFile plist(options_.plist_path, plist_texts(), owner, raise_error);
  const std::optional<std::string> installed = plist.read();
  const bool was_loaded = loaded();
  if (installed && *installed != expected) {
    raise_error("an unexpected connector launch daemon configuration already exists");
  }
  if (was_loaded && !installed) raise_error("connector is loaded without its trusted plist");

  ConnectorInstallResult result;
  result.plist_path = options_.plist_path;
  result.loaded = true;
  if (was_loaded) {
    result.already_active = true;
    return result;
  }
  // Remembered so that a rollback deletes the plist only if this call created it; one that was
  // already there stays.
  const bool created = plist.install_exact(expected);
  macos::LaunchdJob job(kConnectorLabel, options_.plist_path, *options_.runner);
  try {
    // Enabling comes first because launchd will not bootstrap a disabled service, and uninstall
    // disables the label. The final print confirms that the job is still known to launchd, and its
    // error is raised inside the try so that it also triggers the rollback.
    job.enable(5);
    job.bootstrap(15);
    job.kickstart(15);
    if (!job.print(5)) raise_error("connector did not remain loaded");
  } catch (const ConnectorLaunchdError&) {
    // The job is rolled back before the plist is touched. If that fails, the plist stays, because
    // a loaded job without its plist is a state that install refuses.
    bool rolled_back = job.roll_back(10);
    if (created && rolled_back) {
      try {
        plist.remove_exact({expected});
      } catch (const std::exception&) {
        rolled_back = false;
      }
    }
    if (!rolled_back)
      raise_error("connector activation failed and rollback requires manual recovery");
    raise_error("connector activation failed; service changes were rolled back");
  }
  result.installed_plist = created;
  return result;
}

// Does not examine the binary or the configuration file, so a daemon can be removed after either
// has gone. The configured paths must still be those it was installed with, or the rendered texts
// will not match.
ConnectorUninstallResult TunnelConnectorLaunchdService::uninstall() {
  require_environment();
  const uid_t owner = options_.facts.effective_user();
  if (!absolute(config_.config_file)) raise_error("connector configuration path must be absolute");
  const std::string directory = parent_of(config_.config_file);
  require_trusted_directory(directory, "connector configuration directory", owner, raise_error);
  LifecycleLock lock((fs::path(directory) / ".connector-service.lock").string(), kLockTexts, owner,
                     raise_error);
  const std::string expected = connector_launchd_plist(config_);
  const std::string legacy = legacy_connector_launchd_plist(config_);
  DaemonPlistFile plist(options_.plist_path, plist_texts(), owner, raise_error);
  const std::optional<std::string> installed = plist.read();
  const bool was_loaded = loaded();
  // Refuses before launchd is touched, so an unrecognised daemon keeps running.
  if (installed && *installed != expected && *installed != legacy) {
    raise_error("refusing to remove an unexpected connector launch daemon configuration");
  }
  macos::LaunchdJob job(kConnectorLabel, options_.plist_path, *options_.runner);
  // The job is stopped before its plist is deleted. Disabling happens even when nothing was
  // loaded, and a later install enables the label again.
  if (was_loaded) job.bootout(15);
  job.disable(5, true);
  if (installed) plist.remove_exact({expected, legacy});

  ConnectorUninstallResult result;
  result.removed_plist = installed.has_value();
  result.was_loaded = was_loaded;
  result.plist_path = options_.plist_path;
  struct stat info {};
  // Reports only that something exists at the path; lstat succeeds even for a dangling link.
  result.config_preserved = ::lstat(config_.config_file.c_str(), &info) == 0;
  return result;
}

}  // namespace varnholt::appliance
