#include "appliance/investigation/retention_service.h"

#include <gtest/gtest.h>

#include "../data/collector_test_support.h"
#include "../data/load_test_support.h"
#include "investigation_test_support.h"

namespace varnholt::investigation {
namespace {

using testing::at;
using testing::failure;
using testing::kT0;

// kT0 less 30 days: the cutoff of every apply below.
const std::string kCutoff = "2024-04-01T09:00:00.000000Z";
const std::string kJustBefore = "2024-04-01T08:59:59.999999Z";
const std::string kLongBefore = "2024-02-01T00:00:00.000000Z";
const std::string kAfter = "2024-04-20T00:00:00.000000Z";

class RetentionServiceTest : public testing::InvestigationTest {
 protected:
  void add_event(const std::string& event_id, const std::string& received_at,
                 const std::string& tenant = "t1") {
    ASSERT_EQ(run("INSERT INTO events (tenant_id, event_id, event_type, occurred_at, received_at,"
                  " actor, payload_json, payload_sha256) VALUES ('" +
                  tenant + "', '" + event_id + "', 'process', '" + received_at + "', '" +
                  received_at + "', 'alice', '{}', 'x')"),
              "");
  }
  void add_job(const std::string& event_id, const std::string& status,
               const std::string& updated_at, const std::string& tenant = "t1") {
    ASSERT_EQ(run("INSERT INTO detection_jobs (tenant_id, job_id, event_id, status, attempts,"
                  " available_at, created_at, updated_at) VALUES ('" +
                  tenant + "', 'job-" + event_id + "', '" + event_id + "', '" + status + "', 1, '" +
                  kLongBefore + "', '" + kLongBefore + "', '" + updated_at + "')"),
              "");
  }
  void add_alert(const std::string& event_id) {
    ASSERT_EQ(run("INSERT INTO alerts (tenant_id, alert_id, event_id, rule_id, rule_version,"
                  " rule_digest, rule_snapshot_json, fingerprint_version, detector_version, title,"
                  " severity, actor, reasons_json, tags_json, evidence_json, created_at) VALUES"
                  " ('t1', 'alert-" +
                  event_id + "', '" + event_id +
                  "', 'r', '1', 'd', '{}', 'f', 'det', 't', 'high', 'alice', '[]', '[]', '{}', '" +
                  kLongBefore + "')"),
              "");
  }
  std::string remaining(const std::string& table) {
    return scalar("SELECT group_concat(event_id, ' ') FROM (SELECT event_id FROM " + table +
                  " ORDER BY tenant_id, event_id)");
  }
  // Every edge of the rule, each on its own event of tenant t1, and one old
  // finished event of tenant t2 that a t1 run must not touch.
  void add_edges() {
    add_event("before", kJustBefore);  // deleted with its old finished job
    add_job("before", "succeeded", kJustBefore);
    add_event("at", kCutoff);  // received at the cutoff: stays, its old job goes
    add_job("at", "succeeded", kJustBefore);
    add_event("alerted", kLongBefore);  // evidence: stays, its old job goes
    add_job("alerted", "succeeded", kLongBefore);
    add_alert("alerted");
    for (const char* status : {"pending", "leased", "retry"}) {  // unfinished: both stay
      add_event(status, kLongBefore);
      add_job(status, status, kLongBefore);
    }
    add_event("dead", kLongBefore);  // deleted with its old dead job
    add_job("dead", "dead", kLongBefore);
    add_event("late-job", kLongBefore);  // its job finished after the cutoff: both stay
    add_job("late-job", "succeeded", kAfter);
    add_event("no-job", kLongBefore);  // deleted
    add_event("other", kLongBefore, "t2");
    add_job("other", "succeeded", kLongBefore, "t2");
  }

