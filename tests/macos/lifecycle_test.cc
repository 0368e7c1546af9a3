// Package activation, removal and containment recovery on a fake installed
// Mac: real files under a temporary root, stand-ins for launchctl, codesign,
// pkgutil and the launcher.
#include "macos/lifecycle.h"

#include <plist/plist.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "collector/pf_containment.h"
#include "macos/launchd.h"
#include "macos_test_support.h"

namespace varnholt::macos {
namespace {

using testing::FakeMac;
using testing::xml_plist;
namespace fs = std::filesystem;

class FakeRecovery : public ContainmentRecoveryAdapter {
 public:
  // What a release reports. Tests change it between calls to show which answers the lifecycle
  // accepts.
  std::string state = "released";
  bool throws = false;
  int releases = 0;
  ContainmentPosture containment_status() override {
    ContainmentPosture status;
    // The posture is fixed and does not follow the state field, so a test can set a release
    // outcome without changing what a status query shows.
    status.state = "isolated";
    status.expires_at = Timestamp::parse("2025-01-02T03:04:05Z");
    return status;
  }
  std::string release_owned_state_for_recovery() override {
    // Counted before the possible throw, so a failed attempt shows up too and a count of 0 proves
    // the adapter was never asked to release.
    ++releases;
    if (throws) throw ValueError("release_failed");
    return state;
  }
};

// The lifecycle of an installed collector on `mac`, as root would run it there.
// The stand-in launcher's check-in reaches the appliance unless a test says
// otherwise; the real check of that runs in tests/cli against the built
// programs.
MacOSEndpointLifecycle installed_on(FakeMac& mac, MacOSEndpointLifecycle::Options options) {
  // The options arrive by value, so filling in the hook here leaves the caller's copy as it was,
  // and a test can reuse one options object for several lifecycles.
  if (!options.check_in_reached_appliance) {
    options.check_in_reached_appliance = [](const auto&, const auto&) { return true; };
  }
  // This is a pointer into the fake Mac, which must therefore outlive the lifecycle built from it.
  options.host = &mac.host();
  // The files under the temporary root belong to whoever runs the tests, so that user is named as
  // the expected owner and the ownership checks can pass without root.
  options.expected_owner = ::geteuid();
  return MacOSEndpointLifecycle(MacOSEndpointPaths::installed(mac.host(), mac.config()), options);
}

class LifecycleTest : public ::testing::Test {
 protected:
  MacOSEndpointLifecycle lifecycle() { return lifecycle(MacOSEndpointLifecycle::Options()); }
  // Each hook is replaced only when the test left it empty, so a test overrides just the one it is
  // about. The default credential check and PF cleanup report success by returning without
  // throwing.
  MacOSEndpointLifecycle lifecycle(MacOSEndpointLifecycle::Options options) {
    if (!options.credential_check) options.credential_check = [](const auto&) {};
    if (!options.containment_adapter) options.containment_adapter = recovery_;
    if (!options.pf_cleanup) options.pf_cleanup = [](const auto&) {};
    return installed_on(mac_, options);
  }

  // Turns a refusal into a string that can be compared. Only Error and its subclasses are caught,
  // so a different exception still fails the test, and a call that succeeds yields "no error",
  // which matches none of the expected messages.
  template <typename F>
  std::string error_of(F&& f) {
    try {
      f();
    } catch (const Error& error) {
      return error.what();
    }
    return "no error";
  }

