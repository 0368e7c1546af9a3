#include "appliance/data/job_queue.h"

#include <algorithm>

#include "appliance/data/store.h"
#include "base/unicode.h"

namespace varnholt::appliance {

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;

}  // namespace

std::string_view to_text(JobStatus status) {
  switch (status) {
    case JobStatus::kPending:
      return "pending";
    case JobStatus::kLeased:
      return "leased";
    case JobStatus::kRetry:
      return "retry";
    case JobStatus::kSucceeded:
      return "succeeded";
    case JobStatus::kDead:
      return "dead";
  }
  return "dead";
}

JobStatus parse_job_status(std::string_view text) {
  for (JobStatus status : {JobStatus::kPending, JobStatus::kLeased, JobStatus::kRetry,
                           JobStatus::kSucceeded, JobStatus::kDead}) {
    if (to_text(status) == text) return status;
  }
  throw ValueError("unknown detection job status");
}

namespace {

// Columns 0 to 6 of every ready-job query below.
ReadyJobKey ready_key(sqlite::Statement& row) {
  return {row.text(5), row.text(6), row.text(4), row.text(0)};
}

}  // namespace

void ReadyJobCache::invalidate() {
  built_ = false;
}

// Ready jobs are gathered by three range scans of the ready index, one per
// leasable status, so that terminal jobs, which are nearly all of the table
// in a running appliance, are never visited. Without a cache, every ready
// job is joined with its event and sorted.
std::vector<std::string> StandaloneStoreSession::ready_job_ids(const std::string& tenant_id,
                                                               const std::string& now_text,
                                                               int64_t limit,
                                                               ReadyJobCache* cache) {
  if (cache) {
    if (auto ids = cached_ready_job_ids(*cache, tenant_id, now_text, limit)) return *ids;
  }
  sqlite::Statement& ready = statement(
      "SELECT j.job_id FROM ("
      " SELECT job_id, event_id, created_at FROM detection_jobs INDEXED BY "
      "idx_detection_jobs_ready"
      "  WHERE tenant_id = ?1 AND status = 'pending' AND available_at <= ?2"
      " UNION ALL"
      " SELECT job_id, event_id, created_at FROM detection_jobs INDEXED BY "
      "idx_detection_jobs_ready"
      "  WHERE tenant_id = ?1 AND status = 'retry' AND available_at <= ?2"
      " UNION ALL"
      " SELECT job_id, event_id, created_at FROM detection_jobs INDEXED BY "
      "idx_detection_jobs_ready"
      "  WHERE tenant_id = ?1 AND status = 'leased' AND lease_expires_at <= ?2"
      ") AS j JOIN events e ON e.tenant_id = ?1 AND e.event_id = j.event_id"
      " ORDER BY e.occurred_at, e.received_at, j.created_at, j.job_id LIMIT ?3");
  ready.bind(1, tenant_id).bind(2, now_text).bind(3, limit);
  std::vector<std::string> job_ids;
  while (ready.step()) job_ids.push_back(ready.text(0));
  ready.reset();
  return job_ids;
}

void StandaloneStoreSession::rebuild(ReadyJobCache& cache, const std::string& tenant_id) {
  cache.entries_.clear();
  cache.bound_.reset();
  cache.tenant_id_ = tenant_id;
  // The newest row first: a job inserted after this read is brought in by
  // the next refresh, never lost between the two.
  sqlite::Statement& newest =
      statement("SELECT rowid, job_id FROM detection_jobs ORDER BY rowid DESC LIMIT 1");
  cache.last_rowid_ = 0;
  cache.last_job_id_.clear();
  if (newest.step()) {
    cache.last_rowid_ = newest.integer(0);
    cache.last_job_id_ = newest.text(1);
  }
  newest.reset();
  // Pending jobs whatever their availability: one that becomes available
  // later must already be in place.
  sqlite::Statement& pending = statement(
      "SELECT j.job_id, j.event_id, j.status, j.available_at, j.created_at, e.occurred_at,"
      " e.received_at FROM detection_jobs j INDEXED BY idx_detection_jobs_ready"
      " JOIN events e ON e.tenant_id = j.tenant_id AND e.event_id = j.event_id"
      " WHERE j.tenant_id = ?1 AND j.status = 'pending'"
      " ORDER BY e.occurred_at, e.received_at, j.created_at, j.job_id LIMIT ?2");
  pending.bind(1, tenant_id).bind(2, static_cast<int64_t>(cache.capacity_ + 1));
  while (pending.step()) {
    if (cache.entries_.size() == cache.capacity_) {
      cache.bound_ = ready_key(pending);
      break;
    }
    cache.entries_.push_back({ready_key(pending), pending.text(1), pending.text(3)});
  }
  pending.reset();
  cache.built_ = true;
}

