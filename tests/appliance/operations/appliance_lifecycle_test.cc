#include "appliance/operations/appliance_lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "appliance/data/database.h"
#include "appliance/data/schema.h"
#include "appliance/data/secrets.h"
#include "base/sqlite.h"
#include "net/net_test_support.h"
#include "support/run_binary.h"

namespace varnholt::appliance {
namespace {

namespace fs = std::filesystem;
using net::testing::add_extension;
using net::testing::check;
using net::testing::KeyPair;

// A self-signed server certificate with the given names and lifetime.
KeyPair make_certificate(const char* subject_alt_names, long not_before_offset, long lifetime,
                         bool server_auth = true) {
  KeyPair out;
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), not_before_offset);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), not_before_offset + lifetime);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_pubkey(out.cert, out.key);
  X509_set_issuer_name(out.cert, name);
  if (subject_alt_names) add_extension(out.cert, out.cert, NID_subject_alt_name, subject_alt_names);
  add_extension(out.cert, out.cert, NID_ext_key_usage, server_auth ? "serverAuth" : "clientAuth");
  check(X509_sign(out.cert, out.key, EVP_sha256()) > 0, "sign");
  return out;
}

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    fs::create_directory(dir_ / "rules");
    varnholt::testing::write_file(dir_ / "rules" / "rule.yml", "title: x\n");
    use_certificate(make_certificate("DNS:localhost,IP:127.0.0.1", -3600, 90L * 86400));
  }

  void use_certificate(const KeyPair& pair) {
    net::testing::write_cert(pair, cert());
    net::testing::write_key(pair, key(), nullptr);
    ::chmod(key().c_str(), 0600);
    EVP_PKEY_free(pair.key);
    X509_free(pair.cert);
  }

  std::string cert() const { return (dir_ / "tls.crt").string(); }
  std::string key() const { return (dir_ / "tls.key").string(); }
  std::string root() const { return (dir_ / "appliance").string(); }

  ApplianceLaunchConfig config() const {
    ApplianceLaunchConfig config;
    config.root = root();
    config.rules_directory = (dir_ / "rules").string();
    config.tls_certificate = cert();
    config.tls_private_key = key();
    return config;
  }

  template <typename Call>
  static std::string message_of(Call call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "<no error>";
  }

  // Stands in for the runtime composition: holds the shared lock, migrates
  // with the given list and creates the secrets, then optionally fails as a
  // broken migration would.
  struct FakeRuntime : ComposedRuntime {
    explicit FakeRuntime(const std::string& database) : lock(database) {}
    void close() override { lock.release(); }
    ApplianceOperationLock lock;
  };
  RuntimeComposer composer(bool fail_after_migrating = false) {
    return [this, fail_after_migrating](const RuntimeCompositionRequest& request) {
      auto runtime = std::make_unique<FakeRuntime>(request.settings.database_path);
      runtime->lock.acquire_shared();
      StandaloneSecretBundle::load_or_create(request.secret_directory);
      StandaloneDatabase database(request.settings.database_path, 5000);
      database.initialize();
      ++compositions_;
      if (fail_after_migrating) throw MigrationError("migration 11 failed");
      return std::unique_ptr<ComposedRuntime>(std::move(runtime));
    };
  }

  // An appliance left by an older release: the first `versions` migrations.
  void make_old_appliance(size_t versions) {
    StandaloneApplianceLifecycle(config()).prepare_layout();
    StandaloneSecretBundle::load_or_create(root() + "/secrets");
    std::vector<Migration> old(standalone_migrations().begin(),
                               standalone_migrations().begin() + static_cast<long>(versions));
    StandaloneDatabase database(root() + "/data/varnholt.db", 5000);
    database.initialize(old);
    sqlite::Connection connection = database.connect();
    connection.execute(
        "INSERT INTO tenants VALUES ('tenant-a', 'alpha', 'Alpha', 'active', "
        "'2025-01-01T00:00:00.000000Z')");
  }

  static std::vector<std::string> column(const std::string& path, const std::string& sql) {
    sqlite::Connection connection(path);
    sqlite::Statement query = connection.prepare(sql);
    std::vector<std::string> out;
    while (query.step()) out.push_back(query.is_null(0) ? "NULL" : query.text(0));
    return out;
  }

  varnholt::testing::TempDir dir_;
  int compositions_ = 0;
};

