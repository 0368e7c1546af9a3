// Dashboard projections at size, and the public-route limiter's decision.
//
// Seeds one tenant with EVENTS events (each with its detection job), ALERTS
// alerts linked to CASES cases, DEVICES devices with a credential each,
// 1,000 response actions and 10,000 audit entries, plus a small second
// tenant, on a database file in a temporary directory (WAL, full
// synchronous writes, as the appliance runs it). Every projection is timed
// end to end (connection, read transaction, query, rows to JSON) as the mean
// and the worst of REPEATS calls on the current schema.
//
// The limiter figures: one client hammering one bucket; 1,000,000 distinct
// addresses against the default capacity and the largest, with the buckets
// held and the process's resident memory before and after.
//
// Usage: projections_bench [events] [alerts] [cases] [devices] [repeats]
//        (defaults 1000000 100000 10000 200 20)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "appliance/data/database.h"
#include "appliance/data/store.h"
#include "appliance/identity/rate_limit.h"
#include "appliance/investigation/projections.h"

using varnholt::Json;
using varnholt::Timestamp;
using Clock = std::chrono::steady_clock;
namespace appliance = varnholt::appliance;
namespace identity = varnholt::identity;
namespace investigation = varnholt::investigation;

namespace {

// Result of one timing run, in milliseconds. The worst call stands beside the mean because a
// single slow call disappears in an average over many repeats.
struct Figure {
  double mean_ms;
  double max_ms;
};

// Makes repeats + 1 calls: the first is untimed, the rest feed both figures. repeats must be at
// least 1, because the mean divides by it; at 0 the result is 0.0 / 0, a NaN.
Figure time_ms(int repeats, const std::function<void()>& body) {
  body();  // warm the page cache and the statement parser once
  double total = 0;
  double worst = 0;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    body();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    total += ms;
    worst = std::max(worst, ms);
  }
  return {total / repeats, worst};
}

