// The endpoint package's life on a fake installed Mac, driven through the
// built programs as launchd and an operator would: the real launcher
// `varnholt` and runtime `varnholt-runtime` copied into /Library/Varnholt/bin
// under a temporary root, the stand-ins for launchctl, codesign, pkgutil and
// pfctl beside them, and a real appliance serving TLS on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/http/runtime.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/software_authenticator.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "collector/pf_containment.h"
#include "net/net_test_support.h"
#include "net/server.h"
#include "platform/host.h"
#include "support/free_port.h"
#include "support/run_binary.h"

extern char** environ;

namespace varnholt::cli {
namespace {

namespace fs = std::filesystem;
using varnholt::testing::ProcessResult;
using varnholt::testing::read_all;
using varnholt::testing::TempDir;

// These are the paths as an installed Mac has them; at() maps them under the temporary root before
// they are used.
constexpr const char* kLauncher = "/Library/Varnholt/bin/varnholt";
constexpr const char* kRuntime = "/Library/Varnholt/bin/varnholt-runtime";
constexpr const char* kSupport = "/Library/Application Support/Varnholt";
constexpr const char* kPfState = "/Library/Application Support/Varnholt/response/pf-state.json";
constexpr const char* kDevice = "mac-e2e";

// Order matters: the uninstall test expects the rules to be reported as removed in this sequence.
const std::vector<std::string> kRules = {
    "credential_dumping.yml",     "edge_sensitive_path_scan.yml",  "encoded_powershell.yml",
    "phishing_email.yml",         "privilege_grant.yml",           "run_key_persistence.yml",
    "santa_denied_execution.yml", "santa_gatekeeper_override.yml", "santa_xprotect.yml",
    "suspicious_process_tree.yml"};

using varnholt::testing::free_port;

// Runs `binary` with this process's environment plus `overrides`.
ProcessResult run_with(const std::string& binary, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& overrides,
                       const std::string& input = "") {
  // Input and output go through files, not pipes, so a child that prints a lot cannot block while
  // this process sits in waitpid.
  TempDir scratch;
  varnholt::testing::write_file(scratch / "in", input);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    // Inherited variables that are overridden are dropped by name, the text before the first '='.
    // Without this the child would get two entries with the same name, and which one it reads
    // would be uncertain.
    if (!overrides.count(text.substr(0, text.find('=')))) environment.push_back(text);
  }
  for (const auto& [name, value] : overrides) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings of environment, so that vector must be complete by now and stay
  // unchanged until the spawn. The same holds for args and argv.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {binary};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child opens these files as descriptors 0, 1 and 2 before the program starts; this
  // process's own descriptors are not changed.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (scratch / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (scratch / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (scratch / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ProcessResult result;
  // posix_spawn does not search PATH, so binary has to be a path. If the spawn fails, the status
  // keeps the default of ProcessResult.
  if (::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal is reported as a shell does it: SIGKILL gives 128 + 9 = 137, which
    // the crash test relies on.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_all(scratch / "out");
  result.err = read_all(scratch / "err");
  return result;
}

// Records the command line and environment of every process started from
// `executable` while it lives.
class ProcessWatch {
 public:
  explicit ProcessWatch(std::string executable)
      : executable_(std::move(executable)), thread_([this] { watch(); }) {}
  ~ProcessWatch() { stop(); }
  // Call this before reading seen: the thread fills the map without a lock, and the join makes its
  // writes visible. The exchange lets the destructor call it again without a second join.
  void stop() {
    if (!done_.exchange(true)) thread_.join();
  }
  // pid to command line (arguments joined by spaces) and environment.
  std::map<pid_t, std::pair<std::string, std::string>> seen;

