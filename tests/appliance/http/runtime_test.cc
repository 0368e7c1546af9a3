// The runtime composition: the shared operation lock across runtimes,
// restores and failed builds; rule provenance; and the built program's
// `standalone serve` and `standalone bootstrap-token`.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <future>

#include "appliance/data/operation_lock.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/software_authenticator.h"
#include "detection/compiled_detections.h"
#include "detection/sigma.h"
#include "http_test_support.h"
#include "support/free_port.h"

namespace varnholt::appliance::testing {
namespace {

// Fixture for the whole suite. GoogleTest constructs a new instance for every test, so each one
// starts with its own empty temporary directory and no database, lock or secrets carry over.
class RuntimeTest : public ::testing::Test {
 protected:
  // Returns a new value on each call but with the same paths, so two runtimes built from it meet
  // on one database and one lock. Tests that need a bad or different setting change their copy.
  StandaloneRuntimeConfig config() const {
    StandaloneRuntimeConfig config;
    config.settings.database_path = (dir_.path() / "appliance.db").string();
    config.rules_directory = fs::path(VARNHOLT_SOURCE_DIR) / "data" / "rules";
    config.secret_directory = dir_.path() / "secrets";
    config.admin_origin = kAdminOrigin;
    config.rp_id = "localhost";
    return config;
  }
  varnholt::testing::TempDir dir_;
};

TEST_F(RuntimeTest, RuntimesShareTheLockAndRestoreWaitsForNone) {
  auto first = build_standalone_runtime(config());
  auto second = build_standalone_runtime(config());
  ApplianceOperationLock restore(config().settings.database_path);
  // The exclusive request throws at once instead of waiting for the runtimes to finish.
  EXPECT_THROW(restore.acquire_exclusive(), RestoreOfflineError);
  first->close();
  // Closing the first runtime gives up only its own share; the second still blocks the restore.
  // Destroying the second without calling close() must release its share too.
  EXPECT_THROW(restore.acquire_exclusive(), RestoreOfflineError);
  second.reset();
  EXPECT_NO_THROW(restore.acquire_exclusive());
}

TEST_F(RuntimeTest, BuildingWaitsWhileARestoreHoldsTheLock) {
  // The returned runtime is a temporary destroyed at the end of this statement, so its share of
  // the lock is gone before the restore asks for exclusivity.
  build_standalone_runtime(config());  // creates the database once
  ApplianceOperationLock restore(config().settings.database_path);
  restore.acquire_exclusive();
  std::atomic<bool> built{false};
  // The async policy forces a real thread; a deferred task would not start until get(), and
  // wait_for would report deferred instead of timeout. The flag is declared before the future,
  // whose destructor waits for the thread, so the captured reference stays valid.
  auto building = std::async(std::launch::async, [&] {
    auto runtime = build_standalone_runtime(config());
    built = true;
    return runtime;
  });
  // Timing out is the expected result here, so the test always spends this half second.
  EXPECT_EQ(building.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_FALSE(built);
  restore.release();
  ASSERT_EQ(building.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // get() moves the runtime into a temporary that lives until the end of the statement, so the
  // lock is queried while its owner still exists.
  EXPECT_TRUE(building.get()->operation_lock().held());
}

TEST_F(RuntimeTest, FailedBuildLeavesNoLockHeld) {
  auto bad = config();
  bad.rules_directory = dir_.path() / "missing";
  try {
    build_standalone_runtime(bad);
    FAIL() << "built without rules";
  } catch (const ValueError& error) {
    // rfind with position 0 matches only at the start, making this a prefix test; the rest of the
    // message is left open because the temporary path differs between runs.
    EXPECT_EQ(std::string(error.what()).rfind("no detection rules found in ", 0), 0u)
        << error.what();
  }
  // Starting again from config() restores the good rules directory, so the plain HTTP origin is
  // the only thing wrong in the second build.
  bad = config();
  bad.admin_origin = "http://localhost:8443";
  EXPECT_THROW(build_standalone_runtime(bad), ValueError);
  // Exclusive access succeeds only if neither failed build left a share behind.
  ApplianceOperationLock restore(config().settings.database_path);
  EXPECT_NO_THROW(restore.acquire_exclusive());
}

// The launcher accepts an origin written with capitals or ":443"; the
// browser's Origin header and passkey client data never carry either.
TEST_F(RuntimeTest, AnOriginWrittenOtherwiseStillMatchesWhatBrowsersSend) {
  for (const auto& [configured, browser] : std::vector<std::pair<std::string, std::string>>{
           {"https://LocalHost:8443/", "https://localhost:8443"},
           {"https://localhost:443", "https://localhost"}}) {
    SCOPED_TRACE(configured);
    // Each case needs its own database, because completing the bootstrap creates the first
    // administrator. The directory is declared before the runtime so that it is removed after the
    // runtime is destroyed.
    varnholt::testing::TempDir dir;
    auto settings = config();
    settings.settings.database_path = (dir.path() / "appliance.db").string();
    settings.secret_directory = dir.path() / "secrets";
    settings.admin_origin = configured;
    auto runtime = build_standalone_runtime(settings);
    EXPECT_EQ(runtime->app().expected_origin(), browser);

    identity::HumanIdentityService& identity = *runtime->identity();
    Timestamp now = Timestamp::now_utc();
    std::string token = identity.issue_bootstrap_token(now);
    auto ceremony = identity.begin_bootstrap(token, "acme", "Acme", "ada@example.org", "Ada", now);
    // The authenticator gets the browser's spelling, not the configured one, so completion
    // succeeds only if the runtime compares against the normalized origin.
    identity::testing::SoftwareAuthenticator passkey("localhost", browser);
    EXPECT_NO_THROW(identity.complete_bootstrap(token, ceremony.challenge_id,
                                                passkey.create(ceremony.options), now));
  }
}

TEST_F(RuntimeTest, BuiltInProvenanceReplacesASigmaRuleOfTheSameId) {
  fs::path rules = dir_.path() / "rules";
  fs::create_directories(rules);
  std::string text =
      file_text(fs::path(VARNHOLT_SOURCE_DIR) / "data" / "rules" / "credential_dumping.yml");
  // The temporary stream closes at the end of the statement, which flushes the file before
  // load_rules reads it.
  std::ofstream(rules / "a.yml") << text;
  // The 11 is the length of "VH-CRED-001". If the id were absent, find would return npos and
  // replace would throw, so a changed rule file cannot pass unnoticed.
  text.replace(text.find("VH-CRED-001"), 11, "VH-CONTROL-001");
  std::ofstream(rules / "b.yml") << text;
  auto loaded = detection::load_rules(rules);
  ASSERT_EQ(loaded.size(), 2u);
  RuleProvenanceMaps maps = build_rule_provenance(loaded);
  std::map<std::string, detection::RuleProvenance> builtins;
  for (auto& [id, provenance] : detection::canonical_non_sigma_provenance())
    builtins[id] = provenance;
  EXPECT_EQ(maps.digests.at("VH-CONTROL-001"), builtins.at("VH-CONTROL-001").digest);
  EXPECT_EQ(maps.snapshots.at("VH-CONTROL-001"), builtins.at("VH-CONTROL-001").snapshot);
  // Picks the rule by id, so the check does not depend on the order in which the files were
  // loaded.
  EXPECT_EQ(maps.digests.at("VH-CRED-001"),
            detection::sigma_rule_digest(loaded[0].id == "VH-CRED-001" ? loaded[0] : loaded[1]));
  EXPECT_EQ(maps.versions.at("VH-CRED-001"), "1");
}

// The built program, started the way an operator would.
class ServeProcess {
 public:
  ServeProcess(const fs::path& directory, const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {VARNHOLT_RUNTIME_BINARY, "standalone", "serve"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must not be modified or resized before
    // the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The counter keeps processes started in the same directory from truncating each other's error
    // file.
    err_ = directory / ("serve-" + std::to_string(++sequence_) + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child runs in the given directory, so relative paths among its arguments resolve there.
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    EXPECT_EQ(posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Stops a child that is still running when a failed ASSERT leaves the test early. After stop()
  // or a noticed exit pid_ is -1, and nothing is signalled.
  ~ServeProcess() {
    if (pid_ > 0) stop();
  }
  // Waits for the listening line on standard error.
  bool wait_listening() {
    // Polls for up to about 60 seconds: 600 rounds of 100 ms.
    for (int i = 0; i < 600; ++i) {
      if (file_text(err_).find("listening on") != std::string::npos) return true;
      int status = 0;
      // WNOHANG returns 0 while the child runs. A match means it exited and has been reaped, so
      // its pid may be reused and must be forgotten.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Requires a live child: kill with a pid of -1 would signal every process the user may signal.
  // Blocks until the child exits.
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A normal exit gives its own code; death by signal gives 128 plus the number, so an unhandled
    // SIGTERM yields 143 and cannot be mistaken for a clean stop.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string error_text() const { return file_text(err_); }

 private:
  static inline int sequence_ = 0;
  pid_t pid_ = -1;
  fs::path err_;
};

using varnholt::testing::free_port;

std::string health_through_curl(int port) {
  auto result = varnholt::testing::run_binary(
      "/usr/bin/curl",
      {"-s", "--max-time", "20", "--cacert", net::testing::TestPki::get().ca_file, "--connect-to",
       "localhost:8443:127.0.0.1:" + std::to_string(port), "https://localhost:8443/health"});
  return result.out;
}

TEST_F(RuntimeTest, TwoServeProcessesShareOneDatabaseAndStopCleanly) {
  const auto& pki = net::testing::TestPki::get();
  int port_a = free_port(), port_b = free_port();
  auto arguments = [&](int port) {
    return std::vector<std::string>{
        "--database",  "appliance.db",      "--secrets-directory", "secrets", "--tls-certificate",
        pki.cert_file, "--tls-private-key", pki.key_file,          "--port",  std::to_string(port)};
  };
  ServeProcess a(dir_.path(), arguments(port_a));
  // The second process starts only once the first is listening, so the two do not race through
  // startup.
  ASSERT_TRUE(a.wait_listening()) << a.error_text();
  ServeProcess b(dir_.path(), arguments(port_b));
  ASSERT_TRUE(b.wait_listening()) << b.error_text();
  for (int port : {port_a, port_b}) {
    std::string health = health_through_curl(port);
    EXPECT_NE(health.find(R"("service":"varnholt-standalone")"), std::string::npos) << health;
  }
  // The same file the children opened by its relative name, since they run in this directory.
  ApplianceOperationLock restore((dir_.path() / "appliance.db").string());
  EXPECT_THROW(restore.acquire_exclusive(), RestoreOfflineError);
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
  EXPECT_NO_THROW(restore.acquire_exclusive());
}

TEST_F(RuntimeTest, ServeCommandChecksItsListenerAndCertificateFirst) {
  const auto& pki = net::testing::TestPki::get();
  auto tunnel = varnholt::testing::run_binary(
      VARNHOLT_RUNTIME_BINARY,
      {"standalone", "serve", "--ingress-mode", "cloudflare-tunnel", "--host", "0.0.0.0",
       "--tls-certificate", pki.cert_file, "--tls-private-key", pki.key_file},
      dir_.path());
  EXPECT_EQ(tunnel.status, 3);
  EXPECT_EQ(tunnel.err, "{\"error\": \"Cloudflare Tunnel ingress requires --host 127.0.0.1\"}\n");
  // The default database file is absent, which shows that the listener was refused before any
  // runtime was built.
  EXPECT_FALSE(fs::exists(dir_.path() / "varnholt-standalone.db"));

  auto mode = varnholt::testing::run_binary(
      VARNHOLT_RUNTIME_BINARY,
      {"standalone", "serve", "--ingress-mode", "proxy", "--tls-certificate", pki.cert_file,
       "--tls-private-key", pki.key_file},
      dir_.path());
  // An unknown mode exits with 2, whereas the refused settings around it exit with 3 and a JSON
  // error line.
  EXPECT_EQ(mode.status, 2);

  auto origin = varnholt::testing::run_binary(
      VARNHOLT_RUNTIME_BINARY,
      {"standalone", "serve", "--admin-origin", "http://localhost:8443", "--tls-certificate",
       pki.cert_file, "--tls-private-key", pki.key_file, "--port", std::to_string(free_port())},
      dir_.path());
  EXPECT_EQ(origin.status, 3);
  EXPECT_EQ(origin.err, "{\"error\": \"standalone admin origin must use HTTPS\"}\n");
}

TEST_F(RuntimeTest, BootstrapTokenFallsBackToThePackagedRulesOnlyForTheDefault) {
  auto fallback = varnholt::testing::run_binary(
      VARNHOLT_RUNTIME_BINARY, {"standalone", "bootstrap-token", "--rules", "rules"}, dir_.path());
  // The runtime is built from the packaged rules and prints one token line.
  EXPECT_EQ(fallback.status, 0) << fallback.err;
  EXPECT_TRUE(fs::exists(dir_.path() / "varnholt-standalone.db"));
  // 43 token characters plus the newline.
  ASSERT_EQ(fallback.out.size(), 44u) << fallback.out;
  EXPECT_EQ(fallback.out.back(), '\n');

  // Until the first administrator exists the console may issue another.
  auto second = varnholt::testing::run_binary(VARNHOLT_RUNTIME_BINARY,
                                              {"standalone", "bootstrap-token"}, dir_.path());
  EXPECT_EQ(second.status, 0) << second.err;
  // Same database, different token: the command issues a new one on each run rather than repeating
  // the last.
  EXPECT_NE(second.out, fallback.out);

  // Any other missing directory is an error, so a mistyped path is not silently replaced by the
  // packaged rules.
  auto missing = varnholt::testing::run_binary(
      VARNHOLT_RUNTIME_BINARY, {"standalone", "bootstrap-token", "--rules", "my-rules"},
      dir_.path());
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err, "{\"error\": \"no detection rules found in my-rules\"}\n");
}

}  // namespace
}  // namespace varnholt::appliance::testing