// Brings in the jobs inserted since the cache last looked. False when the
// newest row it saw is gone or replaced: SQLite may then hand out a rowid
// again, and only a rebuild is sure to see every job.
bool StandaloneStoreSession::refresh(ReadyJobCache& cache, const std::string& tenant_id) {
  if (cache.last_rowid_ > 0) {
    sqlite::Statement& seen = statement("SELECT job_id FROM detection_jobs WHERE rowid = ?1");
    seen.bind(1, cache.last_rowid_);
    const bool intact = seen.step() && seen.text(0) == cache.last_job_id_;
    seen.reset();
    if (!intact) return false;
  }
  sqlite::Statement& added = statement(
      "SELECT j.job_id, j.event_id, j.status, j.available_at, j.created_at, e.occurred_at,"
      " e.received_at, j.rowid, j.tenant_id FROM detection_jobs j"
      " JOIN events e ON e.tenant_id = j.tenant_id AND e.event_id = j.event_id"
      " WHERE j.rowid > ?1 ORDER BY j.rowid");
  added.bind(1, cache.last_rowid_);
  const size_t before = cache.entries_.size();
  while (added.step()) {
    cache.last_rowid_ = added.integer(7);
    cache.last_job_id_ = added.text(0);
    if (added.text(8) != tenant_id || added.text(2) != "pending") continue;
    ReadyJobKey key = ready_key(added);
    if (cache.bound_ && !(key < *cache.bound_)) continue;  // covered by the bound
    cache.entries_.push_back({std::move(key), added.text(1), added.text(3)});
  }
  added.reset();
  if (cache.entries_.size() != before) {
    auto by_key = [](const auto& a, const auto& b) { return a.key < b.key; };
    std::sort(cache.entries_.begin() + static_cast<std::ptrdiff_t>(before), cache.entries_.end(),
              by_key);
    // New jobs mostly sort after the cached ones: only the cached entries
    // beyond the first new key take part in the merge.
    const auto middle = cache.entries_.begin() + static_cast<std::ptrdiff_t>(before);
    std::inplace_merge(std::upper_bound(cache.entries_.begin(), middle, *middle, by_key), middle,
                       cache.entries_.end(), by_key);
    if (cache.entries_.size() > cache.capacity_) {
      cache.bound_ = cache.entries_[cache.capacity_].key;
      cache.entries_.resize(cache.capacity_);
    }
  }
  return true;
}

void StandaloneStoreSession::catch_up(ReadyJobCache& cache, const std::string& tenant_id,
                                      int64_t limit) {
  // The last lease's jobs still lead the cache; beyond them, fewer than a
  // lease's worth before the bound would make the next lease rebuild.
  const size_t enough = 2 * static_cast<size_t>(std::max<int64_t>(limit, 0));
  if (!cache.built_ || cache.tenant_id_ != tenant_id || !refresh(cache, tenant_id) ||
      (cache.bound_ && cache.entries_.size() < enough)) {
    rebuild(cache, tenant_id);
  }
}

