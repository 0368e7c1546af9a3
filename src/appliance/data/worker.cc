#include "appliance/data/worker.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/crypto.h"
#include "base/thread_name.h"
#include "base/unicode.h"
#include "detection/pipeline.h"

namespace varnholt::appliance {

std::vector<model::DetectionAlert> PipelineDetector::evaluate(const model::SecurityEvent& event) {
  return pipeline_.evaluate(event);
}

std::vector<model::DetectionAlert> PipelineDetector::evaluate_with_history(
    const model::SecurityEvent& event, const std::vector<model::SecurityEvent>& prior_events) {
  return pipeline_.evaluate_with_history(event, prior_events);
}

StandaloneDetectionWorker::StandaloneDetectionWorker(const StandaloneStore& store,
                                                     EventDetector& detector, WorkerConfig config)
    : store_(store),
      detector_(detector),
      historical_(dynamic_cast<HistoricalEventDetector*>(&detector)),
      config_(std::move(config)) {
  const size_t length = code_point_length(config_.detector_version);
  if (length < 1 || length > 128) {
    throw ValueError("detector_version must contain between 1 and 128 characters");
  }
  if (config_.retry_delay_seconds < 0 || config_.retry_delay_seconds > 3600) {
    throw ValueError("retry_delay_seconds must be between 0 and 3600");
  }
}

int64_t StandaloneDetectionWorker::retry_delay_seconds(int64_t attempts) const {
  const int64_t exponent = std::clamp<int64_t>(attempts - 1, 0, 10);
  return std::min<int64_t>(config_.retry_delay_seconds << exponent, 86400);
}

// A pass runs on one connection in three steps: the lease commits on its
// own, so other workers see it at once; every leased event and its history
// are then read in one read transaction and evaluated; and every job's
// outcome is committed in one write transaction, each job inside a savepoint
// so that one job's failed write is undone alone and recorded as its
// failure. Histories come from stored events only, never from the pass's
// alerts, so reading them all before writing anything changes no result.
std::unique_ptr<StandaloneStoreSession> StandaloneDetectionWorker::take_session() {
  {
    std::lock_guard lock(sessions_mutex_);
    while (!idle_sessions_.empty()) {
      std::unique_ptr<StandaloneStoreSession> session = std::move(idle_sessions_.back());
      idle_sessions_.pop_back();
      if (session->opened_on_current_file()) return session;
    }
  }
  return std::make_unique<StandaloneStoreSession>(store_);
}

void StandaloneDetectionWorker::return_session(std::unique_ptr<StandaloneStoreSession> session) {
  std::lock_guard lock(sessions_mutex_);
  idle_sessions_.push_back(std::move(session));
}

std::vector<std::string> StandaloneDetectionWorker::active_tenant_ids() {
  std::unique_ptr<StandaloneStoreSession> session = take_session();
  std::vector<std::string> ids = session->active_tenant_ids();
  return_session(std::move(session));
  return ids;
}

WorkerRunResult StandaloneDetectionWorker::run_once(const std::string& tenant_id,
                                                    const std::string& worker_id,
                                                    const Timestamp& now, int64_t limit) {
  WorkerRunResult result;
  std::unique_ptr<StandaloneStoreSession> kept = take_session();
  StandaloneStoreSession& session = *kept;
  std::vector<JobLease> leases;
  {
    std::lock_guard lock(caches_mutex_);
    ReadyJobCache& cache = ready_caches_[tenant_id];
    try {
      {
        sqlite::Transaction snapshot(session.connection(), /*immediate=*/false);
        session.catch_up(cache, tenant_id, limit);
        snapshot.commit();
      }
      sqlite::Transaction transaction(session.connection());
      leases = session.lease_jobs(tenant_id, worker_id, limit, now, config_.lease_seconds, &cache);
      // The pass's outcome commit flushes the log, and with it this lease;
      // a flush of its own cost as much as the rest of a pass of 25 jobs.
      // A power cut in between loses only the lease: the jobs are pending
      // again as they were before it, and are taken by the next pass.
      store_.database().commit_leaving_flush(transaction);
    } catch (...) {
      cache.invalidate();
      throw;
    }
  }
  result.leased = static_cast<int64_t>(leases.size());
  if (leases.empty()) {
    return_session(std::move(kept));
    return result;
  }

  struct Outcome {
    std::vector<model::DetectionAlert> alerts;
    std::optional<std::string> error;
  };
  std::vector<Outcome> outcomes(leases.size());
  {
    sqlite::Transaction snapshot(session.connection(), /*immediate=*/false);
    for (size_t i = 0; i < leases.size(); ++i) {
      try {
        const std::optional<model::SecurityEvent> event =
            session.load_event(tenant_id, leases[i].event_id);
        if (!event) throw Error("leased detection event is missing");
        if (historical_) {
          outcomes[i].alerts = historical_->evaluate_with_history(
              *event, session.load_detection_history(tenant_id, *event));
        } else {
          outcomes[i].alerts = detector_.evaluate(*event);
        }
      } catch (const std::exception& failure) {
        outcomes[i].error = failure.what();
      }
    }
    snapshot.commit();
  }

  sqlite::Transaction transaction(session.connection());
  for (size_t i = 0; i < leases.size(); ++i) {
    const JobLease& lease = leases[i];
    Outcome& outcome = outcomes[i];
    if (!outcome.error) {
      try {
        sqlite::Savepoint unit(session.connection());
        const AlertPersistenceResult persisted = session.persist_alerts_and_complete_job(
            tenant_id, lease.job_id, worker_id, outcome.alerts, now, config_.rule_versions,
            config_.detector_version, config_.rule_digests, config_.rule_snapshots);
        unit.release();
        ++result.succeeded;
        result.alerts_inserted += persisted.inserted_alerts;
        continue;
      } catch (const std::exception& failure) {
        outcome.error = failure.what();
      }
      // SQLite abandons the whole transaction on some errors (an I/O error,
      // a full disk): every earlier job's outcome went with it, and anything
      // written now would run in autocommit, outside the pass. The leases
      // stay as they are and expire, so the jobs run again.
      if (!session.connection().in_transaction()) {
        throw Error("detection pass transaction was abandoned: " + *outcome.error);
      }
    }
    const JobTransition transition =
        session.fail_job(tenant_id, lease.job_id, worker_id, now, *outcome.error,
                         config_.max_attempts, retry_delay_seconds(lease.attempts));
    if (!session.connection().in_transaction())
      throw Error("detection pass transaction was abandoned");
    if (!transition.changed) continue;  // another worker owns the job now
    if (transition.status == JobStatus::kDead) {
      ++result.dead;
    } else {
      ++result.retried;
    }
  }
  store_.database().commit_then_flush(transaction);
  return_session(std::move(kept));
  return result;
}

StandaloneWorkerSupervisor::StandaloneWorkerSupervisor(const StandaloneStore& store,
                                                       StandaloneDetectionWorker& worker,
                                                       double interval_seconds,
                                                       int64_t jobs_per_pass, Clock clock)
    : store_(store),
      worker_(worker),
      interval_seconds_(interval_seconds),
      jobs_per_pass_(jobs_per_pass),
      clock_(std::move(clock)),
      // A restarted appliance is a new lease owner.
      worker_id_("standalone-" + random_uuid4()) {
  if (!(interval_seconds >= 0.1 && interval_seconds <= 60)) {
    throw ValueError("worker interval must be between 0.1 and 60 seconds");
  }
  if (jobs_per_pass < 1) throw ValueError("jobs per pass must be positive");
}

StandaloneWorkerSupervisor::~StandaloneWorkerSupervisor() {
  stop();
  join();
}

std::vector<std::pair<std::string, WorkerRunResult>> StandaloneWorkerSupervisor::run_cycle() {
  return run_cycle(clock_());
}

std::vector<std::pair<std::string, WorkerRunResult>> StandaloneWorkerSupervisor::run_cycle(
    const Timestamp& now) {
  std::vector<std::pair<std::string, WorkerRunResult>> results;
  for (const std::string& tenant_id : worker_.active_tenant_ids()) {
    results.emplace_back(tenant_id, worker_.run_once(tenant_id, worker_id_, now, jobs_per_pass_));
  }
  std::lock_guard lock(mutex_);
  status_.last_cycle_at = now;
  status_.last_error.reset();
  return results;
}

bool StandaloneWorkerSupervisor::begin_running() {
  std::lock_guard lock(mutex_);
  if (status_.running) return false;
  status_.running = true;
  stop_requested_ = false;
  return true;
}

void StandaloneWorkerSupervisor::run() {
  if (begin_running()) loop();
}

void StandaloneWorkerSupervisor::start() {
  if (!begin_running()) return;
  join();  // a loop that ended on its own leaves a finished thread behind
  background_ = std::thread([this] { loop(); });
}

void StandaloneWorkerSupervisor::stop() {
  std::lock_guard lock(mutex_);
  if (!status_.running) return;
  stop_requested_ = true;
  wake_.notify_all();
}

void StandaloneWorkerSupervisor::join() {
  if (background_.joinable() && background_.get_id() != std::this_thread::get_id()) {
    background_.join();
  }
}

SupervisorStatus StandaloneWorkerSupervisor::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void StandaloneWorkerSupervisor::loop() {
  name_this_thread("vh-supervisor");
  const auto interval = std::chrono::duration<double>(interval_seconds_);
  std::unique_lock lock(mutex_);
  while (!stop_requested_) {
    lock.unlock();
    // Each cycle on its own thread, so that the database work never runs on
    // the thread that owns the loop (in the appliance, the server's).
    bool queue_full = false;
    std::optional<std::string> error;
    std::thread cycle([&] {
      name_this_thread("vh-detect");
      try {
        for (const auto& [tenant, result] : run_cycle()) {
          if (result.leased >= jobs_per_pass_) queue_full = true;
        }
      } catch (const std::exception& failure) {
        error = std::string(first_code_points(failure.what(), 500));
      } catch (...) {
        error = "detection cycle failed";
      }
    });
    cycle.join();
    lock.lock();
    if (error) status_.last_error = std::move(error);
    if (stop_requested_ || queue_full) continue;
    wake_.wait_for(lock, interval, [this] { return stop_requested_; });
  }
  status_.running = false;
  stop_requested_ = false;
}

}  // namespace varnholt::appliance
