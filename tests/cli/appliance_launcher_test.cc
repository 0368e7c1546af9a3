// `varnholt-runtime standalone-appliance ...` end to end through the binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "appliance/data/database.h"
#include "appliance/data/schema.h"
#include "appliance/data/secrets.h"
#include "appliance/operations/backup_service.h"
#include "base/json.h"
#include "net/net_test_support.h"
#include "support/run_binary.h"

namespace varnholt {
namespace {

using testing::run_binary;
using testing::TempDir;

// The tests start this executable as a separate process, so what they learn about a command comes
// from its exit status, its output and the files it leaves.
const std::string kRuntime = VARNHOLT_RUNTIME_BINARY;

// A certificate for "localhost" and its private key as tls.crt and tls.key.
void write_tls(const std::filesystem::path& dir) {
  // The CA pair has to exist first because the server pair is issued with a pointer to it.
  net::testing::KeyPair ca = net::testing::issue("ca", nullptr, nullptr);
  net::testing::KeyPair server = net::testing::issue("localhost", "DNS:localhost", &ca);
  net::testing::write_cert(server, (dir / "tls.crt").string());
  net::testing::write_key(server, (dir / "tls.key").string(), nullptr);
  ::chmod((dir / "tls.key").c_str(), 0600);
  // Both key pairs hold raw OpenSSL objects that nothing else releases. They are freed only after
  // the two files are written, since the writers still read from them.
  for (auto* c : {&ca, &server}) {
    X509_free(c->cert);
    EVP_PKEY_free(c->key);
  }
}

// A current appliance database under `root` with one network and one
// verified backup; the backup's file name.
std::string appliance_with_backup(const std::filesystem::path& root) {
  appliance::StandaloneDatabase database((root / "data" / "varnholt.db").string(), 5000);
  // The schema must be in place before the insert below, which needs the tenants table.
  database.initialize();
  database.connect().execute(
      "INSERT INTO tenants VALUES ('tenant-a', 'alpha', 'Alpha', 'active', "
      "'2025-01-01T00:00:00.000000Z')");
  // The binary later works with this same secrets directory under the root, so it can open a
  // backup that was made here in the test process.
  auto secrets = appliance::StandaloneSecretBundle::load_or_create((root / "secrets").string());
  appliance::StandaloneBackupService backups(database, secrets, (root / "backups").string());
  // Only the bare file name is returned: callers pass it to `--file` as it is, or join it to the
  // backups directory themselves.
  return backups.create_backup().filename;
}

// Separates the three ways a command ends: 2 for a command line that does not parse, 0 for help,
// and 3 for a well-formed command that the appliance refuses.
TEST(ApplianceLauncher, ParsesItsOwnCommandLine) {
  TempDir dir;
  auto none = run_binary(kRuntime, {"standalone-appliance"}, dir.path());
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("usage: varnholt-runtime standalone-appliance"), std::string::npos);
  auto help = run_binary(kRuntime, {"standalone-appliance", "--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Provision and operate one cloud-independent Varnholt appliance."),
            std::string::npos);
  auto serve_help = run_binary(kRuntime, {"standalone-appliance", "serve", "--help"}, dir.path());
  EXPECT_EQ(serve_help.out.find("managed-service"), std::string::npos);
  // The arguments parse, but nothing has created "root" in this fresh directory. The refusal
  // therefore comes from the operation itself, as one JSON line on stderr with stdout left empty.
  auto rollback = run_binary(
      kRuntime, {"standalone-appliance", "rollback", "--root", "root", "--file", "x.vhbackup"},
      dir.path());
  EXPECT_EQ(rollback.status, 3);
  EXPECT_EQ(rollback.err, "{\"error\": \"there is no appliance database to roll back\"}\n");
  EXPECT_EQ(rollback.out, "");
}

TEST(ApplianceLauncher, PreflightPrintsOneSortedLine) {
  TempDir dir;
  write_tls(dir.path());
  std::filesystem::create_directory(dir / "rules");
  testing::write_file(dir / "rules" / "a.yml", "title: a\n");
  // The relative names resolve against the temporary directory, which is passed as the working
  // directory of the process.
  auto result =
      run_binary(kRuntime,
                 {"standalone-appliance", "preflight", "--root", "root", "--rules", "rules",
                  "--tls-certificate", "tls.crt", "--tls-private-key", "tls.key"},
                 dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  // Compares the raw text because parsing would hide key order and spacing. The 42 characters
  // reach just into the "state" key, which shows "applied_versions" sorted before it and no line
  // break after the opening brace.
  EXPECT_EQ(result.out.substr(0, 42), "{\"schema\": {\"applied_versions\": [], \"state");
  Json parsed = Json::parse(result.out);
  // The root held no database before this run, hence a clean install with an empty list of applied
  // versions.
  EXPECT_EQ(parsed["schema"]["state"], "clean_install");
  EXPECT_EQ(parsed["tls"]["key_algorithm"], "EC-secp256r1");
  EXPECT_EQ(parsed["tls"]["browser_trust_verified"], false);
  EXPECT_TRUE(parsed["tls"]["not_after"].get<std::string>().ends_with("+00:00"));
  struct stat info;
  ASSERT_EQ(::stat((dir / "root").c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, setuid, setgid and
  // sticky bits. Preflight itself made this directory, so the mode is its own choice and must shut
  // out group and others.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// The documented way back from an upgrade: reinstall the older release and
// roll back. The live database then holds migrations that this release
// does not know; the backup it restores is what must be one it knows.
TEST(ApplianceLauncher, RollbackAcceptsALiveDatabaseFromANewerRelease) {
  TempDir dir;
  const std::filesystem::path root = dir.path() / "root";
  // The tree is built by hand because no preflight has run here. The explicit chmod is needed
  // since create_directories leaves the mode to the umask.
  for (const char* sub : {"data", "secrets", "backups"}) {
    std::filesystem::create_directories(root / sub);
    ::chmod((root / sub).c_str(), 0700);
  }
  ::chmod(root.c_str(), 0700);
  const std::string database_path = (root / "data" / "varnholt.db").string();
  std::string filename;
  {
    // The backup is taken before the extra migration row goes in, so the artifact holds only known
    // versions while the live database holds one more. The block closes this process's database
    // objects before the binary starts.
    filename = appliance_with_backup(root);
    appliance::StandaloneDatabase database(database_path, 5000);
    database.connect().execute(
        "INSERT INTO schema_migrations (version, name, applied_at) VALUES "
        "(9999, 'from_a_newer_release', '2026-12-01T00:00:00.000000Z')");
  }
  auto rolled = run_binary(
      kRuntime, {"standalone-appliance", "rollback", "--root", "root", "--file", filename},
      dir.path());
  ASSERT_EQ(rolled.status, 0) << rolled.err;
  Json result = Json::parse(rolled.out);
  // With N known migrations the live database had N + 1 rows, so a count of N shows that the
  // result describes the restored backup.
  EXPECT_EQ(result["schema_versions"].size(), appliance::standalone_migrations().size());
  // Opens the file afresh instead of relying on the printed result: the 9999 row must be gone from
  // the database on disk too.
  appliance::StandaloneDatabase restored(database_path, 5000);
  EXPECT_EQ(restored.applied_versions().size(), appliance::standalone_migrations().size());
}

// The health report before and after the first start, and once the
// backup that the last start would roll back to is gone.
TEST(ApplianceLauncher, DiagnosticsReportsTheLastStartAndItsRollbackBackup) {
  TempDir dir;
  write_tls(dir.path());
  std::filesystem::create_directory(dir / "rules");
  testing::write_file(dir / "rules" / "a.yml", "title: a\n");
  // Runs the same command for each stage of the test. It exits with 0 even when the report says
  // degraded, so callers judge the JSON and not the status. EXPECT is used because ASSERT cannot
  // appear in a function that returns a value.
  auto diagnostics = [&] {
    auto result =
        run_binary(kRuntime,
                   {"standalone-appliance", "diagnostics", "--root", "root", "--rules", "rules",
                    "--tls-certificate", "tls.crt", "--tls-private-key", "tls.key"},
                   dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    return Json::parse(result.out);
  };
  Json clean = diagnostics();
  EXPECT_EQ(clean["status"], "installation_required");
  EXPECT_TRUE(clean["diagnostics"].is_null());
  EXPECT_EQ(clean["rollback_available"], false);

  const std::filesystem::path root = dir.path() / "root";
  std::string filename;
  {
    filename = appliance_with_backup(root);
    appliance::StandaloneDatabase database((root / "data" / "varnholt.db").string(), 5000);
    // No appliance is started in this test, so the record of a last start is written directly. It
    // names the real backup made just above, which is what makes a rollback available.
    database.connect().execute(
        "INSERT INTO appliance_state (state_key, value_json, updated_at) VALUES "
        "('last_startup_preflight', '{\"rollback_backup_filename\":\"" +
        filename + "\",\"status\":\"ready\"}', '2026-12-01T00:00:00.000000Z')");
  }
  Json ready = diagnostics();
  // The test certificate lasts a day, so its renewal is due: that alone
  // keeps the whole report from healthy.
  EXPECT_EQ(ready["tls"]["renewal_status"], "renewal_due");
  EXPECT_EQ(ready["status"], "degraded") << ready.dump();
  EXPECT_EQ(ready["schema_state"], "current");
  EXPECT_EQ(ready["last_startup_status"], "ready");
  EXPECT_EQ(ready["rollback_available"], true);
  // The nested report is judged apart from the certificate, so it can be healthy while the outer
  // status is degraded.
  EXPECT_EQ(ready["diagnostics"]["status"], "healthy");

  // Only the artifact goes away; the startup record still names it.
  std::filesystem::remove(root / "backups" / filename);
  Json without = diagnostics();
  // The certificate already kept this status at degraded, so the two checks that follow are the
  // ones that show the missing backup being noticed.
  EXPECT_EQ(without["status"], "degraded");
  EXPECT_EQ(without["rollback_available"], false);
  EXPECT_EQ(without["diagnostics"]["findings"], Json::array({"backup_missing"}));
}

}  // namespace
}  // namespace varnholt
