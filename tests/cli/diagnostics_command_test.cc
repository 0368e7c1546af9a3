// `standalone diagnostics` end to end: the built binary over an appliance
// database and its backups, healthy and then broken in the ways an operator
// meets, and never leaking a record, a secret or a path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "appliance/data/database.h"
#include "appliance/data/secrets.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "support/run_binary.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;
using testing::run_binary;
using testing::TempDir;

// Runs the diagnostics command of the built runtime over a small appliance and checks the JSON
// report. The fixture creates a database with one tenant and one device, plus a secrets directory;
// tests then take backups through the same binary and damage files on disk. Problems have to show
// up as finding codes in a report that still exits 0. The healthy case also searches the raw
// output for anything the appliance holds.
const std::string kRuntime = VARNHOLT_RUNTIME_BINARY;
// Stored as the device's display name, so finding this text in the output means that a database
// record was printed.
const std::string kRecordSecret = "record-secret-9f2c1d7e-do-not-print";

class DiagnosticsCommandTest : public ::testing::Test {
 protected:
  // The members are constructed before this body runs, so dir_ already exists when database_path()
  // is called.
  DiagnosticsCommandTest() {
    appliance::StandaloneDatabase database(database_path(), 5000);
    database.initialize();
    // The tenant row goes in first because the device row refers to tenant-a.
    database.connect().execute(
        "INSERT INTO tenants VALUES ('tenant-a', 'alpha', 'Alpha', 'active', "
        "'2025-01-01T00:00:00.000000Z');"
        "INSERT INTO devices (tenant_id, device_id, display_name, platform, status) VALUES "
        "('tenant-a', 'mac-1', '" +
        kRecordSecret + "', 'macos', 'active')");
    appliance::StandaloneSecretBundle::load_or_create((dir_ / "keyring").string());
  }

  std::string database_path() const { return (dir_ / "store.db").string(); }

  // These names are relative and match the fixture's files only because both helpers run the
  // binary with dir_ as its working directory.
  std::vector<std::string> paths() const {
    return {"--database", "store.db",           "--secrets-directory",
            "keyring",    "--backup-directory", "kept-copies"};
  }

  // A failed ASSERT here returns from this helper, not from the test that called it.
  void backup() {
    std::vector<std::string> args = {"standalone", "backup", "create"};
    for (const std::string& arg : paths()) args.push_back(arg);
    auto created = run_binary(kRuntime, args, dir_.path());
    ASSERT_EQ(created.status, 0) << created.err;
  }

  // Exit status 0 is expected for every report, degraded ones included. Pass raw to get the exact
  // text as well, which a search for leaked strings needs.
  Json diagnostics(std::string* raw = nullptr) {
    std::vector<std::string> args = {"standalone", "diagnostics"};
    for (const std::string& arg : paths()) args.push_back(arg);
    auto result = run_binary(kRuntime, args, dir_.path());
    EXPECT_EQ(result.status, 0) << result.err;
    if (raw) *raw = result.out;
    return Json::parse(result.out);
  }

  // Keeps the report's order, so a test may compare the whole list exactly.
  std::vector<std::string> findings(const Json& report) {
    std::vector<std::string> codes;
    for (const Json& code : report["findings"]) codes.push_back(code.get<std::string>());
    return codes;
  }

  std::vector<fs::path> artifacts() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_ / "kept-copies")) {
      if (entry.path().extension() == ".vhbackup") found.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting makes back() pick the last file name on
    // every machine.
    std::sort(found.begin(), found.end());
    return found;
  }

  TempDir dir_;
};

TEST_F(DiagnosticsCommandTest, AHealthyApplianceReportsCountsAndNothingItHolds) {
  backup();
  std::string raw;
  Json report = diagnostics(&raw);
  EXPECT_EQ(report["status"], "healthy") << raw;
  EXPECT_TRUE(report["findings"].empty());
  EXPECT_EQ(report["application_version"], "0.5.0");
  EXPECT_EQ(report["database"]["exists"], true);
  EXPECT_EQ(report["database"]["private_mode"], true);
  EXPECT_EQ(report["database"]["integrity_ok"], true);
  EXPECT_EQ(report["database"]["foreign_key_violations"], 0);
  // This count follows the schema that initialize() sets up, so it has to change when another
  // version is recorded there.
  EXPECT_EQ(report["database"]["schema_versions"].size(), 13u);
  // The workload figures match the one tenant and one device inserted by the fixture: they are
  // counted, not named.
  EXPECT_EQ(report["workload"]["tenants"], 1);
  EXPECT_EQ(report["workload"]["devices"], 1);
  EXPECT_EQ(report["backups"]["verified_backups"], 1);
  EXPECT_EQ(report["backups"]["invalid_artifacts"], 0);
  EXPECT_TRUE(report["backups"]["latest_verified_at"].get<std::string>().ends_with("+00:00"));

  // No record, no secret in any of its usual spellings, no path.
  std::vector<std::string> forbidden = {kRecordSecret, dir_.path().string(), "store.db",
                                        "kept-copies", "keyring"};
  // Each key file is searched for as raw bytes, hex, base64 and base64url, since a leak could take
  // any of these forms.
  for (const auto& entry : fs::directory_iterator(dir_ / "keyring")) {
    const std::string bytes = testing::read_all(entry.path());
    forbidden.push_back(bytes);
    forbidden.push_back(hex_encode(bytes));
    forbidden.push_back(base64_encode(bytes));
    forbidden.push_back(base64url_encode(bytes));
  }
  for (const fs::path& artifact : artifacts()) forbidden.push_back(artifact.filename().string());
  for (const std::string& text : forbidden) {
    // Searching for an empty string succeeds at position 0, so an empty key file would look like a
    // leak. Stopping here shows the real cause.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(raw.find(text), std::string::npos) << text;
  }
}

