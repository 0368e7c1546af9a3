// The launch daemon, connector and tunnel configuration commands of
// `varnholt-runtime standalone-appliance` through the built binary, run
// from inside a temporary host root with the platform stand-ins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "appliance/data/database.h"
#include "appliance/http/tunnel_config.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/yaml.h"
#include "net/net_test_support.h"
#include "support/run_binary.h"

// The tables below leave the members a case does not change at their
// defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

// Sets variables for the binaries this test starts; restores them after.
class ScopedEnvironment {
 public:
  // Saves the current value of a name before overwriting it, so the destructor can put the
  // environment back. The change applies to this whole process and reaches a binary by
  // inheritance, so the object has to stay alive until that binary has finished.
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied into a string before setenv runs, because the pointer from getenv
      // may no longer be valid afterwards. A variable that was not set is stored as nullopt, which
      // keeps it apart from one set to an empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Puts saved values back and removes the names that did not exist before. Setting those to an
  // empty string instead would leave them visible to getenv in later tests.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A Mac under a temporary root: the runtime installed at
// /usr/local/bin/varnholt-runtime (a copy of the built binary, so that its
// directories are the test's to make untrusted), launchctl and cloudflared
// stand-ins, the packaged rules and a TLS pair for localhost.
class Machine {
 public:
  // Builds the whole tree that a successful install needs, so a refusal case has to spoil just one
  // thing. Modes are set explicitly with chmod where the commands are strict about them, so the
  // result does not depend on the umask.
  Machine() {
    copy(VARNHOLT_RUNTIME_BINARY, "/usr/local/bin/varnholt-runtime", 0755);
    copy(std::string(VARNHOLT_SOURCE_DIR) + "/tests/fakes/launchctl", "/bin/launchctl", 0755);
    copy(std::string(VARNHOLT_SOURCE_DIR) + "/tests/fakes/cloudflared",
         "/opt/cloudflared/bin/cloudflared", 0755);
    // The rules are copied flat under their own file names. The directory is expected to hold
    // plain files, since copy_file reports an error for a subdirectory and the constructor would
    // throw.
    for (const auto& rule : fs::directory_iterator(fs::path(VARNHOLT_SOURCE_DIR) / "data/rules")) {
      copy(rule.path().string(), "/Library/Varnholt/rules/" + rule.path().filename().string(),
           0644);
    }
    fs::create_directories(at("/Library/LaunchDaemons"));
    fs::create_directories(at("/Library/Logs"));
    fs::create_directories(at("/etc/cloudflared"));
    write_file(at("/etc/cloudflared/config.yml"), "tunnel: x\n");
    ::chmod(at("/etc/cloudflared/config.yml").c_str(), 0600);
    // The authority has to be made first, because its pair is passed in to issue the localhost
    // certificate. Just the server's certificate and key are written to disk.
    net::testing::KeyPair ca = net::testing::issue("ca", nullptr, nullptr);
    net::testing::KeyPair server = net::testing::issue("localhost", "DNS:localhost", &ca);
    fs::create_directories(at("/etc/varnholt"));
    net::testing::write_cert(server, at("/etc/varnholt/tls.crt"));
    net::testing::write_key(server, at("/etc/varnholt/tls.key"), nullptr);
    ::chmod(at("/etc/varnholt/tls.key").c_str(), 0600);
    // The pairs hold raw OpenSSL pointers, so they are released by hand. This has to come after
    // write_cert and write_key, which still use them.
    for (auto* pair : {&ca, &server}) {
      X509_free(pair->cert);
      EVP_PKEY_free(pair->key);
    }
  }

  // Maps a path of the pretended machine into the temporary root. It joins strings on purpose:
  // with the path operator "/", an absolute right-hand side would replace the root and the test
  // would touch the real system. The argument must therefore start with a slash.
  std::string at(const std::string& absolute) const { return root_.path().string() + absolute; }

