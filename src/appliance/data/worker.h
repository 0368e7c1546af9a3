// The detection worker and its supervisor.
//
// Ingestion only stores events and their jobs; detection runs behind it so
// that telemetry intake never depends on detection being up. The worker
// drains one tenant's ready jobs once: it leases them, evaluates each stored
// event against its durable event-time history, and commits alerts, cases and
// job success together, or schedules a retry with exponential back-off, or
// dead-letters the job. The supervisor runs the worker over every active
// tenant in a loop and reports its health.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "appliance/data/store.h"
#include "base/timestamp.h"
#include "base/version.h"
#include "model/records.h"

namespace varnholt::detection {
class DetectionPipeline;
}

namespace varnholt::appliance {

// Evaluates one event on its own.
class EventDetector {
 public:
  virtual ~EventDetector() = default;
  virtual std::vector<model::DetectionAlert> evaluate(const model::SecurityEvent& event) = 0;
};

// Evaluates one event against the prior events its correlation decides from.
// The worker uses this form whenever its detector offers it.
class HistoricalEventDetector : public EventDetector {
 public:
  virtual std::vector<model::DetectionAlert> evaluate_with_history(
      const model::SecurityEvent& event, const std::vector<model::SecurityEvent>& prior_events) = 0;
};

// The detection pipeline as the worker sees it. The pipeline must outlive it.
class PipelineDetector : public HistoricalEventDetector {
 public:
  explicit PipelineDetector(detection::DetectionPipeline& pipeline) : pipeline_(pipeline) {}
  std::vector<model::DetectionAlert> evaluate(const model::SecurityEvent& event) override;
  std::vector<model::DetectionAlert> evaluate_with_history(
      const model::SecurityEvent& event,
      const std::vector<model::SecurityEvent>& prior_events) override;

 private:
  detection::DetectionPipeline& pipeline_;
};

struct WorkerRunResult {
  int64_t leased = 0;
  int64_t succeeded = 0;
  int64_t retried = 0;
  int64_t dead = 0;
  int64_t alerts_inserted = 0;
};

struct WorkerConfig {
  int64_t lease_seconds = 60;  // worker_lease_seconds
  int64_t max_attempts = 5;    // worker_max_attempts
  std::map<std::string, std::string> rule_versions;
  std::string detector_version = kDetectorRelease;
  int64_t retry_delay_seconds = 5;  // the base of the back-off
  std::map<std::string, std::string> rule_digests;
  std::map<std::string, std::string> rule_snapshots;
};

inline constexpr int64_t kDefaultJobsPerPass = 25;

class StandaloneDetectionWorker {
 public:
  // The store and detector must outlive the worker. Throws ValueError for a
  // detector version outside 1 to 128 characters or a base delay outside 0
  // to 3600 seconds.
  StandaloneDetectionWorker(const StandaloneStore& store, EventDetector& detector,
                            WorkerConfig config);

  // Leases up to `limit` ready jobs of the tenant and handles each in lease
  // order, all at the same `now`. A job whose evaluation or write fails is
  // retried after base x 2^min(attempts - 1, 10) seconds (at most a day) or
  // dead-lettered; a job whose lease another worker took meanwhile counts as
  // neither. The outcomes of a pass commit together. Database errors outside
  // a job's handling pass through; jobs whose outcome did not commit stay
  // leased and are taken again when their lease expires.
  WorkerRunResult run_once(const std::string& tenant_id, const std::string& worker_id,
                           const Timestamp& now, int64_t limit = kDefaultJobsPerPass);

  // The active tenants in ascending order, read over a kept session: a
  // connection of its own for this one read cost more than a pass of 25
  // jobs spends on anything but the disk.
  std::vector<std::string> active_tenant_ids();

  // The retry delay after the given failed attempt (counting from 1).
  int64_t retry_delay_seconds(int64_t attempts) const;

 private:
  const StandaloneStore& store_;
  EventDetector& detector_;
  HistoricalEventDetector* historical_;  // the same detector when it offers history, else null
  WorkerConfig config_;
  // A session taken for a pass and returned after it, or a new one.
  std::unique_ptr<StandaloneStoreSession> take_session();
  void return_session(std::unique_ptr<StandaloneStoreSession> session);

  std::mutex caches_mutex_;
  std::map<std::string, ReadyJobCache> ready_caches_;  // by tenant
  // Sessions kept between passes: a new connection per pass paid for
  // reading the schema, preparing every statement again and a cold page
  // cache, which cost more than a pass's own work. A pass that fails drops
  // its session.
  std::mutex sessions_mutex_;
  std::vector<std::unique_ptr<StandaloneStoreSession>> idle_sessions_;
};

struct SupervisorStatus {
  bool running = false;
  std::optional<Timestamp> last_cycle_at;
  std::optional<std::string> last_error;
};

// Runs the worker over every active tenant in a loop. Each cycle runs on its
// own thread, one at a time; the status is guarded by a mutex and copied out
// whole, so request handlers may read it from any thread.
//
// Pacing: the interval is measured from the end of one cycle to the start of
// the next, and applies when the queue is drained. When some tenant's pass
// leased its full limit, more work is likely ready, so the next cycle starts
// at once; otherwise one busy tenant would be detected at only limit/interval
// events per second, far below what its devices can send.
class StandaloneWorkerSupervisor {
 public:
  using Clock = std::function<Timestamp()>;

  // The store and worker must outlive the supervisor. Throws ValueError
  // ("worker interval must be between 0.1 and 60 seconds").
  StandaloneWorkerSupervisor(const StandaloneStore& store, StandaloneDetectionWorker& worker,
                             double interval_seconds = 2.0,
                             int64_t jobs_per_pass = kDefaultJobsPerPass,
                             Clock clock = &Timestamp::now_utc);
  // Stops the loop and waits for it when it was started with start().
  ~StandaloneWorkerSupervisor();
  StandaloneWorkerSupervisor(const StandaloneWorkerSupervisor&) = delete;
  StandaloneWorkerSupervisor& operator=(const StandaloneWorkerSupervisor&) = delete;

  // One pass over the active tenants in ascending order at one cycle time.
  // An error from any tenant ends the cycle at once and passes to the caller;
  // last_cycle_at keeps its earlier value.
  std::vector<std::pair<std::string, WorkerRunResult>> run_cycle();
  std::vector<std::pair<std::string, WorkerRunResult>> run_cycle(const Timestamp& now);

  // The loop, on the calling thread, until stop(). No error escapes: a
  // failed cycle's text (first 500 characters) becomes last_error.
  void run();
  // Runs the loop on a background thread. Marks the supervisor running
  // before returning, so a stop() right after it is never lost.
  void start();
  // Asks the loop to end after the cycle in progress (a cycle is never
  // interrupted); a wait between cycles ends at once. No effect unless running.
  void stop();
  // Waits for the background loop of start() to end.
  void join();

  SupervisorStatus status() const;
  const std::string& worker_id() const { return worker_id_; }

 private:
  bool begin_running();
  void loop();

  const StandaloneStore& store_;
  StandaloneDetectionWorker& worker_;
  double interval_seconds_;
  int64_t jobs_per_pass_;
  Clock clock_;
  std::string worker_id_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  SupervisorStatus status_;
  bool stop_requested_ = false;
  std::thread background_;
};

}  // namespace varnholt::appliance
