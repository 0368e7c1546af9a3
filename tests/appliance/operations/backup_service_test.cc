/*
 * Drives the appliance backup service against real files: a migrated SQLite database, a secrets
 * directory and a backup directory, which a fixture builds below one temporary directory. Tests
 * add networks, create an artifact, then verify, restore, list or prune it, and compare exact
 * error messages, file modes and directory contents. Several tests pick artifacts apart by offset:
 * a 10-byte magic, a 4-byte big-endian manifest length, the JSON manifest from byte 14, then the
 * ciphertext and a 16-byte tag. Restores go either over the fixture's own database or into a
 * second one at a new path. The last two tests take the backup while other threads write, then
 * check the restored copy against what was committed.
 */
#include "appliance/operations/backup_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "../data/collector_test_support.h"
#include "../data/load_test_support.h"
#include "appliance/data/audit_log.h"
#include "appliance/data/ingestion.h"
#include "appliance/data/worker.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/sqlite.h"
#include "support/run_binary.h"

namespace varnholt::appliance {
namespace {

namespace fs = std::filesystem;

// Passed explicitly wherever a test checks a timestamp, so the filename, the manifest and the
// history row have predictable values.
const Timestamp kNow = Timestamp::parse("2025-01-31T08:15:00Z");

// One appliance on disk: a migrated database with networks, its secrets and
// a backup directory.
class BackupTest : public ::testing::Test {
 protected:
  // Both initializers read dir_, which therefore has to be declared before database_ and secrets_.
  // Members are built in declaration order, whatever the order written here.
  BackupTest()
      : database_((dir_ / "data" / "varnholt.db").string(), 5000),
        secrets_(StandaloneSecretBundle::load_or_create((dir_ / "secrets").string())) {
    database_.initialize();
  }

  // The slug is derived from the id, so networks with different ids also get different slugs and
  // names. Tests rely on the order of these calls when they check that the service sorts the ids.
  void add_tenant(const std::string& id) {
    sqlite::Connection connection = database_.connect();
    connection
        .prepare(
            "INSERT INTO tenants (tenant_id, slug, display_name, status, created_at) "
            "VALUES (?1, ?2, ?3, 'active', '2025-01-01T00:00:00.000000Z')")
        .bind(1, id)
        .bind(2, "net-" + id)
        .bind(3, "Network " + id)
        .run();
  }

  // Builds a new service on each call, so what one call leaves for the next is what lies on disk
  // or in the database. The constructor checks the retention count itself, so service(0) throws
  // before any method runs.
  StandaloneBackupService service(int64_t retention = 10) {
    return StandaloneBackupService(database_, secrets_, backup_dir(), retention);
  }
  std::string backup_dir() const { return (dir_ / "backups").string(); }
  std::string artifact(const BackupInventoryEntry& entry) const {
    return backup_dir() + "/" + entry.filename;
  }

  // Reads through a connection of its own, so it sees committed rows only.
  std::vector<std::string> column(const std::string& sql) {
    return column_of(database_.database_path(), sql);
  }
  // Returns the first column of each row as text, with SQL NULL turned into the word "NULL".
  // Queries that need several columns join them with || in SQL.
  static std::vector<std::string> column_of(const std::string& path, const std::string& sql) {
    sqlite::Connection connection(path);
    sqlite::Statement query = connection.prepare(sql);
    std::vector<std::string> out;
    while (query.step()) out.push_back(query.is_null(0) ? "NULL" : query.text(0));
    return out;
  }

  // Turns a thrown error into a comparable string. A call that succeeds gives "<no error>", which
  // matches none of the expected messages, so a missing refusal shows up as a failed comparison
  // and not as a silent pass.
  template <typename Call>
  static std::string message_of(Call call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "<no error>";
  }

  static std::string read(const std::string& path) { return varnholt::testing::read_all(path); }
  // Truncating an existing file keeps its mode, so an artifact overwritten in place still passes
  // the service's mode check. A file created here gets its mode from the umask, which is why tests
  // that add new files call chmod afterwards.
  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Big-endian length at offset 10. Each byte goes through unsigned char first, because a negative
  // char would be sign-extended and spoil the higher bits. For example, bytes 00 00 01 9A give 256
  // + 154 = 410. The input must have at least 14 bytes.
  static uint32_t manifest_length(const std::string& bytes) {
    return (uint32_t{static_cast<unsigned char>(bytes[10])} << 24) |
           (uint32_t{static_cast<unsigned char>(bytes[11])} << 16) |
           (uint32_t{static_cast<unsigned char>(bytes[12])} << 8) |
           uint32_t{static_cast<unsigned char>(bytes[13])};
  }
  // Returns the stored bytes unparsed. The encryption authenticates exactly these bytes, so tests
  // that reseal or compare a manifest need them as written.
  static std::string manifest_of(const std::string& bytes) {
    return bytes.substr(14, manifest_length(bytes));
  }