  FakeMac mac_;
  // Shared with the lifecycles built by the fixture, so a test can change the outcome or read the
  // count after the adapter has been handed over.
  std::shared_ptr<FakeRecovery> recovery_ = std::make_shared<FakeRecovery>();
};

TEST_F(LifecycleTest, ActivationVerifiesChecksInThenLoadsTheDaemon) {
  auto result = lifecycle().activate();
  EXPECT_EQ(result.to_json().dump(),
            R"({"device_id":"mac-01","first_check_in_verified":true,"launch_daemon_loaded":true,)"
            R"("resumed_existing_daemon":false})");
  // The whole log is compared, which fixes the order: a print finds the job not loaded, enable
  // comes before bootstrap, and a last print confirms the load.
  EXPECT_EQ(mac_.launchctl_calls(),
            "print system/com.varnholt.agent\n"
            "enable system/com.varnholt.agent\n"
            "bootstrap system " + mac_.plist() + "\n"
            "print system/com.varnholt.agent\n");
  EXPECT_EQ(mac_.launcher_calls(), "agent --config " + mac_.config() + "\n");
  // Both the launcher and the runtime it stands beside must pass the signature check, the launcher
  // first.
  EXPECT_EQ(mac_.tool_calls(), "codesign --verify --strict " + mac_.launcher() +
                                   "\ncodesign --verify --strict " +
                                   mac_.at("/Library/Varnholt/bin/varnholt-runtime").string() + "\n");
  EXPECT_TRUE(mac_.loaded());

  // Activating again restarts the loaded daemon after the check-in.
  result = lifecycle().activate();
  EXPECT_TRUE(result.resumed_existing_daemon);
  // The log keeps growing over both activations, so this searches rather than compares. The
  // trailing "print" in the pattern demands that the restart is followed at once by a query of the
  // job.
  EXPECT_NE(mac_.launchctl_calls().find("kickstart -k system/com.varnholt.agent\nprint"),
            std::string::npos);
}

TEST_F(LifecycleTest, BinaryPropertyListIsReadLikeXml) {
  plist_t parsed = nullptr;
  std::string xml = xml_plist(mac_.launcher(), mac_.config());
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &parsed);
  char* binary = nullptr;
  uint32_t length = 0;
  plist_to_bin(parsed, &binary, &length);
  // A binary property list can hold zero bytes, so the string is built from pointer and length. It
  // copies the bytes, which is why the buffer can be freed straight afterwards.
  mac_.put("/Library/LaunchDaemons/com.varnholt.agent.plist", std::string(binary, length),
           fs::perms(0644));
  std::free(binary);
  plist_free(parsed);
  EXPECT_TRUE(lifecycle().activate().launch_daemon_loaded);
}

// Each case spoils one thing on an otherwise good installation and names the message that must
// come back. Parse errors and wrong values in the daemon plist share one message, while file,
// directory and configuration problems have their own.
TEST_F(LifecycleTest, ActivationRefusals) {
  struct Case {
    std::string name;
    std::function<void(FakeMac&)> arrange;
    std::string message;
  };
  // The other two keys are kept, so the refusal can only come from the absent RunAtLoad.
  const std::string keys_without_run_at_load =
      "<key>Disabled</key><true/><key>StartInterval</key><integer>60</integer>";
  std::vector<Case> cases = {
      {"StartInterval 300",
       [](FakeMac& m) {
         // All three keys are present here, so it is the interval of 300 that gets refused; the
         // next case carries 60.
         m.put("/Library/LaunchDaemons/com.varnholt.agent.plist",
               xml_plist(m.launcher(), m.config(),
                         "<key>RunAtLoad</key><true/><key>Disabled</key><true/>"
                         "<key>StartInterval</key><integer>300</integer>"),
               fs::perms(0644));
       },
       "installed launch daemon plist is invalid"},
      {"RunAtLoad missing",
       [&](FakeMac& m) {
         m.put("/Library/LaunchDaemons/com.varnholt.agent.plist",
               xml_plist(m.launcher(), m.config(), keys_without_run_at_load), fs::perms(0644));
       },
       "installed launch daemon plist is invalid"},
      {"another program",
       [](FakeMac& m) {
         // The plist is well formed and names the right configuration, but a job that would start
         // another program is still refused.
         m.put("/Library/LaunchDaemons/com.varnholt.agent.plist",
               xml_plist("/bin/sh", m.config()), fs::perms(0644));
       },
       "installed launch daemon plist is invalid"},
      {"not a property list",
       [](FakeMac& m) {
         m.put("/Library/LaunchDaemons/com.varnholt.agent.plist", "Label=com.varnholt.agent",
               fs::perms(0644));
       },
       "installed launch daemon plist is invalid"},
      {"plist writable by others",
       [](FakeMac& m) { fs::permissions(m.plist(), fs::perms(0666)); },
       "installed package file is not trusted"},
      {"definition of mode 0640",
       [](FakeMac& m) { fs::permissions(m.config(), fs::perms(0640)); },
       "installed package file is not trusted"},
      {"definition a symbolic link",
       [](FakeMac& m) {
         // The real file stays readable through the link with its content and mode unchanged, so
         // the refusal is about the link itself.
         fs::rename(m.config(), m.config() + ".real");
         fs::create_symlink(m.config() + ".real", m.config());
       },
       "installed package file is not trusted"},
      {"runtime missing",
       [](FakeMac& m) { fs::remove(m.at("/Library/Varnholt/bin/varnholt-runtime")); },
       "installed package file is unavailable"},
      {"launcher not executable",
       [](FakeMac& m) { fs::permissions(m.launcher(), fs::perms(0644)); },
       "installed package file is not trusted"},
      {"bin directory writable by group",
       [](FakeMac& m) { fs::permissions(m.at("/Library/Varnholt/bin"), fs::perms(0775)); },
       "installed package directory is not trusted"},
      {"unsigned runtime",
       [](FakeMac& m) {
         m.put("/var/fake-tools/unsigned", m.at("/Library/Varnholt/bin/varnholt-runtime").string() + "\n",
               fs::perms(0644));
       },
       "macOS lifecycle command failed"},
      {"definition with environment credentials",
       [](FakeMac& m) {
         std::string yaml = m.definition_yaml();
         // 21 is the length of "macos_system_keychain". If that text ever left the definition,
         // find would return npos and replace would throw, so the case cannot pass without having
         // changed anything.
         yaml.replace(yaml.find("macos_system_keychain"), 21, "environment");
         m.put("/Library/Application Support/Varnholt/collector.yml", yaml, fs::perms(0600));
       },
       "installed collector must use the macOS System Keychain"},
      {"definition with an unknown key",
       [](FakeMac& m) {
         m.put("/Library/Application Support/Varnholt/collector.yml", m.definition_yaml("extra: 1\n"),
               fs::perms(0600));
       },
       "installed collector configuration is invalid"},
      {"first check-in fails", [](FakeMac& m) { m.set_launcher_status(1); },
       "macOS lifecycle command failed"},
  };
  // Every case gets its own Mac, since the damage is not undone. That is why the lifecycle is
  // built with installed_on and not through the fixture, which is tied to its own Mac.
  for (const auto& c : cases) {
    FakeMac fresh;
    c.arrange(fresh);
    MacOSEndpointLifecycle::Options options;
    options.credential_check = [](const auto&) {};
    MacOSEndpointLifecycle subject = installed_on(fresh, options);
    EXPECT_EQ(error_of([&] { subject.activate(); }), c.message) << c.name;
    std::string calls = fresh.launchctl_calls();
    // The log need not be empty: by the time a check-in fails, a print has already been run. What
    // must be absent are the two commands that would change the daemon's state.
    EXPECT_EQ(calls.find("enable"), std::string::npos) << c.name;
    EXPECT_EQ(calls.find("bootstrap"), std::string::npos) << c.name;
  }
}

TEST_F(LifecycleTest, ActivationChecksEnvironmentAndCredentialsFirst) {
  MacOSEndpointLifecycle::Options options;
  // The same options object gains settings step by step, so the later calls run as Darwin with
  // user 501 and get past the platform check to the root check.
  options.platform_name = [] { return std::string("Linux"); };
  EXPECT_EQ(error_of([&] { lifecycle(options).activate(); }), "endpoint activation requires macOS");
  options.platform_name = [] { return std::string("Darwin"); };
  options.effective_user = [] { return uid_t{501}; };
  EXPECT_EQ(error_of([&] { lifecycle(options).activate(); }), "endpoint activation requires root");
  EXPECT_EQ(error_of([&] { lifecycle(options).uninstall(kUninstallConfirmation); }),
            "endpoint uninstall requires root");
  EXPECT_EQ(error_of([&] { lifecycle(options).containment_status(); }),
            "endpoint containment status requires root");

  MacOSEndpointLifecycle::Options missing;
  // The thrown text names a particular item, but the caller sees a fixed message without it, so
  // the detail of the missing credential does not reach the output.
  missing.credential_check = [](const auto&) { throw ValueError("collector keychain item is unavailable: credential-id"); };
  EXPECT_EQ(error_of([&] { lifecycle(missing).activate(); }),
            "collector credentials are unavailable in the System Keychain");
  EXPECT_EQ(mac_.launcher_calls(), "") << "no check-in without credentials";
}

TEST_F(LifecycleTest, ACheckInThatNeverReachedTheApplianceLoadsNothing) {
  // Run once with no daemon and once with one already loaded, because a failed check-in must
  // neither start the first nor restart the second.
  for (bool loaded_before : {false, true}) {
    FakeMac fresh;
    if (loaded_before) {
      fresh.set_launchctl("enabled", "com.varnholt.agent\n");
      fresh.set_launchctl("loaded", "com.varnholt.agent\n");
    }
    MacOSEndpointLifecycle::Options options;
    options.credential_check = [](const auto&) {};
    // Filled in by the hook below, which captures it by reference; it holds the start of the
    // period in which a check-in is accepted.
    Timestamp asked_since;
    options.check_in_reached_appliance = [&](const auto& definition, const Timestamp& since) {
      EXPECT_EQ(definition.device_id, "mac-01");
      asked_since = since;
      return false;
    };
    // Taken before the activation starts. As the time passed to the hook must not be earlier, a
    // check-in from a previous run cannot satisfy the question.
    Timestamp before = Timestamp::now_utc();
    MacOSEndpointLifecycle subject = installed_on(fresh, options);
    EXPECT_EQ(error_of([&] { subject.activate(); }), "first check-in did not reach the appliance");
    EXPECT_GE(asked_since, before) << "only this check-in counts";
    // The launcher did run and its exit status was accepted, so success of the command alone is
    // not enough; the refusal comes from the answer about the appliance.
    EXPECT_EQ(fresh.launcher_calls(), "agent --config " + fresh.config() + "\n");
    // Exactly one print: no enable or bootstrap in the first round, and no kickstart in the
    // second.
    EXPECT_EQ(fresh.launchctl_calls(), "print system/com.varnholt.agent\n") << loaded_before;
  }
}

TEST_F(LifecycleTest, FailedLoadIsRolledBackButARunningDaemonIsNeverUnloaded) {
  // A line in this file gives a launchctl verb and the exit status it should end with, so here
  // bootstrap exits with 5.
  mac_.set_launchctl("fail", "bootstrap 5\n");
  EXPECT_EQ(error_of([&] { lifecycle().activate(); }),
            "launch daemon activation failed after verified first check-in");
  // The two commands must be adjacent and in this order: the job is unloaded first and then
  // disabled, undoing the enable that came before the failed bootstrap.
  EXPECT_NE(mac_.launchctl_calls().find("bootout system/com.varnholt.agent\n"
                                        "disable system/com.varnholt.agent\n"),
            std::string::npos);

  // A daemon that was running before is never unloaded, whatever fails.
  FakeMac fresh;
  fresh.set_launchctl("enabled", "com.varnholt.agent\n");
  fresh.set_launchctl("loaded", "com.varnholt.agent\n");
  fresh.set_launchctl("fail", "kickstart 1\n");
  MacOSEndpointLifecycle::Options options;
  options.credential_check = [](const auto&) {};
  MacOSEndpointLifecycle subject = installed_on(fresh, options);
  // The plain command error comes through, not the message of the rollback path used above,
  // because there was no new load to undo.
  EXPECT_EQ(error_of([&] { subject.activate(); }), "macOS lifecycle command failed");
  EXPECT_EQ(fresh.launchctl_calls().find("bootout"), std::string::npos);
  EXPECT_TRUE(fresh.loaded());
}

TEST_F(LifecycleTest, UninstallRemovesExactlyThePackage) {
  lifecycle().activate();
  // Gives the removal a status snapshot to delete, as the daemon that would write one is only
  // simulated.
  mac_.put("/Library/Varnholt/status/agent-status.json", "{}", fs::perms(0644));
  auto result = lifecycle().uninstall(kUninstallConfirmation);
  // The order counts as well as the content. The application and the daemon go first and the
  // wrapper last, so the launcher is still there for the Keychain step, which it carries out
  // itself.
  std::vector<std::string> expected = {"user_dashboard_app", "launch_daemon", "status_snapshot",
                                       "account_installer_defaults", "controls_config",
                                       "default_config"};
  // The rule names come from the package's own list, so the expectation grows with it when rules
  // are added.
  for (const auto& rule : packaged_rule_files()) expected.push_back("canonical_rule:" + rule);
  for (const char* last : {"collector_runtime", "collector_config", "collector_wrapper"}) {
    expected.push_back(last);
  }
  EXPECT_EQ(result.removed, expected);
  // Without the two delete flags the spool and the logs are reported as kept, and the checks
  // further down confirm that both files still exist.
  EXPECT_EQ(result.preserved, (std::vector<std::string>{"telemetry_spool", "collector_logs"}));
  EXPECT_TRUE(result.launch_daemon_stopped && result.pf_state_released_or_absent &&
              result.keychain_items_removed && result.package_receipt_forgotten);
  EXPECT_FALSE(mac_.loaded());
  EXPECT_NE(mac_.launcher_calls().find("keychain-delete-all"), std::string::npos);
  EXPECT_NE(mac_.tool_calls().find("pkgutil --forget com.varnholt.agent"), std::string::npos);

  EXPECT_FALSE(fs::exists(mac_.at("/Library/Varnholt/bin")));
  EXPECT_FALSE(fs::exists(mac_.at("/Library/Varnholt/rules")));
  EXPECT_FALSE(fs::exists(mac_.at("/Applications/Varnholt.app")));
  EXPECT_TRUE(fs::exists(mac_.at("/Library/Varnholt/installer"))) << "not on the removal list";
  EXPECT_TRUE(fs::exists(mac_.at("/Library/Varnholt"))) << "not empty";
  EXPECT_TRUE(fs::exists(mac_.at("/var/log/varnholt-agent.log")));
  EXPECT_TRUE(fs::exists(mac_.at("/Library/Application Support/Varnholt/varnholt-agent-spool.db")));

  // A second removal stops at the preflight: the launcher is gone.
  EXPECT_EQ(error_of([&] { lifecycle().uninstall(kUninstallConfirmation); }),
            "installed package directory is unavailable");
}

// /Applications on every Mac is root:admin 0775; only administrators, who
// could act as root anyway, can write there.
TEST_F(LifecycleTest, UninstallTrustsAnApplicationsFolderOnlyAdminsCanWrite) {
  // Write permission decides each row. Group 20 passes with 0755, where the group cannot write,
  // and fails with 0775; group 80 passes with both. Modes 0777 and 0757 let others write and fail
  // even with group 80.
  struct Case {
    fs::perms mode;
    gid_t group;
    bool trusted;
  } cases[] = {
      {fs::perms(0775), 80, true},  {fs::perms(0755), 80, true},  {fs::perms(0755), 20, true},
      {fs::perms(0775), 20, false}, {fs::perms(0777), 80, false}, {fs::perms(0757), 80, false},
  };
  for (const auto& c : cases) {
    FakeMac fresh;
    fs::path applications = fresh.at("/Applications");
    // An assertion and not an expectation, since with the wrong group the rows after it would test
    // something else. Changing the group needs the right to do so, which the user running the
    // tests must have.
    ASSERT_EQ(::chown(applications.c_str(), ::geteuid(), c.group), 0);
    fs::permissions(applications, c.mode);
    MacOSEndpointLifecycle::Options options;
    options.pf_cleanup = [](const auto&) {};
    MacOSEndpointLifecycle subject = installed_on(fresh, options);
    // The mode is printed in decimal, so a failure for 0775 with group 80 is labelled "509 gid
    // 80".
    std::string label =
        std::to_string(static_cast<int>(c.mode)) + " gid " + std::to_string(c.group);
    if (c.trusted) {
      EXPECT_EQ(subject.uninstall(kUninstallConfirmation).removed.front(), "user_dashboard_app")
          << label;
      EXPECT_FALSE(fs::exists(fresh.at("/Applications/Varnholt.app"))) << label;
    } else {
      EXPECT_EQ(error_of([&] { subject.uninstall(kUninstallConfirmation); }),
                "installed package directory is not trusted")
          << label;
      // The folder is judged before the daemon is touched, so a refusal leaves even a running
      // collector as it was.
      EXPECT_EQ(fresh.launchctl_calls(), "") << label;
    }
  }
}

TEST_F(LifecycleTest, UninstallWithSpoolAndLogsDeletesThemToo) {
  auto result = lifecycle().uninstall(kUninstallConfirmation, true, true);
  EXPECT_TRUE(result.preserved.empty());
  // Both extras come after the wrapper, the spool before the log. The subtraction relies on at
  // least three removed entries.
  std::vector<std::string> tail(result.removed.end() - 3, result.removed.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"collector_wrapper", "telemetry_spool", "collector_log"}));
  EXPECT_FALSE(fs::exists(mac_.at("/Library/Application Support/Varnholt")));
  EXPECT_FALSE(fs::exists(mac_.at("/var/log/varnholt-agent.log")));
}

