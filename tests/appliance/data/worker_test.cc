/*
 * Drives the detection worker against a real SQLite database with a scripted detector: events are
 * ingested, a pass leases their jobs, evaluates them and commits the outcomes, and the tests read
 * the result back through SQL. Passes run directly take their time as an argument, so backoff and
 * lease expiry are tested without sleeping. The later tests put a supervisor on top, either
 * calling one cycle by hand or running its thread against the real clock. The detector is shared
 * between test and worker, so a test steers a pass by changing the detector's flags or hook.
 */
#include "appliance/data/worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "data_test_support.h"
#include "detection/pipeline.h"
#include "detection/sigma.h"

namespace varnholt::appliance {
namespace {

using model::DetectionAlert;
using model::SecurityEvent;

const Timestamp kStart = Timestamp::parse("2024-05-01T10:00:00Z");

// Pass times are offsets from kStart, turned into microseconds: after(5) is 10:00:05, exactly when
// a first retry becomes ready.
Timestamp after(int64_t seconds) { return kStart.plus_micros(seconds * 1'000'000); }

// The actor picks how ScriptedDetector behaves, and the device is the one SetUp registers. Events
// start an hour before kStart, so even minute 59 falls at 09:59, before the jobs are received.
SecurityEvent event(const std::string& id, const std::string& actor = "alice", int minute = 0) {
  SecurityEvent e;
  e.event_id = id;
  e.event_type = "process_start";
  // The LL suffix keeps the product in 64 bits; from minute 36 on, 2,160,000,000 microseconds
  // would overflow a 32-bit int.
  e.timestamp = Timestamp::parse("2024-05-01T09:00:00Z").plus_micros(minute * 60'000'000LL);
  e.actor = actor;
  e.device_id = "mac-1";
  return e;
}

// Raises one alert per event, fails for the actor "mallory", returns an alert
// the store refuses for the actor "split", and calls a hook
// first so tests can act in the middle of a pass.
class ScriptedDetector : public HistoricalEventDetector {
 public:
  // The worker must evaluate with history. A call to this form throws, so it can't pass for an
  // event that simply raised no alert.
  std::vector<DetectionAlert> evaluate(const SecurityEvent&) override {
    throw std::logic_error("history form expected");
  }
  std::vector<DetectionAlert> evaluate_with_history(const SecurityEvent& e,
                                                    const std::vector<SecurityEvent>&) override {
    // Counted before the hook and the throw, so evaluations that fail or are held up count too.
    ++calls;
    if (hook) hook(e);
    // ValueError stands for a rule that fails. The worker turns it into a retry and keeps this
    // text as the job's last_error.
    if (e.actor == "mallory" || fail_all) throw ValueError("rule r1 failed to evaluate");
    DetectionAlert alert;
    alert.alert_id = "a-" + e.event_id;
    alert.rule_id = "r1";
    alert.title = "Rule one";
    alert.event_id = e.event_id;
    alert.actor = e.actor;
    alert.reasons = {"matched"};
    alert.created_at = kStart;
    if (e.actor == "split") {
      // A second alert the store refuses after the first one was written.
      DetectionAlert stray = alert;
      // The stray alert has an id of its own, so the store refuses it for its foreign event and
      // not as a duplicate.
      stray.alert_id = "stray-" + e.event_id;
      stray.event_id = "elsewhere";
      return {alert, stray};
    }
    return {alert};
  }
  // Runs on whichever thread evaluates, which is the supervisor's own once started. Unlike the two
  // atomics below it has no synchronization, so set it before start().
  std::function<void(const SecurityEvent&)> hook;
  std::atomic<bool> fail_all{false};
  std::atomic<int> calls{0};
};

class WorkerTest : public testing::DatabaseTest {
 protected:
  // Runs after the members are built, so the store and worker exist before the database is
  // initialized, and it must be initialized before the tenant and device are stored.
  void SetUp() override {
    database_.initialize();
    store_.create_tenant("t1", "t1", "One", kStart);
    store_.register_device("t1", "mac-1", "Mac", "macos", kStart);
  }