// The first two fields of Linux's statm are the total and the resident size, both in pages, so the
// total is read only to get past it. With 4,096-byte pages the factor is 4: 2,500 resident pages
// give 10,000 KiB. If the file can't be read, the result is 0.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Fills the tables parents first: tenants, users, devices and events exist before the rows that
// name them. Statements find each other's rows by rebuilding the same id text, so a printf width
// such as ev-%08d must change in all of them together. alerts must not be 0, since the stride
// below divides by it.
void seed(appliance::StandaloneDatabase& database, int64_t events, int64_t alerts, int64_t cases,
          int64_t devices) {
  appliance::StandaloneStore store(database);
  const Timestamp t0 = Timestamp::parse("2024-05-01T00:00:00Z");
  store.create_tenant("t1", "t1", "Bench", t0);
  store.create_tenant("t2", "t2", "Other", t0);
  auto connection = database.connect();
  varnholt::sqlite::Transaction transaction(connection);
  // Runs an INSERT ... SELECT over a generated table n whose i goes from 0 to n - 1; for 3 it
  // yields 0, 1, 2. The starting row is unconditional, so a count of 0 still inserts one row. The
  // count stays bound as ?1, and the given SQL may use it too.
  const auto run = [&](const std::string& sql, int64_t n) {
    connection
        .prepare(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) " +
            sql)
        .bind(1, n)
        .run();
  };
  // Times: events spread over the 30 days before 2024-05-31T00:00Z, so the
  // last 24 hours hold about a thirtieth of them.
  const char* t = "strftime('%Y-%m-%dT%H:%M:%S', '2024-05-01', '+' || (";
  // The response actions below name 'res' as their proposer and the audit entries name 'ana' as
  // their actor.
  connection.execute(
      "INSERT INTO users (tenant_id, user_id, email, display_name, role, status, created_at)"
      " VALUES ('t1', 'ana', 'ana@x', 'Ana', 'analyst', 'active', '2024-05-01T00:00:00.000000Z'),"
      " ('t1', 'res', 'res@x', 'Res', 'responder', 'active', '2024-05-01T00:00:00.000000Z'),"
      " ('t1', 'rod', 'rod@x', 'Rod', 'responder', 'active', '2024-05-01T00:00:00.000000Z')");
  // One device in twenty is revoked, 10 of the default 200. Last-seen times step back 7 seconds
  // per device from 2024-05-31T00:00:00, so mac-0 is seen exactly at main's now and mac-199 at
  // 23:36:47 the evening before.
  run("INSERT INTO devices (tenant_id, device_id, display_name, platform, status, enrolled_at,"
      " last_seen_at) SELECT 't1', 'mac-' || i, 'Mac ' || i, 'macos',"
      " CASE WHEN i % 20 = 0 THEN 'revoked' ELSE 'active' END, '2024-05-01T00:00:00.000000Z', " +
          std::string(t) + "2592000 - i * 7) || ' seconds') || '.000000Z' FROM n",
      devices);
  // The expiry lies two months after main's now, so no credential has expired when the projections
  // run.
  run("INSERT INTO device_credentials (credential_id, tenant_id, device_id, name,"
      " secret_ciphertext, secret_iv, created_at, expires_at) SELECT 'cred-' || i, 't1',"
      " 'mac-' || i, 'n', 'c', 'i', '2024-05-01T00:00:00.000000Z', '2024-08-01T00:00:00.000000Z'"
      " FROM n",
      devices);
  // One event in ten has no device.
  run("INSERT INTO events (tenant_id, event_id, event_type, occurred_at, received_at, actor,"
      " device_id, payload_json, payload_sha256) SELECT 't1', printf('ev-%08d', i),"
      " 'santa_execution', " +
          std::string(t) + "i * 2592000 / " + std::to_string(events) +
          ") || ' seconds') || '.000000Z', " + t + "i * 2592000 / " + std::to_string(events) +
          ") || ' seconds') || '.000000Z', 'user-' || (i % 500),"
          " CASE WHEN i % 10 = 9 THEN NULL ELSE 'mac-' || (i % " +
          std::to_string(devices) + ") END, '{}', 'sha' FROM n",
      events);
  // The dead test comes first and wins over pending. With 1,000,000 events, 1,000 jobs are dead;
  // the newest 2,000 hold two of those (998001 and 999001), which leaves 1,998 pending. ?1 is the
  // event count that run binds.
  run("INSERT INTO detection_jobs (tenant_id, job_id, event_id, status, attempts, available_at,"
      " created_at, updated_at) SELECT 't1', printf('job-%08d', i), printf('ev-%08d', i),"
      " CASE WHEN i % 1000 = 1 THEN 'dead' WHEN i >= ?1 - 2000 THEN 'pending' ELSE 'succeeded' END,"
      " 1, '2024-05-01T00:00:00.000000Z', '2024-05-01T00:00:00.000000Z',"
      " '2024-05-01T00:00:00.000000Z' FROM n",
      events);
  // Priority cycles by 4 and status by 3, so every pairing occurs within 12 cases. The CASE for
  // closed_at has no ELSE, which leaves it NULL on open cases. Updates are 259 seconds apart,
  // which spreads 10,000 cases over just under 30 days.
  run("INSERT INTO cases (tenant_id, case_id, title, priority, status, opened_at, updated_at,"
      " closed_at) SELECT 't1', printf('case-%06d', i), 'Case about host ' || (i % 997),"
      " CASE i % 4 WHEN 0 THEN 'critical' WHEN 1 THEN 'high' WHEN 2 THEN 'medium' ELSE 'low' END,"
      " CASE WHEN i % 3 = 0 THEN 'closed' ELSE 'open' END, '2024-05-01T00:00:00.000000Z', " +
          std::string(t) +
          "i * 259) || ' seconds') || '.000000Z',"
          " CASE WHEN i % 3 = 0 THEN '2024-05-02T00:00:00.000000Z' END FROM n",
      cases);
  // Spaces the alerts evenly over the events: 1,000,000 / 100,000 gives 10, so alert 99,999 points
  // at event 999,990. The floor of 1 stops a zero stride from putting every alert on event 0;
  // alerts should still not exceed events, or the last ones name events that don't exist.
  const std::string stride = std::to_string(std::max<int64_t>(1, events / alerts));
  // Creation times are 25 seconds apart whatever the event's own time, so the default 100,000 end
  // on 29 May. Above 103,680 alerts the newest would reach or pass main's now.
  run("INSERT INTO alerts (tenant_id, alert_id, event_id, rule_id, rule_version, rule_digest,"
      " rule_snapshot_json, fingerprint_version, detector_version, title, severity, actor,"
      " reasons_json, tags_json, evidence_json, created_at) SELECT 't1', printf('al-%08d', i),"
      " printf('ev-%08d', i * " +
          stride +
          "), 'rule-' || (i % 10), '1', 'sha256:d',"
          " '{\"description\": \"d\", \"detection\": {\"condition\": \"sel\"}}', 'f1', 'det',"
          " 'Beacon ' || (i % 1000), CASE i % 5 WHEN 0 THEN 'critical' WHEN 1 THEN 'high'"
          " WHEN 2 THEN 'medium' WHEN 3 THEN 'low' ELSE 'informational' END, 'user-' || (i % 500),"
          " '[\"r\"]', '[\"t\"]', '{\"matched_evidence\": [\"m\"]}', " +
          t +
          "i * 25) || ' seconds')"
          " || '.000000Z' FROM n",
      alerts);
  // Deals the alerts round the cases. By default each case gets ten: case-000042 holds
  // al-00000042, al-00010042 and so on up to al-00090042.
  run("INSERT INTO case_alerts (tenant_id, case_id, alert_id, linked_at) SELECT 't1',"
      " printf('case-%06d', i % " +
          std::to_string(cases) +
          "), printf('al-%08d', i),"
          " '2024-05-01T00:00:00.000000Z' FROM n",
      alerts);
  // Actions: one live per device for the first 100 devices, the rest finished.
  run("INSERT INTO response_actions (tenant_id, action_id, case_id, action_type, target_type,"
      " target_id, rationale, risk_level, status, proposed_by, proposed_at, expires_at)"
      " SELECT 't1', printf('act-%06d', i), printf('case-%06d', i % 1000), 'isolate_endpoint',"
      " 'device', 'mac-' || (i % 200), 'why', 'active',"
      " CASE WHEN i < 100 THEN 'proposed' ELSE 'expired' END, 'res', " +
          std::string(t) +
          "i * 60) || ' seconds') || '.000000Z', '2024-06-01T00:00:00.000000Z' FROM n",
      1000);
  // Entries are 200 seconds apart and reach 2024-05-24T03:30. They are inserted straight into the
  // table with previous_hmac NULL, so they give it volume but form no chain to verify.
  run("INSERT INTO audit_log (audit_id, tenant_id, action, actor_type, actor_id, resource_type,"
      " resource_id, payload_json, previous_hmac, integrity_hmac, created_at) SELECT"
      " 'au-' || i, 't1', 'case.note_added', 'user', 'ana', 'case', 'case-1', '{}', NULL, 'h', " +
          std::string(t) + "i * 200) || ' seconds') || '.000000Z' FROM n",
      10000);
  // Other connections see none of the rows before this commit, and the projections open their own.
  // One transaction for the whole seed also spares a flush per statement.
  transaction.commit();
}

}  // namespace