TEST_F(LifecycleTest, UninstallRefusesBeforeTouchingAnything) {
  struct Case {
    std::string name;
    std::function<void(FakeMac&)> arrange;
    bool delete_spool;
    std::string message;
  };
  // Builds a case that swaps one piece of text in the definition. The returned function holds
  // copies of both strings, because the arguments are temporaries that are gone by the time the
  // case runs. Text that is not found makes replace throw instead of leaving the definition as it
  // was.
  auto with_definition = [](const std::string& from, const std::string& to) {
    return [from, to](FakeMac& m) {
      std::string yaml = m.definition_yaml();
      yaml.replace(yaml.find(from), from.size(), to);
      m.put("/Library/Application Support/Varnholt/collector.yml", yaml, fs::perms(0600));
    };
  };
  std::vector<Case> cases = {
      {"symbolic link inside the application",
       [](FakeMac& m) {
         fs::create_symlink("/etc/passwd", m.at("/Applications/Varnholt.app/Contents/link"));
       },
       false, "uninstall application bundle is not trusted"},
      {"application is a link",
       [](FakeMac& m) {
         // The link leads to a complete bundle, so following it would find nothing wrong. The
         // target path itself has to be the real directory.
         fs::rename(m.at("/Applications/Varnholt.app"), m.at("/Applications/Other.app"));
         fs::create_symlink(m.at("/Applications/Other.app"), m.at("/Applications/Varnholt.app"));
       },
       false, "uninstall target is a symbolic link"},
      {"rule file is a link",
       [](FakeMac& m) {
         fs::remove(m.at("/Library/Varnholt/rules/santa_xprotect.yml"));
         fs::create_symlink("/etc/hosts", m.at("/Library/Varnholt/rules/santa_xprotect.yml"));
       },
       false, "uninstall target is a symbolic link"},
      {"definition of mode 0640", [](FakeMac& m) { fs::permissions(m.config(), fs::perms(0640)); },
       false, "installed package file is not trusted"},
      {"environment credentials", with_definition("macos_system_keychain", "environment"), false,
       "installed collector Keychain ownership is not recognized"},
      {"older keychain service", with_definition("collector.v2", "collector"), false,
       "installed collector Keychain ownership is not recognized"},
      {"PF state elsewhere", with_definition("response/pf-state.json", "pf-state.json"), false,
       "configured PF recovery state is outside the uninstall allowlist"},
      {"spool elsewhere", with_definition("Varnholt/varnholt-agent-spool.db", "spool.db"), true,
       "configured telemetry spool is outside the uninstall allowlist"},
  };
  for (const auto& c : cases) {
    FakeMac fresh;
    c.arrange(fresh);
    MacOSEndpointLifecycle::Options options;
    options.pf_cleanup = [](const auto&) {};
    MacOSEndpointLifecycle subject = installed_on(fresh, options);
    EXPECT_EQ(error_of([&] { subject.uninstall(kUninstallConfirmation, c.delete_spool); }), c.message)
        << c.name;
    // Not even a print is logged: all these conditions are checked before the daemon is looked at
    // or stopped.
    EXPECT_EQ(fresh.launchctl_calls(), "") << c.name;
    EXPECT_TRUE(fs::exists(fresh.launcher())) << c.name;
  }
  // The phrase differs from the required one only in its letter case, so the comparison is exact.
  EXPECT_EQ(error_of([&] { lifecycle().uninstall("njdavbjmy-nlgdnuwq"); }),
            "endpoint uninstall requires --confirm NJDAVBJMY-NLGDNUWQ");
  // The spool's place matters only when it is to be deleted.
  with_definition("Varnholt/varnholt-agent-spool.db", "spool.db")(mac_);
  EXPECT_NO_THROW(lifecycle().uninstall(kUninstallConfirmation));
}

