// Seeds a served appliance's database for the dashboard benchmark: into the
// tenant with the given slug (the one the benchmark's administrator
// bootstrapped), CASES cases, ALERTS alerts each with its source event
// (detection jobs already succeeded, so the worker stays idle), DEVICES
// devices with a credential each, three more people and 1,000 response
// actions. Times are spread over the 30 days before now, so the last 24
// hours hold a thirtieth of the alerts. One transaction through the real
// schema, while the appliance serves (WAL).
//
// Usage: dashboard_bench <database> <tenant slug> [cases] [alerts] [devices]
//        (defaults 10000 100000 200)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "appliance/data/database.h"
#include "base/sqlite.h"

namespace appliance = varnholt::appliance;

// Looks up the tenant by its slug and fills its tables with generated rows in one transaction, so
// the serving appliance sees either none of them or all. Each insert takes its rows from a counter
// i, and ids are computed from i, so tables refer to each other by repeating the same formula; a
// changed id format has to change everywhere. Parents are inserted before the rows that name them.
// A second run for the same tenant would build the same ids again.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: dashboard_bench <database> <tenant slug> [cases] [alerts] [devices]\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string slug = argv[2];
  const int64_t cases = argc > 3 ? std::atoll(argv[3]) : 10000;
  const int64_t alerts = argc > 4 ? std::atoll(argv[4]) : 100000;
  const int64_t devices = argc > 5 ? std::atoll(argv[5]) : 200;
  const auto started = std::chrono::steady_clock::now();

  // The schema is not created here; the database must already be set up and hold the tenant.
  appliance::StandaloneDatabase database(path, 30000);
  auto connection = database.connect();
  std::string tenant;
  {
    auto query = connection.prepare("SELECT tenant_id FROM tenants WHERE slug = ?1");
    query.bind(1, slug);
    if (!query.step()) {
      std::fprintf(stderr, "no tenant with slug %s\n", slug.c_str());
      return 1;
    }
    tenant = query.text(0);
  }
  varnholt::sqlite::Transaction transaction(connection);
  // Puts a counter in front of sql that yields i from 0 to n - 1, so 3 gives 0, 1 and 2. The
  // statement has to select from n; ?1 is the count and ?2 the tenant. The first row does not
  // depend on the count, so 0 still inserts one.
  const auto run = [&](const std::string& sql, int64_t n) {
    connection
        .prepare(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) " +
            sql)
        .bind(1, n)
        .bind(2, tenant)
        .run();
  };
  // A time `seconds` before now, in the stored form.
  const auto ago = [](const std::string& seconds) {
    // Takes an SQL expression, not a number, so the time can differ per row. The parentheses are
    // needed because || binds tighter than the arithmetic inside. The fixed fraction keeps all
    // times the same width, so they sort as text.
    return "strftime('%Y-%m-%dT%H:%M:%S', 'now', '-' || (" + seconds +
           ") || ' seconds') || '.000000Z'";
  };
  // 30 days of 86,400 seconds, kept as text because it is spliced into SQL.
  const std::string month = "2592000";
  run("INSERT INTO users (tenant_id, user_id, email, display_name, role, status, created_at)"
      " SELECT ?2, 'bench-' || i, 'bench' || i || '@bench.test', 'Bench person ' || i,"
      " CASE i WHEN 0 THEN 'analyst' ELSE 'responder' END, 'active', " +
          ago(month) + " FROM n",
      3);
  // Every twentieth device is revoked, starting with mac-0: 10 of 200. Device i was last seen i
  // minutes ago.
  run("INSERT INTO devices (tenant_id, device_id, display_name, platform, status, enrolled_at,"
      " last_seen_at) SELECT ?2, 'mac-' || i, 'Mac ' || i, 'macos',"
      " CASE WHEN i % 20 = 0 THEN 'revoked' ELSE 'active' END, " +
          ago(month) + ", " + ago("i * 60") + " FROM n",
      devices);
  run("INSERT INTO device_credentials (credential_id, tenant_id, device_id, name,"
      " secret_ciphertext, secret_iv, created_at, expires_at) SELECT 'bench-cred-' || i, ?2,"
      " 'mac-' || i, 'n', 'c', 'i', " +
          ago(month) +
          ", strftime('%Y-%m-%dT%H:%M:%S', 'now',"
          " '+60 days') || '.000000Z' FROM n",
      devices);
  // Multiplies before the whole division, since (?1 - i) / ?1 alone would be 0 for every row but
  // the first. With 100,000 events, i = 0 lies 30 days back, i = 50,000 lies 15 days back and the
  // last one 25 seconds.
  run("INSERT INTO events (tenant_id, event_id, event_type, occurred_at, received_at, actor,"
      " device_id, payload_json, payload_sha256) SELECT ?2, printf('bench-ev-%08d', i),"
      " 'santa_execution', " +
          ago("(?1 - i) * " + month + " / ?1") + ", " + ago("(?1 - i) * " + month + " / ?1") +
          ", 'user-' || (i % 500),"
          " CASE WHEN i % 10 = 9 THEN NULL ELSE 'mac-' || (i % " +
          std::to_string(devices) + ") END, '{}', 'sha256:' || printf('%064d', i) FROM n",
      alerts);
  run("INSERT INTO detection_jobs (tenant_id, job_id, event_id, status, attempts, available_at,"
      " created_at, updated_at) SELECT ?2, printf('bench-job-%08d', i), printf('bench-ev-%08d', i),"
      " 'succeeded', 1, " +
          ago(month) + ", " + ago(month) + ", " + ago(month) + " FROM n",
      alerts);
  // Every third case is closed; the others get no closed_at, because that CASE has no ELSE. The
  // factor 259 suits 10,000 cases: the oldest update is 2,590,000 seconds back, just inside the 30
  // days.
  run("INSERT INTO cases (tenant_id, case_id, title, priority, status, opened_at, updated_at,"
      " closed_at) SELECT ?2, printf('bench-case-%06d', i), 'Case about host ' || (i % 997),"
      " CASE i % 4 WHEN 0 THEN 'critical' WHEN 1 THEN 'high' WHEN 2 THEN 'medium' ELSE 'low' END,"
      " CASE WHEN i % 3 = 0 THEN 'closed' ELSE 'open' END, " +
          ago(month) + ", " + ago("(?1 - i) * 259") + ", CASE WHEN i % 3 = 0 THEN " + ago("3600") +
          " END FROM n",
      cases);
  // Alert i uses the event id, actor and time formulas of event i, so the two agree.
  run("INSERT INTO alerts (tenant_id, alert_id, event_id, rule_id, rule_version, rule_digest,"
      " rule_snapshot_json, fingerprint_version, detector_version, title, severity, actor,"
      " reasons_json, tags_json, evidence_json, created_at) SELECT ?2, printf('bench-al-%08d', i),"
      " printf('bench-ev-%08d', i), 'VH-SANTA-00' || (i % 3), '1', 'sha256:' || printf('%064d', 0),"
      " '{\"description\": \"Bench rule\", \"detection\": {\"condition\": \"sel\"}}', 'f1',"
      " 'varnholt-0.5.0', 'Beacon ' || (i % 1000), CASE i % 5 WHEN 0 THEN 'critical' WHEN 1 THEN"
      " 'high' WHEN 2 THEN 'medium' WHEN 3 THEN 'low' ELSE 'informational' END,"
      " 'user-' || (i % 500), '[\"matched\"]', '[\"bench\"]', '{\"matched_evidence\": [\"m\"]}', " +
          ago("(?1 - i) * " + month + " / ?1") + " FROM n",
      alerts);
  // Deals the alerts out to the cases in turn: with the defaults alert 12,345 goes to case 2,345,
  // and each case gets 10.
  run("INSERT INTO case_alerts (tenant_id, case_id, alert_id, linked_at) SELECT ?2,"
      " printf('bench-case-%06d', i % " +
          std::to_string(cases) + "), printf('bench-al-%08d', i), " + ago(month) + " FROM n",
      alerts);
  // Uses the first 1,000 cases and devices mac-1 to mac-199, so smaller counts than 1,000 and 200
  // would name rows that were not seeded. The first 100 actions are still proposed.
  run("INSERT INTO response_actions (tenant_id, action_id, case_id, action_type, target_type,"
      " target_id, rationale, risk_level, status, proposed_by, proposed_at, expires_at)"
      " SELECT ?2, printf('bench-act-%06d', i), printf('bench-case-%06d', i % 1000),"
      " 'isolate_endpoint', 'device', 'mac-' || (1 + i % 199), 'why', 'active',"
      " CASE WHEN i < 100 THEN 'proposed' ELSE 'expired' END, 'bench-1', " +
          ago("i * 60") + ", strftime('%Y-%m-%dT%H:%M:%S', 'now', '+1 day') || '.000000Z' FROM n",
      1000);
  transaction.commit();
  std::printf("seeded %lld cases, %lld alerts and events, %lld devices in %.1f s\n",
              static_cast<long long>(cases), static_cast<long long>(alerts),
              static_cast<long long>(devices),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return 0;
}