// The projections run first, inside a block of their own, so that the database objects are gone
// before the directory is deleted. The limiter part needs no database.
int main(int argc, char** argv) {
  // Arguments are positional, so setting a later one means giving those before it. atoll and atoi
  // turn text that isn't a number into 0, which the divisions by alerts and repeats can't take.
  const int64_t events = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int64_t alerts = argc > 2 ? std::atoll(argv[2]) : 100000;
  const int64_t cases = argc > 3 ? std::atoll(argv[3]) : 10000;
  const int64_t devices = argc > 4 ? std::atoll(argv[4]) : 200;
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 20;
  // The process id keeps runs that overlap in separate directories.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("varnholt-projections-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    appliance::StandaloneDatabase database((dir / "appliance.db").string(), 5000);
    database.initialize();
    auto start = Clock::now();
    seed(database, events, alerts, cases, devices);
    std::printf("seeded %lld events, %lld alerts, %lld cases, %lld devices in %.1f s\n",
                static_cast<long long>(events), static_cast<long long>(alerts),
                static_cast<long long>(cases), static_cast<long long>(devices),
                std::chrono::duration<double>(Clock::now() - start).count());

    investigation::StandaloneOperationsRepository operations(database);
    investigation::StandalonePresentationRepository presentation(database);
    // Fixed at the end of the seeded 30 days, so results don't depend on the day of the run. The
    // last 24 hours then hold 33,333 of 1,000,000 events. Move it together with the dates in seed.
    const Timestamp now = Timestamp::parse("2024-05-31T00:00:00Z");
    struct Projection {
      const char* name;
      std::function<void()> body;
    };
    // The bodies capture the repositories and now by reference, so the list must not outlive this
    // block. mac-7 has 5,000 events by default, whereas device numbers ending in 9 have none, as
    // those events carry no device. No seeded title contains the text 50%_x.
    const std::vector<Projection> projections = {
        {"summary", [&] { operations.summary("t1", now); }},
        {"recent_alerts (30)", [&] { operations.recent_alerts("t1", 30); }},
        {"recent_cases (20)", [&] { operations.recent_cases("t1", 20); }},
        {"posture", [&] { presentation.posture("t1", now); }},
        {"device_health (200)", [&] { presentation.device_health("t1", now); }},
        {"device_health (one device)",
         [&] { presentation.device_health("t1", now, 1, std::string("mac-7")); }},
        {"case_queue (200)", [&] { presentation.case_queue("t1"); }},
        {"case_queue status+priority",
         [&] {
           // Both filters together keep cases whose i % 12 is 1 or 5, which is 1,667 of the
           // default 10,000.
           presentation.case_queue("t1", investigation::CaseFilterStatus::kOpen,
                                   investigation::CaseFilterPriority::kHigh);
         }},
        {"case_queue search, matching", [&] { presentation.case_queue("t1", {}, {}, "host 42"); }},
        {"case_queue search, no match", [&] { presentation.case_queue("t1", {}, {}, "50%_x"); }},
        {"case_queue device filter",
         [&] { presentation.case_queue("t1", {}, {}, "", 200, std::string("mac-7")); }},
        {"case_assignees", [&] { presentation.case_assignees("t1"); }},
        {"case_evidence", [&] { presentation.case_evidence("t1", "case-000042"); }},
        {"response_queue (200)", [&] { presentation.response_queue("t1"); }},
    };
    std::printf("%-30s %12s %12s\n", "projection", "mean ms", "max ms");
    for (const auto& projection : projections) {
      const Figure figure = time_ms(repeats, projection.body);
      std::printf("%-30s %12.2f %12.2f\n", projection.name, figure.mean_ms, figure.max_ms);
    }
  }
  // Takes SQLite's side files along with the database, as they sit in the same directory.
  std::filesystem::remove_all(dir);

  // The limiter.
  std::printf("\n");
  // The limiter is handed its time with each call, so the loops below move a simulated clock and
  // the machine's speed doesn't change which calls fall in a window.
  const Timestamp t0 = Timestamp::parse("2024-05-01T00:00:00Z");
  {
    identity::SlidingWindowRateLimiter limiter;
    const int n = 1'000'000;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      // Calls are 1 ms apart, so the loop covers 1,000 simulated seconds, longer than the
      // ten-minute window. i * 1000 is int arithmetic and peaks at 999,999,000; an n above about
      // 2.1 million would overflow it.
      limiter.check("login-complete", "198.51.100.7|", t0.plus_micros(i * 1000), 20,
                    std::chrono::minutes(10));
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    std::printf("limiter, one bucket (mostly refused): %.0f ns per decision\n", ns);
  }
  // Both elements must have the same type for the list to be deduced, hence the size_t on the
  // literal.
  for (size_t capacity : {identity::kDefaultRateLimitKeys, size_t{65536}}) {
    const long rss_before = resident_kib();
    identity::SlidingWindowRateLimiter limiter(capacity);
    const int n = 1'000'000;
    // Keys are built ahead so that neither the string work nor their memory counts towards the
    // limiter.
    std::vector<std::string> keys;
    keys.reserve(n);
    for (int i = 0; i < n; ++i) {
      // Spreads the low 24 bits of i over three octets: 66051 is 1 * 65536 + 2 * 256 + 3 and
      // becomes 10.1.2.3. The keys stay distinct for any n up to 16,777,216.
      keys.push_back("10." + std::to_string((i >> 16) & 255) + "." +
                     std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + "|");
    }
    // Baseline taken once the keys exist, so the later difference is mostly buckets. It stays
    // approximate, since the allocator may reuse memory freed earlier.
    const long rss_keys = resident_kib();
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      // At 1 microsecond apart, all calls fall within one simulated second, so no bucket ages out
      // of its 15 minutes. A million keys against 65,536 places shows the cost of a full limiter.
      limiter.check("device-enrollment", keys[i], t0.plus_micros(i), 10, std::chrono::minutes(15));
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    // Memory is read while the limiter is still alive; after the loop body ends its buckets would
    // be gone.
    std::printf(
        "limiter, %d distinct addresses, capacity %zu: %.0f ns per decision, %zu buckets held,"
        " limiter memory about %ld KiB\n",
        n, capacity, ns, limiter.bucket_count(), resident_kib() - rss_keys);
    (void)rss_before;
  }
  return 0;
}