 private:
  // Polls /proc, so a process that starts and ends between two passes is missed. A test that
  // relies on a sighting has to check that it got one.
  void watch() {
    while (!done_) {
      if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
          char* end = nullptr;
          long pid = std::strtol(entry->d_name, &end, 10);
          // Names that are not numbers leave end before the terminator and are skipped: "1234" is
          // taken, "self" is not. A pid already recorded is skipped too, so the first sighting
          // stands.
          if (*end != '\0' || pid <= 0 || seen.count(static_cast<pid_t>(pid))) continue;
          std::string base = std::string("/proc/") + entry->d_name;
          std::error_code error;
          // Between fork and exec the link still names the parent's program. Such a pid is not
          // recorded, so a later pass looks at it again. The error code keeps a process that has
          // just gone from throwing.
          if (fs::read_symlink(base + "/exe", error).string() != executable_) continue;
          std::string cmdline = read_all(base + "/cmdline");
          std::string environment = read_all(base + "/environ");
          // An exiting process can show an empty command line; leaving it out of the map allows
          // another try.
          if (cmdline.empty()) continue;
          // The kernel separates arguments with NUL bytes. Spaces let a test search for a run of
          // arguments such as " agent --config ".
          for (char& c : cmdline) c = c == '\0' ? ' ' : c;
          seen[static_cast<pid_t>(pid)] = {cmdline, environment};
        }
        ::closedir(proc);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  std::string executable_;
  std::atomic<bool> done_{false};
  // Declared last so that the members used by watch() are initialized before the thread starts.
  std::thread thread_;
};

class LoopbackResolver : public collector::ManagementResolver {
 public:
  std::vector<std::string> resolve(const std::string&, int) override { return {"127.0.0.1"}; }
};

// A temporary root holding the installed package, with an appliance added on request. Each test
// gets a fresh install; the appliance, its port and the administrator session stay unset until
// serve_appliance() and enrollment_code() are called.
class InstalledMac : public ::testing::Test {
 protected:
  void SetUp() override { install(); }
  void TearDown() override {
    // The server goes first because its handlers belong to the runtime. Either pointer may be
    // null: some tests start no appliance, and one drops the server itself.
    if (server_) server_->stop();
    if (runtime_) runtime_->close();
  }

  // The leading slash is cut because joining a path with an absolute one discards the left side.
  // "/bin/ps" becomes bin/ps under the root; uncut, it would name the real /bin/ps.
  fs::path at(const std::string& absolute) const { return root_.path() / absolute.substr(1); }

  void put(const std::string& absolute, const std::string& text, fs::perms mode) {
    fs::path path = at(absolute);
    fs::create_directories(path.parent_path());
    varnholt::testing::write_file(path, text);
    // Set explicitly after the write, so the mode does not depend on the umask of the test run.
    fs::permissions(path, mode);
  }

  void copy(const std::string& from, const std::string& absolute) {
    fs::create_directories(at(absolute).parent_path());
    fs::copy_file(from, at(absolute), fs::copy_options::overwrite_existing);
    fs::permissions(at(absolute), fs::perms(0755));
  }

