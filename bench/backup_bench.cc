// Encrypted backup of a large appliance database: create and verify times
// and the peak resident memory of each, for the floors that bench/backup.sh
// measures beside it.
//
// usage: backup_bench <size_mb> <work_dir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "appliance/data/database.h"
#include "appliance/data/secrets.h"
#include "appliance/operations/backup_service.h"
#include "base/sqlite.h"
#include "bench_support.h"

using namespace varnholt;
using namespace varnholt::appliance;

using bench::peak_rss_kib;
using bench::seconds_since;

// Fills a new database with random blobs to about the requested size, times one backup and one
// verification of it, and prints a single JSON line. The work directory is deleted with all its
// contents at the start, so it must not name anything worth keeping, and it is left in place at
// the end. Peak memory never falls within a process, so a step that stays below an earlier peak
// shows no rise.
int main(int argc, char** argv) {
  const int64_t size_mb = argc > 1 ? std::atoll(argv[1]) : 1024;
  const std::filesystem::path work = argc > 2 ? argv[2] : "build/bench/backup-work";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  std::filesystem::permissions(work, std::filesystem::perms::owner_all);
  const std::string path = (work / "data" / "varnholt.db").string();
  StandaloneDatabase database(path, 5000);
  database.initialize();
  StandaloneSecretBundle secrets =
      StandaloneSecretBundle::load_or_create((work / "secrets").string());
  {
    sqlite::Connection connection = database.connect();
    connection.execute(
        "INSERT INTO tenants VALUES ('tenant-a', 'alpha', 'Alpha', 'active', "
        "'2025-01-01T00:00:00.000000Z')");
    // Incompressible filler rows, about 4 KiB each, in batches.
    connection.execute("CREATE TABLE bench_fill (id INTEGER PRIMARY KEY, payload BLOB)");
    // At about 4 KiB a row, 256 rows make 1 MiB; the default of 1,024 gives 262,144 rows.
    const int64_t rows = size_mb * 256;
    for (int64_t done = 0; done < rows; done += 10000) {
      sqlite::Transaction transaction(connection);
      connection
          .prepare(
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
              "INSERT INTO bench_fill (payload) SELECT randomblob(4000) FROM n")
          .bind(1, std::min<int64_t>(10000, rows - done))
          .run();
      transaction.commit();
    }
    // Moves the write-ahead log into the main file and empties it, so that the file size read
    // below covers all the rows.
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const auto database_bytes = std::filesystem::file_size(path);
  const long rss_before = peak_rss_kib();

  StandaloneBackupService service(database, secrets, (work / "backups").string(), 10);
  auto start = std::chrono::steady_clock::now();
  BackupInventoryEntry entry = service.create_backup();
  const double create_seconds = seconds_since(start);
  const long rss_create = peak_rss_kib();
  start = std::chrono::steady_clock::now();
  service.verify_backup(entry.filename);
  const double verify_seconds = seconds_since(start);
  const long rss_verify = peak_rss_kib();

  std::printf(
      "{\"database_bytes\": %llu, \"create_seconds\": %.3f, \"verify_seconds\": %.3f, "
      "\"peak_rss_kib_after_setup\": %ld, \"peak_rss_kib_after_create\": %ld, "
      "\"peak_rss_kib_after_verify\": %ld, \"database\": \"%s\"}\n",
      static_cast<unsigned long long>(database_bytes), create_seconds, verify_seconds, rss_before,
      rss_create, rss_verify, path.c_str());
  return 0;
}
