// The physical acceptance walk on a simulated Mac: the package installed
// under a test root, every inspection tool behind its stand-in, the
// verifier run in process for the broken installs and as the built
// operator tool, under strace, for the whole walk.
#include "macos/acceptance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "collector/agent.h"
#include "collector/spool.h"
#include "macos_test_support.h"

namespace varnholt::macos {
namespace {

using testing::FakeMac;
namespace fs = std::filesystem;

class AcceptanceTest : public ::testing::Test {
 protected:
  // The broken-install test calls this again after replacing mac_, so whatever depends on the root
  // has to be set here and not just once per test.
  void SetUp() override {
    for (const auto& [tool, target] :
         std::vector<std::pair<std::string, std::string>>{{"spctl", "/usr/sbin/spctl"},
                                                          {"xcrun", "/usr/bin/xcrun"},
                                                          {"security", "/usr/bin/security"}}) {
      mac().put(target, testing::read_all(fs::path(VARNHOLT_SOURCE_DIR) / "tests/fakes" / tool),
                fs::perms(0755));
    }
    mac().put("/Users/Shared/Varnholt.pkg", "xar! the package", fs::perms(0644));
    // An absolute path under the current root, stale as soon as mac_ is replaced. The digest is
    // taken now, before a case can alter the file, which is how the altered package comes to
    // mismatch.
    package_ = mac().at("/Users/Shared/Varnholt.pkg");
    package_sha256_ = sha256_hex(testing::read_all(package_));
  }

  // Enrolled: the live definition names the fixed status and spool paths and
  // the keychain holds the pair.
  void enroll() {
    // The snapshot path has to be the one under the test root, where run_collector writes. Mode
    // 0600 matters: the same file at 0644 fails live_configuration.
    mac().put("/Library/Application Support/Varnholt/collector.yml",
              mac().definition_yaml("status_snapshot_path: " + status() + "\n"), fs::perms(0600));
    mac().put("/var/fake-security/items", "com.varnholt.collector.v2 credential-pair-v1\n",
              fs::perms(0644));
  }

  // Running: loaded, with a fresh snapshot and a real spool.
  void run_collector(const Timestamp& generated_at) {
    mac().set_launchctl("loaded", "com.varnholt.agent\n");
    collector::AgentStatusSnapshot snapshot;
    snapshot.generated_at = generated_at;
    snapshot.device_id = "mac-01";
    // Written through the collector's own store, so the verifier reads the format the agent
    // produces and not a copy kept by hand.
    collector::AgentStatusSnapshotStore(status()).write(snapshot);
    // The stale snapshot case calls this a second time on one Mac, so the old database goes first.
    fs::remove(spool());
    // The temporary creates the database and is destroyed at once, so no open handle is left when
    // the verifier inspects the file.
    collector::AgentSpool{spool()};
  }

  // Takes away the installed payload and the receipt but leaves the support directory and keychain
  // items, so an uninstalled Mac still has its definition and spool.
  void uninstall() {
    for (const char* path : {"/Library/Varnholt", "/Applications/Varnholt.app",
                             "/Library/LaunchDaemons/com.varnholt.agent.plist"}) {
      fs::remove_all(mac().at(path));
    }
    mac().put("/var/fake-tools/receipts", "", fs::perms(0644));
  }

  std::string status() const { return mac().at("/Library/Varnholt/status/agent-status.json"); }
  std::string spool() const {
    return mac().at("/Library/Application Support/Varnholt/varnholt-agent-spool.db");
  }

  // The path and the digest are set together, because a package without its digest makes the
  // constructor throw. The options hold a bare pointer to the host, so mac_ must outlive the
  // verifier.
  MacOSAcceptanceReport verify(AcceptancePhase phase, bool with_package = false,
                               platform::SystemFacts facts = apple_silicon()) {
    MacOSPhysicalAcceptanceVerifier::Options options;
    options.host = &mac().host();
    options.facts = facts;
    if (with_package) {
      options.package = package_;
      options.package_sha256 = package_sha256_;
    }
    // now_ is fixed when the fixture is built. A snapshot stamped with now_ therefore has age zero
    // here, however slowly the test runs.
    return MacOSPhysicalAcceptanceVerifier(
               phase, MacOSAcceptancePaths::under(mac().root().string()), options)
        .verify(now_);
  }

  // Facts that pass the host check: arm64 and a version of at least 13. Tests copy them and change
  // one field to get an unsupported host.
  static platform::SystemFacts apple_silicon() {
    platform::SystemFacts facts = FakeMac::darwin_root();
    facts.machine = "arm64";
    facts.os_version = "15.2";
    facts.host_name = "ada-mbp";
    return facts;
  }

