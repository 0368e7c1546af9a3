// Whole-appliance encrypted backups of the SQLite database.
//
// An artifact is one self-describing file:
//
//   offset 0       10 bytes  magic "VHBACKUP" 0x01 0x0A
//   offset 10       4 bytes  manifest length L, big-endian, 2..65536
//   offset 14       L bytes  manifest: compact sorted ASCII-escaped JSON
//   offset 14+L     N bytes  AES-256-GCM ciphertext of the database file
//   offset 14+L+N  16 bytes  GCM tag
//
// The stored manifest bytes are the GCM associated data, so no byte of the
// file can change without failing authentication. The key is derived with
// HKDF-SHA256 from the appliance credential key and the manifest's random
// salt: only an appliance holding the same credential.key can read it, and
// the secret directory is never part of a backup.
//
// Creation holds the appliance operation lock shared (the online appliance
// keeps serving; SQLite's online backup copies a consistent snapshot);
// restore holds it exclusively and is refused at once while anything else
// holds it. Encryption, decryption and hashing stream in 1 MiB chunks, so
// memory does not grow with the database. Every plaintext destination is a
// private temporary file removed when the operation ends, also when SIGINT
// or SIGTERM stops it under an InterruptGuard (base/interrupt.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appliance/data/database.h"
#include "appliance/data/operation_lock.h"
#include "appliance/data/secrets.h"
#include "base/json.h"
#include "base/timestamp.h"
#include "base/version.h"

namespace varnholt::appliance {

// HKDF info of every backup key, also written into the manifest.
inline constexpr const char* kBackupKeyContext = "varnholt-standalone-appliance-database-backup-v1";
// Prefix of the HKDF salt input: SHA-256(label || 32 random salt bytes).
inline constexpr const char* kBackupSaltContext =
    "varnholt-standalone-appliance-backup-hkdf-salt-v1";
inline constexpr const char* kBackupFormat = "varnholt-standalone-backup";
inline constexpr const char* kRuntimeVersion = kReleaseVersion;
inline constexpr size_t kBackupChunkBytes = size_t{1} << 20;

// The manifest as validated. `raw` is the stored bytes (the associated data).
struct BackupManifest {
  int64_t format_version = 1;
  std::string backup_id;
  std::string tenant_id;
  std::vector<std::string> tenant_ids;  // version 2 only
  Timestamp created_at;
  std::string application_version;
  std::vector<int64_t> schema_versions;
  std::string database_sha256;
  int64_t database_size_bytes = 0;
  std::string salt;   // base64url text as stored
  std::string nonce;  // base64url text as stored

  // The network set: tenant_ids for version 2, {tenant_id} for version 1.
  std::vector<std::string> network_ids() const;
  // The compact sorted ASCII-escaped form written to an artifact.
  std::string serialize() const;
  // Throws BackupError: "backup manifest failed validation", "backup network
  // inventory is invalid", "legacy backups cannot declare a multi-network scope".
  static BackupManifest parse(std::string_view bytes);
};

struct BackupInventoryEntry {
  std::string backup_id;
  std::string tenant_id;
  std::vector<std::string> tenant_ids;
  Timestamp created_at;
  std::string filename;
  std::string artifact_sha256;
  int64_t artifact_size_bytes = 0;
  int64_t database_size_bytes = 0;
  std::vector<int64_t> schema_versions;
  bool verified = true;

  // Fields in declaration order; created_at in the plain-map form.
  Json to_json() const;
};

struct RestoreResult {
  std::string backup_id;
  Timestamp restored_at;
  std::string database_sha256;
  std::vector<int64_t> schema_versions;

  Json to_json() const;
};

class StandaloneBackupService {
 public:
  // Creates the backup directory (mode 0700, parents too) and checks it on a
  // descriptor. Throws BackupError: "backup retention count must be between
  // 1 and 1000", "backup directory is unavailable", "backup path is not a
  // trusted directory", "backup directory must be owned by the runtime user
  // with mode 0700". The database and bundle must outlive the service.
  StandaloneBackupService(const StandaloneDatabase& database, const StandaloneSecretBundle& secrets,
                          std::string backup_directory, int64_t retention_count = 10);

  BackupInventoryEntry create_backup(const std::optional<std::string>& tenant_id = std::nullopt,
                                     const std::optional<Timestamp>& now = std::nullopt) const;
  // Every public operation first removes the workspaces that runs killed
  // part-way left behind (none that a live operation holds).
  BackupInventoryEntry verify_backup(const std::string& path) const;
  // Verified artifacts, newest first; those that fail verification are skipped.
  std::vector<BackupInventoryEntry> inventory(int64_t limit = 100) const;
  // How many files of the backup directory are named like artifacts
  // ("varnholt-*.vhbackup"), whether or not they verify.
  int64_t artifact_file_count() const;
  // Removed file names.
  std::vector<std::string> prune(std::optional<int64_t> retention_count = std::nullopt) const;
  RestoreResult restore_backup(const std::string& path,
                               const std::optional<Timestamp>& now = std::nullopt) const;

  const std::string& backup_directory() const { return backup_directory_; }
  int64_t retention_count() const { return retention_count_; }

 private:
  struct Decrypted;
  // The artifact's path, checked: inside the backup directory, a regular
  // private file of this user ending in ".vhbackup".
  std::string trusted_artifact_path(const std::string& path) const;
  // Writes the artifact's plaintext to `destination` (a new private file)
  // and authenticates it; flushed to disk only when `durable`. The
  // plaintext's own digest is left to decrypt_and_check.
  Decrypted decrypt_artifact(const std::string& artifact, const std::string& destination,
                             bool durable) const;
  // decrypt_artifact, then the plaintext digest and size against the
  // manifest and verify_backup_database of the copy (against the manifest's
  // networks, history pair and schema versions), with the errors of the
  // digest reported first. `destination` is private to this operation.
  Decrypted decrypt_and_check(const std::string& artifact, const std::string& destination,
                              bool durable) const;
  // verify_backup without first sweeping the workspaces of killed runs.
  BackupInventoryEntry verify_artifact(const std::string& path) const;
  // Up to `limit` file names of the directory that look like artifacts,
  // newest name first; none of them checked yet.
  std::vector<std::string> candidate_names(int64_t limit) const;
  // The artifacts among `names` that verify, newest first.
  std::vector<BackupInventoryEntry> verified_entries(const std::vector<std::string>& names) const;

  const StandaloneDatabase& database_;
  const StandaloneSecretBundle& secrets_;
  std::string backup_directory_;
  int64_t retention_count_;
};

// How verify_backup_database may read the file it checks.
enum class BackupDatabaseFile {
  // Through SQLite's ordinary reads.
  kShared,
  // Read ahead in large pieces (base/sqlite_read_ahead_vfs.h), which spares
  // the checks a system call per page: only for a private copy that this
  // operation made and alone uses (a snapshot, a decrypted artifact).
  kPrivateCopy,
};

// Checks a database file (a snapshot, a decrypted artifact, a restored
// file) opened query-only: integrity, foreign keys, the migration ledger, the
// history row of `backup_id` for `history_tenant`, and the network ids.
// Returns the applied versions. Throws BackupError, or InterruptedError when
// `interruptible` and SIGINT or SIGTERM arrived under an InterruptGuard.
std::vector<int64_t> verify_backup_database(const std::string& path,
                                            const std::vector<std::string>& expected_tenants,
                                            const std::string& backup_id,
                                            const std::string& history_tenant,
                                            bool interruptible = true,
                                            BackupDatabaseFile file = BackupDatabaseFile::kShared);

}  // namespace varnholt::appliance