  // Must stay the first member: the other two are constructed from its path, and since destruction
  // runs in reverse, the directory object outlives both of them.
  varnholt::testing::TempDir dir_;
  StandaloneDatabase database_;
  StandaloneSecretBundle secrets_;
};

TEST_F(BackupTest, OneNetworkWritesVersionOneAndTwoNetworksVersionTwo) {
  // Added before tenant-a on purpose: the sorted order expected further down then differs from the
  // insertion order.
  add_tenant("tenant-b");
  BackupInventoryEntry one = service().create_backup(std::nullopt, kNow);
  EXPECT_TRUE(one.filename.starts_with("varnholt-20250131T081500Z-" + one.backup_id));
  EXPECT_TRUE(one.filename.ends_with(".vhbackup"));
  std::string bytes = read(artifact(one));
  EXPECT_EQ(bytes.substr(0, 10), std::string("VHBACKUP\x01\x0A", 10));
  Json manifest = parse_json(manifest_of(bytes));
  EXPECT_EQ(manifest["format_version"], 1);
  EXPECT_FALSE(manifest.contains("tenant_ids"));
  EXPECT_EQ(manifest["tenant_id"], "tenant-b");
  EXPECT_EQ(manifest["created_at"], "2025-01-31T08:15:00Z");
  EXPECT_EQ(manifest["key_context"], kBackupKeyContext);
  // Unpadded base64url lengths: 32 bytes of salt take 43 characters and 12 bytes of nonce take 16.
  EXPECT_EQ(manifest["salt"].get<std::string>().size(), 43u);
  EXPECT_EQ(manifest["nonce"].get<std::string>().size(), 16u);
  // Stored exactly in the canonical form: compact, keys sorted.
  EXPECT_EQ(manifest_of(bytes), canonical_ascii_json(manifest));
  // GCM ciphertext is as long as its plaintext, so the file is exactly the 14 header bytes, the
  // manifest, the database size and the 16-byte tag. A single stray or missing byte breaks the
  // sum.
  EXPECT_EQ(bytes.size(), 14 + manifest_length(bytes) +
                              static_cast<size_t>(manifest["database_size_bytes"].get<int64_t>()) +
                              16);

  add_tenant("tenant-a");
  // One second later, so the two artifacts carry different creation times. With two networks the
  // manifest gains a sorted tenant_ids list, and tenant_id holds the first entry of that list.
  BackupInventoryEntry two = service().create_backup(std::nullopt, kNow.plus_micros(1'000'000));
  Json manifest_two = parse_json(manifest_of(read(artifact(two))));
  EXPECT_EQ(manifest_two["format_version"], 2);
  EXPECT_EQ(manifest_two["tenant_ids"], Json::array({"tenant-a", "tenant-b"}));
  EXPECT_EQ(manifest_two["tenant_id"], "tenant-a");

  struct stat info;
  ASSERT_EQ(::stat(artifact(two).c_str(), &info), 0);
  // The mask drops the file type bits from st_mode but keeps setuid, setgid and sticky, so those
  // must be clear as well.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(backup_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // Only the two artifacts: no temporary file or snapshot directory is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(backup_dir()), fs::directory_iterator()), 2);

  // The history row lives in the live database and has to agree with the returned entry. Its time
  // is written with six fractional digits, whereas the manifest's created_at has none.
  EXPECT_EQ(
      column("SELECT status || ' ' || tenant_id || ' ' || destination || ' ' || sha256 || ' ' "
             "|| size_bytes || ' ' || completed_at FROM backup_history WHERE backup_id = '" +
             one.backup_id + "'"),
      std::vector<std::string>{"succeeded tenant-b " + one.filename + " " + one.artifact_sha256 +
                               " " + std::to_string(one.artifact_size_bytes) +
                               " 2025-01-31T08:15:00.000000Z"});
  // Verification reads everything back from the artifact, so equal values here show that digest,
  // networks and schema versions survive the round trip.
  BackupInventoryEntry verified = service().verify_backup(two.filename);
  EXPECT_EQ(verified.artifact_sha256, two.artifact_sha256);
  EXPECT_EQ(verified.tenant_ids, (std::vector<std::string>{"tenant-a", "tenant-b"}));
  EXPECT_EQ(verified.schema_versions, database_.applied_versions());
}

TEST_F(BackupTest, RefusedScopesAreRecordedAsFailedHistory) {
  add_tenant("tenant-a");
  // The only network is tenant-a, so the requested id matches nothing on the appliance.
  EXPECT_EQ(message_of([&] { service().create_backup(std::string("other"), kNow); }),
            "requested tenant does not match the standalone appliance");
  add_tenant("tenant-b");
  // Here the id does exist, but with a second network present a backup limited to one of them
  // would be a partial export, which is refused with a different message.
  EXPECT_EQ(message_of([&] { service().create_backup(std::string("tenant-a"), kNow); }),
            "tenant-scoped export is not supported by appliance backups");
  // The refusal is thrown to the caller and still leaves a row behind. error_summary holds a
  // general code and not the thrown message, so both refusals look alike. Their times are equal
  // too, hence the ordering by rowid.
  EXPECT_EQ(
      column("SELECT status || ' ' || error_summary || ' ' || completed_at FROM "
             "backup_history ORDER BY rowid"),
      (std::vector<std::string>{"failed backup_validation_failed 2025-01-31T08:15:00.000000Z",
                                "failed backup_validation_failed 2025-01-31T08:15:00.000000Z"}));
  // is_empty throws if the path is missing, so this also requires that the backup directory exists
  // after two refused attempts.
  EXPECT_TRUE(fs::is_empty(backup_dir()));
}

TEST_F(BackupTest, EmptyApplianceAndNaiveTimesAreRefused) {
  // No network has been added, so the count of 0 falls below the lower bound of 1.
  EXPECT_EQ(message_of([&] { service().create_backup(std::nullopt, kNow); }),
            "appliance backup requires between 1 and 200 configured networks");
  // The time has no zone suffix. There are still no networks at this point, so getting this
  // message also shows that the timestamp is checked before the network count.
  EXPECT_EQ(message_of([&] {
              service().create_backup(std::nullopt, Timestamp::parse("2025-01-31T08:15:00"));
            }),
            "backup timestamp must be timezone-aware");
  EXPECT_EQ(message_of([&] { service(0); }), "backup retention count must be between 1 and 1000");
  EXPECT_EQ(message_of([&] { service().inventory(1001); }),
            "backup inventory limit must be between 1 and 1000");
}

// Every region of the file, damaged: each is caught with its own message,
// by verify and by restore alike, and restore leaves the live file alone.
TEST_F(BackupTest, EveryRegionOfAnArtifactIsProtected) {
  add_tenant("tenant-a");
  BackupInventoryEntry entry = service().create_backup(std::nullopt, kNow);
  const std::string original = read(artifact(entry));
  const std::string manifest = manifest_of(original);
  // Offset of the first ciphertext byte, after the 14 header bytes and the manifest.
  const size_t body = 14 + manifest.size();
  // The quotes, the colon and the opening quote add 4 to the member's length, and the extra 2
  // selects the third character of the value. For "salt" that is 14 + key + 4 + 4 + 2. A character
  // that early carries six significant bits, while the last one of a 43-character value has unused
  // bits. The member must hold a string, since the search includes its opening quote.
  auto at = [&](const std::string& member) {
    // Offset of a character inside the member's value in the stored manifest.
    size_t key = manifest.find("\"" + member + "\":\"");
    return 14 + key + member.size() + 4 + 2;
  };
  auto flip_text = [](std::string bytes, size_t offset) {
    // Another character of the same alphabet, so the manifest still parses.
    char& c = bytes[offset];
    c = c == 'A' ? 'B' : (c == '0' ? '1' : (c == 'a' ? 'b' : 'A'));
    if (bytes[offset] == 'A' && std::isdigit(static_cast<unsigned char>(c))) c = '2';
    return bytes;
  };
  // Flips the lowest bit, so the byte is certain to change and the file keeps its length.
  auto flip_byte = [](std::string bytes, size_t offset) {
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    return bytes;
  };
  // Rewrites only the length field, high byte first, and leaves the manifest itself intact. The
  // casts keep the low eight bits: 65537 is stored as 00 01 00 01.
  auto with_length = [&](uint32_t length) {
    std::string bytes = original;
    bytes[10] = static_cast<char>(length >> 24);
    bytes[11] = static_cast<char>(length >> 16);
    bytes[12] = static_cast<char>(length >> 8);
    bytes[13] = static_cast<char>(length);
    return bytes;
  };
  // The replacement is still a lowercase hex digit, so the manifest remains well formed and the
  // damage has to be caught by authentication, before the digest is compared with the database.
  std::string digest_flipped = original;
  {
    size_t offset = at("database_sha256");
    digest_flipped[offset] = digest_flipped[offset] == 'f' ? 'e' : 'f';
  }
  // region only labels the failure output. message is expected from verify and from restore alike.
  struct Case {
    const char* region;
    std::string bytes;
    const char* message;
  };
  // The cases follow the file from front to back, and the messages show how far reading gets.
  // Flipping byte 14 turns the opening brace into 'z', which breaks the JSON. The last ciphertext
  // byte is at size - 17, just before the 16-byte tag. With 10 bytes after the manifest there is
  // no room for a tag, but with only 3 bytes cut off the last 16 bytes are still taken as one, so
  // that case ends in an authentication failure.
  const std::vector<Case> cases = {
      {"magic", flip_byte(original, 3), "backup format is not recognized"},
      {"magic version", flip_byte(original, 8), "backup format is not recognized"},
      {"short file", original.substr(0, 7), "backup format is not recognized"},
      {"length cut", original.substr(0, 12), "backup manifest length is truncated"},
      {"length too small", with_length(1), "backup manifest length is invalid"},
      {"length too large", with_length(65537), "backup manifest length is invalid"},
      {"manifest cut", original.substr(0, body - 5), "backup manifest is truncated"},
      {"manifest syntax", flip_byte(original, 14), "backup manifest failed validation"},
      {"manifest member",
       [&] {
         // Renames the member "format" to "Format". The JSON still parses, so the refusal comes
         // from checking the members and not the syntax.
         std::string bytes = original;
         size_t key = bytes.find("\"format\"");
         bytes[key + 1] = 'F';
         return bytes;
       }(),
       "backup manifest failed validation"},
      {"salt", flip_text(original, at("salt")), "backup authentication failed"},
      {"nonce", flip_text(original, at("nonce")), "backup authentication failed"},
      {"manifest digest", digest_flipped, "backup authentication failed"},
      {"ciphertext first", flip_byte(original, body), "backup authentication failed"},
      {"ciphertext last", flip_byte(original, original.size() - 17),
       "backup authentication failed"},
      {"tag", flip_byte(original, original.size() - 1), "backup authentication failed"},
      {"no ciphertext", original.substr(0, body), "backup ciphertext is missing"},
      {"no tag", original.substr(0, body + 10), "backup authentication tag is missing"},
      {"tag cut", original.substr(0, original.size() - 3), "backup authentication failed"},
  };
  // The whole file is kept, so the later comparison notices a change in any byte, not just in the
  // rows.
  const std::string live_before = read(database_.database_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    // Each case starts from the intact original and overwrites the same path, so damage does not
    // add up and the artifact's mode stays acceptable.
    write(artifact(entry), c.bytes);
    EXPECT_EQ(message_of([&] { service().verify_backup(entry.filename); }), c.message);
    EXPECT_EQ(message_of([&] { service().restore_backup(entry.filename); }), c.message);
    // A damaged artifact is left out of the listing without an error, even though its file is
    // still there.
    EXPECT_TRUE(service().inventory().empty());
  }
  EXPECT_EQ(read(database_.database_path()), live_before);
  // Nothing of the attempts is left beside the database or the artifacts.
  EXPECT_EQ(std::distance(fs::directory_iterator(backup_dir()), fs::directory_iterator()), 1);
  for (const auto& item : fs::directory_iterator(dir_ / "data")) {
    EXPECT_EQ(item.path().filename().string().find(".restore-"), std::string::npos);
  }
  // The intact bytes at the same path verify again, so the refusals came from the content and not
  // from the path or from something the attempts left behind.
  write(artifact(entry), original);
  EXPECT_EQ(service().verify_backup(entry.filename).backup_id, entry.backup_id);
}

// Artifacts sealed with the appliance's own key, so they authenticate, but
// whose plaintext or recorded digest was altered before sealing: the
// digest's verdict comes before the database checks' (which run beside the
// digest), and no plaintext copy outlives a verify or a restore, whether it
// passed or failed.
TEST_F(BackupTest, AuthenticArtifactsAreStillCheckedAndLeaveNoPlaintext) {
  add_tenant("tenant-a");
  BackupInventoryEntry entry = service().create_backup(std::nullopt, kNow);
  const std::string original = read(artifact(entry));
  const std::string manifest = manifest_of(original);
  // The parsed form supplies salt, nonce and digest; the raw text is kept beside it because it is
  // the associated data for both decryption and sealing.
  const BackupManifest parsed = BackupManifest::parse(manifest);
  // Repeats the service's own derivation: the random salt is hashed together with a fixed context,
  // and HKDF then gives the 32 bytes that AES-256 needs. Any difference from the service would
  // make the decryption below fail.
  const SecretBuffer key =
      hkdf_sha256(secrets_.credential_key().view(),
                  sha256_bytes(std::string(kBackupSaltContext) + base64url_decode(parsed.salt)),
                  kBackupKeyContext, 32);
  const std::string nonce = base64url_decode(parsed.nonce);
  // The view starts after the manifest and includes the trailing tag.
  const SecretBuffer plaintext = aes256_gcm_decrypt(
      key.view(), nonce, std::string_view(original).substr(14 + manifest.size()), manifest);
  // Swaps the recorded digest and encrypts again over the changed manifest. The digest must be 64
  // characters, as the old one is: the manifest then keeps its length, and the first 14 bytes of
  // the original, including the length field, can be reused. Databases passed in should keep the
  // original size, which the manifest also records.
  auto seal = [&](const std::string& database_sha256, const std::string& database) {
    std::string sealed_manifest = manifest;
    const size_t at = sealed_manifest.find(parsed.database_sha256);
    sealed_manifest.replace(at, 64, database_sha256);
    return original.substr(0, 14) + sealed_manifest +
           aes256_gcm_encrypt(key.view(), nonce, database, sealed_manifest);
  };
  // Compares the full listing, so a leftover plaintext copy fails the check just as a missing
  // artifact would.
  auto only_the_artifact = [&] {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(backup_dir()))
      names.push_back(item.path().filename().string());
    return names == std::vector<std::string>{entry.filename};
  };

