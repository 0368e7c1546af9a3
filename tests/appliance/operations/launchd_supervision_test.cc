// The appliance's and the tunnel connector's launch daemons against the
// launchctl and cloudflared stand-ins under a temporary host root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "appliance/data/database.h"
#include "appliance/data/operation_lock.h"
#include "appliance/data/schema.h"
#include "appliance/data/secrets.h"
#include "appliance/operations/connector_service.h"
#include "appliance/operations/launchd_service.h"
#include "base/digest.h"
#include "base/sqlite.h"
#include "net/net_test_support.h"
#include "platform/host.h"
#include "support/run_binary.h"

namespace varnholt::appliance {
namespace {

namespace fs = std::filesystem;
using varnholt::testing::read_all;
using varnholt::testing::write_file;

// Goldens are read from the source tree named by the build's macro, so the tests do not depend on
// the directory they are started in.
std::string fixture(const std::string& name) {
  return read_all(fs::path(VARNHOLT_SOURCE_DIR) / "tests/fixtures/launchd" / name);
}

// Turns the outcome of a call into text that EXPECT_EQ can compare. A call that unexpectedly
// succeeds yields "<no error>", which matches none of the expected messages. An exception not
// derived from std::exception passes through and fails the test by itself.
template <typename Call>
std::string message_of(Call call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

// Each plist is compared as a whole with its golden file, so a change in argument order, escaping
// or whitespace fails here and needs the golden changed with it. Install compares the file on disk
// with this text, so such a change also makes daemons already installed read as foreign.
TEST(LaunchdPlists, MatchTheirGoldenFiles) {
  ApplianceLaunchConfig tunnel;
  // The path carries an ampersand, angle brackets, a space and non-ASCII bytes, so XML escaping is
  // exercised. The literal is split because a hex escape takes every hex digit that follows:
  // joined up, \xaf and the c of "code" would be read as the single escape \xafc, which does not
  // fit a char.
  tunnel.root =
      "/Volumes/Ops & Data/<vh>/\xc3\x9cn\xc3\xaf"
      "code root/";
  tunnel.rules_directory = "/Library/Varnholt/rules & more";
  tunnel.admin_origin = "https://ops.example.org";
  tunnel.rp_id = "ops.example.org";
  tunnel.tls_certificate = "/etc/varnholt/tls cert>.pem";
  tunnel.tls_private_key = "/etc/varnholt/tls key.pem";
  // A fractional interval, so the golden also fixes how a value that is not whole is written.
  tunnel.worker_interval_seconds = 0.5;
  tunnel.backup_retention_count = 12;
  tunnel.bootstrap_ttl_seconds = 600;
  tunnel.network_base_domain = "example.org";
  tunnel.ingress_mode = "cloudflare-tunnel";
  EXPECT_EQ(appliance_launchd_plist(tunnel, "/Library/Varnholt/bin/varnholt-runtime"),
            fixture("standalone_tunnel.plist"));

  // Only the paths are set and everything else keeps its default, so this golden also pins the
  // defaults.
  ApplianceLaunchConfig direct;
  direct.root = "/var/varnholt";
  direct.rules_directory = "/var/varnholt-rules";
  direct.tls_certificate = "/var/tls/server.crt";
  direct.tls_private_key = "/var/tls/server.key";
  const std::string plain = appliance_launchd_plist(direct, "/usr/local/bin/varnholt-runtime");
  EXPECT_EQ(plain, fixture("standalone_direct.plist"));
  // With no tunnel settings the two flags are left out altogether, rather than passed with an
  // empty value.
  EXPECT_EQ(plain.find("--network-base-domain"), std::string::npos);
  EXPECT_EQ(plain.find("--ingress-mode"), std::string::npos);

  ConnectorLaunchConfig connector;
  connector.binary = "/opt/Cloudflare Tunnel/bin/cloudflared";
  connector.binary_sha256 = std::string(64, 'a');
  connector.config_file = "/etc/cloudflared/config <main> & \xc3\xbc.yml";
  connector.stdout_log = "/Library/Logs/Tunnel & Co/out.log";
  EXPECT_EQ(connector_launchd_plist(connector), fixture("connector.plist"));
  // The same configuration goes through both builders. This older form is what the connector's
  // uninstall still has to recognise, so its golden must stay as it is even when the current form
  // changes.
  EXPECT_EQ(legacy_connector_launchd_plist(connector),
            fixture("connector_without_no_autoupdate.plist"));
}

// A Mac under a temporary root: the launchctl and cloudflared stand-ins,
// an installed runtime, rules, TLS material, and the two daemons' files.
class FakeMac {
 public:
  // Every file gets the mode that the checks expect, so install succeeds on an untouched instance.
  // The refusal tests rely on that: they spoil one thing and read the message that results.
  FakeMac() : host_(root_.path().string(), facts()) {
    put("/bin/launchctl", read_all(fs::path(VARNHOLT_SOURCE_DIR) / "tests/fakes/launchctl"), 0755);
    put("/usr/local/bin/varnholt-runtime", "#!/bin/sh\nexit 0\n", 0755);
    put("/opt/cloudflared/bin/cloudflared",
        read_all(fs::path(VARNHOLT_SOURCE_DIR) / "tests/fakes/cloudflared"), 0755);
    // Mode 0600 is required here: the connector refuses this file once its group can read it.
    put("/etc/cloudflared/config.yml", "tunnel: x\n", 0600);
    put("/var/varnholt-rules/rule.yml", "title: x\n", 0644);
    fs::create_directories(at("/Library/LaunchDaemons"));
    fs::create_directories(at("/Library/Logs"));
    fs::create_directories(at("/var/tls"));
    // The server certificate is issued for localhost by a CA that exists only in memory. Only the
    // server's certificate and key are written out, at the paths that appliance() names.
    net::testing::KeyPair ca = net::testing::issue("ca", nullptr, nullptr);
    net::testing::KeyPair server = net::testing::issue("localhost", "DNS:localhost", &ca);
    net::testing::write_cert(server, at("/var/tls/server.crt"));
    net::testing::write_key(server, at("/var/tls/server.key"), nullptr);
    ::chmod(at("/var/tls/server.key").c_str(), 0600);
    // The pairs hold raw OpenSSL objects that nothing else frees. The files have been written by
    // now, and the configuration refers to them by path, so the objects are no longer needed.
    for (auto* pair : {&ca, &server}) {
      X509_free(pair->cert);
      EVP_PKEY_free(pair->key);
    }
  }

  // Static because it runs in the constructor's initializer list, before system_name and
  // effective_user are initialized. It describes the Mac to host_ only. The services read those
  // two members instead, so changing them leaves host_ as it was.
  static platform::SystemFacts facts() {
    platform::SystemFacts facts;
    facts.system_name = "Darwin";
    facts.effective_uid = 0;
    return facts;
  }

  // Maps a path as the Mac would know it to its place under the temporary root. Paths put into a
  // configuration or an option must go through here, or the service would look at the real
  // machine.
  std::string at(const std::string& absolute) const { return host_.path(absolute); }
  // Creates missing parent directories and replaces the file if it exists. The mode is set by a
  // separate chmod after the write, so the umask cannot take bits away from it.
  void put(const std::string& absolute, const std::string& text, mode_t mode) const {
    fs::create_directories(fs::path(at(absolute)).parent_path());
    write_file(at(absolute), text);
    ::chmod(at(absolute).c_str(), mode);
  }
  std::string calls() const { return read_all(at("/var/fake-launchctl/calls")); }
  void fail(const std::string& operations) const {
    put("/var/fake-launchctl/fail", operations, 0644);
  }

  ApplianceLaunchConfig appliance() const {
    ApplianceLaunchConfig config;
    config.root = at("/var/varnholt");
    config.rules_directory = at("/var/varnholt-rules");
    config.tls_certificate = at("/var/tls/server.crt");
    config.tls_private_key = at("/var/tls/server.key");
    return config;
  }
  std::string appliance_plist() const { return at(kLaunchdPlist); }

  // The options hold lambdas that point back to this FakeMac, so it must outlive every service
  // built from them.
  StandaloneLaunchdService::Options launchd_options() const {
    StandaloneLaunchdService::Options options;
    options.plist_path = appliance_plist();
    options.program_executable = at("/usr/local/bin/varnholt-runtime");
    // The runner is tied to one plist path when it is built, so plist_path has to be set first.
    // Changing plist_path in the returned options does not reach the runner.
    options.runner = fixed_launchd_runner(options.plist_path, host_);
    // Read when the service asks, not when the options are built, so a test can change system_name
    // or effective_user afterwards and still be noticed.
    options.facts = {[this] { return system_name; }, [this] { return effective_user; }};
    options.composer = [](const RuntimeCompositionRequest& request) {
      // Stands in for the runtime composition: migrates and creates the
      // secrets under the shared lock, as composing the runtime does.
      struct Runtime : ComposedRuntime {
        // Constructing the runtime only names the lock. It is taken by the separate acquire_shared
        // call below.
        explicit Runtime(const std::string& database) : lock(database) {}
        void close() override { lock.release(); }
        // Held as a member so that the shared lock lasts beyond the composer's return, until
        // close() releases it or the runtime is destroyed.
        ApplianceOperationLock lock;
      };
      auto runtime = std::make_unique<Runtime>(request.settings.database_path);
      // The lock comes first, so the secrets and the schema are written only while it is held.
      runtime->lock.acquire_shared();
      StandaloneSecretBundle::load_or_create(request.secret_directory);
      StandaloneDatabase(request.settings.database_path, 5000).initialize();
      return std::unique_ptr<ComposedRuntime>(std::move(runtime));
    };
    return options;
  }
  // Builds a new service on every call, so nothing is remembered in memory between operations. A
  // second install or a status has to find its answer in the files and in launchctl.
  StandaloneLaunchdService launchd() const { return {appliance(), launchd_options()}; }

  ConnectorLaunchConfig connector() const {
    ConnectorLaunchConfig config;
    config.binary = at("/opt/cloudflared/bin/cloudflared");
    config.binary_sha256 = sha256_hex(read_all(config.binary));
    config.config_file = at("/etc/cloudflared/config.yml");
    config.stdout_log = at(kConnectorStdoutLog);
    config.stderr_log = at(kConnectorStderrLog);
    return config;
  }
  std::string connector_plist() const { return at(kConnectorPlist); }
  // Takes the configuration by value, so a test can alter its own copy and hand it over. As with
  // the appliance's service, the returned object refers back to this FakeMac and must not outlive
  // it.
  TunnelConnectorLaunchdService connector_service(ConnectorLaunchConfig config) const {
    TunnelConnectorLaunchdService::Options options;
    options.plist_path = connector_plist();
    options.runner = fixed_connector_runner(options.plist_path, host_);
    options.facts = {[this] { return system_name; }, [this] { return effective_user; }};
    return {std::move(config), std::move(options)};
  }

  // Bootstrap tokens neither used nor revoked.
  int64_t live_tokens() const {
    // Reads the database directly, so the count does not rest on what the service reports. The
    // table must exist, so this is for use after an install has got as far as composing the
    // runtime.
    sqlite::Connection connection(at("/var/varnholt/data/varnholt.db"));
    sqlite::Statement query = connection.prepare(
        "SELECT count(*) FROM bootstrap_tokens WHERE used_at IS NULL AND revoked_at IS NULL");
    query.step();
    return query.integer(0);
  }

  std::string system_name = "Darwin";
  uid_t effective_user = 0;

 private:
  // Must stay declared before host_: members are initialized in declaration order, and host_ is
  // built from this directory's path.
  varnholt::testing::TempDir root_;
  platform::RootedHost host_;
};

// Builds the log text expected for a run of operations. bootstrap takes the domain and the plist
// file, the others take the service target, and kickstart adds -k to restart a running job. With
// label L and plist P, {"bootstrap", "kickstart", "print"} gives "bootstrap system P", "kickstart
// -k system/L" and "print system/L", each on its own line.
std::string target_calls(const std::string& label, const std::string& plist,
                         const std::vector<std::string>& operations) {
  std::string out;
  for (const std::string& operation : operations) {
    out += operation +
           (operation == "bootstrap"   ? " system " + plist
            : operation == "kickstart" ? " -k system/" + label
                                       : " system/" + label) +
           "\n";
  }
  return out;
}

// Follows one installation through its whole life on a single FakeMac. The steps build on each
// other: the second install needs the first one's running job, and the last uninstall needs the
// one before it.
TEST(StandaloneLaunchd, InstallStatusAndUninstallOnAFreshRoot) {
  FakeMac mac;
  LaunchdInstallResult installed = mac.launchd().install();
  EXPECT_TRUE(installed.installed_plist);
  EXPECT_FALSE(installed.already_active);
  EXPECT_TRUE(installed.loaded);
  ASSERT_TRUE(installed.bootstrap_token);
  EXPECT_EQ(mac.live_tokens(), 1);
  // The whole JSON text is compared, so it also shows that the bootstrap token, present in the
  // result object, is not part of the JSON.
  EXPECT_EQ(installed.to_json().dump(), Json({{"installed_plist", true},
                                              {"already_active", false},
                                              {"loaded", true},
                                              {"plist_path", mac.appliance_plist()},
                                              {"appliance_root", mac.at("/var/varnholt")},
                                              {"data_preserved", true}})
                                            .dump());
  // The first print asks whether the job is already loaded and the last confirms that it came up.
  // enable goes before bootstrap because launchd will not bootstrap a disabled service.
  EXPECT_EQ(mac.calls(), target_calls(kLaunchdLabel, mac.appliance_plist(),
                                      {"print", "enable", "bootstrap", "kickstart", "print"}));
  EXPECT_EQ(inspect_schema(mac.at("/var/varnholt/data/varnholt.db")).state, "current");
  EXPECT_EQ(read_all(mac.appliance_plist()),
            appliance_launchd_plist(mac.appliance(), mac.at("/usr/local/bin/varnholt-runtime")));
  struct stat info {};
  ASSERT_EQ(::stat(mac.appliance_plist().c_str(), &info), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0644.
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  LaunchdServiceStatus status = mac.launchd().status();
  EXPECT_TRUE(status.plist_installed && status.configuration_matches && status.loaded);

  // Installing again finds it running and issues nothing.
  LaunchdInstallResult again = mac.launchd().install();
  EXPECT_FALSE(again.installed_plist);
  EXPECT_TRUE(again.already_active);
  EXPECT_FALSE(again.bootstrap_token);
  EXPECT_EQ(mac.live_tokens(), 1);

  // Other options make the installed file foreign: status says so and
  // install and uninstall refuse to touch it.
  ApplianceLaunchConfig other = mac.appliance();
  other.port = 9443;
  other.admin_origin = "https://localhost:9443";
  StandaloneLaunchdService changed(other, mac.launchd_options());
  EXPECT_FALSE(changed.status().configuration_matches);
  EXPECT_EQ(message_of([&] { changed.install(); }),
            "an unexpected standalone launch daemon configuration already exists");
  EXPECT_EQ(message_of([&] { changed.uninstall(); }),
            "refusing to remove an unexpected launch daemon configuration");

  // With the matching options the removal goes through. It takes the plist and the loaded job but
  // leaves the appliance's data.
  LaunchdUninstallResult removed = mac.launchd().uninstall();
  EXPECT_TRUE(removed.removed_plist);
  EXPECT_TRUE(removed.was_loaded);
  EXPECT_FALSE(fs::exists(mac.appliance_plist()));
  EXPECT_TRUE(fs::exists(mac.at("/var/varnholt/data/varnholt.db")));
  EXPECT_TRUE(mac.calls().ends_with(
      target_calls(kLaunchdLabel, mac.appliance_plist(), {"print", "bootout", "disable"})));

  // Uninstalling twice is not an error. print reports that nothing is loaded, so bootout is
  // skipped, while disable is still sent.
  LaunchdUninstallResult nothing = mac.launchd().uninstall();
  EXPECT_FALSE(nothing.removed_plist);
  EXPECT_FALSE(nothing.was_loaded);
  EXPECT_TRUE(mac.calls().ends_with(
      target_calls(kLaunchdLabel, mac.appliance_plist(), {"print", "disable"})));
}

// Whichever launchctl step fails, the job is booted out and disabled, the
// undelivered token revoked and the new plist removed.
TEST(StandaloneLaunchd, ActivationFailureAtEachStepIsUndone) {
  // A new FakeMac for each step keeps one rollback from hiding the next. In the "print" round the
  // first print fails too, but that only reads as "not loaded", so install carries on until its
  // closing print fails.
  for (const std::string operation : {"enable", "bootstrap", "kickstart", "print"}) {
    SCOPED_TRACE(operation);
    FakeMac mac;
    mac.fail(operation + " 1\n");
    EXPECT_EQ(message_of([&] { mac.launchd().install(); }),
              "launch daemon activation failed; service changes were rolled back");
    EXPECT_FALSE(fs::exists(mac.appliance_plist()));
    EXPECT_EQ(mac.live_tokens(), 0);
    // The rollback is the same for every step: bootout is sent even when enable was the one that
    // failed. The closing print checks that the job is really gone, so there a failing print is
    // the good outcome.
    EXPECT_TRUE(mac.calls().ends_with(
        target_calls(kLaunchdLabel, mac.appliance_plist(), {"bootout", "disable", "print"})));
    // Cleared before asking for the status. In the "print" round a print that still failed would
    // read as not loaded whatever the true state.
    mac.fail("");
    EXPECT_FALSE(mac.launchd().status().loaded);
    // Nothing is left that keeps the next attempt from succeeding.
    EXPECT_TRUE(mac.launchd().install().bootstrap_token);
  }
  // When launchd cannot be brought back, the plist stays for the operator.
  FakeMac mac;
  // Two failures are needed: kickstart breaks the activation, then disable breaks its rollback.
  mac.fail("kickstart 1\ndisable 1\n");
  EXPECT_EQ(message_of([&] { mac.launchd().install(); }),
            "launch daemon activation failed and rollback requires manual recovery");
  EXPECT_TRUE(fs::exists(mac.appliance_plist()));
  // The token is revoked even though the rollback could not be finished.
  EXPECT_EQ(mac.live_tokens(), 0);
}

TEST(StandaloneLaunchd, Refusals) {
  struct Case {
    std::string name;
    // Runs after the options are made and before the service is. It may change the Mac's files and
    // facts, the options, or both.
    std::function<void(FakeMac&, StandaloneLaunchdService::Options&)> arrange;
    std::string operation;
    std::string message;
  };
  // Well-formed XML, but not the text these options produce, so it is refused for its content and
  // not for being unreadable.
  const std::string stale = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>\n";
  // Each case spoils one thing and names the operation that must notice it. A plist with mode 0600
  // is refused although it is stricter than 0644, so the mode has to match and not merely be tight
  // enough. The oversized plist has 32769 bytes, one more than 32 KiB.
  const std::vector<Case> cases = {
      {"not macOS", [](FakeMac& m, auto&) { m.system_name = "Linux"; }, "install",
       "standalone launchd supervision requires macOS"},
      {"not root", [](FakeMac& m, auto&) { m.effective_user = 501; }, "status",
       "standalone launchd supervision requires root"},
      {"relative plist path",
       [](FakeMac&, auto& o) { o.plist_path = "com.varnholt.standalone.plist"; }, "status",
       "launch daemon plist path must be absolute"},
      {"relative executable",
       [](FakeMac&, auto& o) { o.program_executable = "bin/varnholt-runtime"; }, "install",
       "runtime executable path must be absolute"},
      {"missing executable",
       [](FakeMac& m, auto& o) { o.program_executable = m.at("/usr/local/bin/none"); }, "status",
       "runtime executable is unavailable"},
      {"group-writable executable",
       [](FakeMac& m, auto&) { ::chmod(m.at("/usr/local/bin/varnholt-runtime").c_str(), 0775); },
       "install", "runtime executable is not trusted"},
      {"untrusted ancestor", [](FakeMac& m, auto&) { ::chmod(m.at("/usr").c_str(), 0777); },
       "install", "runtime executable is not trusted"},
      {"stale plist on disk", [stale](FakeMac& m, auto&) { m.put(kLaunchdPlist, stale, 0644); },
       "install", "an unexpected standalone launch daemon configuration already exists"},
      {"stale plist removal", [stale](FakeMac& m, auto&) { m.put(kLaunchdPlist, stale, 0644); },
       "uninstall", "refusing to remove an unexpected launch daemon configuration"},
      {"plist mode 0600", [stale](FakeMac& m, auto&) { m.put(kLaunchdPlist, stale, 0600); },
       "status", "launch daemon plist ownership or mode is unsafe"},
      {"plist oversized",
       [](FakeMac& m, auto&) { m.put(kLaunchdPlist, std::string(32769, ' '), 0644); }, "status",
       "launch daemon plist is oversized"},
      {"loaded without plist",
       [](FakeMac& m, auto&) {
         m.put("/var/fake-launchctl/loaded", "com.varnholt.standalone\n", 0644);
       },
       "install", "the standalone launch daemon is loaded without its trusted plist"},
      {"launchd directory writable by others",
       [](FakeMac& m, auto&) { ::chmod(m.at("/Library/LaunchDaemons").c_str(), 0777); }, "status",
       "launch daemon directory is not trusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMac mac;
    StandaloneLaunchdService::Options options = mac.launchd_options();
    c.arrange(mac, options);
    // Built outside message_of, so the refusals have to come from the operations. A constructor
    // that threw would end the test instead of matching a message.
    StandaloneLaunchdService service(mac.appliance(), options);
    std::string message = message_of([&] {
      // An operation name outside these three would run nothing and show up as "<no error>".
      if (c.operation == "install") service.install();
      if (c.operation == "status") service.status();
      if (c.operation == "uninstall") service.uninstall();
    });
    EXPECT_EQ(message, c.message);
    // The refusal must come before the runtime is composed: the composer would have created this
    // database.
    EXPECT_FALSE(fs::exists(mac.at("/var/varnholt/data/varnholt.db")));
  }

  // The runner has its own list of permitted launchctl commands, apart from the service's checks.
  // This host is rooted at the real /, so the refusal has to come before anything is started.
  FakeMac mac;
  EXPECT_EQ(message_of([&] {
              fixed_launchd_runner(mac.appliance_plist(), platform::RootedHost("/", {}))
                  ->run({"/bin/launchctl", "list"}, 5);
            }),
            "launchd command is not allowlisted");
}

// The same life cycle as for the appliance, without a database or token, but with the connector's
// configuration validated by its own binary first.
TEST(TunnelConnectorLaunchd, InstallStatusAndUninstall) {
  FakeMac mac;
  ConnectorInstallResult installed = mac.connector_service(mac.connector()).install();
  EXPECT_TRUE(installed.installed_plist && installed.loaded && !installed.already_active);
  EXPECT_EQ(read_all(mac.connector_plist()), connector_launchd_plist(mac.connector()));
  // Comparing with the builder's output would still pass if the builder lost this flag, so it is
  // looked for by name.
  EXPECT_NE(read_all(mac.connector_plist()).find("<string>--no-autoupdate</string>"),
            std::string::npos);
  // The whole log is compared: install runs the binary exactly once, to validate the
  // configuration.
  EXPECT_EQ(read_all(mac.at("/var/fake-cloudflared/calls")),
            "tunnel --config " + mac.connector().config_file + " ingress validate\n");
  EXPECT_EQ(mac.calls(), target_calls(kConnectorLabel, mac.connector_plist(),
                                      {"print", "enable", "bootstrap", "kickstart", "print"}));
  ConnectorServiceStatus status = mac.connector_service(mac.connector()).status();
  EXPECT_TRUE(status.plist_installed && status.configuration_matches && status.loaded);
  EXPECT_TRUE(mac.connector_service(mac.connector()).install().already_active);

  ConnectorUninstallResult removed = mac.connector_service(mac.connector()).uninstall();
  EXPECT_TRUE(removed.removed_plist && removed.was_loaded && removed.config_preserved);
  EXPECT_FALSE(fs::exists(mac.connector_plist()));
  EXPECT_TRUE(fs::exists(mac.connector().config_file));
  EXPECT_TRUE(fs::exists(mac.connector().binary));
}

// A daemon installed before the connector was started with --no-autoupdate
// reads as not matching (install refuses it) but can still be removed.
TEST(TunnelConnectorLaunchd, RemovesThePropertyListWrittenWithoutNoAutoupdate) {
  FakeMac mac;
  // Only the file is put in place and no job is loaded, so the results below depend on the plist's
  // text alone.
  mac.put(kConnectorPlist, legacy_connector_launchd_plist(mac.connector()), 0644);
  EXPECT_FALSE(mac.connector_service(mac.connector()).status().configuration_matches);
  EXPECT_EQ(message_of([&] { mac.connector_service(mac.connector()).install(); }),
            "an unexpected connector launch daemon configuration already exists");
  EXPECT_TRUE(mac.connector_service(mac.connector()).uninstall().removed_plist);
  EXPECT_FALSE(fs::exists(mac.connector_plist()));
  // Once the older file is gone, an ordinary install writes the current form. Uninstall followed
  // by install is therefore the way to upgrade such a daemon.
  EXPECT_TRUE(mac.connector_service(mac.connector()).install().installed_plist);
}

// As for the appliance, each launchctl step is made to fail on a new FakeMac. The connector has no
// token to revoke, so the removed plist is what shows the rollback.
TEST(TunnelConnectorLaunchd, ActivationFailureIsUndone) {
  for (const std::string operation : {"enable", "bootstrap", "kickstart", "print"}) {
    SCOPED_TRACE(operation);
    FakeMac mac;
    mac.fail(operation + " 1\n");
    EXPECT_EQ(message_of([&] { mac.connector_service(mac.connector()).install(); }),
              "connector activation failed; service changes were rolled back");
    EXPECT_FALSE(fs::exists(mac.connector_plist()));
  }
}

TEST(TunnelConnectorLaunchd, Refusals) {
  struct Case {
    std::string name;
    // Changes the Mac or the configuration. Unlike the appliance's cases it gets no options, and
    // install is the operation used for every case.
    std::function<void(FakeMac&, ConnectorLaunchConfig&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"relative binary", [](FakeMac&, auto& c) { c.binary = "bin/cloudflared"; },
       "connector binary path must be absolute"},
      {"relative configuration", [](FakeMac&, auto& c) { c.config_file = "config.yml"; },
       "connector configuration path must be absolute"},
      {"relative log", [](FakeMac&, auto& c) { c.stderr_log = "err.log"; },
       "connector log paths must be absolute"},
      {"short digest", [](FakeMac&, auto& c) { c.binary_sha256.pop_back(); },
       "connector SHA-256 must contain 64 hexadecimal characters"},
      {"digest off by one character",
       [](FakeMac&, auto& c) { c.binary_sha256[10] = c.binary_sha256[10] == 'a' ? 'b' : 'a'; },
       "connector binary does not match the pinned SHA-256"},
      {"untrusted ancestor", [](FakeMac& m, auto&) { ::chmod(m.at("/opt").c_str(), 0777); },
       "connector binary directory is not trusted"},
      {"group-writable binary",
       [](FakeMac& m, auto& c) {
         ::chmod(c.binary.c_str(), 0775);
         (void)m;
       },
       "connector binary is not trusted"},
      {"configuration 0640", [](FakeMac&, auto& c) { ::chmod(c.config_file.c_str(), 0640); },
       "connector configuration is not private"},
      {"validation fails",
       [](FakeMac& m, auto&) { m.put("/var/fake-cloudflared/fail", "1", 0644); },
       "connector configuration validation failed"},
      {"stale plist on disk", [](FakeMac& m, auto&) { m.put(kConnectorPlist, "<plist/>\n", 0644); },
       "an unexpected connector launch daemon configuration already exists"},
      {"not root", [](FakeMac& m, auto&) { m.effective_user = 501; },
       "connector launchd supervision requires root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMac mac;
    // The digest is computed here, before the case makes its change.
    ConnectorLaunchConfig config = mac.connector();
    c.arrange(mac, config);
    EXPECT_EQ(message_of([&] { mac.connector_service(config).install(); }), c.message);
    // No refusal may leave a plist behind. The stale case is exempt because it put the file there
    // itself.
    EXPECT_TRUE(!fs::exists(mac.connector_plist()) || c.name == "stale plist on disk");
  }
}

}  // namespace
}  // namespace varnholt::appliance