  // Any status other than "pass" counts as a failure. The set loses the order of the checks, so
  // the order test collects a vector instead.
  static std::set<std::string> failed(const MacOSAcceptanceReport& report) {
    std::set<std::string> names;
    for (const auto& check : report.checks) {
      if (check.status != "pass") names.insert(check.name);
    }
    return names;
  }

  FakeMac& mac() { return *mac_; }
  const FakeMac& mac() const { return *mac_; }

  // Held by pointer so that a test can swap in a fresh Mac; code goes through mac() to reach the
  // current one.
  std::unique_ptr<FakeMac> mac_ = std::make_unique<FakeMac>();
  std::string package_;
  std::string package_sha256_;
  Timestamp now_ = Timestamp::now_utc();
};

TEST_F(AcceptanceTest, EachPhaseRunsItsChecksInOrder) {
  enroll();
  run_collector(now_);
  MacOSAcceptanceReport report = verify(AcceptancePhase::kRunning, true);
  std::vector<std::string> names;
  for (const auto& check : report.checks) names.push_back(check.name);
  // Comparing whole vectors pins the order as well as the names, so a check that is added, dropped
  // or moved shows up here.
  EXPECT_EQ(names, (std::vector<std::string>{"supported_clean_mac",
                                             "package_sha256",
                                             "package_developer_id",
                                             "package_stapled_ticket",
                                             "package_gatekeeper",
                                             "package_receipt_present",
                                             "collector_wrapper",
                                             "collector_runtime",
                                             "launchd_plist",
                                             "default_configuration",
                                             "controls_configuration",
                                             "native_user_application",
                                             "canonical_rule_payload",
                                             "collector_wrapper_signature",
                                             "collector_runtime_signature",
                                             "native_application_signature",
                                             "launchd_state",
                                             "live_configuration",
                                             "standalone_configuration_contract",
                                             "system_keychain_credential_presence",
                                             "status_snapshot_file",
                                             "status_contract_v2",
                                             "status_freshness",
                                             "latest_agent_run",
                                             "containment_posture_bounded",
                                             "telemetry_spool_file",
                                             "telemetry_spool_integrity"}));
  EXPECT_TRUE(report.passed) << report.to_json().dump();
  Json form = report.to_json();
  // The report identifies the Mac by the first 16 hex digits of the SHA-256 of its host name, not
  // by the name itself.
  EXPECT_EQ(form["machine_fingerprint"], sha256_hex("ada-mbp").substr(0, 16));
  EXPECT_EQ(form["checks"][0], Json::parse(R"({"name":"supported_clean_mac","status":"pass",)"
                                           R"("evidence":"Apple Silicon macOS 13 or newer"})"));
  // A package path without a digest is refused by the constructor, before a check can run.
  MacOSPhysicalAcceptanceVerifier::Options unpinned;
  unpinned.package = package_;
  EXPECT_THROW(
      MacOSPhysicalAcceptanceVerifier(AcceptancePhase::kRunning,
                                      MacOSAcceptancePaths::under(mac().root().string()), unpinned),
      ValueError);
  FixedMacOSAcceptanceRunner runner(MacOSAcceptancePaths::under(mac().root().string()),
                                    std::nullopt, mac().host());
  // The -w flag makes security print the password itself. The runner throws for this command, so a
  // presence check cannot turn into a read of the secret.
  EXPECT_THROW(runner.run({"/usr/bin/security", "find-generic-password", "-w", "-s",
                           "com.varnholt.collector.v2", "-a", "credential-secret",
                           "/Library/Keychains/System.keychain"},
                          5),
               ValueError);
}

// Enrolling loads the daemon on both enrollment paths: the enrolled phase
// accepts either state and says which it found.
TEST_F(AcceptanceTest, TheEnrolledPhaseAcceptsALoadedOrUnloadedDaemonAndSaysWhich) {
  enroll();
  for (bool loaded : {false, true}) {
    mac().set_launchctl("loaded", loaded ? "com.varnholt.agent\n" : "");
    MacOSAcceptanceReport report = verify(AcceptancePhase::kEnrolled);
    EXPECT_TRUE(report.passed) << failed(report).size();
    for (const auto& check : report.checks) {
      if (check.name == "launchd_state") {
        EXPECT_EQ(check.evidence, loaded ? "loaded" : "not loaded");
      }
    }
  }
  // The loop ends with the daemon loaded, and that alone fails the installed phase. The definition
  // and keychain item from enroll are still there and trip nothing.
  MacOSAcceptanceReport installed = verify(AcceptancePhase::kInstalled);
  EXPECT_EQ(failed(installed), std::set<std::string>{"launchd_state"});
}

TEST_F(AcceptanceTest, EachBrokenInstallFailsExactlyItsChecks) {
  // failing is the complete set of expected failures, so a fault that spreads to another check is
  // caught as surely as one that goes unnoticed.
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::set<std::string> failing;
  };
  // The lambdas call mac(), status() and spool() when they run, so they act on the Mac made for
  // their case although the list is built earlier. The stale case rewrites the snapshot as 360
  // seconds old, 360,000,000 microseconds before now_; it still meets the contract and fails on
  // freshness alone.
  const std::vector<Case> cases = {
      {"wrong owner", [&] { ::chown(mac().launcher().c_str(), 501, 0); }, {"collector_wrapper"}},
      {"wrong mode", [&] { fs::permissions(mac().plist(), fs::perms(0664)); }, {"launchd_plist"}},
      {"unsigned package",
       [&] { mac().put("/var/fake-tools/unsigned", package_ + "\n", fs::perms(0644)); },
       {"package_developer_id", "package_stapled_ticket", "package_gatekeeper"}},
      {"altered package",
       [&] { mac().put("/Users/Shared/Varnholt.pkg", "xar! another", fs::perms(0644)); },
       {"package_sha256"}},
      {"unsigned runtime",
       [&] {
         mac().put("/var/fake-tools/unsigned",
                   mac().at("/Library/Varnholt/bin/varnholt-runtime").string() + "\n",
                   fs::perms(0644));
       },
       {"collector_runtime_signature"}},
      {"daemon missing",
       [&] {
         // Both halves go: the file on disk and the loaded state are separate checks, and each has
         // to fail.
         fs::remove(mac().plist());
         mac().set_launchctl("loaded", "");
       },
       {"launchd_plist", "launchd_state"}},
      {"corrupt spool",
       [&] { testing::write_file(spool(), std::string(8192, 'x')); },
       {"telemetry_spool_integrity"}},
      {"stale snapshot",
       [&] { run_collector(now_.plus_micros(-int64_t{360} * 1'000'000)); },
       {"status_freshness"}},
      {"snapshot with an extra field",
       [&] {
         // One unknown member makes the snapshot break its contract, and the three checks that
         // depend on its contents fail with it. status_snapshot_file still passes, since the file
         // itself is in order.
         Json snapshot = Json::parse(testing::read_all(status()));
         snapshot["credential_secret"] = "x";
         testing::write_file(status(), snapshot.dump());
       },
       {"status_contract_v2", "status_freshness", "latest_agent_run",
        "containment_posture_bounded"}},
      {"eleventh rule",
       [&] { mac().put("/Library/Varnholt/rules/extra.yml", "title: x\n", fs::perms(0644)); },
       {"canonical_rule_payload"}},
      {"group-writable rule",
       [&] {
         // The rule's text is unchanged; the group write bit alone fails the payload check.
         fs::permissions(mac().at("/Library/Varnholt/rules/phishing_email.yml"), fs::perms(0664));
       },
       {"canonical_rule_payload"}},
      {"only the credential id",
       [&] {
         // This replaces the whole item list, so the pair written by enroll is gone and a lone
         // credential id does not count as present.
         mac().put("/var/fake-security/items", "com.varnholt.collector.v2 credential-id\n",
                   fs::perms(0644));
       },
       {"system_keychain_credential_presence"}},
      {"live definition readable by others",
       [&] { fs::permissions(mac().config(), fs::perms(0644)); },
       {"live_configuration"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Mac for each case keeps one fault from adding failures to the next. SetUp must follow,
    // because the tools and package were under the old root.
    mac_ = std::make_unique<FakeMac>();
    SetUp();
    enroll();
    run_collector(now_);
    // The intact Mac has to pass first; otherwise the failures below could not be put down to
    // break_it.
    ASSERT_TRUE(verify(AcceptancePhase::kRunning, true).passed);
    c.break_it();
    EXPECT_EQ(failed(verify(AcceptancePhase::kRunning, true)), c.failing);
  }
  // Each variant crosses one limit: the wrong processor with a good version, then the right
  // processor with 12.7, below 13.
  platform::SystemFacts intel = apple_silicon();
  intel.machine = "x86_64";
  platform::SystemFacts monterey = apple_silicon();
  monterey.os_version = "12.7";
  for (const auto& facts : {intel, monterey}) {
    MacOSAcceptanceReport report = verify(AcceptancePhase::kPreinstall, false, facts);
    EXPECT_FALSE(report.passed);
    // The evidence ties the refusal to the host facts, which passed being false would not show by
    // itself.
    EXPECT_EQ(report.checks.front().evidence, "unsupported host boundary");
  }
}

// The whole walk through the built operator tool. Under strace, the
// running phase opens no credential and no telemetry file but the spool,
// and that only read-only.
TEST_F(AcceptanceTest, TheOperatorToolWalksAllFivePhasesReadOnly) {
  const std::string root = mac().root().string();
  const std::string sha = sha256_hex(testing::read_all(package_));
  ::setenv("VARNHOLT_TEST_ROOT", root.c_str(), 1);
  ::setenv("VARNHOLT_TEST_SYSTEM_NAME", "Darwin", 1);
  ::setenv("VARNHOLT_TEST_MACHINE", "arm64", 1);
  ::setenv("VARNHOLT_TEST_OS_VERSION", "15.2", 1);
  ::setenv("VARNHOLT_TEST_HOST_NAME", "ada-mbp", 1);
  // Runs the tool, or a wrapper that runs the tool. With no prefix the program is the acceptance
  // binary and the rest are its arguments; with the strace prefix the program is /usr/bin/strace
  // and the binary becomes one of its arguments.
  auto walk = [&](const std::string& phase, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> arguments = prefix;
    arguments.insert(arguments.end(), {VARNHOLT_ACCEPTANCE_BINARY, "--phase", phase, "--package",
                                       package_, "--package-sha256", sha});
    // Copied before the erase below destroys the first element.
    const std::string program = arguments.front();
    arguments.erase(arguments.begin());
    return varnholt::testing::run_binary(program, arguments);
  };

  // A Mac before installation: only the tools and the package.
  uninstall();
  auto preinstall = walk("preinstall");
  EXPECT_EQ(preinstall.status, 0) << preinstall.out;
  // Puts back the payload and receipt that uninstall removed.
  mac().install();
  mac().put("/var/fake-tools/unsigned", "", fs::perms(0644));
  auto installed = walk("installed");
  EXPECT_EQ(installed.status, 0) << installed.out;
  enroll();
  EXPECT_EQ(walk("enrolled").status, 0);
  // The tool reads its own clock, so the snapshot takes the present time and not now_, which dates
  // from before the earlier phases ran.
  run_collector(Timestamp::now_utc());
  // A credential and a telemetry file beside the package, to be left alone.
  mac().put("/Library/Keychains/System.keychain", "secret", fs::perms(0600));
  mac().put("/var/db/santa/santa.log", "{}\n", fs::perms(0644));
  const std::string trace = (mac().root() / "openat.trace").string();
  // LeakSanitizer cannot run under ptrace; the other tests cover leaks.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  // A copy, because setenv may invalidate the pointer from getenv. An existing value "a=1" becomes
  // "a=1:detect_leaks=0"; with none set it is just "detect_leaks=0".
  const std::string kept = sanitizer ? sanitizer : "";
  ::setenv("ASAN_OPTIONS", (kept.empty() ? "" : kept + ":").append("detect_leaks=0").c_str(), 1);
  // -f follows child processes, so files opened by the inspection tools are traced too. -o sends
  // the trace to its own file, which keeps the tool's output parseable as JSON.
  auto running =
      walk("running", {"/usr/bin/strace", "-f", "-qq", "-e", "trace=openat", "-o", trace});
  // The old pointer serves only as a test for null here, so a variable that was set but empty is
  // restored as empty and not removed.
  if (sanitizer) {
    ::setenv("ASAN_OPTIONS", kept.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  EXPECT_EQ(running.status, 0) << running.out << running.err;
  Json report = Json::parse(running.out);
  EXPECT_EQ(report["phase"], "running");
  EXPECT_EQ(report["passed"], true);
  std::istringstream lines(testing::read_all(trace));
  int spool_opens = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("System.keychain"), std::string::npos) << line;
    EXPECT_EQ(line.find("santa.log"), std::string::npos) << line;
    // The closing quote ends the path in the trace, so a sidecar file whose name merely begins
    // with the spool's name is not counted.
    if (line.find("varnholt-agent-spool.db\"") != std::string::npos) {
      ++spool_opens;
      EXPECT_NE(line.find("O_RDONLY"), std::string::npos) << line;
    }
  }
  // Without at least one open, the read-only expectation in the loop would pass having tested
  // nothing.
  EXPECT_GE(spool_opens, 1);
  EXPECT_EQ(testing::read_all(mac().at("/var/fake-tools/calls")).find(" -w"), std::string::npos);
  uninstall();
  EXPECT_EQ(walk("uninstalled").status, 0);
  // The environment belongs to the whole process; left set, these would reach later tests and the
  // programs they start.
  for (const char* name :
       {"VARNHOLT_TEST_ROOT", "VARNHOLT_TEST_SYSTEM_NAME", "VARNHOLT_TEST_MACHINE",
        "VARNHOLT_TEST_OS_VERSION", "VARNHOLT_TEST_HOST_NAME"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace varnholt::macos