  BackupInventoryEntry verified = service().verify_backup(entry.filename);
  EXPECT_EQ(verified.artifact_sha256, entry.artifact_sha256);
  EXPECT_EQ(verified.artifact_size_bytes, entry.artifact_size_bytes);
  EXPECT_EQ(verified.schema_versions, entry.schema_versions);
  EXPECT_TRUE(only_the_artifact());

  // A database that fails its own checks: a table page overwritten.
  std::string damaged(plaintext.view());
  // Overwrites bytes 8192 to 12287, the third page. The first page stays intact, so SQLite still
  // recognizes the header and the damage is left for the deeper checks to find.
  const size_t page = 4096;
  ASSERT_GT(damaged.size(), 3 * page);
  std::fill(damaged.begin() + 2 * page, damaged.begin() + 3 * page, '\xff');
  const std::string damaged_path = (dir_ / "damaged.sqlite3").string();
  write(damaged_path, damaged);
  // The expected text is taken from the database check itself, because the wording depends on what
  // SQLite reports for this damage.
  const std::string damaged_message = message_of(
      [&] { verify_backup_database(damaged_path, {"tenant-a"}, entry.backup_id, "tenant-a"); });
  // Without this guard, damage that went unnoticed would make the later case expect "<no error>"
  // and prove nothing.
  ASSERT_NE(damaged_message, "<no error>");

