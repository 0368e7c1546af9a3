// The durable detection-job queue: a job's states, its lease, and the
// ready-job cache a worker keeps between leases. Ingestion adds a pending job
// with every new event (store.cc); the worker's session leases, completes and
// fails them (job_queue.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timestamp.h"

namespace varnholt::appliance {

class StandaloneStoreSession;

// The worker no longer holds a current lease on the job.
class LeaseOwnershipError : public Error {
 public:
  using Error::Error;
};

inline constexpr const char* kLeaseLost = "worker does not own a current job lease";

enum class JobStatus { kPending, kLeased, kRetry, kSucceeded, kDead };
std::string_view to_text(JobStatus status);
JobStatus parse_job_status(std::string_view text);

struct JobLease {
  std::string tenant_id;
  std::string job_id;
  std::string event_id;
  int64_t attempts;  // counting this lease
  std::string lease_owner;
  Timestamp lease_expires_at;
};

struct JobTransition {
  bool changed;
  JobStatus status;
  int64_t attempts;
};

// The sort key of a ready job: its event's occurred_at and received_at, the
// job's created_at and job_id, each as stored.
struct ReadyJobKey {
  std::string occurred_at;
  std::string received_at;
  std::string created_at;
  std::string job_id;
  auto operator<=>(const ReadyJobKey&) const = default;
};

// One tenant's pending jobs in lease order, kept by a worker from one lease
// to the next so that a lease costs what it takes, not what the backlog
// holds: finding the oldest ready jobs means joining every ready job with its
// event, and a backlog of 100,000 jobs made each lease of 25 sort them all.
//
// The cache holds the first pending jobs in lease order, up to a capacity;
// every pending job it does not hold sorts at or after `bound`. A lease
// brings in the jobs inserted since the last one (rowids only grow while the
// newest row stays, which the cache checks), re-reads each candidate's
// status, and merges in the retry and expired-lease jobs, which are read
// afresh every time. When it cannot prove that its answer equals the full
// query's, it rebuilds itself, or finally runs the full query.
class ReadyJobCache {
 public:
  explicit ReadyJobCache(size_t capacity = 16384) : capacity_(capacity) {}
  // Forgets everything; the next lease rebuilds. Needed whenever the
  // transaction of a lease made with the cache does not commit.
  void invalidate();

 private:
  friend class StandaloneStoreSession;
  struct Entry {
    ReadyJobKey key;
    std::string event_id;
    std::string available_at;
  };
  size_t capacity_;
  bool built_ = false;
  std::string tenant_id_;
  std::deque<Entry> entries_;         // ascending; leases take from the front
  std::optional<ReadyJobKey> bound_;  // none: the cache holds every pending job
  int64_t last_rowid_ = 0;            // the newest job row seen, 0 for none
  std::string last_job_id_;
};

}  // namespace varnholt::appliance