  // Creates missing parent directories and replaces an existing target. The final chmod gives the
  // copy exactly the requested mode, whatever mode the source file has in the checkout.
  void copy(const std::string& from, const std::string& to, mode_t mode) const {
    fs::create_directories(fs::path(at(to)).parent_path());
    fs::copy_file(from, at(to), fs::copy_options::overwrite_existing);
    ::chmod(at(to).c_str(), mode);
  }

  // Install, status and uninstall are given this same list, because the commands compare the
  // property list on disk with the configuration they are asked about. The paths depend on the
  // root, so the list is built on demand.
  std::vector<std::string> launch_options() const {
    return {"--root",
            at("/var/varnholt"),
            "--rules",
            at("/Library/Varnholt/rules"),
            "--tls-certificate",
            at("/etc/varnholt/tls.crt"),
            "--tls-private-key",
            at("/etc/varnholt/tls.key")};
  }
  std::vector<std::string> connector_options() const {
    return {"--binary",        at("/opt/cloudflared/bin/cloudflared"),
            "--binary-sha256", sha256_hex(read_all(at("/opt/cloudflared/bin/cloudflared"))),
            "--config",        at("/etc/cloudflared/config.yml"),
            "--stdout-log",    at("/Library/Logs/Varnholt-cloudflared.out.log"),
            "--stderr-log",    at("/Library/Logs/Varnholt-cloudflared.err.log")};
  }

  // Runs one subcommand of the copied runtime with the temporary root, a system name and the user
  // id 0 given through the environment. The default of "Darwin" lets the macOS commands run on
  // other hosts, and passing "Linux" provokes the platform refusal.
  ProcessResult run(const std::string& command, std::vector<std::string> options,
                    const std::string& system = "Darwin") const {
    ScopedEnvironment environment({{"VARNHOLT_TEST_ROOT", root_.path().string()},
                                   {"VARNHOLT_TEST_SYSTEM_NAME", system},
                                   {"VARNHOLT_TEST_EUID", "0"}});
    // The options are taken by value because the two leading words are put in front of them. For
    // example, {"--root", ...} with service-install becomes {"standalone-appliance",
    // "service-install", "--root", ...}.
    options.insert(options.begin(), {"standalone-appliance", command});
    return testing::run_binary(at("/usr/local/bin/varnholt-runtime"), options, root_.path());
  }

 private:
  TempDir root_;
};

// Gives the exact text a command is expected to print: one JSON line with its keys sorted. Because
// of the sorting, the order in which a test lists the keys has no effect on the comparison.
std::string sorted_line(const Json& value) {
  return spaced_ascii_json(with_sorted_keys(value)) + "\n";
}

// Walks one machine through install, status, a repeated install and uninstall. The steps build on
// each other, so their order matters and a failed first install ends the test at once.
TEST(SupervisionCommands, ServiceInstallStatusAndUninstallThroughTheBinary) {
  Machine mac;
  const std::string plist = mac.at("/Library/LaunchDaemons/com.varnholt.standalone.plist");
  ProcessResult installed = mac.run("service-install", mac.launch_options());
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, sorted_line({{"already_active", false},
                                        {"appliance_root", mac.at("/var/varnholt")},
                                        {"data_preserved", true},
                                        {"installed_plist", true},
                                        {"loaded", true},
                                        {"plist_path", plist}}));
  const std::string heading =
      "Varnholt first-administrator bootstrap token (expires in 900 seconds):\n";
  // The token itself differs from run to run, so the test pins the heading exactly and checks just
  // the shape of what follows.
  ASSERT_TRUE(installed.err.starts_with(heading)) << installed.err;
  // More than 20 characters must follow the heading. One of them is the closing newline checked
  // next, so at least 20 remain for the token.
  EXPECT_GT(installed.err.size(), heading.size() + 20);
  EXPECT_TRUE(installed.err.ends_with("\n"));
  // The property list has to name the runtime by its full path under the temporary root, which
  // shows that the installed copy is the program launchd would start.
  EXPECT_NE(
      read_all(plist).find("<string>" + mac.at("/usr/local/bin/varnholt-runtime") + "</string>"),
      std::string::npos);
  EXPECT_EQ(read_all(mac.at("/var/fake-launchctl/loaded")), "com.varnholt.standalone\n");