TEST_F(LifecycleTest, UninstallStopsWhenPfStateCannotBeReleased) {
  MacOSEndpointLifecycle::Options options;
  // The cleanup's own error text is replaced by a fixed message, and nothing after this step runs.
  options.pf_cleanup = [](const auto&) { throw ValueError("release_failed"); };
  EXPECT_EQ(error_of([&] { lifecycle(options).uninstall(kUninstallConfirmation); }),
            "Varnholt PF state could not be safely released");
  // Now the cleanup returns normally but a state file is still there. The file is checked
  // afterwards, so a cleanup that merely claims success does not let the removal go on.
  options.pf_cleanup = [](const auto&) {};
  mac_.put("/Library/Application Support/Varnholt/response/pf-state.json", "{}", fs::perms(0600));
  EXPECT_EQ(error_of([&] { lifecycle(options).uninstall(kUninstallConfirmation); }),
            "Varnholt PF recovery state remains; endpoint uninstall stopped");
  EXPECT_EQ(mac_.launcher_calls(), "") << "keychain untouched";
  EXPECT_TRUE(fs::exists(mac_.launcher()));
}

TEST_F(LifecycleTest, ContainmentRecovery) {
  EXPECT_EQ(lifecycle().containment_status().to_json().dump(),
            R"({"state":"isolated","expires_at":"2025-01-02 03:04:05+00:00"})");
  EXPECT_EQ(error_of([&] { lifecycle().release_containment("etEIJXS-BKVGCBGR-AAGHSNVXDYM"); }),
            "containment release requires --confirm ETEIJXS-BKVGCBGR-AAGHSNVXDYM");

  // Gives the release a loaded daemon to stop, so that the checks below can show it both unloaded
  // and disabled.
  lifecycle().activate();
  auto result = lifecycle().release_containment(kContainmentReleaseConfirmation);
  EXPECT_EQ(result.to_json().dump(),
            R"({"collector_disabled":true,"state":"released","summary":"Varnholt containment )"
            R"(released; collector remains disabled until agent-activate is run explicitly."})");
  EXPECT_FALSE(mac_.loaded());
  // An empty list means the job was disabled as well as unloaded, which matches the summary's
  // promise that it stays off until it is activated explicitly.
  EXPECT_EQ(testing::read_all(mac_.at("/var/fake-launchctl/enabled")), "");

  // The adapter returns normally here, but "isolated" is not an outcome a release may end in, so
  // it is refused instead of being passed on.
  recovery_->state = "isolated";
  EXPECT_EQ(error_of([&] { lifecycle().release_containment(kContainmentReleaseConfirmation); }),
            "containment release returned an invalid state");
  recovery_->throws = true;
  EXPECT_EQ(error_of([&] { lifecycle().release_containment(kContainmentReleaseConfirmation); }),
            "Varnholt PF state could not be safely released");
  recovery_->throws = false;
  // An answer of "unchanged" is acceptable only when no state file is left; with one present the
  // release must not be reported as done.
  recovery_->state = "unchanged";
  mac_.put("/Library/Application Support/Varnholt/response/pf-state.json", "{}", fs::perms(0600));
  EXPECT_EQ(error_of([&] { lifecycle().release_containment(kContainmentReleaseConfirmation); }),
            "Varnholt PF recovery state remains; containment release stopped");

  // Makes print succeed whatever bootout did, so the job still reads as loaded. The state file
  // from the previous step is still there too, yet the daemon message appears, which shows that
  // the daemon is checked before the PF state.
  mac_.set_launchctl("fail", "print 0\n");
  EXPECT_EQ(error_of([&] { lifecycle().release_containment(kContainmentReleaseConfirmation); }),
            "launch daemon remains loaded; containment release stopped");
}

