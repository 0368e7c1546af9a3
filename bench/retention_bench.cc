// Telemetry retention on a large network: the apply's time and peak
// resident memory, for the floor that bench/retention.sh measures beside it
// (the sqlite3 shell deleting the same rows from a copy of the same file).
//
// The network holds <events> events with one finished detection job each.
// Half were received 400 days ago (their jobs finished then), half today;
// one old event in a hundred has an alert, so it stays while its job goes.
//
// usage: retention_bench <events> <work_dir>
// Prints one JSON line: the floor copy's path, the counts and the seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "appliance/data/audit_log.h"
#include "appliance/data/database.h"
#include "appliance/data/store.h"
#include "appliance/investigation/retention_service.h"
#include "base/sqlite.h"
#include "bench_support.h"

using namespace varnholt;
using namespace varnholt::appliance;

using bench::peak_rss_kib;
using bench::seconds_since;

int main(int argc, char** argv) {
  const int64_t events = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  const std::filesystem::path work = argc > 2 ? argv[2] : "build/bench/retention-work";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work / "data");
  std::filesystem::permissions(work / "data", std::filesystem::perms::owner_all);
  const std::string path = (work / "data" / "varnholt.db").string();
  const Timestamp now = Timestamp::now_utc();
  const std::string today = utc_text(now);
  const std::string old = utc_text(now.plus_micros(-int64_t{400} * 86400 * 1'000'000));
  {
    StandaloneDatabase database(path, 5000);
    database.initialize();
    sqlite::Connection connection = database.connect();
    connection.execute(
        "INSERT INTO tenants VALUES ('tenant-a', 'alpha', 'Alpha', 'active', "
        "'2025-01-01T00:00:00.000000Z');"
        "INSERT INTO users (tenant_id, user_id, email, display_name, role, status, created_at) "
        "VALUES ('tenant-a', 'admin', 'admin@alpha.test', 'Admin', 'admin', 'active', "
        "'2025-01-01T00:00:00.000000Z');");
    // Row i of each table; ?3 is the old time, ?4 today's, and even rows are old.
    const char* const kRows[] = {
        "INSERT INTO events (tenant_id, event_id, event_type, occurred_at, received_at, actor, "
        "device_id, payload_json, payload_sha256) SELECT 'tenant-a', 'e' || i, 'process_start', "
        "t, t, 'user' || (i % 50), NULL, "
        "'{\"event_id\":\"e' || i || '\",\"attributes\":{\"path\":\"/usr/bin/true\"}}', "
        "hex(randomblob(32)) FROM n",
        "INSERT INTO detection_jobs (tenant_id, job_id, event_id, status, attempts, available_at, "
        "created_at, updated_at) SELECT 'tenant-a', 'j' || i, 'e' || i, 'succeeded', 1, t, t, t "
        "FROM n",
        "INSERT INTO alerts (tenant_id, alert_id, event_id, rule_id, rule_version, rule_digest, "
        "rule_snapshot_json, fingerprint_version, detector_version, title, severity, actor, "
        "reasons_json, tags_json, evidence_json, created_at) SELECT 'tenant-a', 'a' || i, "
        "'e' || i, 'r1', '1', 'd', '{}', 'f', 'det', 't', 'high', 'alice', '[]', '[]', '{}', t "
        "FROM n WHERE i % 200 = 0",
    };
    for (int64_t done = 0; done < events; done += 50000) {
      sqlite::Transaction transaction(connection);
      for (const char* rows : kRows) {
        connection
            .prepare(std::string("WITH RECURSIVE m(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM m "
                                 "WHERE i < ?2), n(i, t) AS (SELECT i, CASE i % 2 WHEN 0 THEN ?3 "
                                 "ELSE ?4 END FROM m) ") +
                     rows)
            .bind(1, done + 1)
            .bind(2, std::min(done + 50000, events))
            .bind(3, old)
            .bind(4, today)
            .run();
      }
      transaction.commit();
    }
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::filesystem::copy_file(path, work / "floor.db");

  StandaloneDatabase database(path, 60000);
  StandaloneAuditLog audit(database, std::string(32, 'k'));
  investigation::StandaloneRetentionService retention(database, audit);
  identity::SessionPrincipal admin{
      "tenant-a", "admin", "admin@alpha.test", "Admin", "admin", "bench", now, ""};
  retention.set_policy(admin, 30, now);
  const long rss_before = peak_rss_kib();
  const auto started = std::chrono::steady_clock::now();
  const investigation::RetentionRun run = retention.apply(admin, now);
  const double apply_seconds = seconds_since(started);
  std::printf(
      "{\"floor_database\": \"%s\", \"events\": %lld, \"terminal_jobs_deleted\": %lld, "
      "\"unreferenced_events_deleted\": %lld, \"cutoff\": \"%s\", \"apply_seconds\": %.3f, "
      "\"peak_rss_kib_before\": %ld, \"peak_rss_kib\": %ld}\n",
      (work / "floor.db").c_str(), static_cast<long long>(events),
      static_cast<long long>(run.terminal_jobs_deleted),
      static_cast<long long>(run.unreferenced_events_deleted), utc_text(run.cutoff_at).c_str(),
      apply_seconds, rss_before, peak_rss_kib());
  return 0;
}