// The first `limit` ready jobs, or nothing when the cache cannot prove them
// so. Every cached entry sorts before the bound, and so does every job
// taken here; retry and expired-lease jobs are read afresh each time.
std::optional<std::vector<std::string>> StandaloneStoreSession::cached_ready_job_ids(
    ReadyJobCache& cache, const std::string& tenant_id, const std::string& now_text,
    int64_t limit) {
  const size_t wanted = static_cast<size_t>(limit);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 || !cache.built_ || cache.tenant_id_ != tenant_id ||
        !refresh(cache, tenant_id)) {
      rebuild(cache, tenant_id);
    }
    std::vector<std::pair<ReadyJobKey, std::string>> candidates;  // key, job id

    // Cached pending jobs in order, each status read again: a job that is
    // no longer pending was taken by some worker and never returns to
    // pending, so it leaves the cache.
    sqlite::Statement& state =
        statement("SELECT status FROM detection_jobs WHERE tenant_id = ?1 AND job_id = ?2");
    // Only the entries read here can have changed; the rest stay as they are.
    size_t found = 0;
    auto kept = cache.entries_.begin();
    auto it = cache.entries_.begin();
    for (; it != cache.entries_.end() && found < wanted; ++it) {
      state.bind(1, tenant_id).bind(2, it->key.job_id);
      const bool pending = state.step() && state.text(0) == "pending";
      state.reset();
      if (!pending) continue;
      if (it->available_at <= now_text) {
        candidates.emplace_back(it->key, it->key.job_id);
        ++found;
      }
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    cache.entries_.erase(kept, it);

    sqlite::Statement& others = statement(
        "SELECT j.job_id, j.event_id, j.status, j.available_at, j.created_at, e.occurred_at,"
        " e.received_at FROM ("
        " SELECT job_id, event_id, status, available_at, created_at FROM detection_jobs"
        "  INDEXED BY idx_detection_jobs_ready"
        "  WHERE tenant_id = ?1 AND status = 'retry' AND available_at <= ?2"
        " UNION ALL"
        " SELECT job_id, event_id, status, available_at, created_at FROM detection_jobs"
        "  INDEXED BY idx_detection_jobs_ready"
        "  WHERE tenant_id = ?1 AND status = 'leased' AND lease_expires_at <= ?2"
        ") AS j JOIN events e ON e.tenant_id = ?1 AND e.event_id = j.event_id");
    others.bind(1, tenant_id).bind(2, now_text);
    while (others.step()) {
      ReadyJobKey key = ready_key(others);
      if (cache.bound_ && !(key < *cache.bound_)) continue;
      std::string job_id = key.job_id;
      candidates.emplace_back(std::move(key), std::move(job_id));
    }
    others.reset();

    std::sort(candidates.begin(), candidates.end());
    if (candidates.size() >= wanted || !cache.bound_) {
      std::vector<std::string> ids;
      for (size_t i = 0; i < candidates.size() && i < wanted; ++i) {
        ids.push_back(std::move(candidates[i].second));
      }
      return ids;
    }
    // Too few before the bound: the jobs beyond it may come next.
  }
  return std::nullopt;
}

std::vector<JobLease> StandaloneStoreSession::lease_jobs(const std::string& tenant_id,
                                                         const std::string& worker_id,
                                                         int64_t limit, const Timestamp& now,
                                                         int64_t lease_seconds,
                                                         ReadyJobCache* cache) {
  size_t worker_length = lenient_code_point_length(worker_id);
  if (worker_length < 1 || worker_length > 128) {
    throw ValueError("worker_id must contain between 1 and 128 characters");
  }
  if (limit < 1 || limit > 100) throw ValueError("lease limit must be between 1 and 100");
  if (lease_seconds < 5 || lease_seconds > 3600)
    throw ValueError("lease_seconds must be between 5 and 3600");
  std::string now_text = utc_text(now);
  Timestamp expires = now.to_utc().plus_micros(lease_seconds * kMicrosPerSecond);
  std::string expires_text = expires.utc_text();

  const std::vector<std::string> job_ids = ready_job_ids(tenant_id, now_text, limit, cache);
  std::vector<JobLease> leases;
  leases.reserve(job_ids.size());
  // An UPDATE with RETURNING builds a temporary table on every run; the
  // changed row is read back by its key instead.
  sqlite::Statement& take = statement(
      "UPDATE detection_jobs SET status = 'leased', attempts = attempts + 1, lease_owner = ?1,"
      " lease_expires_at = ?2, updated_at = ?3 WHERE tenant_id = ?4 AND job_id = ?5");
  sqlite::Statement& taken = statement(
      "SELECT event_id, attempts FROM detection_jobs WHERE tenant_id = ?1 AND job_id = ?2");
  for (const std::string& job_id : job_ids) {
    take.reset();
    take.bind(1, worker_id)
        .bind(2, expires_text)
        .bind(3, now_text)
        .bind(4, tenant_id)
        .bind(5, job_id)
        .run();
    if (connection_.changes() != 1) throw Error("detection job lease was not recorded");
    taken.reset();
    taken.bind(1, tenant_id).bind(2, job_id);
    if (!taken.step()) throw Error("detection job lease was not recorded");
    leases.push_back({tenant_id, job_id, taken.text(0), taken.integer(1), worker_id, expires});
  }
  take.reset();
  taken.reset();
  // The taken jobs stay in the cache: they lead it, and the next lease reads
  // their status first and drops them.
  return leases;
}