TEST_F(LifecycleTest, ReleaseRefusesPfStateItDoesNotOwn) {
  std::string yaml = mac_.definition_yaml();
  yaml.replace(yaml.find("response/pf-state.json"), 22, "elsewhere.json");
  mac_.put("/Library/Application Support/Varnholt/collector.yml", yaml, fs::perms(0600));
  EXPECT_EQ(error_of([&] { lifecycle().release_containment(kContainmentReleaseConfirmation); }),
            "configured PF recovery state is outside the containment release allowlist");
  // The refusal comes before either side effect: the adapter was not called and the daemon was not
  // stopped.
  EXPECT_EQ(recovery_->releases, 0);
  EXPECT_EQ(mac_.launchctl_calls(), "");
}

// Recovery and removal through the real PF adapter over the pfctl stand-in:
// what a containment left in PF (anchor rules, enable token, state file) is
// undone, and nothing is reported released while it is still in force.
class PfReleaseTest : public LifecycleTest {
 protected:
  // Gives every name the same local address, so that containing the fake Mac needs no name lookup.
  class LoopbackResolver : public collector::ManagementResolver {
   public:
    std::vector<std::string> resolve(const std::string&, int) override { return {"127.0.0.1"}; }
  };

  // Installs the pfctl script into this Mac's own /sbin, executable, before each test. It keeps
  // its records beside itself, which is where pf() reads them.
  void SetUp() override {
    mac_.put("/sbin/pfctl", testing::read_all(fs::path(VARNHOLT_SOURCE_DIR) / "tests/fakes/pfctl"),
             fs::perms(0755));
  }
  std::string state_path() const {
    return mac_.at("/Library/Application Support/Varnholt/response/pf-state.json");
  }
  std::string pf(const char* file) const {
    return testing::read_all(mac_.at(std::string("/sbin/") + file));
  }

