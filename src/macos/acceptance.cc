/*
 * Judges one Mac against what a phase of the endpoint's life should look like and returns the
 * findings as pass or fail entries. The constructor fills in host, facts and runner where the
 * caller gave none; verify() then looks at the machine, the installer package if one was named,
 * and the groups of checks that belong to the phase. Enrolled repeats the installed checks, and
 * running repeats both groups. The default runner compares each command with an allowlist built
 * from the same paths and constants verify() uses, so a command changed on one side must change on
 * the other.
 */
#include "macos/acceptance.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <utility>

#include "base/digest.h"
#include "base/error.h"
#include "base/files.h"
#include "base/sqlite.h"
#include "base/unicode.h"
#include "collector/agent.h"
#include "collector/definition.h"
#include "macos/lifecycle.h"
#include "platform/child_process.h"

namespace varnholt::macos {
namespace {

constexpr const char* kPkgutil = "/usr/sbin/pkgutil";
constexpr const char* kCodesign = "/usr/bin/codesign";
constexpr const char* kSpctl = "/usr/sbin/spctl";
constexpr const char* kXcrun = "/usr/bin/xcrun";
constexpr const char* kLaunchctl = "/bin/launchctl";
constexpr const char* kSecurity = "/usr/bin/security";
constexpr const char* kSystemKeychain = "/Library/Keychains/System.keychain";
constexpr const char* kPackageId = "com.varnholt.agent";
constexpr const char* kServiceTarget = "system/com.varnholt.agent";
constexpr const char* kKeychainService = "com.varnholt.collector.v2";
// Serves twice in the runner: as the byte cap handed to the child process and as the code point
// cap on the text returned from it.
constexpr size_t kOutputLimit = 4096;
constexpr size_t kSnapshotLimit = 65536;

// Evidence names what was asked, not what was found: the same text goes with a pass and a fail,
// and only the status tells them apart. The machine check and launchd_state are the ones that word
// their evidence by result.
constexpr const char* kTrustedFileEvidence = "root-owned regular file with safe mode";
constexpr const char* kTrustedTreeEvidence = "root-owned application directory with safe mode";
constexpr const char* kSignatureEvidence = "strict code signature";

const char* const kKeychainAccounts[] = {"credential-id", "credential-secret",
                                         "credential-pair-v1"};

// Used both to fill the allowlist and to ask the question in verify(), so the two vectors agree
// element for element. Neither -g nor -w is passed; with either of them the tool would print the
// password itself.
std::vector<std::string> keychain_lookup(const char* account) {
  return {kSecurity, "find-generic-password", "-s", kKeychainService, "-a",
          account,   kSystemKeychain};
}

// Puts a fixed absolute path below a root: "/tmp/mac/" and "/Library/x" give "/tmp/mac/Library/x".
// The trailing slashes go first because the absolute part brings its own; an empty root means the
// same as "/".
std::string rooted(const std::string& root, const char* absolute) {
  if (root.empty() || root == "/") return absolute;
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + absolute;
}

// Looks at the name itself, so a dangling symbolic link still counts as something present. The
// absence checks depend on that.
bool lstat_path(const std::string& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0;
}

// The number before the first dot, or 0 when that part is not wholly a number: "14.5" gives 14,
// "14" gives 14, "14b.1" and an empty text give 0. Zero then fails the minimum version test in
// verify() without a separate error path.
int macos_major_version(const std::string& version) {
  const std::string major = version.substr(0, version.find('.'));
  int value = 0;
  auto [end, error] = std::from_chars(major.data(), major.data() + major.size(), value);
  return error == std::errc() && end == major.data() + major.size() ? value : 0;
}

std::string lower_ascii(std::string text) {
  // std::tolower is undefined for negative values, and a plain char above 0x7F may be negative,
  // hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The snapshot's shape is the collector's own record: the same keys at
// every level as the record it writes, nothing more and nothing less.
bool same_shape(const Json& value, const Json& reference) {
  // A value that is not an object in the reference ends the descent: only keys are compared, so
  // the type and content of a leaf are left to the caller.
  if (!reference.is_object()) return true;
  // Equal sizes plus the presence of each reference key, tested below, leave no room for an extra
  // key.
  if (!value.is_object() || value.size() != reference.size()) return false;
  for (const auto& [key, expected] : reference.items()) {
    if (!value.contains(key)) return false;
    // Null is accepted where the reference holds an object, so a section may be empty as a whole
    // but not partly filled.
    if (expected.is_object() && !value.at(key).is_null() && !same_shape(value.at(key), expected)) {
      return false;
    }
  }
  return true;
}

class Checks {
 public:
  void add(std::string name, bool passed, std::string evidence) {
    checks_.push_back({std::move(name), passed ? "pass" : "fail", std::move(evidence)});
  }
  // Moves the list out, so it is called once, after the last add().
  std::vector<MacOSAcceptanceCheck> take() { return std::move(checks_); }

 private:
  std::vector<MacOSAcceptanceCheck> checks_;
};

}  // namespace

std::string acceptance_phase_text(AcceptancePhase phase) {
  switch (phase) {
    case AcceptancePhase::kPreinstall:
      return "preinstall";
    case AcceptancePhase::kInstalled:
      return "installed";
    case AcceptancePhase::kEnrolled:
      return "enrolled";
    case AcceptancePhase::kRunning:
      return "running";
    case AcceptancePhase::kUninstalled:
      return "uninstalled";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "preinstall";
}

// Looks the text up through acceptance_phase_text(), so the spelling lives in one place. The match
// is exact, including case. A new phase must also join the list below, or its own text would be
// refused.
AcceptancePhase parse_acceptance_phase(const std::string& text) {
  for (AcceptancePhase phase :
       {AcceptancePhase::kPreinstall, AcceptancePhase::kInstalled, AcceptancePhase::kEnrolled,
        AcceptancePhase::kRunning, AcceptancePhase::kUninstalled}) {
    if (acceptance_phase_text(phase) == text) return phase;
  }
  throw ValueError("unknown physical acceptance phase");
}

// These strings are compared as well as opened: the status and spool paths must equal, character
// for character, what the live collector configuration names. Under another root the configuration
// therefore has to carry the rooted paths.
MacOSAcceptancePaths MacOSAcceptancePaths::under(const std::string& root) {
  MacOSAcceptancePaths p;
  p.collector_binary = rooted(root, "/Library/Varnholt/bin/varnholt");
  p.collector_runtime = rooted(root, "/Library/Varnholt/bin/varnholt-runtime");
  p.collector_config = rooted(root, "/Library/Application Support/Varnholt/collector.yml");
  p.collector_default_config =
      rooted(root, "/Library/Application Support/Varnholt/collector.default.yml");
  p.controls_config = rooted(root, "/Library/Application Support/Varnholt/agents.yml");
  p.launchd_plist = rooted(root, "/Library/LaunchDaemons/com.varnholt.agent.plist");
  p.status_snapshot = rooted(root, "/Library/Varnholt/status/agent-status.json");
  p.collector_spool = rooted(root, "/Library/Application Support/Varnholt/varnholt-agent-spool.db");
  p.user_app = rooted(root, "/Applications/Varnholt.app");
  p.collector_log = rooted(root, "/var/log/varnholt-agent.log");
  p.collector_error_log = rooted(root, "/var/log/varnholt-agent-error.log");
  p.rules_directory = rooted(root, "/Library/Varnholt/rules");
  return p;
}

Json MacOSAcceptanceReport::to_json() const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["generated_at"] = generated_at.to_utc().record_text();
  out["phase"] = phase;
  out["machine_fingerprint"] = machine_fingerprint;
  out["passed"] = passed;
  Json list = Json::array();
  // The array keeps the order in which verify() added the checks.
  for (const auto& check : checks) {
    Json item = Json::object();
    item["name"] = check.name;
    item["status"] = check.status;
    item["evidence"] = check.evidence;
    list.push_back(std::move(item));
  }
  out["checks"] = std::move(list);
  return out;
}

// Each entry is a complete command, with its tool, flags and operands in order. The host is kept
// by reference and must outlive the runner.
FixedMacOSAcceptanceRunner::FixedMacOSAcceptanceRunner(MacOSAcceptancePaths paths,
                                                       std::optional<std::string> package,
                                                       const platform::Host& host)
    : host_(host) {
  allowlist_ = {
      {kPkgutil, "--pkg-info", kPackageId},
      {kLaunchctl, "print", kServiceTarget},
      {kCodesign, "--verify", "--strict", paths.collector_binary},
      {kCodesign, "--verify", "--strict", paths.collector_runtime},
      {kCodesign, "--verify", "--deep", "--strict", paths.user_app},
  };
  for (const char* account : kKeychainAccounts) allowlist_.push_back(keychain_lookup(account));
  // Without a package these three commands are not in the list at all, so no caller can have an
  // arbitrary package path inspected.
  if (package) {
    allowlist_.push_back({kPkgutil, "--check-signature", *package});
    allowlist_.push_back({kXcrun, "stapler", "validate", *package});
    allowlist_.push_back({kSpctl, "--assess", "--type", "install", "-vv", *package});
  }
}

ReadOnlyCommandResult FixedMacOSAcceptanceRunner::run(const std::vector<std::string>& arguments,
                                                      int timeout_seconds) {
  // The whole vector must be equal: an added flag, another order or a different path is refused.
  // The throw stands outside the try block below, so it reaches the caller instead of turning into
  // return code 127.
  if (std::find(allowlist_.begin(), allowlist_.end(), arguments) == allowlist_.end()) {
    throw ValueError("physical acceptance command is not allowlisted");
  }
  platform::ChildOptions options;
  options.time_limit = std::chrono::seconds(timeout_seconds);
  options.max_output_bytes = kOutputLimit;
  // The checks search one string for a tool's verdict, and spctl writes its assessment to standard
  // error. Without the merge "source=Notarized Developer ID" would not be found.
  options.standard_error_to_output = true;
  platform::ChildResult child;
  try {
    // The allowlist holds the plain tool path; only here is it mapped under the host's root. The
    // remaining arguments are passed on unchanged.
    child = platform::run_child(host_.path(arguments.front()),
                                std::vector<std::string>(arguments.begin() + 1, arguments.end()),
                                options);
  } catch (const Error&) {
    return {127, ""};
  }
  if (child.timed_out) return {127, ""};
  ReadOnlyCommandResult result;
  result.returncode = child.exit_status;
  // Cutting by code points keeps a multi-byte character from being split at the end. Output that
  // is not UTF-8 is dropped while the return code stays, so checks that need only the code still
  // work and those that search the text fail.
  result.output = std::string(first_code_points(child.standard_output, kOutputLimit));
  if (!is_valid_utf8(result.output)) result.output.clear();
  return result;
}

MacOSPhysicalAcceptanceVerifier::MacOSPhysicalAcceptanceVerifier(AcceptancePhase phase,
                                                                 MacOSAcceptancePaths paths,
                                                                 Options options)
    : phase_(phase), paths_(std::move(paths)), options_(std::move(options)) {
  // The two has_value() results differ exactly when one of the pair was given without the other.
  // verify() relies on this when it reads the digest after testing only for the package.
  if (options_.package.has_value() != options_.package_sha256.has_value()) {
    throw ValueError("package and package_sha256 must be supplied together");
  }
  // The host is settled first because the default facts and the default runner are both taken from
  // it. Facts or a runner supplied by the caller are left as they are.
  const platform::Host& host = options_.host ? *options_.host : platform::host();
  if (!options_.facts) options_.facts = host.facts();
  if (!options_.runner) {
    // Uses the members, not the parameters, which have been moved from by now.
    options_.runner = std::make_shared<FixedMacOSAcceptanceRunner>(paths_, options_.package, host);
  }
}

MacOSAcceptanceReport MacOSPhysicalAcceptanceVerifier::verify(std::optional<Timestamp> now_given) {
  const Timestamp now = now_given ? *now_given : Timestamp::now_utc();
  const platform::SystemFacts& facts = *options_.facts;
  const uid_t owner = options_.expected_owner;
  MacOSAcceptanceRunner& runner = *options_.runner;
  Checks checks;
  auto run = [&runner](std::vector<std::string> arguments, int timeout) {
    return runner.run(arguments, timeout);
  };

  // Metadata only: lstat never opens the file nor follows a final link.
  auto trusted_file = [&](const std::string& path, bool executable, std::optional<mode_t> mode) {
    struct stat st;
    // Since lstat does not follow links, a link to a perfectly good file fails the regular-file
    // test.
    if (!lstat_path(path, st) || !S_ISREG(st.st_mode) || st.st_uid != owner) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    // One execute bit is enough, whether for owner, group or others.
    if (executable && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
    // The mask covers the set-user-id, set-group-id and sticky bits too: when 0644 is asked for,
    // 04644 fails. Without a required mode, 0755 and 0555 both pass, as the tests above already
    // exclude group and other write.
    return !mode || (st.st_mode & 07777) == *mode;
  };
  auto trusted_tree = [&](const std::string& path) {
    struct stat st;
    return lstat_path(path, st) && S_ISDIR(st.st_mode) && st.st_uid == owner &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  auto file_check = [&](const char* name, const std::string& path, bool executable,
                        std::optional<mode_t> mode) {
    checks.add(name, trusted_file(path, executable, mode), kTrustedFileEvidence);
  };

  // All three must hold in each phase, even after uninstalling. Version "12.7" gives 12 and fails;
  // a version that cannot be read gives 0 and fails as well.
  const bool supported =
      facts.is_macos() && facts.machine == "arm64" && macos_major_version(facts.os_version) >= 13;
  checks.add("supported_clean_mac", supported,
             supported ? "Apple Silicon macOS 13 or newer" : "unsupported host boundary");

  if (options_.package) {
    const std::string& package = *options_.package;
    bool digest_ok = false;
    try {
      const std::string bytes = read_whole_file(package);
      // An empty file is refused outright, because the digest of no bytes is a valid SHA-256 that
      // a pin could match. The pin may be written in upper case.
      digest_ok = !bytes.empty() && sha256_hex(bytes) == lower_ascii(*options_.package_sha256);
    } catch (const Error&) {
    }
    checks.add("package_sha256", digest_ok, "pinned artifact digest");
    // Exit status and wording must both agree, here and in the next two checks, because success
    // alone does not say which kind of signature or source was found.
    auto signature = run({kPkgutil, "--check-signature", package}, 30);
    checks.add("package_developer_id",
               signature.returncode == 0 && contains(signature.output, "signed by a developer"),
               "Developer ID installer signature");
    auto stapled = run({kXcrun, "stapler", "validate", package}, 30);
    checks.add("package_stapled_ticket",
               stapled.returncode == 0 && contains(stapled.output, "validate action worked"),
               "Apple stapled-ticket validation");
    // The -vv makes spctl print the source line that the check searches for.
    auto gatekeeper = run({kSpctl, "--assess", "--type", "install", "-vv", package}, 30);
    checks.add(
        "package_gatekeeper",
        gatekeeper.returncode == 0 && contains(gatekeeper.output, "source=Notarized Developer ID"),
        "Gatekeeper notarized Developer ID assessment");
  }

  // The argument has three states: false demands an unloaded daemon (installed), true a loaded one
  // (running), and no value accepts either (enrolled).
  auto installed_checks = [&](std::optional<bool> expect_loaded) {
    checks.add("package_receipt_present",
               run({kPkgutil, "--pkg-info", kPackageId}, 15).returncode == 0,
               "fixed package receipt");
    file_check("collector_wrapper", paths_.collector_binary, true, std::nullopt);
    file_check("collector_runtime", paths_.collector_runtime, true, std::nullopt);
    file_check("launchd_plist", paths_.launchd_plist, false, 0644);
    file_check("default_configuration", paths_.collector_default_config, false, 0644);
    file_check("controls_configuration", paths_.controls_config, false, 0644);
    checks.add("native_user_application", trusted_tree(paths_.user_app), kTrustedTreeEvidence);
    bool rules_ok = trusted_tree(paths_.rules_directory);
    if (rules_ok) {
      std::vector<std::string> names;
      std::error_code error;
      // The error_code overload gives an empty listing instead of throwing when the directory
      // cannot be opened; the error is tested with the comparison below.
      for (const auto& entry : std::filesystem::directory_iterator(paths_.rules_directory, error)) {
        names.push_back(entry.path().filename().string());
      }
      // Directory order is unspecified, so both lists are sorted before they are compared. One
      // surplus file, such as a stray .DS_Store, fails the check just as a missing rule does.
      std::sort(names.begin(), names.end());
      std::vector<std::string> expected = packaged_rule_files();
      std::sort(expected.begin(), expected.end());
      rules_ok = !error && names == expected;
      for (const auto& name : expected) {
        rules_ok = rules_ok && trusted_file(paths_.rules_directory + "/" + name, false, 0644);
      }
    }
    checks.add("canonical_rule_payload", rules_ok,
               "exact root-owned canonical YAML set with mode 0644");
    checks.add(
        "collector_wrapper_signature",
        run({kCodesign, "--verify", "--strict", paths_.collector_binary}, 20).returncode == 0,
        kSignatureEvidence);
    checks.add(
        "collector_runtime_signature",
        run({kCodesign, "--verify", "--strict", paths_.collector_runtime}, 20).returncode == 0,
        kSignatureEvidence);
    // An application is a bundle, so --deep is added to verify the code nested inside it as well.
    checks.add(
        "native_application_signature",
        run({kCodesign, "--verify", "--deep", "--strict", paths_.user_app}, 20).returncode == 0,
        kSignatureEvidence);
    // Both enrollment paths load the daemon, and an operator may enroll
    // before walking this phase: where either is right, the evidence says
    // which was found.
    const bool loaded = run({kLaunchctl, "print", kServiceTarget}, 10).returncode == 0;
    // The negation asks whether the optional holds a value, not whether that value is false. An
    // expectation of false therefore goes on to the comparison and passes only when the daemon is
    // not loaded.
    checks.add("launchd_state", !expect_loaded || loaded == *expect_loaded,
               loaded ? "loaded" : "not loaded");
  };

  auto enrollment_checks = [&] {
    file_check("live_configuration", paths_.collector_config, false, 0600);
    bool contract = false;
    try {
      // A definition that cannot be loaded leaves the contract unmet. One that loads must still
      // name the fixed keychain service and exactly the two paths this verifier inspects.
      collector::CollectorDefinition definition =
          collector::load_collector_definition(paths_.collector_config);
      contract =
          definition.credential_source == collector::CredentialSource::kMacosSystemKeychain &&
          definition.keychain_service == kKeychainService &&
          definition.status_snapshot_path == paths_.status_snapshot &&
          definition.spool_path == paths_.collector_spool;
    } catch (const Error&) {
    }
    checks.add("standalone_configuration_contract", contract,
               "fixed host, System Keychain, status, and spool paths");
    auto found = [&](const char* account) {
      return run(keychain_lookup(account), 15).returncode == 0;
    };
    // The combined item is enough by itself; otherwise both separate items are needed, since an
    // identifier without its secret is no credential. Short-circuiting saves the further child
    // processes, each allowed up to 15 seconds.
    const bool present =
        found("credential-pair-v1") || (found("credential-id") && found("credential-secret"));
    checks.add("system_keychain_credential_presence", present,
               "metadata-only lookup; credential values were not read");
  };

  auto running_checks = [&] {
    file_check("status_snapshot_file", paths_.status_snapshot, false, 0644);
    std::optional<Json> snapshot;
    try {
      TrustedFileRequirements requirements;
      requirements.owner = owner;
      requirements.max_size = kSnapshotLimit;
      Json parsed = parse_json(read_trusted_file(paths_.status_snapshot, requirements).bytes);
      // Only the keys of this reference count. same_shape() compares no leaf values, so the two
      // times set here need not match those in the file.
      collector::AgentStatusSnapshot reference;
      reference.generated_at = now;
      reference.containment.expires_at = now;
      // The shape is tested first, which makes the schema_version key certain to exist when it is
      // read.
      if (same_shape(parsed, reference.to_json()) &&
          parsed.at("schema_version") == collector::kStatusSchemaVersion) {
        snapshot = std::move(parsed);
      }
    } catch (const std::exception&) {
    }
    checks.add("status_contract_v2", snapshot.has_value(), "strict redacted schema");
    // All three start out false, so without a usable snapshot they are still reported, as
    // failures, and the list of checks keeps its length.
    bool fresh = false;
    bool completed = false;
    bool bounded = false;
    if (snapshot) {
      try {
        Timestamp generated = Timestamp::parse(snapshot->at("generated_at").get<std::string>());
        // Microseconds, both ends included. With now at 12:00:00, a snapshot from 11:55:00 has age
        // 300,000,000 and passes, and one from 12:01:00 has age -60,000,000 and passes as a small
        // clock difference. A time without an offset cannot be placed and fails.
        const int64_t age = now.utc_micros() - generated.utc_micros();
        fresh = generated.has_offset() && age >= -60'000'000 && age <= 300'000'000;
      } catch (const std::exception&) {
      }
      completed = snapshot->at("run_status") == "completed";
      const Json& state = snapshot->at("containment").at("state");
      bounded = state == "released" || state == "not_configured" || state == "isolated" ||
                state == "needs_attention";
    }
    checks.add("status_freshness", fresh, "within five minutes");
    checks.add("latest_agent_run", completed, "completed");
    checks.add("containment_posture_bounded", bounded,
               "enum-only state with optional bounded expiry");
    file_check("telemetry_spool_file", paths_.collector_spool, false, std::nullopt);
    bool intact = false;
    try {
      sqlite::Connection::Options read_only;
      // A missing spool must fail. If it were created here it would be an empty database, which
      // quick_check would call sound.
      read_only.create = false;
      read_only.read_only = true;
      read_only.no_follow = true;
      sqlite::Connection spool(paths_.collector_spool, read_only);
      sqlite::Statement check = spool.prepare("PRAGMA quick_check");
      // SQLite answers a sound database with a single row "ok" and a damaged one with rows
      // describing the problems, so the first row decides.
      intact = check.step() && check.text(0) == "ok";
    } catch (const std::exception&) {
    }
    checks.add("telemetry_spool_integrity", intact, "SQLite quick_check ok");
  };

  auto absence_checks = [&] {
    checks.add("package_receipt_absent",
               run({kPkgutil, "--pkg-info", kPackageId}, 15).returncode != 0,
               "fixed package receipt absent");
    // Only the programs, the launchd plist, the application and the rule files must be gone.
    // Configuration, spool and logs are not in the list, so their presence does not fail the
    // phase.
    std::vector<std::string> payload = {paths_.collector_binary, paths_.collector_runtime,
                                        paths_.launchd_plist, paths_.user_app};
    for (const auto& rule : packaged_rule_files())
      payload.push_back(paths_.rules_directory + "/" + rule);
    struct stat st;
    const bool absent = std::none_of(payload.begin(), payload.end(),
                                     [&](const std::string& path) { return lstat_path(path, st); });
    checks.add("package_payload_absent", absent, "fixed package paths absent");
  };

  switch (phase_) {
    case AcceptancePhase::kPreinstall:
    case AcceptancePhase::kUninstalled:
      absence_checks();
      break;
    case AcceptancePhase::kInstalled:
      installed_checks(false);
      break;
    case AcceptancePhase::kEnrolled:
      installed_checks(std::nullopt);
      enrollment_checks();
      break;
    case AcceptancePhase::kRunning:
      installed_checks(true);
      enrollment_checks();
      running_checks();
      break;
  }

  MacOSAcceptanceReport report;
  report.generated_at = now.to_utc();
  report.phase = acceptance_phase_text(phase_);
  const std::string& name = facts.host_name;
  std::string encodable;
  // A host name that is not UTF-8 is reduced to its ASCII bytes, so the digest is always taken
  // over valid text: "Mac", a byte 0xFF and "1" become "Mac1".
  if (is_valid_utf8(name)) {
    encodable = name;
  } else {
    for (char c : name) {
      if (static_cast<unsigned char>(c) < 0x80) encodable.push_back(c);
    }
  }
  // Sixteen hex digits are 64 bits of the digest. It depends on the host name alone, so renaming
  // the Mac changes the fingerprint.
  report.machine_fingerprint = sha256_hex(encodable).substr(0, 16);
  report.checks = checks.take();
  // all_of is true for an empty list, but supported_clean_mac is added in each phase, so a pass
  // never rests on no checks.
  report.passed =
      std::all_of(report.checks.begin(), report.checks.end(),
                  [](const MacOSAcceptanceCheck& check) { return check.status == "pass"; });
  return report;
}

}  // namespace varnholt::macos