  // The package as its installer leaves it: disabled daemon, empty
  // keychain, a definition not yet pointing at any appliance.
  void install() {
    copy(VARNHOLT_LAUNCHER_BINARY, kLauncher);
    copy(VARNHOLT_RUNTIME_BINARY, kRuntime);
    const std::string fakes = std::string(VARNHOLT_SOURCE_DIR) + "/tests/fakes/";
    copy(fakes + "launchctl", "/bin/launchctl");
    copy(fakes + "codesign", "/usr/bin/codesign");
    copy(fakes + "pkgutil", "/usr/sbin/pkgutil");
    copy(fakes + "pfctl", "/sbin/pfctl");
    copy(fakes + "ps", "/bin/ps");
    put("/var/fake-tools/receipts", "com.varnholt.agent\n", fs::perms(0644));
    // The paths inside this file are already mapped under the root, unlike those in the launchd
    // definition below, which stay as on a real Mac. Its device_id is the placeholder that
    // enrollment has to replace.
    put(std::string(kSupport) + "/collector.yml",
        "api_host: localhost\napi_port: 8443\ndevice_id: unenrolled\n"
        "credential_source: macos_system_keychain\naccess_proxy_required: false\n"
        "keychain_service: com.varnholt.collector.v2\n"
        "controls_path: " +
            at(std::string(kSupport) + "/agents.yml").string() +
            "\nresponse_state_path: " + at(kPfState).string() + "\nspool_path: " +
            at(std::string(kSupport) + "/varnholt-agent-spool.db").string() + "\n",
        fs::perms(0600));
    put(std::string(kSupport) + "/collector.default.yml", "api_host: localhost\n", fs::perms(0644));
    put(std::string(kSupport) + "/agents.yml",
        "agents:\n  - {agent_id: santa, display_name: Santa, process_names: [santad]}\n",
        fs::perms(0644));
    put("/Library/LaunchDaemons/com.varnholt.agent.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><dict>"
        "<key>Label</key><string>com.varnholt.agent</string>"
        "<key>ProgramArguments</key><array><string>/Library/Varnholt/bin/varnholt</string>"
        "<string>agent</string><string>--config</string>"
        "<string>/Library/Application Support/Varnholt/collector.yml</string></array>"
        "<key>RunAtLoad</key><true/><key>Disabled</key><true/>"
        "<key>StartInterval</key><integer>60</integer>"
        "<key>StandardOutPath</key><string>/var/log/varnholt-agent.log</string>"
        "</dict></plist>\n",
        fs::perms(0644));
    for (const auto& rule : kRules)
      put("/Library/Varnholt/rules/" + rule, "title: x\n", fs::perms(0644));
    put("/Applications/Varnholt.app/Contents/Info.plist", "<plist/>", fs::perms(0644));
  }

  std::map<std::string, std::string> mac_environment(const std::string& system = "Darwin",
                                                     const std::string& euid = "0") const {
    // The system name and user id are claimed, so the tests can act as root on macOS. The package
    // owner is the real user of the test run, since that user owns the files under the root.
    // SSL_CERT_FILE makes the test authority the trusted one.
    return {{"VARNHOLT_TEST_ROOT", root_.path().string()},
            {"VARNHOLT_TEST_SYSTEM_NAME", system},
            {"VARNHOLT_TEST_EUID", euid},
            {"VARNHOLT_TEST_PACKAGE_OWNER", std::to_string(::geteuid())},
            {"SSL_CERT_FILE", net::testing::TestPki::get().ca_file}};
  }

  // The launcher as an operator runs it.
  ProcessResult varnholt(const std::vector<std::string>& arguments, const std::string& input = "") {
    return run_with(at(kLauncher).string(), arguments, mac_environment(), input);
  }

  // A real appliance whose administrator origin is the loopback listener,
  // so the collector's Host names the one entry point.
  void serve_appliance() {
    // The port is picked first because the origin contains it, and the runtime's configuration,
    // the passkey and the listener all have to agree on that origin.
    port_ = free_port();
    origin_ = "https://localhost:" + std::to_string(port_);
    appliance::StandaloneRuntimeConfig config;
    config.settings.database_path = (appliance_dir_.path() / "appliance.db").string();
    config.rules_directory = fs::path(VARNHOLT_SOURCE_DIR) / "data" / "rules";
    config.secret_directory = appliance_dir_.path() / "secrets";
    config.admin_origin = origin_;
    config.rp_id = "localhost";
    config.worker_interval_seconds = 0.2;
    runtime_ = appliance::build_standalone_runtime(config);
    const auto& pki = net::testing::TestPki::get();
    net::HttpsServer::Options options;
    options.certificate_file = pki.cert_file;
    options.private_key_file = pki.key_file;
    options.host = "127.0.0.1";
    options.port = static_cast<uint16_t>(port_);
    server_ = std::make_unique<net::HttpsServer>(options);
    // The routes are installed before the server starts, so the first connection already finds
    // them.
    runtime_->app().install(*server_);
    server_->start();
  }