  // Events are received at kStart whenever a test calls this, so their jobs are ready for a pass
  // at kStart or later.
  void ingest(const std::vector<SecurityEvent>& events, const std::string& tenant = "t1") {
    store_.ingest_events(tenant, events, kStart);
  }

  // Looks the job up by event id alone, without the tenant, so event ids must differ between
  // tenants within a test.
  std::string job(const std::string& event_id, const char* column) {
    return scalar(std::string("SELECT ") + column + " FROM detection_jobs WHERE event_id = '" +
                  event_id + "'");
  }

  // Provenance is keyed by rule id, and "r1" is the id ScriptedDetector puts in its alerts. These
  // values must come back in the stored alert rows.
  WorkerConfig config() {
    WorkerConfig c;
    c.rule_versions = {{"r1", "3"}};
    c.rule_digests = {{"r1", "sha256:" + std::string(64, 'a')}};
    c.rule_snapshots = {{"r1", R"({"id":"r1"})"}};
    return c;
  }

  // Declaration order matters: the worker is built from the store and detector, so both must come
  // before it.
  StandaloneStore store_{database_};
  ScriptedDetector detector_;
  StandaloneDetectionWorker worker_{store_, detector_, config()};
};

TEST_F(WorkerTest, ConfigurationIsChecked) {
  struct Case {
    std::function<void(WorkerConfig&)> change;
    const char* message;
  };
  // The numeric cases sit one step outside the allowed range: 129 characters against 128, and -1
  // and 3601 against 0 to 3600.
  const std::vector<Case> cases = {
      {[](WorkerConfig& c) { c.detector_version = ""; },
       "detector_version must contain between 1 and 128 characters"},
      {[](WorkerConfig& c) { c.detector_version = std::string(129, 'v'); },
       "detector_version must contain between 1 and 128 characters"},
      {[](WorkerConfig& c) { c.retry_delay_seconds = -1; },
       "retry_delay_seconds must be between 0 and 3600"},
      {[](WorkerConfig& c) { c.retry_delay_seconds = 3601; },
       "retry_delay_seconds must be between 0 and 3600"},
  };
  for (const Case& c : cases) {
    // Starts from a valid configuration each time, so the single change is the only possible cause
    // of the error.
    WorkerConfig bad = config();
    c.change(bad);
    try {
      StandaloneDetectionWorker worker(store_, detector_, bad);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  for (double interval : {0.09, 60.5}) {
    try {
      StandaloneWorkerSupervisor supervisor(store_, worker_, interval);
      ADD_FAILURE() << interval;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "worker interval must be between 0.1 and 60 seconds");
    }
  }
  // The exponent stops growing after the eleventh attempt; a day is the cap.
  EXPECT_EQ(worker_.retry_delay_seconds(1), 5);
  // The delay doubles with each attempt: 5 * 2^10 = 5120 at the eleventh, and attempt 40 gives the
  // same.
  EXPECT_EQ(worker_.retry_delay_seconds(11), 5120);
  EXPECT_EQ(worker_.retry_delay_seconds(40), 5120);
  WorkerConfig slow = config();
  slow.retry_delay_seconds = 3600;
  // 3600 * 2^5 would be 115,200 seconds, so the sixth attempt is cut to a day, 86,400.
  EXPECT_EQ(StandaloneDetectionWorker(store_, detector_, slow).retry_delay_seconds(6), 86400);
}

TEST_F(WorkerTest, SuccessCommitsAlertsWithProvenance) {
  ingest({event("e1")});
  WorkerRunResult r = worker_.run_once("t1", "w1", kStart);
  EXPECT_EQ(r.leased, 1);
  EXPECT_EQ(r.succeeded, 1);
  EXPECT_EQ(r.alerts_inserted, 1);
  EXPECT_EQ(job("e1", "status"), "succeeded");
  EXPECT_EQ(column("SELECT rule_version || '|' || rule_digest || '|' || rule_snapshot_json || '|'"
                   " || detector_version FROM alerts"),
            std::vector<std::string>{"3|sha256:" + std::string(64, 'a') +
                                     "|{\"id\":\"r1\"}|varnholt-0.5.0"});
  // A succeeded job is finished: a later pass finds nothing to lease.
  EXPECT_EQ(worker_.run_once("t1", "w1", after(1)).leased, 0);
}

TEST_F(WorkerTest, FailingRuleBacksOffToDeadWhileOthersSucceed) {
  ingest({event("bad", "mallory", 0), event("good1", "alice", 1)});
  // Waits after attempts 1 to 4, which put the passes at 0, 5, 15, 35 and 75 seconds. The fifth
  // failure has no wait because it makes the job dead.
  const std::vector<int64_t> waits = {5, 10, 20, 40};
  int64_t t = 0;
  for (size_t attempt = 1; attempt <= 5; ++attempt) {
    // A job arriving between attempts is leased beside the retried one, so passes 1 and 2 lease
    // two jobs and the later ones only the failing job.
    if (attempt == 2) ingest({event("good2", "alice", 2)});
    WorkerRunResult r = worker_.run_once("t1", "w1", after(t));
    SCOPED_TRACE(attempt);
    EXPECT_EQ(r.leased, attempt <= 2 ? 2 : 1);
    EXPECT_EQ(r.succeeded, attempt <= 2 ? 1 : 0);
    EXPECT_EQ(job("bad", "attempts"), std::to_string(attempt));
    if (attempt < 5) {
      EXPECT_EQ(r.retried, 1);
      EXPECT_EQ(r.dead, 0);
      EXPECT_EQ(job("bad", "status"), "retry");
      EXPECT_EQ(job("bad", "available_at"), after(t + waits[attempt - 1]).utc_text());
      // Not ready a microsecond early.
      EXPECT_EQ(worker_.run_once("t1", "w1", after(t + waits[attempt - 1]).plus_micros(-1)).leased,
                0);
      t += waits[attempt - 1];
    } else {
      EXPECT_EQ(r.retried, 0);
      EXPECT_EQ(r.dead, 1);
      EXPECT_EQ(job("bad", "status"), "dead");
      EXPECT_EQ(job("bad", "last_error"), "rule r1 failed to evaluate");
    }
  }
  EXPECT_EQ(job("good1", "status"), "succeeded");
  EXPECT_EQ(job("good2", "status"), "succeeded");
  // 100,000 seconds is beyond the one-day cap on delays, so the job is really dead and not just
  // waiting.
  EXPECT_EQ(worker_.run_once("t1", "w1", after(100000)).leased, 0);
}

TEST_F(WorkerTest, SuccessAfterOneFailureCountsBothAttempts) {
  ingest({event("e1")});
  detector_.fail_all = true;
  EXPECT_EQ(worker_.run_once("t1", "w1", kStart).retried, 1);
  detector_.fail_all = false;
  EXPECT_EQ(worker_.run_once("t1", "w1", after(5)).succeeded, 1);
  EXPECT_EQ(job("e1", "status"), "succeeded");
  // The failed attempt stays in the count after the success, so it shows 2 and not 1.
  EXPECT_EQ(job("e1", "attempts"), "2");
}

TEST_F(WorkerTest, ThirtyReadyJobsTakeTwoPasses) {
  std::vector<SecurityEvent> events;
  for (int i = 0; i < 30; ++i) events.push_back(event("e" + std::to_string(i), "alice", i));
  ingest(events);
  // No limit is passed, so the default pass size of 25 applies and five jobs are left for the
  // second pass, even at the same time.
  EXPECT_EQ(worker_.run_once("t1", "w1", kStart).succeeded, 25);
  EXPECT_EQ(worker_.run_once("t1", "w1", kStart).succeeded, 5);
}

// The outcomes of a pass commit together, but a job whose write fails is
// undone alone: its first alert and the case it opened go, the others stay.
TEST_F(WorkerTest, FailedWriteIsUndoneForItsJobOnly) {
  ingest({event("e1"), event("e2", "split", 1), event("e3", "bob", 2)});
  WorkerRunResult r = worker_.run_once("t1", "w1", kStart);
  EXPECT_EQ(r.succeeded, 2);
  EXPECT_EQ(r.retried, 1);
  // The first alert of e2 was written before the second was refused; once undone, it must not be
  // counted either.
  EXPECT_EQ(r.alerts_inserted, 2);
  EXPECT_EQ(column("SELECT alert_id FROM alerts ORDER BY alert_id"),
            (std::vector<std::string>{"a-e1", "a-e3"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_alerts"), "2");
  EXPECT_EQ(job("e2", "status"), "retry");
  EXPECT_EQ(job("e2", "last_error"), "alert source event does not match the leased job");
  EXPECT_EQ(job("e3", "status"), "succeeded");
}

// When SQLite gives up the pass's transaction part-way (an I/O error, a full
// disk), nothing of the pass may be written in autocommit behind it: the pass
// fails, no job moves and no alert stays, and the leases expire as usual.
TEST_F(WorkerTest, AbandonedPassTransactionFailsThePassAndWritesNothing) {
  // RAISE(ROLLBACK) ends the whole transaction, not just the failing insert, so any statement
  // after it would otherwise commit on its own. That is how the trigger imitates the disk error.
  ASSERT_EQ(run("CREATE TRIGGER abandon_pass BEFORE INSERT ON alerts WHEN NEW.actor = 'abandon' "
              "BEGIN SELECT RAISE(ROLLBACK, 'disk I/O error'); END"),
            "");
  ingest({event("e1"), event("e2", "abandon", 1), event("e3", "bob", 2)});
  EXPECT_THROW(worker_.run_once("t1", "w1", kStart), Error);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM alerts"), "0");
  // The jobs still show as leased because the leases were committed before the transaction that
  // was lost.
  EXPECT_EQ(column("SELECT status FROM detection_jobs ORDER BY event_id"),
            (std::vector<std::string>{"leased", "leased", "leased"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM detection_jobs WHERE last_error IS NOT NULL"), "0");
}

TEST_F(WorkerTest, LostLeaseCountsAsNeither) {
  ingest({event("e1")});
  // While w1 evaluates, its lease expires and w2 takes the job.
  detector_.hook = [&](const SecurityEvent&) {
    detector_.hook = nullptr;
    // The first lease was taken at 10:00:00, so at 10:01:01 it has run out and w2 gets the job
    // while w1 is still evaluating.
    ASSERT_EQ(store_.lease_jobs("t1", "w2", 5, after(61), 60).size(), 1u);
  };
  WorkerRunResult r = worker_.run_once("t1", "w1", kStart);
  EXPECT_EQ(r.leased, 1);
  // The job is w2's by the time w1 writes its outcome, so w1 changes nothing: no alert, no retry,
  // and the job stays leased to w2.
  EXPECT_EQ(r.succeeded + r.retried + r.dead, 0);
  EXPECT_EQ(job("e1", "status"), "leased");
  EXPECT_EQ(job("e1", "lease_owner"), "w2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM alerts"), "0");
}

// The appliance's own detector: the packaged rules through the pipeline, with
// the provenance the composition hands the worker.
TEST_F(WorkerTest, PackagedRulesCommitAlertsWithTheirProvenance) {
  std::vector<detection::SigmaRule> rules =
      detection::load_rules(std::string(VARNHOLT_SOURCE_DIR) + "/data/rules");
  WorkerConfig c;
  for (const auto& rule : rules) {
    c.rule_versions[rule.id] = std::to_string(rule.rule_version);
    c.rule_digests[rule.id] = detection::sigma_rule_digest(rule);
    c.rule_snapshots[rule.id] = detection::sigma_rule_snapshot(rule);
  }
  detection::DetectionPipeline pipeline(rules);
  PipelineDetector detector(pipeline);
  StandaloneDetectionWorker worker(store_, detector, c);
  SecurityEvent denied = event("santa-1");
  denied.event_type = "santa_execution";
  denied.attributes = {{"decision", "deny_binary"}};
  // The plain event matches no rule, and its job still succeeds: two successes, one alert.
  ingest({denied, event("plain")});
  WorkerRunResult r = worker.run_once("t1", "w1", kStart);
  EXPECT_EQ(r.succeeded, 2);
  EXPECT_EQ(r.alerts_inserted, 1);
  EXPECT_EQ(column("SELECT rule_id || '|' || rule_version || '|' || detector_version FROM alerts"),
            std::vector<std::string>{"VH-SANTA-001|1|varnholt-0.5.0"});
  EXPECT_EQ(scalar("SELECT rule_digest FROM alerts"), c.rule_digests.at("VH-SANTA-001"));
  EXPECT_EQ(scalar("SELECT rule_snapshot_json FROM alerts"), c.rule_snapshots.at("VH-SANTA-001"));
}

// The worker keeps its connection from one pass to the next; a database
// file that stops being private must still stop it, as a new connection would.
TEST_F(WorkerTest, KeptConnectionStillChecksTheDatabaseFile) {
  ingest({event("e1")});
  EXPECT_EQ(worker_.run_once("t1", "w1", kStart).succeeded, 1);
  ingest({event("e2")});
  // Mode 0644 lets other users read the file. The pass must refuse it although its connection was
  // opened while the mode was still private.
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  EXPECT_THROW(worker_.run_once("t1", "w1", after(1)), DatabaseSecurityError);
  ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
  // Once the mode is private again the same worker carries on, and e2 is still there to lease.
  EXPECT_EQ(worker_.run_once("t1", "w1", after(2)).succeeded, 1);
}

class SupervisorTest : public WorkerTest {
 protected:
  // Polls every 5 ms on the steady clock and returns false on timeout, leaving the caller to fail
  // the test. The last check after the loop catches a condition that came true during the final
  // sleep.
  bool wait_until(const std::function<bool()>& condition, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }
};

TEST_F(SupervisorTest, CycleVisitsActiveTenantsInOrder) {
  // The injected clock gives a cycle its time when run_cycle gets none; the call with after(9)
  // further down overrides it.
  StandaloneWorkerSupervisor supervisor(store_, worker_, 2.0, 25, [] { return after(7); });
  EXPECT_EQ(supervisor.worker_id().rfind("standalone-", 0), 0u);
  EXPECT_EQ(supervisor.worker_id().size(), 11u + 36u);
  ASSERT_EQ(run("UPDATE tenants SET status = 'suspended'"), "");
  // With no active tenant a cycle returns no results, yet it still counts as completed and sets
  // last_cycle_at.
  EXPECT_TRUE(supervisor.run_cycle().empty());
  EXPECT_EQ(supervisor.status().last_cycle_at, after(7));
  EXPECT_FALSE(supervisor.status().running);

  ASSERT_EQ(run("UPDATE tenants SET status = 'active'"), "");
  // Created after t1 but expected first, so the visiting order can't be the order of creation.
  store_.create_tenant("t0", "t0", "Zero", kStart);
  store_.register_device("t0", "mac-1", "Mac", "macos", kStart);
  store_.create_tenant("t9", "t9", "Nine", kStart);
  ASSERT_EQ(run("UPDATE tenants SET status = 'suspended' WHERE tenant_id = 't9'"), "");
  ingest({event("e1")});
  ingest({event("e2"), event("e3", "bob")}, "t0");
  auto results = supervisor.run_cycle(after(9));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].first, "t0");
  EXPECT_EQ(results[0].second.succeeded, 2);
  EXPECT_EQ(results[1].first, "t1");
  EXPECT_EQ(results[1].second.succeeded, 1);
  EXPECT_EQ(supervisor.status().last_cycle_at, after(9));
}

TEST_F(SupervisorTest, FailedCycleIsReportedUntilTheNextSucceeds) {
  StandaloneWorkerSupervisor supervisor(store_, worker_, 0.1);
  supervisor.run_cycle(kStart);
  // With its table renamed away, every cycle fails on a real SQL error; renaming it back lets the
  // running thread recover by itself.
  ASSERT_EQ(run("ALTER TABLE detection_jobs RENAME TO detection_jobs_away"), "");
  supervisor.start();
  ASSERT_TRUE(wait_until([&] { return supervisor.status().last_error.has_value(); }));
  SupervisorStatus failing = supervisor.status();
  EXPECT_TRUE(failing.running);
  EXPECT_EQ(failing.last_cycle_at, kStart);  // kept from the last good cycle
  EXPECT_LE(failing.last_error->size(), 500u);
  ASSERT_EQ(run("ALTER TABLE detection_jobs_away RENAME TO detection_jobs"), "");
  ASSERT_TRUE(wait_until([&] { return !supervisor.status().last_error.has_value(); }));
  // The thread uses the real clock, so a good cycle moves the time past kStart.
  EXPECT_GT(*supervisor.status().last_cycle_at, kStart);
  supervisor.stop();
  supervisor.join();
  EXPECT_FALSE(supervisor.status().running);
}

TEST_F(SupervisorTest, StopDuringTheWaitEndsAtOnce) {
  StandaloneWorkerSupervisor supervisor(store_, worker_, 60.0);
  supervisor.start();
  // A finished first cycle with no jobs means the thread goes on to its 60-second wait, which is
  // where stop() should find it. Ending within 5 seconds shows the wait was cut short.
  ASSERT_TRUE(wait_until([&] { return supervisor.status().last_cycle_at.has_value(); }));
  const auto begin = std::chrono::steady_clock::now();
  supervisor.stop();
  supervisor.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_FALSE(supervisor.status().running);
  supervisor.stop();  // not running: no effect
}

TEST_F(SupervisorTest, StopDuringACycleLetsItFinish) {
  ingest({event("e1")});
  std::mutex mutex;
  std::condition_variable changed;
  bool in_cycle = false, release = false;
  // Holds the supervisor's thread inside the evaluation until the test sets release. The lambda
  // refers to locals of this test, so the thread must be joined before they go.
  detector_.hook = [&](const SecurityEvent&) {
    std::unique_lock lock(mutex);
    in_cycle = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  StandaloneWorkerSupervisor supervisor(store_, worker_, 0.1);
  supervisor.start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return in_cycle; }));
  }
  // stop() must return without waiting for the cycle: release is set only further down, so a
  // blocking stop would hang here.
  supervisor.stop();
  EXPECT_TRUE(supervisor.status().running);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  supervisor.join();
  EXPECT_FALSE(supervisor.status().running);
  EXPECT_EQ(job("e1", "status"), "succeeded");
  // The interrupted cycle finished its job, and no further evaluation followed the stop.
  EXPECT_EQ(detector_.calls, 1);
}

// Full passes follow each other without the interval: 60 jobs drain in three
// cycles although the interval is a minute.
TEST_F(SupervisorTest, FullPassStartsTheNextCycleAtOnce) {
  std::vector<SecurityEvent> events;
  for (int i = 0; i < 60; ++i) events.push_back(event("e" + std::to_string(i), "alice", i));
  ingest(events);
  StandaloneWorkerSupervisor supervisor(store_, worker_, 60.0, 25);
  supervisor.start();
  // The passes take 25, 25 and 10 jobs, and the helper gives up after 10 seconds, so waiting out
  // even one 60-second interval would fail. EXPECT rather than ASSERT lets stop and join run on a
  // timeout too.
  EXPECT_TRUE(wait_until([&] { return store_.job_counts("t1")[JobStatus::kSucceeded] == 60; }));
  supervisor.stop();
  supervisor.join();
}

}  // namespace
}  // namespace varnholt::appliance