  // Contains the Mac the way an approved isolate action would.
  void isolate() {
    collector::MacOSPfAdapterOptions options;
    options.host = &mac_.host();
    options.resolver = std::make_shared<LoopbackResolver>();
    options.expected_state_owner = ::geteuid();
    collector::MacOSPfResponseAdapter adapter(true, "mac-01", "localhost", 8443, state_path(),
                                              options);
    collector::MacOSResponseAction action;
    action.action_id = "0123abcd-0123-4567-89ab-0123456789ab";
    action.action_type = "isolate_endpoint";
    action.target_type = "device";
    action.target_id = "mac-01";
    action.rationale = "contain";
    action.risk_level = "active";
    // 600,000,000 microseconds are 10 minutes, so the containment cannot lapse while a test runs.
    action.expires_at = Timestamp::now_utc().plus_micros(600'000'000);
    // A failed assertion here ends only this helper, not the test that called it, although the
    // test is still marked as failed.
    ASSERT_EQ(adapter.execute(action).state, "isolated");
    ASSERT_TRUE(fs::exists(state_path()));
    ASSERT_NE(pf("pfctl.anchor"), "");
  }

  // The lifecycle with its own PF release and recovery adapter.
  MacOSEndpointLifecycle real_pf() {
    MacOSEndpointLifecycle::Options options;
    // Only the credential check is replaced. The PF cleanup and the containment adapter stay
    // unset, which is what puts the lifecycle's own ones to work.
    options.credential_check = [](const auto&) {};
    return installed_on(mac_, options);
  }
};