  // An administrator signs in with a passkey and asks the appliance for a
  // one-use enrollment code for the device, as the workspace does.
  std::string enrollment_code(const std::string& device = kDevice) {
    // The bootstrap runs once per test; a second code, as in the crash test, reuses the stored
    // session. The ceremony goes in order: issue a token, begin, let the software key answer the
    // challenge, complete.
    if (!admin_) {
      identity::HumanIdentityService& identity = *runtime_->identity();
      Timestamp now = Timestamp::now_utc();
      std::string token = identity.issue_bootstrap_token(now);
      identity::testing::SoftwareAuthenticator key("localhost", origin_);
      identity::AuthCeremony ceremony =
          identity.begin_bootstrap(token, "acme", "Acme", "ada@acme.test", "Ada Admin", now);
      admin_ = identity.complete_bootstrap(token, ceremony.challenge_id,
                                           key.create(ceremony.options), now);
    }
    const identity::SessionIssue& issue = *admin_;
    // The request goes over TLS like a browser's and carries the session cookie, the matching CSRF
    // token and the origin. The grant names the device expected to use it, so another device id
    // needs its own code.
    ProcessResult answer = varnholt::testing::run_binary(
        "/usr/bin/curl",
        {"-s", "-S", "--max-time", "30", "--cacert", net::testing::TestPki::get().ca_file, "-X",
         "POST", "-H", "content-type: application/json", "-H", "origin: " + origin_, "-H",
         "cookie: varnholt_session=" + issue.token, "-H", "x-csrf-token: " + issue.csrf_token,
         "--data-binary", R"({"expected_device_id":")" + device + R"("})",
         origin_ + "/v1/devices/enrollment-grants"});
    Json grant = parse_json(answer.out);
    return grant.at("token").get<std::string>();
  }

  int64_t stored_events(const std::string& device) {
    sqlite::Connection connection = runtime_->database().connect();
    sqlite::Statement query = connection.prepare("SELECT COUNT(*) FROM events WHERE device_id = ?");
    query.bind(1, device);
    // COUNT(*) yields one row even when nothing matches, so the result of step() needs no check.
    query.step();
    return query.integer(0);
  }

  // Every file under the root whose bytes contain `needle`.
  std::vector<std::string> files_containing(const std::string& needle) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      if (!entry.is_regular_file()) continue;
      if (read_all(entry.path()).find(needle) != std::string::npos) {
        // The root prefix is cut off, so a failure message shows the path as it would be on the
        // Mac.
        found.push_back(entry.path().string().substr(root_.path().string().size()));
      }
    }
    return found;
  }