TEST_F(LifecycleTest, LayoutIsCreatedPrivateWhateverTheUmask) {
  mode_t previous = ::umask(0);
  StandaloneApplianceLifecycle(config()).prepare_layout();
  ::umask(previous);
  for (const char* sub : {"", "/data", "/secrets", "/backups"}) {
    struct stat info;
    ASSERT_EQ(::lstat((root() + sub).c_str(), &info), 0) << sub;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << sub;
  }
  ::chmod(root().c_str(), 0750);
  EXPECT_EQ(message_of([&] { StandaloneApplianceLifecycle(config()).prepare_layout(); }),
            "appliance directories must be owned by the runtime user with mode 0700");
  ::chmod(root().c_str(), 0700);
  fs::remove(root() + "/backups");
  fs::create_directory_symlink(dir_ / "rules", root() + "/backups");
  EXPECT_EQ(message_of([&] { StandaloneApplianceLifecycle(config()).prepare_layout(); }),
            "appliance path is not a trusted directory");
  ApplianceLaunchConfig at_root = config();
  at_root.root = "/";
  EXPECT_EQ(message_of([&] { StandaloneApplianceLifecycle(at_root).prepare_layout(); }),
            "appliance root cannot be the filesystem root");
}

TEST_F(LifecycleTest, PreflightOfACleanInstall) {
  auto [schema, tls] = StandaloneApplianceLifecycle(config()).preflight();
  EXPECT_EQ(schema.state, "clean_install");
  EXPECT_TRUE(schema.applied_versions.empty());
  EXPECT_EQ(schema.supported_versions.size(), standalone_migrations().size());
  EXPECT_EQ(tls.hostname, "localhost");
  EXPECT_EQ(tls.certificate_subject, "CN=localhost");
  EXPECT_EQ(tls.key_algorithm, "EC-secp256r1");
  EXPECT_EQ(tls.renewal_status, "valid");
  EXPECT_EQ(tls.days_until_expiry, 89);
  EXPECT_FALSE(tls.browser_trust_verified);
  EXPECT_FALSE(fs::exists(root() + "/data/varnholt.db"));
}

