// A backlog of several networks' events drained through the worker by
// different routes must leave the same alerts, cases and jobs behind.
//
// The worker keeps state between passes (a session, each tenant's ready-job
// cache) and commits a pass's leases and outcomes in batches, so one route
// agreeing with examples proves little. Here the reference drains one tenant
// at a time, one job per pass, after the whole backlog is stored; every other
// route merges the tenants' streams in a random order of arrival, in random
// batches, and drains with random pass sizes, over random tenants or whole
// supervisor cycles, part of it while the backlog is still arriving. Each
// tenant's events arrive in event-time order, as a collector sends them, so
// every event's history is complete whenever it is leased and every route
// must decide the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "appliance/data/store.h"
#include "appliance/data/worker.h"
#include "base/sqlite.h"
#include "detection/compiled_detections.h"
#include "detection/pipeline.h"
#include "detection/sigma.h"
#include "support/run_binary.h"

namespace varnholt::appliance {
namespace {

using model::SecurityEvent;

const Timestamp kReceived = Timestamp::parse("2024-05-01T12:00:00Z");
const Timestamp kDrainTime = Timestamp::parse("2024-05-01T13:00:00Z");
const std::vector<std::string> kTenants = {"net-a", "net-b", "net-c", "net-d"};

std::vector<detection::SigmaRule> backlog_rules() {
  std::vector<detection::SigmaRule> rules =
      detection::load_rules(std::string(VARNHOLT_SOURCE_DIR) + "/data/rules");
  const std::filesystem::path shared = std::string(VARNHOLT_SHARED_DATA) + "/sigma-macos";
  if (std::filesystem::is_directory(shared)) {
    std::vector<detection::SigmaRule> more = detection::load_rules(shared);
    rules.insert(rules.end(), more.begin(), more.end());
  }
  return rules;
}

WorkerConfig provenance(const std::vector<detection::SigmaRule>& rules) {
  WorkerConfig config;
  for (const auto& [rule_id, entry] : detection::canonical_non_sigma_provenance()) {
    config.rule_versions[rule_id] = entry.rule_version;
    config.rule_digests[rule_id] = entry.digest;
    config.rule_snapshots[rule_id] = entry.snapshot;
  }
  for (const auto& rule : rules) {
    config.rule_versions[rule.id] = std::to_string(rule.rule_version);
    config.rule_digests[rule.id] = detection::sigma_rule_digest(rule);
    config.rule_snapshots[rule.id] = detection::sigma_rule_snapshot(rule);
  }
  return config;
}

// One tenant's events in event-time order, a quarter second apart: Sigma matches,
// failed and degraded controls, and bursts that each correlation fires on.
// Actors, addresses and session hashes repeat across tenants, so a history
// read that crossed tenants would change the outcome.
std::vector<SecurityEvent> tenant_events(const std::string& tenant, std::mt19937& random) {
  std::vector<SecurityEvent> events;
  const Timestamp start = Timestamp::parse("2024-05-01T09:00:00Z");
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const int count = 120 + pick(60);
  for (int i = 0; i < count; ++i) {
    SecurityEvent e;
    e.event_id = tenant + "-ev-" + std::to_string(i);
    e.timestamp = start.plus_micros(static_cast<int64_t>(i) * 250'000 + pick(1000));
    e.actor = "user" + std::to_string(pick(4));
    e.device_id = "mac-" + std::to_string(pick(3));
    e.source_ip = "10.0.0." + std::to_string(pick(3));
    switch (pick(10)) {
      case 0:
        e.event_type = "santa_execution";
        e.attributes = {{"decision", pick(2) ? "deny_binary" : "allow_binary"}};
        break;
      case 1:
        e.event_type = "endpoint_control_status";
        e.target = "santa";
        e.attributes = {{"status", pick(2) ? "failed" : "degraded"},
                        {"installed", true},
                        {"running", pick(2) == 0}};
        break;
      case 2:
        e.event_type = "sensitive_data_access";
        e.attributes = {{"bytes", 1'000'000 * (1 + pick(20))}};
        break;
      case 3:
        e.event_type = "authentication_success";
        e.attributes = {{"latitude", pick(2) ? 52.5 : -33.9},
                        {"longitude", pick(2) ? 13.4 : 151.2}};
        break;
      case 4:
      case 8:
        e.event_type = "edge_auth_failure";
        e.actor = "account" + std::to_string(pick(14));
        e.source_ip = "10.9.9.9";
        break;
      case 5:
        e.event_type = "edge_session_use";
        e.attributes = {{"session_id_hash", "session-hash-" + std::to_string(pick(3))}};
        break;
      case 6:
        e.event_type = "process_creation";
        e.attributes = {{"Image", "/usr/bin/base64"},
                        {"CommandLine", "base64 -d payload.txt | sh"},
                        {"ParentImage", "/bin/zsh"}};
        break;
      default:
        e.event_type = "process_creation";
        e.attributes = {
            {"Image", "/usr/bin/ls"}, {"CommandLine", "ls -la"}, {"ParentImage", "/bin/zsh"}};
        break;
    }
    events.push_back(std::move(e));
  }
  return events;
}

class Appliance {
 public:
  explicit Appliance(WorkerConfig config, detection::DetectionPipeline& pipeline)
      : database_((dir_ / "data" / "appliance.db").string(), 5000),
        store_(database_),
        detector_(pipeline),
        worker_(store_, detector_, std::move(config)) {
    database_.initialize();
    for (const std::string& tenant : kTenants) {
      store_.create_tenant(tenant, tenant, tenant, kReceived);
      for (int d = 0; d < 3; ++d) {
        const std::string device = "mac-" + std::to_string(d);
        store_.register_device(tenant, device, device, "macos", kReceived);
      }
    }
  }

  void ingest(const std::string& tenant, const std::vector<SecurityEvent>& events) {
    store_.ingest_events(tenant, events, kReceived);
  }

  int64_t pass(const std::string& tenant, int64_t limit) {
    const WorkerRunResult result = worker_.run_once(tenant, "worker-1", kDrainTime, limit);
    EXPECT_EQ(result.retried + result.dead, 0);
    return result.leased;
  }

  // Every row the passes wrote, per tenant, in the order they were written.
  std::map<std::string, std::vector<std::string>> written() {
    std::map<std::string, std::vector<std::string>> rows;
    sqlite::Connection connection = database_.connect();
    auto read = [&](const char* kind, int columns, const char* sql) {
      sqlite::Statement query = connection.prepare(sql);
      while (query.step()) {
        std::string row = kind;
        for (int c = 1; c < columns; ++c) {
          row += "|" + (query.is_null(c) ? std::string("NULL") : query.text(c));
        }
        rows[query.text(0)].push_back(row);
      }
    };
    read("alert", 16,
         "SELECT tenant_id, alert_id, event_id, rule_id, rule_version, rule_digest,"
         " rule_snapshot_json, fingerprint_version, detector_version, title, severity, actor,"
         " reasons_json, tags_json, evidence_json, created_at FROM alerts ORDER BY rowid");
    read("case", 9,
         "SELECT tenant_id, case_id, title, priority, status, opened_at, updated_at, version,"
         " semantic_key FROM cases ORDER BY rowid");
    read("link", 4,
         "SELECT tenant_id, case_id, alert_id, linked_at FROM case_alerts ORDER BY rowid");
    read("job", 7,
         "SELECT tenant_id, job_id, event_id, status, attempts, lease_owner, last_error"
         " FROM detection_jobs ORDER BY tenant_id, job_id");
    return rows;
  }

  StandaloneStore& store() { return store_; }
  StandaloneDetectionWorker& worker() { return worker_; }

 private:
  varnholt::testing::TempDir dir_;
  StandaloneDatabase database_;
  StandaloneStore store_;
  PipelineDetector detector_;
  StandaloneDetectionWorker worker_;
};

TEST(WorkerBacklog, RoutesThroughMixedTenantsLeaveTheSameAlerts) {
  std::vector<detection::SigmaRule> rules = backlog_rules();
  const WorkerConfig config = provenance(rules);
  detection::DetectionPipeline pipeline(rules);

  std::mt19937 generator(20240501);
  std::map<std::string, std::vector<SecurityEvent>> backlog;
  for (const std::string& tenant : kTenants) backlog[tenant] = tenant_events(tenant, generator);

  // Reference: the whole backlog stored first, one tenant after another,
  // then drained one tenant at a time, one job per pass.
  Appliance reference(config, pipeline);
  for (const std::string& tenant : kTenants) reference.ingest(tenant, backlog[tenant]);
  for (const std::string& tenant : kTenants) {
    while (reference.pass(tenant, 1) > 0) {
    }
  }
  const auto expected = reference.written();
  size_t alerts = 0, tenants_with_alerts = 0;
  for (const auto& [tenant, rows] : expected) {
    const auto count = std::count_if(
        rows.begin(), rows.end(), [](const std::string& r) { return r.rfind("alert|", 0) == 0; });
    alerts += static_cast<size_t>(count);
    if (count > 0) ++tenants_with_alerts;
  }
  // The backlog must exercise what it compares: alerts in every tenant, from
  // Sigma rules, the built-in decision and the correlations.
  ASSERT_EQ(tenants_with_alerts, kTenants.size());
  for (const char* rule : {"VH-CONTROL-001", "VH-SANTA-001", "VH-INSIDER-001", "VH-IDENTITY-001",
                           "VH-EDGE-002", "VH-EDGE-003"}) {
    bool seen = false;
    for (const auto& [tenant, rows] : expected) {
      for (const auto& row : rows)
        seen = seen || row.find(std::string("|") + rule + "|") != std::string::npos;
    }
    EXPECT_TRUE(seen) << rule;
  }
  ASSERT_GT(alerts, 100u);

  const std::vector<int64_t> pass_sizes = {1, 2, 7, 25, 100};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("route seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    Appliance route(config, pipeline);
    // Whole cycles use the supervisor, with a pass size of the route's own.
    StandaloneWorkerSupervisor supervisor(route.store(), route.worker(), 2.0,
                                          pass_sizes[pick(pass_sizes.size())],
                                          [] { return kDrainTime; });
    std::map<std::string, size_t> sent;  // events of each tenant stored so far
    auto remaining = [&] {
      size_t n = 0;
      for (const auto& tenant : kTenants) n += backlog[tenant].size() - sent[tenant];
      return n;
    };
    auto drain_some = [&] {
      if (pick(3) == 0) {
        supervisor.run_cycle();
        return;
      }
      const std::string& tenant = kTenants[pick(kTenants.size())];
      for (size_t passes = 1 + pick(3); passes > 0; --passes) {
        route.pass(tenant, pass_sizes[pick(pass_sizes.size())]);
      }
    };
    // Arrival: the tenants' streams merged in random batches, with passes
    // between some of them.
    while (remaining() > 0) {
      const std::string& tenant = kTenants[pick(kTenants.size())];
      const size_t from = sent[tenant];
      const size_t to = std::min(backlog[tenant].size(), from + 1 + pick(40));
      if (from == to) continue;
      route.ingest(tenant,
                   std::vector<SecurityEvent>(backlog[tenant].begin() + static_cast<long>(from),
                                              backlog[tenant].begin() + static_cast<long>(to)));
      sent[tenant] = to;
      if (pick(2) == 0) drain_some();
    }
    // Then the rest of the backlog, in tenants' random order and pass sizes.
    bool left = true;
    while (left) {
      left = false;
      std::vector<std::string> order = kTenants;
      std::shuffle(order.begin(), order.end(), random);
      for (const std::string& tenant : order) {
        if (route.pass(tenant, pass_sizes[pick(pass_sizes.size())]) > 0) left = true;
      }
    }
    const auto actual = route.written();
    for (const std::string& tenant : kTenants) {
      const auto& want = expected.at(tenant);
      const auto& got = actual.at(tenant);
      ASSERT_EQ(got.size(), want.size()) << tenant;
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << tenant << " row " << i;
    }
  }
}

}  // namespace
}  // namespace varnholt::appliance