  TempDir root_;
  // Kept apart from root_, so that files_containing() searches the endpoint's files and not the
  // appliance's own store.
  TempDir appliance_dir_;
  int port_ = 0;
  std::string origin_;
  std::unique_ptr<appliance::StandaloneRuntime> runtime_;
  // Declared after runtime_ and therefore destroyed before it, the same order as in TearDown.
  std::unique_ptr<net::HttpsServer> server_;
  std::optional<identity::SessionIssue> admin_;  // signed in once, on the first code
};

TEST_F(InstalledMac, EnrollDeliverAndUninstall) {
  serve_appliance();
  std::string code = enrollment_code();

  // Enrollment: the code on standard input, never in an argument.
  ProcessWatch watch(at(kRuntime).string());
  ProcessResult enrolled =
      varnholt({"agent-enroll", "--api-port", std::to_string(port_), "--device-id", kDevice,
                "--display-name", "Ada's Mac", "--token-stdin"},
               code + "\n");
  // Ends the recording so that seen can be read further down without a race.
  watch.stop();
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  Json summary = parse_json(enrolled.out);
  EXPECT_EQ(summary.at("device_id"), kDevice);
  EXPECT_EQ(summary.at("configured_port"), port_);
  EXPECT_EQ(summary.at("credentials_stored"), true);
  EXPECT_EQ(summary.at("first_check_in_verified"), true);
  EXPECT_EQ(summary.at("launch_daemon_loaded"), true);

  // The definition now points at the appliance; the daemon was enabled and
  // bootstrapped through launchctl after the first check-in.
  std::string definition = read_all(at(std::string(kSupport) + "/collector.yml"));
  EXPECT_NE(definition.find("device_id: \"" + std::string(kDevice) + "\"\n"), std::string::npos)
      << definition;
  // Enrollment rewrites this file, and the new one has to be as private as the installed one.
  EXPECT_EQ(
      (fs::status(at(std::string(kSupport) + "/collector.yml")).permissions() & fs::perms::all),
      fs::perms(0600));
  std::string launchctl = read_all(at("/var/fake-launchctl/calls"));
  EXPECT_NE(launchctl.find("enable system/com.varnholt.agent\n"), std::string::npos) << launchctl;
  EXPECT_NE(launchctl.find("bootstrap system " +
                           at("/Library/LaunchDaemons/com.varnholt.agent.plist").string()),
            std::string::npos)
      << launchctl;
  EXPECT_EQ(read_all(at("/var/fake-launchctl/loaded")), "com.varnholt.agent\n");

  // The first check-in was a real run that delivered to the appliance.
  EXPECT_GT(stored_events(kDevice), 0);

  // The secret lives only in the keychain: not in the runtime's arguments
  // or environment, not in any output, not in any other file.
  ProcessResult secret = varnholt({"keychain-read", "credential-secret"});
  ASSERT_EQ(secret.status, 0);
  // The searches below mean something only for a real secret: an empty one would be found at
  // position 0 in any text.
  ASSERT_GE(secret.out.size(), 32u);
  bool saw_collector_run = false;
  for (const auto& [pid, process] : watch.seen) {
    const auto& [cmdline, environment] = process;
    // The spaces around the word matter: agent-enroll itself runs from the same binary and must
    // not count as the collector run.
    if (cmdline.find(" agent --config ") != std::string::npos) {
      saw_collector_run = true;
      EXPECT_NE(cmdline.find("--credential-json-stdin"), std::string::npos) << cmdline;
    }
    EXPECT_EQ(cmdline.find(secret.out), std::string::npos) << pid;
    EXPECT_EQ(environment.find(secret.out), std::string::npos) << pid;
    EXPECT_EQ(cmdline.find(code), std::string::npos) << "the enrollment code, " << pid;
  }
  // Without this check the loop would also pass when the watch had missed the collector run.
  EXPECT_TRUE(saw_collector_run) << watch.seen.size() << " runtime processes seen";
  EXPECT_EQ(enrolled.out.find(secret.out), std::string::npos);
  EXPECT_EQ(enrolled.err.find(secret.out), std::string::npos);
  // The search covers everything under the root, the keychain file included, so that file must not
  // hold the secret as plain bytes either. front() is evaluated only when the expectation fails,
  // when the list has an entry.
  EXPECT_TRUE(files_containing(secret.out).empty()) << files_containing(secret.out).front();

  // Containment is in force when the package is removed.
  {
    // Isolation is applied from inside the test process, through the adapter on a host rooted in
    // the same directory. The commands run afterwards find the state file at kPfState, as they
    // would after a real response action.
    platform::SystemFacts facts;
    facts.system_name = "Darwin";
    facts.effective_uid = 0;
    platform::RootedHost host(root_.path().string(), facts);
    collector::MacOSPfAdapterOptions options;
    options.host = &host;
    options.resolver = std::make_shared<LoopbackResolver>();
    // The state file is written by the user running the test, so the adapter is told to expect
    // that owner in place of root.
    options.expected_state_owner = ::geteuid();
    collector::MacOSPfResponseAdapter adapter(true, kDevice, "localhost", port_, at(kPfState),
                                              options);
    collector::MacOSResponseAction action;
    action.action_id = "0123abcd-0123-4567-89ab-0123456789ab";
    action.action_type = "isolate_endpoint";
    action.target_type = "device";
    action.target_id = kDevice;
    action.rationale = "contain";
    action.risk_level = "active";
    // 600,000,000 microseconds are ten minutes, long enough for the containment to be still in
    // force when the uninstall runs.
    action.expires_at = Timestamp::now_utc().plus_micros(600'000'000);
    ASSERT_EQ(adapter.execute(action).state, "isolated");
  }
  ProcessResult posture = varnholt({"agent-containment-status"});
  ASSERT_EQ(posture.status, 0) << posture.err;
  EXPECT_EQ(parse_json(posture.out).at("state"), "isolated");

  // /Applications as every Mac has it: root:admin, writable by the group.
  ASSERT_EQ(::chown(at("/Applications").c_str(), ::geteuid(), 80), 0);
  // The uninstall has to remove the app although its parent directory is group-writable.
  fs::permissions(at("/Applications"), fs::perms(0775));
  // The phrase has to match exactly, including case; the refusal test sends it in lower case and
  // is turned away.
  ProcessResult removed = varnholt({"agent-uninstall", "--confirm", "NJDAVBJMY-NLGDNUWQ"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  Json result = parse_json(removed.out);
  // The comparison includes the order: the launch daemon goes before the runtime, and the wrapper
  // comes last.
  std::vector<std::string> expected = {"user_dashboard_app", "launch_daemon", "controls_config",
                                       "default_config"};
  for (const auto& rule : kRules) expected.push_back("canonical_rule:" + rule);
  for (const char* last : {"collector_runtime", "collector_config", "collector_wrapper"}) {
    expected.push_back(last);
  }
  EXPECT_EQ(result.at("removed").get<std::vector<std::string>>(), expected);
  EXPECT_EQ(result.at("preserved").get<std::vector<std::string>>(),
            (std::vector<std::string>{"telemetry_spool", "collector_logs"}));
  EXPECT_EQ(result.at("pf_state_released_or_absent"), true);
  EXPECT_EQ(result.at("keychain_items_removed"), true);
  EXPECT_EQ(result.at("package_receipt_forgotten"), true);

  // PF is back as it was: anchor empty, enable token given back, no state.
  EXPECT_FALSE(fs::exists(at(kPfState)));
  EXPECT_EQ(read_all(at("/sbin/pfctl.anchor")), "");
  EXPECT_EQ(read_all(at("/sbin/pfctl.tokens")), "");
  EXPECT_EQ(read_all(at("/var/fake-launchctl/loaded")), "");
  // What remains is the kept spool, the empty keychain and the tools'
  // own records; every directory of the package that emptied is gone.
  EXPECT_FALSE(fs::exists(at("/Library/Varnholt")));
  EXPECT_FALSE(fs::exists(at("/Applications/Varnholt.app")));
  EXPECT_FALSE(fs::exists(at("/Library/LaunchDaemons/com.varnholt.agent.plist")));
  EXPECT_TRUE(fs::exists(at(std::string(kSupport) + "/varnholt-agent-spool.db")));
  EXPECT_EQ(read_all(at("/Library/Keychains/System.keychain")).find("credential"),
            std::string::npos);
  std::set<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(at(kSupport))) {
    left.insert(entry.path().filename().string());
  }
  for (const auto& name : left) {
    // The prefix also admits the side files SQLite may keep next to the spool, such as one ending
    // in -wal. Any other name fails, including a response directory left behind empty.
    EXPECT_TRUE(name.starts_with("varnholt-agent-spool.db")) << name;
  }
}

// Activation loads the daemon only after its check-in got an answer from the
// appliance to a signed request; a run that could not deliver or poll still
// exits 0, so its status proves nothing.
TEST_F(InstalledMac, ActivationVerifiesTheCheckInReachedTheAppliance) {
  serve_appliance();
  ProcessResult enrolled =
      varnholt({"agent-enroll", "--api-port", std::to_string(port_), "--device-id", kDevice,
                "--display-name", "Mac", "--token-stdin"},
               enrollment_code() + "\n");
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  ASSERT_EQ(parse_json(enrolled.out).at("first_check_in_verified"), true);
  // Releasing containment also unloads the daemon, so it serves here to return to an unloaded
  // state between attempts. A failed ASSERT inside leaves the lambda, not the test.
  auto unload = [&] {
    ProcessResult released =
        varnholt({"agent-containment-release", "--confirm", "ETEIJXS-BKVGCBGR-AAGHSNVXDYM"});
    ASSERT_EQ(released.status, 0) << released.err;
    ASSERT_EQ(read_all(at("/var/fake-launchctl/loaded")), "");
  };
  // Starts from the normal environment and replaces the named variables, so each attempt differs
  // from the successful one only in what is passed.
  auto activate = [&](const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> environment = mac_environment();
    for (const auto& [name, value] : changes) environment[name] = value;
    return run_with(at(kRuntime).string(), {"agent-activate"}, environment);
  };
  const std::string refused = "{\"error\": \"first check-in did not reach the appliance\"}\n";

  // The appliance's certificate is not trusted.
  unload();
  // An empty authority file leaves nothing to trust, so the TLS check fails although the appliance
  // is up and answering.
  TempDir other_ca;
  varnholt::testing::write_file(other_ca / "ca.pem", "");
  ProcessResult untrusted = activate({{"SSL_CERT_FILE", (other_ca / "ca.pem").string()}});
  EXPECT_EQ(untrusted.status, 3);
  EXPECT_EQ(untrusted.err, refused);
  EXPECT_EQ(read_all(at("/var/fake-launchctl/loaded")), "");

  // Trusted and answering: verified and loaded.
  ProcessResult answered = activate({});
  // The same command succeeds once trust is restored, so the refusal came from the certificate and
  // did not spoil the stored enrollment.
  ASSERT_EQ(answered.status, 0) << answered.err;
  EXPECT_EQ(parse_json(answered.out).at("first_check_in_verified"), true);
  EXPECT_EQ(read_all(at("/var/fake-launchctl/loaded")), "com.varnholt.agent\n");

  // The appliance is gone.
  unload();
  // Stopping closes the listener, and resetting the pointer makes TearDown skip it; the runtime
  // stays open until then.
  server_->stop();
  server_.reset();
  ProcessResult unreachable = activate({});
  EXPECT_EQ(unreachable.status, 3);
  // An appliance that is down gives the same message as one that is not trusted, and again the
  // daemon stays unloaded.
  EXPECT_EQ(unreachable.err, refused);
  EXPECT_EQ(read_all(at("/var/fake-launchctl/loaded")), "");
}

// Enrollment killed after the appliance issued the credential and before
// the keychain held it: nothing local claims to be enrolled, and enrolling
// again (the appliance keeps the claimed identity, so under a new one)
// completes and delivers.
TEST_F(InstalledMac, KilledBetweenClaimAndKeychainEnrollingAgainCompletes) {
  serve_appliance();
  std::map<std::string, std::string> crashing = mac_environment();
  // Set in a copy of the environment for this one process, so the later commands run to their end.
  crashing["VARNHOLT_TEST_CRASH_AT"] = "enrollment-claimed";
  ProcessResult killed =
      run_with(at(kRuntime).string(),
               {"agent-enroll", "--api-port", std::to_string(port_), "--device-id", kDevice,
                "--display-name", "Mac", "--token-stdin"},
               crashing, enrollment_code() + "\n");
  // 128 + 9 shows that the process was killed at the chosen point; an ordinary refusal would have
  // given 3.
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  EXPECT_EQ(varnholt({"keychain-enrollment-state"}).out, "empty\n");
  EXPECT_EQ(read_all(at("/var/fake-launchctl/loaded")), "");
  // With the keychain still empty, activation has to stop at the missing credentials and not try a
  // check-in.
  ProcessResult activate = run_with(at(kRuntime).string(), {"agent-activate"}, mac_environment());
  EXPECT_EQ(activate.err,
            "{\"error\": \"collector credentials are unavailable in the System Keychain\"}\n");

  // The id becomes mac-e2e-2 and gets a fresh code, issued under the administrator session already
  // open.
  const std::string again = std::string(kDevice) + "-2";
  ProcessResult enrolled =
      varnholt({"agent-enroll", "--api-port", std::to_string(port_), "--device-id", again,
                "--display-name", "Mac", "--token-stdin"},
               enrollment_code(again) + "\n");
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  EXPECT_EQ(parse_json(enrolled.out).at("first_check_in_verified"), true);
  EXPECT_EQ(read_all(at("/var/fake-launchctl/loaded")), "com.varnholt.agent\n");
  // Counted under the new id, so the events must have been delivered with the second credential.
  EXPECT_GT(stored_events(again), 0);
}

// Handled refusals of the agent-* commands reach the operator as one JSON
// object on standard error with status 3; a missing required option is a
// usage error.
TEST_F(InstalledMac, CommandRefusalsThroughTheDispatcher) {
  // One command line with the machine it claims to run on, its standard input and the expected
  // result. An empty error means that the output texts are not checked.
  struct Case {
    std::vector<std::string> arguments;
    std::string system;
    std::string euid;
    std::string input;
    int status;
    std::string error;
  };
  // The keychain is empty in every case, so the platform refusal in the first shows that this
  // check comes before the one for credentials. No appliance is started in this test, so the
  // 31-character grant has to be refused without asking one. The last case omits --confirm
  // altogether and gets status 2, while a wrong phrase gets 3.
  const std::vector<Case> cases = {
      {{"agent-activate"}, "Linux", "0", "", 3, "endpoint activation requires macOS"},
      {{"agent-containment-status"},
       "Darwin",
       "501",
       "",
       3,
       "endpoint containment status requires root"},
      {{"agent-uninstall", "--confirm", "njdavbjmy-nlgdnuwq"},
       "Darwin",
       "0",
       "",
       3,
       "endpoint uninstall requires --confirm NJDAVBJMY-NLGDNUWQ"},
      {{"agent-containment-release", "--confirm", "ETEIJXS"},
       "Darwin",
       "0",
       "",
       3,
       "containment release requires --confirm ETEIJXS-BKVGCBGR-AAGHSNVXDYM"},
      {{"agent-activate"},
       "Darwin",
       "0",
       "",
       3,
       "collector credentials are unavailable in the System Keychain"},
      {{"agent-enroll", "--device-id", kDevice, "--display-name", "Mac", "--token-stdin"},
       "Darwin",
       "0",
       std::string(31, 'c') + "\n",
       3,
       "enrollment grant is invalid"},
      {{"agent-uninstall"}, "Darwin", "0", "", 2, ""},
  };
  for (const auto& c : cases) {
    // The runtime is started directly because varnholt() has the system name and user id fixed.
    ProcessResult result =
        run_with(at(kRuntime).string(), c.arguments, mac_environment(c.system, c.euid), c.input);
    EXPECT_EQ(result.status, c.status) << c.arguments[0] << ": " << result.err;
    if (!c.error.empty()) {
      EXPECT_EQ(result.err, "{\"error\": \"" + c.error + "\"}\n") << c.arguments[0];
      EXPECT_EQ(result.out, "") << c.arguments[0];
    }
  }
  // Nothing was claimed, stored, loaded or removed along the way.
  EXPECT_EQ(read_all(at("/var/fake-launchctl/loaded")), "");
  // The uninstall cases must have stopped before their first removal, so the launcher is still in
  // place to run the next command.
  EXPECT_TRUE(fs::exists(at(kLauncher)));
  ProcessResult state = varnholt({"keychain-enrollment-state"});
  EXPECT_EQ(state.status, 0);
  EXPECT_EQ(state.out, "empty\n");

  ProcessResult posture =
      run_with(at(kRuntime).string(), {"agent-containment-status"}, mac_environment());
  EXPECT_EQ(posture.status, 0) << posture.err;
  // Having no containment is a normal answer with status 0, not a refusal. The exact text pins the
  // two-space indent, the member order and the explicit null.
  EXPECT_EQ(posture.out, "{\n  \"state\": \"not_configured\",\n  \"expires_at\": null\n}\n");
}

}  // namespace
}  // namespace varnholt::cli