TEST_F(LifecycleTest, OriginRpIdAndListenerRules) {
  struct Case {
    std::string origin;
    std::string rp_id;
    std::string mode;
    std::string expected;
  };
  const std::string kOrigin = "administrator origin must be one exact HTTPS origin";
  const std::vector<Case> cases = {
      {"https://localhost:8443/", "localhost", "direct", ""},
      {"https://LOCALHOST.:8443", "localhost", "direct", ""},
      {"https://localhost:8443", "LocalHost.", "direct", ""},
      {"https://localhost:8443/admin", "localhost", "direct", kOrigin},
      {"https://localhost:8443/?x=1", "localhost", "direct", kOrigin},
      {"https://localhost:8443#top", "localhost", "direct", kOrigin},
      {"http://localhost:8443", "localhost", "direct", kOrigin},
      {"https://user@localhost:8443", "localhost", "direct", kOrigin},
      {"https://localhost", "localhost", "direct",
       "administrator origin port does not match the listener"},
      {"https://localhost:8443", "example.com", "direct",
       "WebAuthn RP ID must exactly match the administrator host"},
      {"https://localhost", "localhost", "cloudflare-tunnel", ""},
      {"https://localhost:8443", "localhost", "cloudflare-tunnel",
       "Cloudflare Tunnel administrator origin must use public HTTPS port 443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.mode);
    ApplianceLaunchConfig configuration = config();
    configuration.admin_origin = c.origin;
    configuration.rp_id = c.rp_id;
    configuration.ingress_mode = c.mode;
    std::string got = message_of([&] { validate_tls(configuration, Timestamp::now_utc()); });
    EXPECT_EQ(got, c.expected.empty() ? "<no error>" : c.expected);
  }
  ApplianceLaunchConfig tunnel = config();
  tunnel.ingress_mode = "cloudflare-tunnel";
  tunnel.host = "0.0.0.0";
  EXPECT_EQ(message_of([&] { StandaloneApplianceLifecycle lifecycle(tunnel); }),
            "Cloudflare Tunnel ingress requires --host 127.0.0.1");
  ApplianceLaunchConfig domain = config();
  domain.network_base_domain = " Corp.Example ";
  EXPECT_EQ(StandaloneApplianceLifecycle(domain).config().network_base_domain, "corp.example");
}

TEST_F(LifecycleTest, CertificateChecks) {
  const Timestamp now = Timestamp::now_utc();
  use_certificate(make_certificate(nullptr, -3600, 86400));
  EXPECT_EQ(message_of([&] { validate_tls(config(), now); }),
            "TLS certificate does not match the administrator host");
  use_certificate(make_certificate("DNS:localhost", -3600, 86400, false));
  EXPECT_EQ(message_of([&] { validate_tls(config(), now); }),
            "TLS certificate is not valid for server authentication");
  use_certificate(make_certificate("DNS:localhost", 3600, 86400));
  EXPECT_EQ(message_of([&] { validate_tls(config(), now); }),
            "TLS certificate is not currently valid");
  // 30 days left is due for renewal. The certificate's times are taken from
  // the clock after `now` was, so a few seconds of margin keep it at 30 days
  // even when the two readings fall in different seconds.
  use_certificate(make_certificate("DNS:localhost", -3600, 3600 + 30L * 86400 - 5));
  TlsPreflight due = validate_tls(config(), now);
  EXPECT_EQ(due.renewal_status, "renewal_due");
  EXPECT_EQ(due.days_until_expiry, 29);
  ::chmod(key().c_str(), 0644);
  EXPECT_EQ(message_of([&] { validate_tls(config(), now); }), "TLS private key must use mode 0600");
  ::chmod(key().c_str(), 0600);
  // Another key than the certificate's.
  KeyPair other = make_certificate("DNS:localhost", -3600, 86400);
  net::testing::write_key(other, key(), nullptr);
  EXPECT_EQ(message_of([&] { validate_tls(config(), now); }),
            "TLS private key does not match the certificate");
  EVP_PKEY_free(other.key);
  X509_free(other.cert);
  varnholt::testing::write_file(cert(), "not a certificate");
  EXPECT_EQ(message_of([&] { validate_tls(config(), now); }),
            "TLS certificate or private key is invalid");
}

TEST_F(LifecycleTest, SchemaInspection) {
  make_old_appliance(3);
  const std::string database = root() + "/data/varnholt.db";
  SchemaPreflight schema = inspect_schema(database);
  EXPECT_EQ(schema.state, "upgrade_required");
  EXPECT_EQ(schema.applied_versions, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(schema.tenant_count, 1);
  {
    sqlite::Connection connection(database);
    connection.execute("UPDATE schema_migrations SET name = 'renamed' WHERE version = 2");
  }
  EXPECT_EQ(message_of([&] { inspect_schema(database); }),
            "appliance schema ledger is unsupported");
  ::chmod(database.c_str(), 0644);
  EXPECT_EQ(message_of([&] { inspect_schema(database); }), "appliance database must use mode 0600");
}

TEST_F(LifecycleTest, FirstStartIssuesOneLiveBootstrapTokenAtATime) {
  StandaloneApplianceLifecycle lifecycle(config(), composer());
  PreparedAppliance first = lifecycle.prepare_runtime();
  EXPECT_EQ(first.report.schema_state, "clean_install");
  EXPECT_FALSE(first.report.rollback_backup_filename);
  ASSERT_TRUE(first.bootstrap_token);
  first.runtime->close();
  const std::string database = root() + "/data/varnholt.db";
  Json record = parse_json(column(database,
                                  "SELECT value_json FROM appliance_state WHERE state_key = "
                                  "'last_startup_preflight'")
                               .at(0));
  EXPECT_EQ(record["status"], "ready");
  EXPECT_EQ(record["schema_state"], "clean_install");

  PreparedAppliance second = lifecycle.prepare_runtime(std::nullopt, true);
  EXPECT_EQ(second.report.schema_state, "current");
  ASSERT_TRUE(second.bootstrap_token);
  EXPECT_NE(*second.bootstrap_token, *first.bootstrap_token);
  second.runtime->close();
  EXPECT_EQ(column(database, "SELECT count(*) FROM bootstrap_tokens WHERE revoked_at IS NULL"),
            std::vector<std::string>{"1"});
  // A managed start issues none.
  PreparedAppliance managed = lifecycle.prepare_runtime(std::nullopt, false);
  EXPECT_FALSE(managed.bootstrap_token);
  managed.runtime->close();
  EXPECT_EQ(lifecycle.revoke_pending_bootstrap_tokens(), 1);
  EXPECT_EQ(lifecycle.revoke_pending_bootstrap_tokens(), 0);
}

// launchd restarts a managed appliance that exits unsuccessfully. An upgrade
// that always fails must not take a full pre-upgrade backup on every one of
// those restarts.
TEST_F(LifecycleTest, ManagedRestartsDoNotRetryAFailedUpgrade) {
  make_old_appliance(9);
  auto artifacts = [&] {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root() + "/backups")) {
      n += entry.path().extension() == ".vhbackup";
    }
    return n;
  };
  StandaloneApplianceLifecycle failing(config(), composer(true));
  const std::string refused =
      "the automatic upgrade from this schema already failed and was rolled back; run "
      "standalone-appliance serve once by hand to retry it";
  EXPECT_EQ(message_of([&] { failing.prepare_runtime(std::nullopt, false, true); }),
            "appliance runtime preparation failed");
  for (int restart = 0; restart < 9; ++restart) {
    EXPECT_EQ(message_of([&] { failing.prepare_runtime(std::nullopt, false, true); }), refused);
  }
  EXPECT_EQ(artifacts(), 1u);
  EXPECT_EQ(compositions_, 1);

  // The operator's own start retries (and fails again, with a second
  // backup); a later release's working start forgets the failure.
  EXPECT_EQ(message_of([&] { failing.prepare_runtime(); }), "appliance runtime preparation failed");
  EXPECT_EQ(artifacts(), 2u);
  EXPECT_EQ(message_of([&] { failing.prepare_runtime(std::nullopt, false, true); }), refused);
  StandaloneApplianceLifecycle working(config(), composer());
  working.prepare_runtime().runtime->close();
  EXPECT_FALSE(std::filesystem::exists(root() + "/data/failed-upgrade.json"));
  working.prepare_runtime(std::nullopt, false, true).runtime->close();
}