  // Has the length and alphabet of a SHA-256 hex digest, so the manifest stays valid and only the
  // comparison can fail.
  const std::string other_digest(64, 'a');
  // message is a std::string here because one of the expected texts is known only at run time.
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // The second case records the digest of the damaged bytes, so the checksum passes and the
  // database check must refuse. The third keeps the original digest over damaged bytes: both
  // checks would fail, and the checksum message has to win.
  const std::vector<Case> cases = {
      {"recorded digest", seal(other_digest, std::string(plaintext.view())),
       "backup database checksum verification failed"},
      {"damaged database", seal(sha256_hex(damaged), damaged), damaged_message},
      {"both", seal(parsed.database_sha256, damaged),
       "backup database checksum verification failed"},
  };
  const std::string live_before = read(database_.database_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(artifact(entry), c.bytes);
    EXPECT_EQ(message_of([&] { service().verify_backup(entry.filename); }), c.message);
    // Checked after each call separately, so a leftover can be traced to verify or to restore.
    EXPECT_TRUE(only_the_artifact());
    EXPECT_EQ(message_of([&] { service().restore_backup(entry.filename); }), c.message);
    EXPECT_TRUE(only_the_artifact());
  }
  EXPECT_EQ(read(database_.database_path()), live_before);
  for (const auto& item : fs::directory_iterator(dir_ / "data")) {
    EXPECT_EQ(item.path().filename().string().find(".restore-"), std::string::npos);
  }
  // Sealed again unaltered, it verifies.
  write(artifact(entry), seal(parsed.database_sha256, std::string(plaintext.view())));
  EXPECT_EQ(service().verify_backup(entry.filename).backup_id, entry.backup_id);
  EXPECT_TRUE(only_the_artifact());
}

TEST_F(BackupTest, UntrustedArtifactPathsAreRefusedBeforeOpening) {
  add_tenant("tenant-a");
  BackupInventoryEntry entry = service().create_backup(std::nullopt, kNow);
  const std::string path = artifact(entry);
  const std::string bytes = read(path);

  // The bad files below carry the bytes of a valid artifact, so only the path, type, mode or name
  // can be the reason for a refusal.
  const std::string loose = backup_dir() + "/varnholt-loose.vhbackup";
  write(loose, bytes);
  ::chmod(loose.c_str(), 0644);
  EXPECT_EQ(message_of([&] { service().verify_backup(loose); }),
            "backup artifact ownership or mode is unsafe");

  const std::string link = backup_dir() + "/varnholt-link.vhbackup";
  // The link points at the genuine artifact in the same directory, yet it is refused because it is
  // not a regular file itself.
  fs::create_symlink(path, link);
  EXPECT_EQ(message_of([&] { service().verify_backup(link); }),
            "backup artifact is not a trusted regular file");

  const std::string outside = (dir_ / "varnholt-outside.vhbackup").string();
  write(outside, bytes);
  ::chmod(outside.c_str(), 0600);
  EXPECT_EQ(message_of([&] { service().verify_backup(outside); }),
            "backup artifact must be inside the configured backup directory");
  // The same outside file, reached by a relative name. Relative names start in the backup
  // directory, so the ".." has to be resolved before the containment check.
  EXPECT_EQ(message_of([&] { service().restore_backup("../varnholt-outside.vhbackup"); }),
            "backup artifact must be inside the configured backup directory");

  // Directory, mode and content are all acceptable here, which leaves the extension as the only
  // fault.
  const std::string other = backup_dir() + "/varnholt-copy.bak";
  write(other, bytes);
  ::chmod(other.c_str(), 0600);
  EXPECT_EQ(message_of([&] { service().verify_backup(other); }),
            "backup artifact extension is invalid");
  EXPECT_EQ(message_of([&] { service().verify_backup("varnholt-missing.vhbackup"); }),
            "backup artifact does not exist");
  // A relative name is taken inside the backup directory.
  EXPECT_EQ(service().verify_backup(entry.filename).backup_id, entry.backup_id);
}

TEST_F(BackupTest, RestoreWaitsForTheRuntimeToStopAndMarksTheHistoryRow) {
  add_tenant("tenant-a");
  BackupInventoryEntry entry = service().create_backup(std::nullopt, kNow);
  // Later state that the restore must take back.
  add_tenant("tenant-later");
  // Stands in for a running appliance. The lock is tied to the database path, so the service's
  // restore meets it although both are in the same process.
  ApplianceOperationLock runtime(database_.database_path());
  runtime.acquire_shared();
  // Caught by type and not through message_of, since callers can tell this condition from other
  // failures by its exception class.
  try {
    service().restore_backup(entry.filename);
    FAIL() << "restore ran beside the runtime";
  } catch (const RestoreOfflineError& error) {
    EXPECT_STREQ(error.what(), "standalone runtime must be stopped before restore");
  }
  // Both networks are still there, so the refused restore changed nothing.
  EXPECT_EQ(column("SELECT count(*) FROM tenants"), std::vector<std::string>{"2"});
  runtime.release();
  // Live tenants differ from the backup's: refused.
  EXPECT_EQ(message_of([&] { service().restore_backup(entry.filename); }),
            "backup tenant does not match the live appliance");
  {
    sqlite::Connection connection = database_.connect();
    // Brings the live set of networks back to the one in the backup, which a restore over an
    // existing database requires.
    connection.execute("DELETE FROM tenants WHERE tenant_id = 'tenant-later'");
  }
  RestoreResult result =
      service().restore_backup(entry.filename, Timestamp::parse("2025-02-01T10:00:00Z"));
  EXPECT_EQ(result.backup_id, entry.backup_id);
  EXPECT_EQ(result.schema_versions, database_.applied_versions());
  // The backup's own row is found in the restored database with the status "restored", and its
  // completed_at is the time passed to the restore, not the time of the backup.
  EXPECT_EQ(column("SELECT status || ' ' || completed_at FROM backup_history WHERE backup_id = '" +
                   entry.backup_id + "'"),
            std::vector<std::string>{"restored 2025-02-01T10:00:00.000000Z"});
  struct stat info;
  ASSERT_EQ(::stat(database_.database_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // A write-ahead log left from the replaced database would not belong to the new file, so none
  // may remain beside it.
  EXPECT_FALSE(fs::exists(database_.database_path() + "-wal"));
}

TEST_F(BackupTest, RestoreIntoAMissingDatabaseAcceptsAnyNetworks) {
  add_tenant("tenant-a");
  add_tenant("tenant-b");
  BackupInventoryEntry entry = service().create_backup(std::nullopt, kNow);
  // Another appliance with the same key and an empty data directory.
  StandaloneDatabase fresh((dir_ / "fresh" / "varnholt.db").string(), 5000);
  // fresh is never initialized, so there is no database file and no set of networks to compare the
  // backup with.
  StandaloneBackupService other(fresh, secrets_, backup_dir());
  RestoreResult result = other.restore_backup(entry.filename, kNow);
  EXPECT_EQ(column_of(fresh.database_path(), "SELECT tenant_id FROM tenants ORDER BY 1"),
            (std::vector<std::string>{"tenant-a", "tenant-b"}));
  EXPECT_EQ(result.database_sha256.size(), 64u);
  // ...but not into one whose networks differ.
  StandaloneDatabase third((dir_ / "third" / "varnholt.db").string(), 5000);
  // Initializing creates the file, and with it the comparison of networks applies again.
  third.initialize();
  {
    sqlite::Connection connection = third.connect();
    connection.execute(
        "INSERT INTO tenants VALUES ('tenant-z', 'z-net', 'Z', 'active', "
        "'2025-01-01T00:00:00.000000Z')");
  }
  StandaloneBackupService third_service(third, secrets_, backup_dir());
  EXPECT_EQ(message_of([&] { third_service.restore_backup(entry.filename, kNow); }),
            "backup tenant does not match the live appliance");
  // A different credential key cannot read it at all.
  StandaloneSecretBundle stranger =
      StandaloneSecretBundle::load_or_create((dir_ / "other-secrets").string());
  // Uses the same database and backup directory as the fixture's service, so the key is the only
  // difference.
  StandaloneBackupService foreign(database_, stranger, backup_dir());
  EXPECT_EQ(message_of([&] { foreign.verify_backup(entry.filename); }),
            "backup authentication failed");
}

TEST_F(BackupTest, RetentionPrunesTheOldestVerifiedArtifactsOnly) {
  add_tenant("tenant-a");
  // A count of 1000 leaves room for all twelve artifacts, which exceed the fixture's default of
  // 10.
  StandaloneBackupService keep_all = service(1000);
  std::vector<BackupInventoryEntry> made;
  for (int i = 0; i < 12; ++i) {
    // One minute apart, so made[0] is the oldest and made[11] the newest.
    made.push_back(keep_all.create_backup(std::nullopt, kNow.plus_micros(int64_t{i} * 60'000'000)));
  }
  // The oldest is corrupted: it is neither listed nor removed.
  std::string damaged = read(artifact(made[0]));
  // The last byte belongs to the authentication tag, so the artifact no longer verifies although
  // its manifest can still be read.
  damaged[damaged.size() - 1] ^= 1;
  write(artifact(made[0]), damaged);

  std::vector<BackupInventoryEntry> listed = service().inventory(100);
  // Twelve made, less the damaged one. The listing runs from newest to oldest.
  ASSERT_EQ(listed.size(), 11u);
  EXPECT_EQ(listed.front().backup_id, made[11].backup_id);
  EXPECT_EQ(service().inventory(3).size(), 3u);

  // Eleven artifacts verify and ten are kept, so made[1], the oldest that verifies, goes. made[0]
  // is older but does not count. A second call finds ten and removes nothing, and prune(9) then
  // takes made[2].
  std::vector<std::string> removed = service().prune(10);
  EXPECT_EQ(removed, std::vector<std::string>{made[1].filename});
  EXPECT_TRUE(fs::exists(artifact(made[0])));
  EXPECT_EQ(service().prune(10), std::vector<std::string>{});
  EXPECT_EQ(service().prune(9), std::vector<std::string>{made[2].filename});
  EXPECT_EQ(message_of([&] { service().prune(0); }),
            "backup retention count must be between 1 and 1000");
}

TEST_F(BackupTest, UnsupportedLedgersAreRefused) {
  add_tenant("tenant-a");
  BackupInventoryEntry entry = service().create_backup(std::nullopt, kNow);
  StandaloneDatabase copy((dir_ / "copy" / "varnholt.db").string(), 5000);
  StandaloneBackupService restorer(copy, secrets_, backup_dir());
  // Restoring is used here to get a valid plaintext database that the test can edit and pass
  // straight to the check.
  restorer.restore_backup(entry.filename, kNow);
  {
    sqlite::Connection connection(copy.database_path());
    // Leaves a gap in the recorded versions, which is refused differently from the empty ledger
    // further down.
    connection.execute("DELETE FROM schema_migrations WHERE version = 3");
  }
  EXPECT_EQ(message_of([&] {
              verify_backup_database(copy.database_path(), {"tenant-a"}, entry.backup_id,
                                     "tenant-a");
            }),
            "database schema migration ledger is unsupported");
  {
    sqlite::Connection connection(copy.database_path());
    connection.execute("DELETE FROM schema_migrations");
  }
  EXPECT_EQ(message_of([&] {
              verify_backup_database(copy.database_path(), {"tenant-a"}, entry.backup_id,
                                     "tenant-a");
            }),
            "database has no schema migration ledger");
  // The ledger is still empty at this point, so this message also shows that the backup's history
  // row is checked before the ledger.
  EXPECT_EQ(message_of([&] {
              verify_backup_database(copy.database_path(), {"tenant-a"}, "nope", "tenant-a");
            }),
            "backup history manifest does not match the database");
}

// A backup taken while collectors write and the audit chain grows is a
// consistent snapshot: restored elsewhere it passes integrity_check, every
// chain verifies, and each writer's rows form an unbroken prefix.
TEST_F(BackupTest, BackupUnderConcurrentWritersRestoresAConsistentSnapshot) {
  const std::vector<std::string> tenants = {"tenant-a", "tenant-b", "tenant-c", "tenant-d"};
  for (const auto& tenant : tenants) add_tenant(tenant);
  StandaloneAuditLog audit(database_, secrets_.audit_key().view());
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (const auto& tenant : tenants) {
    // tenant is captured by copy because the loop variable is gone before the thread ends. The
    // other captures are references to locals that live until after the join.
    writers.emplace_back([&, tenant] {
      // Each writer commits at least 20 rows, even when stop is set early.
      for (int i = 0; !stop.load() || i < 20; ++i) {
        sqlite::Connection connection = database_.connect();
        sqlite::Transaction transaction(connection);
        audit.append(connection, tenant, "collector.batch", "device", "dev-" + tenant, "batch",
                     std::to_string(i), Json{{"n", i}}, Timestamp::now_utc());
        transaction.commit();
        // Counted after the commit, so written never runs ahead of what the database holds.
        ++written;
      }
    });
  }
  while (written.load() < 40) std::this_thread::yield();
  BackupInventoryEntry entry = service().create_backup();
  // Once the writers are joined, written is final and can serve as the upper bound below.
  stop = true;
  for (auto& writer : writers) writer.join();

  StandaloneDatabase restored((dir_ / "restored" / "varnholt.db").string(), 5000);
  StandaloneBackupService restorer(restored, secrets_, backup_dir());
  restorer.restore_backup(entry.filename);
  EXPECT_EQ(column_of(restored.database_path(), "PRAGMA integrity_check"),
            std::vector<std::string>{"ok"});
  // Needs the audit key the rows were written with, since verification recomputes their integrity
  // values.
  StandaloneAuditLog restored_audit(restored, secrets_.audit_key().view());
  int64_t total = 0;
  for (const auto& tenant : tenants) {
    AuditVerification verification = restored_audit.verify(tenant);
    EXPECT_TRUE(verification.valid) << tenant;
    std::vector<std::string> ids = column_of(
        restored.database_path(),
        "SELECT resource_id FROM audit_log WHERE tenant_id = '" + tenant + "' ORDER BY sequence");
    // Each writer stored its own counter as resource_id, so in sequence order row i must hold i. A
    // lost or reordered row shifts the values after it.
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], std::to_string(i)) << tenant;
    total += static_cast<int64_t>(ids.size());
  }
  // At least 40 commits were finished before the backup began, and the snapshot must contain them
  // all. It cannot hold more rows than were committed in total, and the + 1 makes that bound
  // inclusive.
  EXPECT_GE(total, 40);
  EXPECT_LT(total, written.load() + 1);
}

// Four collectors post signed batches through the ingestion service, the
// detection worker turns their events into alerts and cases, and the audit
// chain grows, while a backup is taken. Restored elsewhere, the database
// passes integrity_check, its audit chain verifies, it holds every batch
// acknowledged before the backup began, each collector's batches form an
// unbroken prefix, and every row it holds is the live row.
TEST_F(BackupTest, BackupWhileCollectorsPostAndTheWorkerRunsLosesNothing) {
  constexpr int kCollectors = 4, kEvents = 20;
  add_tenant("tenant-a");
  StandaloneStore store(database_);
  const Timestamp start = Timestamp::now_utc();
  const std::string secret = testing::kSecret1;
  for (int c = 0; c < kCollectors; ++c) {
    const std::string device = "mac-" + std::to_string(c);
    store.register_device("tenant-a", device, "Mac " + std::to_string(c), "macos", start);
    // The credential is valid for one day from start (86'400'000'000 microseconds), far longer
    // than the test runs.
    store.register_device_credential("cred-" + std::to_string(c), "tenant-a", device, "collector",
                                     secret, "iv", start, start.plus_micros(86'400'000'000LL));
  }
  testing::PlainSecretResolver resolver;
  DeviceHmacAuthenticator authenticator(database_, resolver, 300);
  CollectorIngestionService ingestion(authenticator, store);
  StandaloneAuditLog audit(database_, secrets_.audit_key().view());
  testing::FirstOfBatchDetector detector;
  WorkerConfig config;
  config.rule_versions = {{"r1", "1"}};
  StandaloneDetectionWorker worker(store, detector, config);
  StandaloneWorkerSupervisor supervisor(store, worker, 0.1, 100);
  supervisor.start();

  // The callback appends an audit row in a transaction of its own, so the chain grows alongside
  // the batches.
  testing::CollectorFleet fleet(ingestion, kCollectors, kEvents, secret, [&](int c, int b) {
    sqlite::Connection connection = database_.connect();
    sqlite::Transaction transaction(connection);
    audit.append(connection, "tenant-a", "collector.batch", "device", "mac-" + std::to_string(c),
                 "batch", std::to_string(b), Json{{"b", b}}, Timestamp::now_utc());
    transaction.commit();
  });
  // Under way before the backup begins: batches from every collector and
  // the worker's first alerts.
  auto alerts = [&] { return std::stoi(column("SELECT COUNT(*) FROM alerts").front()); };
  fleet.wait_until([&] { return fleet.total() >= 12 && alerts() > 0; });
  std::array<int, kCollectors> before{};
  // Must be read before create_backup. A batch acknowledged after the backup started may be
  // missing from it, so counting later could demand rows the snapshot need not have.
  for (int c = 0; c < kCollectors; ++c) before[c] = fleet.acknowledged(c);
  BackupInventoryEntry entry = service().create_backup();
  // Collectors stop first, then the worker. After the join the live tables no longer change, which
  // the row comparison below depends on.
  fleet.stop();
  supervisor.stop();
  supervisor.join();
  // Comparing each entry with an empty string prints the text of every failure instead of a bare
  // count.
  for (const auto& failure : fleet.failures()) EXPECT_EQ(failure, "");

  StandaloneDatabase restored((dir_ / "restored" / "varnholt.db").string(), 5000);
  StandaloneBackupService(restored, secrets_, backup_dir()).restore_backup(entry.filename);
  const std::string copy = restored.database_path();
  EXPECT_EQ(column_of(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(StandaloneAuditLog(restored, secrets_.audit_key().view()).verify("tenant-a").valid);

  // The query cuts the batch number out of the event id, between "-b" and "-e": in "x-b12-e3" they
  // start at 2 and 6, so it takes 6 - 2 - 2 = 2 characters from position 4, giving 12. The cast
  // makes batch 10 sort after batch 9, and each result reads batch:count, such as "12:20".
  for (int c = 0; c < kCollectors; ++c) {
    // Batches in order, none missing and each whole: a prefix that covers
    // every batch acknowledged before the backup began.
    const std::vector<std::string> batches = column_of(
        copy,
        "SELECT b || ':' || COUNT(*) FROM (SELECT CAST(substr(event_id, instr(event_id, '-b') + 2,"
        " instr(event_id, '-e') - instr(event_id, '-b') - 2) AS INTEGER) AS b FROM events"
        " WHERE device_id = 'mac-" +
            std::to_string(c) + "') GROUP BY b ORDER BY b");
    EXPECT_GE(static_cast<int>(batches.size()), before[c]) << c;
    for (size_t b = 0; b < batches.size(); ++b) {
      // Position b must hold batch b with all 20 events. A gap shifts the numbers, and a batch
      // caught halfway shows a smaller count.
      EXPECT_EQ(batches[b], std::to_string(b) + ":" + std::to_string(kEvents)) << c;
    }
  }
  // Each restored row as the live database holds it; a job and its alerts
  // are in the snapshot together or not at all.
  const std::vector<std::pair<const char*, const char*>> tables = {
      {"events", "event_id || ':' || payload_sha256"},
      {"alerts", "alert_id || ':' || event_id"},
      {"case_alerts", "case_id || ':' || alert_id"},
      {"audit_log", "sequence || ':' || integrity_hmac"},
  };
  for (const auto& [table, row] : tables) {
    // std::includes needs both lists in the order of std::string. Sorting the joined text in SQL
    // gives that byte order, so sequence 10 coming before 2 does no harm.
    const std::string query = std::string("SELECT ") + row + " FROM " + table + " ORDER BY 1";
    std::vector<std::string> live = column(query);
    std::vector<std::string> kept = column_of(copy, query);
    // An empty list is contained in any other, so without this check a table missing from the
    // snapshot would pass.
    EXPECT_FALSE(kept.empty()) << table;
    EXPECT_TRUE(std::includes(live.begin(), live.end(), kept.begin(), kept.end())) << table;
  }
  // Counts events without exactly one detection job. Zero means that the snapshot never caught an
  // event apart from its job.
  EXPECT_EQ(column_of(copy,
                      "SELECT COUNT(*) FROM events e WHERE (SELECT COUNT(*) FROM detection_jobs j"
                      " WHERE j.event_id = e.event_id) != 1"),
            std::vector<std::string>{"0"});
  // Looks at the first event of each batch, whose id ends in "-e0"; "-e10" does not match. A job
  // marked succeeded there must have its alert in the snapshot, while jobs still unfinished at
  // backup time are left out.
  EXPECT_EQ(column_of(copy,
                      "SELECT COUNT(*) FROM detection_jobs j WHERE j.event_id LIKE '%-e0'"
                      " AND j.status = 'succeeded' AND NOT EXISTS (SELECT 1 FROM alerts a"
                      " WHERE a.event_id = j.event_id)"),
            std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace varnholt::appliance