  ProcessResult status = mac.run("service-status", mac.launch_options());
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, sorted_line({{"appliance_root", mac.at("/var/varnholt")},
                                     {"configuration_matches", true},
                                     {"loaded", true},
                                     {"plist_installed", true},
                                     {"plist_path", plist}}));

  // A repeated install has to succeed without changing anything. The empty standard error matters
  // as well: it shows that no second bootstrap token is issued for an appliance that is already
  // running.
  ProcessResult again = mac.run("service-install", mac.launch_options());
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("\"already_active\": true"), std::string::npos);
  EXPECT_EQ(again.err, "");

  ProcessResult removed = mac.run("service-uninstall", mac.launch_options());
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, sorted_line({{"appliance_root", mac.at("/var/varnholt")},
                                      {"data_preserved", true},
                                      {"plist_path", plist},
                                      {"removed_plist", true},
                                      {"was_loaded", true}}));
  // Backs the data_preserved answer with the file itself: the uninstall removes the property list,
  // while the appliance database created by the install stays.
  EXPECT_TRUE(fs::exists(mac.at("/var/varnholt/data/varnholt.db")));
}

// Follows the connector through the same path with its own label and property list. Unlike the
// appliance service, it answers with no appliance_root and no data_preserved, since it owns no
// data.
TEST(SupervisionCommands, ConnectorInstallAndUninstallThroughTheBinary) {
  Machine mac;
  ProcessResult installed = mac.run("connector-service-install", mac.connector_options());
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out,
            sorted_line(
                {{"already_active", false},
                 {"installed_plist", true},
                 {"loaded", true},
                 {"plist_path", mac.at("/Library/LaunchDaemons/com.varnholt.cloudflared.plist")}}));
  ProcessResult removed = mac.run("connector-service-uninstall", mac.connector_options());
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("\"config_preserved\": true"), std::string::npos);
}