// One appliance, damaged step by step; each step keeps the earlier damage,
// so its findings include those that still hold.
TEST_F(DiagnosticsCommandTest, EachProblemIsAFindingNotAFailure) {
  // The findings are the complete expected list after the damage is applied, in report order.
  struct Step {
    std::string name;
    std::function<void()> damage;
    std::vector<std::string> findings;
  };
  // The order of steps matters. Two backups are made so that one stays good after the other is
  // damaged, which clears backup_missing. With mode 0644 the query, integrity and schema findings
  // appear although the database content was not touched. Removing the file replaces those with
  // database_missing, while the damaged backup is still reported.
  const std::vector<Step> steps = {
      {"no backups", [] {}, {"backup_missing"}},
      {"a tampered backup beside a good one",
       [&] {
         backup();
         backup();
         // Opening for both input and output keeps the existing content; output alone would
         // truncate the file. One byte in the middle is overwritten, so the artifact keeps its
         // length.
         const fs::path artifact = artifacts().back();
         std::fstream file(artifact, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(static_cast<std::streamoff>(fs::file_size(artifact) / 2));
         file.put('\x5a');
       },
       {"backup_artifact_invalid"}},
      {"a database others may read",
       [&] { ASSERT_EQ(::chmod(database_path().c_str(), 0644), 0); },
       {"database_permissions_weak", "database_query_failed", "database_integrity_failed",
        "database_schema_unknown", "backup_artifact_invalid"}},
      {"no database",
       [&] { fs::remove(database_path()); },
       {"database_missing", "backup_artifact_invalid"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.damage();
    Json report = diagnostics();
    EXPECT_EQ(report["status"], "degraded");
    EXPECT_EQ(findings(report), step.findings);
  }
  Json last = diagnostics();
  // The backups are judged on their own: the good one still verifies after the database is gone.
  EXPECT_EQ(last["backups"]["verified_backups"], 1);
  EXPECT_EQ(last["backups"]["invalid_artifacts"], 1);
  // Comparing the dumped text pins the member order and the zero or false value that each field
  // takes when there is no file.
  EXPECT_EQ(last["database"].dump(),
            R"({"exists":false,"private_mode":false,"size_bytes":0,"wal_size_bytes":0,)"
            R"("integrity_ok":false,"foreign_key_violations":0,"schema_versions":[]})");
}

TEST_F(DiagnosticsCommandTest, ACorruptPageFailsTheIntegrityCheck) {
  // Taken before the damage, so the degraded status cannot come from a missing backup.
  backup();
  {
    // Enough rows for several pages, all in the main file.
    appliance::StandaloneDatabase database(database_path(), 5000);
    sqlite::Connection connection = database.connect();
    // The recursive query yields 1 to 2000, and each name is padded to 200 digits, so the rows
    // hold about 400,000 bytes, nearly a hundred 4096-byte pages. The checkpoint moves them from
    // the write-ahead log into the main file; otherwise the log could still supply a good copy of
    // the damaged page.
    connection.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO devices (tenant_id, device_id, display_name, platform, status) "
        "SELECT 'tenant-a', 'mac-x' || i, printf('%0200d', i), 'macos', 'active' FROM n;"
        "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const uintmax_t size = fs::file_size(database_path());
  {
    std::fstream file(database_path(), std::ios::in | std::ios::out | std::ios::binary);
    // Starts eight 4096-byte blocks before the end and overwrites one block, away from the header
    // at the front. The byte 0x77 is not a valid SQLite b-tree page type.
    file.seekp(static_cast<std::streamoff>(size - 8 * 4096));
    const std::string garbage(4096, '\x77');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  Json report = diagnostics();
  EXPECT_EQ(report["status"], "degraded");
  EXPECT_EQ(report["database"]["integrity_ok"], false);
  const std::vector<std::string> codes = findings(report);
  // The list is searched, not compared whole, because a corrupt page may bring other findings with
  // it.
  EXPECT_NE(std::find(codes.begin(), codes.end(), "database_integrity_failed"), codes.end());
}

}  // namespace
}  // namespace varnholt