  identity::SessionPrincipal adm_ = principal("adm", "admin");
  identity::SessionPrincipal vic_ = principal("vic", "viewer");
  StandaloneRetentionService service_{database_, audit_};
};

TEST_F(RetentionServiceTest, PolicyDefaultsBoundsAndAudit) {
  RetentionPolicy initial = service_.policy(vic_);
  EXPECT_EQ(initial.telemetry_days, 90);
  EXPECT_FALSE(initial.updated_by);
  EXPECT_FALSE(initial.updated_at);

  for (int64_t days : {29, 3651, 0, -1}) {
    EXPECT_EQ(failure<RetentionError>([&] { service_.set_policy(adm_, days, kT0); }),
              "telemetry retention must be between 30 and 3650 days")
        << days;
  }
  EXPECT_EQ(failure<identity::HumanAuthorizationError>([&] { service_.set_policy(vic_, 30, kT0); }),
            "principal is not authorized for this operation");
  EXPECT_EQ(failure<identity::HumanAuthorizationError>([&] { service_.apply(vic_, kT0); }),
            "principal is not authorized for this operation");
  EXPECT_EQ(audit_count(), 0);

  EXPECT_EQ(service_.set_policy(adm_, 3650, kT0).telemetry_days, 3650);
  RetentionPolicy set = service_.set_policy(adm_, 30, kT0);
  EXPECT_EQ(set.telemetry_days, 30);
  EXPECT_EQ(set.updated_by, "adm");
  ASSERT_TRUE(set.updated_at);
  EXPECT_EQ(appliance::utc_text(*set.updated_at), appliance::utc_text(kT0));
  service_.set_policy(adm_, 30, kT0);  // the same value is recorded again
  EXPECT_EQ(service_.policy(vic_).telemetry_days, 30);
  EXPECT_EQ(service_.policy(principal("oth", "admin", "t2")).telemetry_days, 90);
  EXPECT_EQ(scalar("SELECT group_concat(json_extract(payload_json, '$.from_days') || '>' ||"
                   " json_extract(payload_json, '$.to_days'), ' ') FROM (SELECT payload_json"
                   " FROM audit_log WHERE action = 'retention.policy_changed' ORDER BY sequence)"),
            "90>3650 3650>30 30>30");
}

TEST_F(RetentionServiceTest, ApplyDeletesExactlyWhatAgedOutAndNeverEvidence) {
  add_edges();
  service_.set_policy(adm_, 30, kT0);
  EXPECT_FALSE(service_.latest_run(vic_));

  RetentionPreview preview = service_.preview(vic_, kT0);
  EXPECT_EQ(preview.telemetry_days, 30);
  EXPECT_EQ(appliance::utc_text(preview.cutoff_at), kCutoff);
  EXPECT_EQ(preview.terminal_jobs, 4);        // before, at, alerted, dead
  EXPECT_EQ(preview.unreferenced_events, 3);  // before, dead, no-job

  RetentionRun run = service_.apply(adm_, kT0);
  EXPECT_EQ(run.terminal_jobs_deleted, 4);
  EXPECT_EQ(run.unreferenced_events_deleted, 3);
  EXPECT_EQ(run.executed_by, "adm");
  EXPECT_EQ(remaining("events"), "alerted at late-job leased pending retry other");
  EXPECT_EQ(remaining("detection_jobs"), "late-job leased pending retry other");
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts"), 1);

  // A second apply finds nothing and still leaves its record.
  RetentionRun again = service_.apply(adm_, kT0);
  EXPECT_EQ(again.terminal_jobs_deleted, 0);
  EXPECT_EQ(again.unreferenced_events_deleted, 0);
  EXPECT_EQ(service_.latest_run(vic_)->executed_at, kT0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_runs"), 2);
  EXPECT_EQ(
      scalar("SELECT group_concat(json_extract(payload_json, '$.unreferenced_events_deleted'),"
             " ' ') FROM (SELECT payload_json FROM audit_log WHERE action ="
             " 'retention.applied' ORDER BY sequence)"),
      "3 0");
  EXPECT_TRUE(audit_.verify("t1").valid);
}

TEST_F(RetentionServiceTest, ATamperedChainOrAChangedCountDeletesNothing) {
  add_edges();
  service_.set_policy(adm_, 30, kT0);
  const std::string events = remaining("events");
  const std::string jobs = remaining("detection_jobs");

  // A deletion that takes one event more than was counted: the proof fails
  // and everything rolls back.
  ASSERT_EQ(run("CREATE TRIGGER steal AFTER DELETE ON detection_jobs WHEN OLD.event_id = 'dead'"
                " BEGIN DELETE FROM events WHERE event_id = 'no-job'; END"),
            "");
  EXPECT_EQ(failure<RetentionError>([&] { service_.apply(adm_, kT0); }),
            "retention counts changed inside the locked transaction");
  EXPECT_EQ(remaining("events"), events);
  EXPECT_EQ(remaining("detection_jobs"), jobs);
  ASSERT_EQ(run("DROP TRIGGER steal"), "");

  const int64_t entries = audit_count();
  ASSERT_EQ(run("DROP TRIGGER audit_log_no_update"), "");
  ASSERT_EQ(run("UPDATE audit_log SET actor_id = 'mallory' WHERE sequence = 1"), "");
  EXPECT_EQ(failure<RetentionError>([&] { service_.apply(adm_, kT0); }),
            "retention refused because audit verification failed");
  EXPECT_EQ(remaining("events"), events);
  EXPECT_EQ(remaining("detection_jobs"), jobs);
  EXPECT_EQ(audit_count(), entries);
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_runs"), 0);
}

// Applied while collectors post and the worker runs, retention removes the
// old telemetry it counted and nothing else: every event acknowledged to a
// collector, before, during or after the apply, is still there.
TEST_F(RetentionServiceTest, ApplyWhileCollectorsPostAndTheWorkerRunsLosesNothing) {
  constexpr int kCollectors = 3, kEvents = 20;
  const Timestamp start = Timestamp::now_utc();
  for (int i = 0; i < 300; ++i) add_event("old-" + std::to_string(i), kLongBefore);
  add_event("old-alerted", kLongBefore);
  add_alert("old-alerted");
  for (int c = 0; c < kCollectors; ++c) {
    const std::string device = "mac-" + std::to_string(c);
    store_.register_device("t1", device, "Mac", "macos", start);
    store_.register_device_credential("cred-" + std::to_string(c), "t1", device, "collector",
                                      appliance::testing::kSecret1, "iv", start,
                                      start.plus_micros(86'400'000'000LL));
  }
  appliance::testing::PlainSecretResolver resolver;
  appliance::DeviceHmacAuthenticator authenticator(database_, resolver, 300);
  appliance::CollectorIngestionService ingestion(authenticator, store_);
  appliance::testing::FirstOfBatchDetector detector;
  appliance::WorkerConfig config;
  config.rule_versions = {{"r1", "1"}};
  appliance::StandaloneDetectionWorker worker(store_, detector, config);
  appliance::StandaloneWorkerSupervisor supervisor(store_, worker, 0.1, 100);
  supervisor.start();

  appliance::testing::CollectorFleet fleet(ingestion, kCollectors, kEvents,
                                           appliance::testing::kSecret1);
  fleet.wait_until([&] { return fleet.total() >= 6; });
  const RetentionRun run = service_.apply(principal("adm", "admin"), Timestamp::now_utc());
  const int during = fleet.total();
  fleet.wait_until([&] { return fleet.total() >= during + 6; });
  fleet.stop();
  supervisor.stop();
  supervisor.join();
  for (const auto& failure : fleet.failures()) EXPECT_EQ(failure, "");

  EXPECT_EQ(run.unreferenced_events_deleted, 300);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE event_id LIKE 'old-%'"), 1);
  for (int c = 0; c < kCollectors; ++c) {
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM events WHERE device_id = 'mac-" + std::to_string(c) + "'"),
        int64_t{fleet.acknowledged(c)} * kEvents)
        << c;
  }
  EXPECT_TRUE(audit_.verify("t1").valid);
}

}  // namespace
}  // namespace varnholt::investigation