// Each refusal: the exit status, nothing on standard output and exactly one
// JSON line on standard error.
TEST(SupervisionCommands, RefusalsWithTheirMessagesAndStatuses) {
  struct Case {
    std::string name;
    // Spoils the machine before the command runs. An empty function means that nothing is changed;
    // the loop tests for it, because calling an empty std::function would throw.
    std::function<void(Machine&)> arrange;
    std::string command;
    // A function and not a plain list, because the paths contain the temporary root, which exists
    // only once the loop has created the machine.
    std::function<std::vector<std::string>(const Machine&)> options;
    int status;
    std::string message;  // empty for a usage error
    // Comes last with a default, so that a case written in positional form can leave it out. The
    // platform case is the one that sets it.
    std::string system = "Darwin";
  };
  const auto launch = [](const Machine& m) { return m.launch_options(); };
  const auto connector = [](const Machine& m) { return m.connector_options(); };
  const std::vector<Case> cases = {
      {"relative paths",
       {},
       "tunnel-config",
       [](const Machine&) {
         // Both the database and the credentials file are relative here, while every other option
         // is well formed, so the refusal can come just from the path rule.
         return std::vector<std::string>{"--database",
                                         "data/varnholt.db",
                                         "--admin-origin",
                                         "https://ops.example.org",
                                         "--network-base-domain",
                                         "example.org",
                                         "--tunnel-id",
                                         "6f1c2a9e-5d4b-4c3a-9e8f-0123456789ab",
                                         "--credentials-file",
                                         "tunnel.json"};
       },
       3,
       "Tunnel file references must be absolute paths without traversal"},
      {"SHA-256 of the wrong length",
       {},
       "connector-service-status",
       [](const Machine& m) {
         std::vector<std::string> options = m.connector_options();
         // Cuts the digest from 64 to 63 characters. What remains is still valid hexadecimal, so
         // the length alone is at fault.
         options[3] = options[3].substr(0, 63);
         return options;
       },
       3,
       "connector SHA-256 must contain 64 hexadecimal characters"},
      {"untrusted ancestor of the runtime",
       [](Machine& m) { ::chmod(m.at("/usr/local").c_str(), 0777); }, "service-status", launch, 3,
       "runtime executable is not trusted"},
      {"untrusted ancestor of the connector",
       [](Machine& m) { ::chmod(m.at("/opt").c_str(), 0775); }, "connector-service-install",
       connector, 3, "connector binary directory is not trusted"},
      {"stale property list on disk",
       [](Machine& m) {
         // The file is in the right place but has contents that the install would not write. The
         // install must refuse, not overwrite what may be somebody's own configuration.
         write_file(m.at("/Library/LaunchDaemons/com.varnholt.standalone.plist"), "<plist/>\n");
         ::chmod(m.at("/Library/LaunchDaemons/com.varnholt.standalone.plist").c_str(), 0644);
       },
       "service-install", launch, 3,
       "an unexpected standalone launch daemon configuration already exists"},
      {"stale connector property list on disk",
       [](Machine& m) {
         // Uninstall is held to the same rule as install: a property list that differs from the
         // expected one is left in place and reported.
         write_file(m.at("/Library/LaunchDaemons/com.varnholt.cloudflared.plist"), "<plist/>\n");
         ::chmod(m.at("/Library/LaunchDaemons/com.varnholt.cloudflared.plist").c_str(), 0644);
       },
       "connector-service-uninstall", connector, 3,
       "refusing to remove an unexpected connector launch daemon configuration"},
      {"not macOS",
       {},
       "service-install",
       launch,
       3,
       "standalone launchd supervision requires macOS",
       "Linux"},
      {"missing option",
       {},
       "connector-service-install",
       [](const Machine&) {
         // Required options are left out, so parsing itself fails. That is status 2 with a usage
         // text, as opposed to status 3 with a JSON line for a command that was understood but
         // refused.
         return std::vector<std::string>{"--config", "/x"};
       },
       2,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine for each case keeps loosened directory modes and stale property lists from
    // leaking into the next one.
    Machine mac;
    if (c.arrange) c.arrange(mac);
    ProcessResult result = mac.run(c.command, c.options(mac), c.system);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    // For a usage error just the fixed beginning is compared, since the rest names the missing
    // options. All other refusals are compared in full, including the newline.
    if (c.message.empty()) {
      EXPECT_NE(result.err.find("error: the following arguments are required"), std::string::npos)
          << result.err;
    } else {
      EXPECT_EQ(result.err, spaced_ascii_json(Json{{"error", c.message}}) + "\n");
    }
    // A refused command must not have loaded anything. The record may be absent, if launchctl was
    // not reached, or present and empty; both pass, and the first check keeps read_all from being
    // called on an absent file.
    EXPECT_FALSE(fs::exists(mac.at("/var/fake-launchctl/loaded")) &&
                 !read_all(mac.at("/var/fake-launchctl/loaded")).empty());
  }
}

// ---------------------------------------------------------------------------
// The tunnel configuration.

constexpr const char* kTunnelId = "6f1c2a9e-5d4b-4c3a-9e8f-0123456789ab";

// A current database with networks in every routing state.
class RoutingDatabase {
 public:
  // Leaves a directory of mode 0700 and a database file of mode 0600, the state that the snapshot
  // accepts. The inner block closes both connections before the file mode is set.
  RoutingDatabase() {
    fs::create_directories(dir_.path() / "data");
    ::chmod((dir_.path() / "data").c_str(), 0700);
    {
      appliance::StandaloneDatabase database(path(), 5000);
      database.initialize();
      sqlite::Connection connection(path());
      struct Network {
        const char* id;
        const char* status;
        const char* domain;
        int enabled;
      };
      // With the base domain example.org and the administrator host ops.example.org, two of these
      // seven are routed: alpha and 0a. Beta has its route disabled, gamma is suspended, deep lies
      // two labels below the base domain, other belongs to example.net, and ops would collide with
      // the administrator host.
      const Network networks[] = {
          {"t-alpha", "active", "alpha.example.org", 1},
          {"t-beta", "active", "beta.example.org", 0},
          {"t-gamma", "suspended", "gamma.example.org", 1},
          {"t-deep", "active", "deep.sub.example.org", 1},
          {"t-other", "active", "other.example.net", 1},
          {"t-zero", "active", "0a.example.org", 1},
          {"t-admin", "active", "ops.example.org", 1},
      };
      for (const Network& n : networks) {
        // The parameter ?1 appears three times, so a single bind fills the id and the two columns
        // after it. The tenant row comes first because the namespace and route rows refer to its
        // id.
        connection
            .prepare(
                "INSERT INTO tenants VALUES (?1, ?1, ?1, 'active', '2025-01-01T00:00:00.000000Z')")
            .bind(1, std::string(n.id))
            .run();
        connection
            .prepare(
                "INSERT INTO network_namespaces VALUES (?1, ?2, '2025-01-01T00:00:00.000000Z')")
            .bind(1, std::string(n.id))
            .bind(2, std::string(n.domain))
            .run();
        connection
            .prepare("INSERT INTO network_routes VALUES (?1, ?2, '2025-01-01T00:00:00.000000Z')")
            .bind(1, std::string(n.id))
            .bind(2, static_cast<int64_t>(n.enabled))
            .run();
        // All tenants are inserted as active and get their real status here. This changes
        // something for t-gamma alone, which becomes suspended after its domain and route are in
        // place.
        connection.prepare("UPDATE tenants SET status = ?2 WHERE tenant_id = ?1")
            .bind(1, std::string(n.id))
            .bind(2, std::string(n.status))
            .run();
      }
    }
    ::chmod(path().c_str(), 0600);
  }
  std::string path() const { return (dir_.path() / "data" / "varnholt.db").string(); }

 private:
  TempDir dir_;
};

TEST(TunnelConfig, MatchesItsGoldenFileAndReadsBackAsWritten) {
  RoutingDatabase database;
  const std::string golden =
      read_all(fs::path(VARNHOLT_SOURCE_DIR) / "tests/fixtures/tunnel/config.yml");
  Machine mac;
  ProcessResult result = mac.run(
      "tunnel-config",
      {"--database", database.path(), "--admin-origin", "https://OPS.example.org:443/",
       "--network-base-domain", "Example.org", "--tunnel-id", kTunnelId, "--credentials-file",
       "/etc/cloudflared/tunnel: main #1.json", "--ca-pool", "/etc/ssl/\xc3\x9cn\xc3\xaf ca.pem"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, golden);

  // The expected value is built without looking at the file. Since the output equals the golden
  // text byte for byte, parsing the golden file below also proves what the output means to a YAML
  // reader.
  Json expected = Json::object();
  expected["tunnel"] = kTunnelId;
  expected["credentials-file"] = "/etc/cloudflared/tunnel: main #1.json";
  expected["originRequest"] = Json{{"originServerName", "ops.example.org"},
                                   {"noTLSVerify", false},
                                   {"matchSNItoHost", false},
                                   {"caPool", "/etc/ssl/\xc3\x9cn\xc3\xaf ca.pem"}};
  // The order is part of the contract, because cloudflared takes the first rule that matches: the
  // administrator host, then the networks sorted by domain (0a before alpha), and the catch-all
  // last.
  expected["ingress"] = Json::array({
      Json{{"hostname", "ops.example.org"}, {"service", "https://127.0.0.1:8443"}},
      Json{{"hostname", "0a.example.org"}, {"service", "https://127.0.0.1:8443"}},
      Json{{"hostname", "alpha.example.org"}, {"service", "https://127.0.0.1:8443"}},
      Json{{"service", "http_status:404"}},
  });
  EXPECT_EQ(load_yaml(golden, "config.yml"), expected);

  // Only the administrator host, and still the catch-all.
  const std::string alone =
      appliance::render_tunnel_config(database.path(), "https://ops.example.org", "example.com",
                                      9443, kTunnelId, "/etc/cloudflared/t.json");
  // No network lies under example.com, so just the administrator rule and the catch-all remain.
  // The port argument 9443 has to show up in the service address.
  EXPECT_EQ(
      load_yaml(alone, "alone")["ingress"],
      Json::array({Json{{"hostname", "ops.example.org"}, {"service", "https://127.0.0.1:9443"}},
                   Json{{"service", "http_status:404"}}}));
  // Without a CA pool the key has to be absent altogether, not present with an empty or null
  // value.
  EXPECT_FALSE(load_yaml(alone, "alone")["originRequest"].contains("caPool"));
}

TEST(TunnelConfig, Refusals) {
  // The defaults describe a configuration that is accepted, so each case names just the member it
  // breaks and the message it expects.
  struct Case {
    std::string origin = "https://ops.example.org";
    int64_t port = 8443;
    std::string tunnel = kTunnelId;
    std::string credentials = "/etc/cloudflared/t.json";
    std::optional<std::string> ca_pool;
    // Receives the path of a freshly built database and changes it before the configuration is
    // rendered.
    std::function<void(const std::string& database)> arrange;
    std::string message;
  };
  const std::string port443 = "Tunnel entry requires a public canonical HTTPS hostname on port 443";
  const std::string paths = "Tunnel file references must be absolute paths without traversal";
  const std::string private_database = "Tunnel snapshot requires a private operator-owned database";
  const std::vector<Case> cases = {
      {.origin = "https://ops.example.org:8443", .message = port443},
      {.origin = "https://localhost", .message = port443},
      {.origin = "https://192.0.2.10",
       .message = "Tunnel entry requires a public DNS hostname, not an IP address"},
      {.port = 0, .message = "invalid Tunnel origin port"},
      {.tunnel = "6F1C2A9E-5D4B-4C3A-9E8F-0123456789AB",
       .message = "Tunnel ID must be a nonzero canonical UUID"},
      {.tunnel = "00000000-0000-0000-0000-000000000000",
       .message = "Tunnel ID must be a nonzero canonical UUID"},
      {.credentials = "t.json", .message = paths},
      {.credentials = "/etc/cloudflared/../t.json", .message = paths},
      {.ca_pool = "/etc/ssl/ca\n.pem", .message = paths},
      {.arrange = [](const std::string& db) { ::chmod(db.c_str(), 0644); },
       .message = private_database},
      {.arrange = [](const std::string& db) { ::chmod(fs::path(db).parent_path().c_str(), 0770); },
       .message = private_database},
      {.arrange =
           [](const std::string& db) {
             // The mode stays at 0600, but the file now has two names. A private mode is therefore
             // not enough to pass: the link count has to be right as well.
             fs::create_hard_link(db, fs::path(db).parent_path() / "second-name.db");
           },
       .message = private_database},
      {.arrange =
           [](const std::string& db) {
             // Removes the newest migration record, so the schema appears to be one version behind
             // although its tables are unchanged. The temporary connection closes at the end of
             // the statement, before the snapshot opens the file.
             sqlite::Connection(db).execute(
                 "DELETE FROM schema_migrations WHERE version = "
                 "(SELECT max(version) FROM schema_migrations)");
           },
       .message = "upgrade the appliance schema before generating Tunnel configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RoutingDatabase database;
    if (c.arrange) c.arrange(database.path());
    // Stays in place when nothing is thrown, so a wrongly accepted configuration fails the
    // comparison with a readable text.
    std::string message = "<no error>";
    try {
      appliance::render_tunnel_config(database.path(), c.origin, "example.org", c.port, c.tunnel,
                                      c.credentials, c.ca_pool);
    } catch (const ValueError& error) {
      message = error.what();
    }
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
}  // namespace varnholt