std::optional<StandaloneStoreSession::JobRow> StandaloneStoreSession::read_job(
    const std::string& tenant_id, const std::string& job_id) {
  sqlite::Statement& query = statement(
      "SELECT status, attempts, lease_owner FROM detection_jobs WHERE tenant_id = ?1 AND job_id = "
      "?2");
  query.bind(1, tenant_id).bind(2, job_id);
  std::optional<JobRow> row;
  if (query.step()) {
    row = JobRow{parse_job_status(query.text(0)), query.integer(1), query.optional_text(2)};
  }
  query.reset();
  return row;
}

JobTransition StandaloneStoreSession::complete_job(const std::string& tenant_id,
                                                   const std::string& job_id,
                                                   const std::string& worker_id,
                                                   const Timestamp& now) {
  std::string now_text = utc_text(now);
  std::optional<JobRow> row = read_job(tenant_id, job_id);
  if (!row) return {false, JobStatus::kDead, 0};
  if (row->status != JobStatus::kLeased || row->owner != worker_id)
    return {false, row->status, row->attempts};
  statement(
      "UPDATE detection_jobs SET status = 'succeeded', available_at = ?1, lease_owner = NULL,"
      " lease_expires_at = NULL, last_error = NULL, updated_at = ?1"
      " WHERE tenant_id = ?2 AND job_id = ?3 AND status = 'leased' AND lease_owner = ?4")
      .bind(1, now_text)
      .bind(2, tenant_id)
      .bind(3, job_id)
      .bind(4, worker_id)
      .run();
  if (connection_.changes() != 1) throw LeaseOwnershipError(kLeaseLost);
  return {true, JobStatus::kSucceeded, row->attempts};
}

JobTransition StandaloneStoreSession::fail_job(const std::string& tenant_id,
                                               const std::string& job_id,
                                               const std::string& worker_id, const Timestamp& now,
                                               std::string_view error, int64_t max_attempts,
                                               int64_t retry_delay_seconds) {
  if (max_attempts < 1 || max_attempts > 100)
    throw ValueError("max_attempts must be between 1 and 100");
  if (retry_delay_seconds < 0 || retry_delay_seconds > 86400) {
    throw ValueError("retry_delay_seconds must be between 0 and 86400");
  }
  std::string last_error(first_code_points(error, 1000));
  std::string now_text = utc_text(now);
  std::optional<JobRow> row = read_job(tenant_id, job_id);
  if (!row) return {false, JobStatus::kDead, 0};
  if (row->status != JobStatus::kLeased || row->owner != worker_id)
    return {false, row->status, row->attempts};
  JobStatus next = row->attempts >= max_attempts ? JobStatus::kDead : JobStatus::kRetry;
  std::string available =
      next == JobStatus::kDead
          ? now_text
          : now.to_utc().plus_micros(retry_delay_seconds * kMicrosPerSecond).utc_text();
  statement(
      "UPDATE detection_jobs SET status = ?1, available_at = ?2, lease_owner = NULL, "
      "lease_expires_at = NULL,"
      " last_error = ?3, updated_at = ?4"
      " WHERE tenant_id = ?5 AND job_id = ?6 AND status = 'leased' AND lease_owner = ?7")
      .bind(1, std::string(to_text(next)))
      .bind(2, available)
      .bind(3, last_error)
      .bind(4, now_text)
      .bind(5, tenant_id)
      .bind(6, job_id)
      .bind(7, worker_id)
      .run();
  if (connection_.changes() != 1) throw LeaseOwnershipError(kLeaseLost);
  return {true, next, row->attempts};
}

}  // namespace varnholt::appliance