TEST_F(PfReleaseTest, RecoveryConsoleReportsAndReleasesContainment) {
  EXPECT_EQ(real_pf().containment_status().state, "not_configured");
  isolate();
  ContainmentPosture posture = real_pf().containment_status();
  EXPECT_EQ(posture.state, "isolated");
  EXPECT_TRUE(posture.expires_at.has_value());

  auto released = real_pf().release_containment(kContainmentReleaseConfirmation);
  EXPECT_EQ(released.state, "released");
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_EQ(pf("pfctl.anchor"), "");
  EXPECT_EQ(pf("pfctl.tokens"), "") << "the enable token is given back";
  EXPECT_EQ(real_pf().containment_status().state, "not_configured");
  // Releasing again with nothing contained is not an error; it reports "unchanged", so an operator
  // can repeat the command.
  EXPECT_EQ(real_pf().release_containment(kContainmentReleaseConfirmation).state, "unchanged");

  // A release PF refuses keeps the state so a later attempt finds the token.
  isolate();
  mac_.put("/sbin/pfctl.fail", "-X\n", fs::perms(0644));
  EXPECT_EQ(error_of([&] { real_pf().release_containment(kContainmentReleaseConfirmation); }),
            "Varnholt PF state could not be safely released");
  EXPECT_TRUE(fs::exists(state_path()));
  fs::remove(mac_.at("/sbin/pfctl.fail"));
  EXPECT_EQ(real_pf().release_containment(kContainmentReleaseConfirmation).state, "released");
  EXPECT_EQ(pf("pfctl.tokens"), "");

  // A state file anyone could have written is not trusted, and not released.
  isolate();
  fs::permissions(state_path(), fs::perms(0644));
  // A status query still answers, with "needs_attention", where a release on the same file
  // refuses. The enable token stays held, as the last check shows.
  EXPECT_EQ(real_pf().containment_status().state, "needs_attention");
  EXPECT_EQ(error_of([&] { real_pf().release_containment(kContainmentReleaseConfirmation); }),
            "Varnholt PF state could not be safely released");
  EXPECT_NE(pf("pfctl.tokens"), "");
}