TEST_F(LifecycleTest, FailedUpgradeRestoresThePreviousDatabase) {
  make_old_appliance(9);
  const std::string database = root() + "/data/varnholt.db";
  auto dump = [&] {
    std::vector<std::string> rows;
    for (const std::string& table :
         column(database,
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
                "('backup_history') ORDER BY name")) {
      rows.push_back("table " + table);
      for (auto& row : column(database, "SELECT count(*) FROM \"" + table + "\""))
        rows.push_back(row);
    }
    for (auto& row : column(database, "SELECT version || name FROM schema_migrations"))
      rows.push_back(row);
    for (auto& row : column(database, "SELECT sql FROM sqlite_master ORDER BY name"))
      rows.push_back(row);
    return rows;
  };
  const auto before = dump();
  StandaloneApplianceLifecycle failing(config(), composer(true));
  EXPECT_EQ(message_of([&] { failing.prepare_runtime(); }), "appliance runtime preparation failed");
  EXPECT_EQ(compositions_, 1);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(inspect_schema(database).applied_versions.size(), 9u);
  EXPECT_EQ(column(database, "SELECT status FROM backup_history"),
            std::vector<std::string>{"restored"});
  EXPECT_EQ(column(database, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

  // The next, working release upgrades and keeps its pre-upgrade backup listed.
  StandaloneApplianceLifecycle working(config(), composer());
  PreparedAppliance prepared = working.prepare_runtime();
  prepared.runtime->close();
  EXPECT_EQ(prepared.report.schema_state, "upgrade_required");
  ASSERT_TRUE(prepared.report.rollback_backup_filename);
  EXPECT_EQ(prepared.report.schema_versions_after.size(), standalone_migrations().size());
  StandaloneSecretBundle secrets = StandaloneSecretBundle::load_existing(root() + "/secrets");
  StandaloneDatabase live(database, 5000);
  StandaloneBackupService backups(live, secrets, root() + "/backups");
  bool listed = false;
  for (const auto& entry : backups.inventory()) {
    listed = listed || entry.filename == *prepared.report.rollback_backup_filename;
  }
  EXPECT_TRUE(listed);
  // Rolling back while a runtime runs is refused.
  PreparedAppliance running = working.prepare_runtime(std::nullopt, false);
  EXPECT_EQ(
      message_of([&] { working.rollback_upgrade(*prepared.report.rollback_backup_filename); }),
      "standalone runtime must be stopped before restore");
  running.runtime->close();
  RestoreResult rolled = working.rollback_upgrade(*prepared.report.rollback_backup_filename);
  EXPECT_EQ(rolled.schema_versions.size(), 9u);
}

}  // namespace
}  // namespace varnholt::appliance