// Release must not depend on a readable definition, or a damaged one would leave the Mac cut off.
// An unknown key, which makes activation refuse, and even a missing file still end in "released".
TEST_F(PfReleaseTest, RecoveryReleasesWhateverStateTheDefinitionIsIn) {
  const std::string config = "/Library/Application Support/Varnholt/collector.yml";
  struct Case {
    std::string name;
    std::function<void(FakeMac&)> arrange;
  } cases[] = {
      {"a key from a newer package",
       [&](FakeMac& m) {
         m.put(config, m.definition_yaml() + "future_key: 1\n", fs::perms(0600));
       }},
      {"not a mapping", [&](FakeMac& m) { m.put(config, "- [\n", fs::perms(0600)); }},
      {"missing", [&](FakeMac& m) { fs::remove(m.at(config)); }},
  };
  for (const auto& c : cases) {
    isolate();
    c.arrange(mac_);
    MacOSContainmentRecoveryResult result;
    // The result is declared outside and assigned within the macro, so it can be checked
    // afterwards; a throw ends the test here with the case's name.
    ASSERT_NO_THROW(result = real_pf().release_containment(kContainmentReleaseConfirmation))
        << c.name;
    EXPECT_EQ(result.state, "released") << c.name;
    EXPECT_FALSE(fs::exists(state_path())) << c.name;
    EXPECT_EQ(pf("pfctl.anchor"), "") << c.name;
    EXPECT_EQ(pf("pfctl.tokens"), "") << c.name;
    // All cases share one Mac, so the good definition is put back for the next. The containment
    // needs no such step, because the release just checked has cleared it.
    mac_.put(config, mac_.definition_yaml(), fs::perms(0600));
  }
}

TEST_F(PfReleaseTest, UninstallReleasesContainmentBeforeRemovingAnything) {
  isolate();
  // -F is the option that flushes rules, so this time the release fails while clearing the anchor.
  mac_.put("/sbin/pfctl.fail", "-F\n", fs::perms(0644));
  EXPECT_EQ(error_of([&] { real_pf().uninstall(kUninstallConfirmation); }),
            "Varnholt PF state could not be safely released");
  EXPECT_EQ(mac_.launcher_calls(), "") << "keychain untouched";
  // The state file survives the failed attempt, and that is what lets the second uninstall below
  // find and undo the containment.
  EXPECT_TRUE(fs::exists(state_path()));

  fs::remove(mac_.at("/sbin/pfctl.fail"));
  auto result = real_pf().uninstall(kUninstallConfirmation);
  EXPECT_TRUE(result.pf_state_released_or_absent);
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_FALSE(fs::exists(fs::path(state_path()).parent_path())) << "emptied and removed";
  EXPECT_EQ(pf("pfctl.anchor"), "");
  EXPECT_EQ(pf("pfctl.tokens"), "");
}

// The first part shows that a whole command line has to match, not just the program: launchctl
// with another job or plist is refused, and so is the launcher with another subcommand. The second
// part drives a launchd job through the same runner.
TEST(FixedMacOSLifecycleRunner, RunsOnlyTheAllowlist) {
  FakeMac mac;
  FixedMacOSLifecycleRunner runner({mac.launcher(), "/r", mac.config(), mac.plist()}, mac.host());
  for (std::vector<std::string> refused :
       {std::vector<std::string>{"/bin/launchctl", "print", "system/com.varnholt.standalone"},
        {"/bin/launchctl", "bootstrap", "system", "/tmp/evil.plist"},
        {mac.launcher(), "keychain-read", "credential-secret"},
        {"/bin/sh", "-c", "true"}}) {
    try {
      runner.run(refused, 5);
      ADD_FAILURE() << refused[1];
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "macOS lifecycle command is not allowlisted");
    }
  }
  EXPECT_EQ(mac.launchctl_calls(), "");

  LaunchdJob job(kCollectorLabel, mac.plist(), runner);
  EXPECT_FALSE(job.print(5)) << "an unknown job prints non-zero: not loaded";
  // With the second argument set, a failing bootout hands back its exit status, here 3 for a job
  // that is not loaded. Without it the same failure throws, as the next line shows.
  EXPECT_EQ(job.bootout(5, true), 3);
  EXPECT_THROW(job.bootout(5), LifecycleCommandError);
  EXPECT_TRUE(job.install(5));
  mac.set_launchctl("hang", "print\n");
  EXPECT_FALSE(job.print(1)) << "a print that runs out of time reads as not loaded";
  // Clears the previous fault before the next one is set; otherwise print would go on hanging and
  // hide what is being tested.
  mac.set_launchctl("hang", "");
  mac.set_launchctl("fail", "bootout 5\n");
  // The result depends on whether the job is gone at the end, not on each command succeeding. Here
  // the job is still loaded from the install above, so the answer is false.
  EXPECT_FALSE(job.roll_back(5)) << "bootout failed and the job still prints as loaded";
  mac.set_launchctl("fail", "");
  EXPECT_TRUE(job.roll_back(5));
  EXPECT_TRUE(job.roll_back(5)) << "bootout of an unloaded job fails; disable and print decide";
}

}  // namespace
}  // namespace varnholt::macos
