// The appliance's event store, and the session the detection worker runs its
// passes over (the job queue's own types are in job_queue.h).
//
// Ingestion writes each new event together with its pending job in one
// transaction; the detection worker leases jobs, reads each event with the
// event-time history its correlation needs, and commits alerts, cases and the
// job's success together. Every operation of StandaloneStore opens its own
// connection (a StandaloneStoreSession runs several over one, for the
// worker's passes), and every read-then-write runs inside one BEGIN IMMEDIATE
// transaction, so ownership checks and the writes they guard see the same
// rows.
//
// Timestamps are stored as canonical UTC text (utc_text), so SQL compares
// them as text and window bounds are computed here, to the microsecond.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "appliance/data/database.h"
#include "appliance/data/job_queue.h"
#include "base/error.h"
#include "base/timestamp.h"
#include "model/records.h"

namespace varnholt::appliance {

// Canonical database text of an instant: UTC, six fraction digits, "Z".
// A timestamp without an offset fails with ValueError("timestamps must be
// timezone-aware").
std::string utc_text(const Timestamp& timestamp);
// Reads canonical (or any ISO 8601 text with an offset) back as UTC.
Timestamp parse_utc(std::string_view text);

// The event's canonical form: record JSON without absent top-level optional
// fields, keys sorted at every depth, compact, non-ASCII escaped. Its
// SHA-256 is the event's payload_sha256.
std::string canonical_event_json(const model::SecurityEvent& event);
// Hex SHA-256 of "{tenant_id}:detect:{event_id}:v1".
std::string detection_job_id(std::string_view tenant_id, std::string_view event_id);
// Hex SHA-256 of the compact JSON ["varnholt-case",1,tenant,rule,[kind,entity]],
// where the entity is the event's device or else the case-folded actor.
std::string case_semantic_key(std::string_view tenant_id, std::string_view rule_id,
                              const std::optional<std::string>& device_id, std::string_view actor);

// An event id already stored for the tenant with a different payload.
class EventIdentityConflict : public ValueError {
 public:
  using ValueError::ValueError;
};

struct IngestResult {
  bool accepted;  // true when the event was new
  std::string event_id;
  std::string job_id;
};

struct AlertPersistenceResult {
  int64_t inserted_alerts;
  JobStatus job_status;
};

class StandaloneStore;

// Store operations over one connection. A detection pass reads all its
// events and histories in one read transaction and commits every job's
// outcome in one write transaction, paying for one connection and one
// flushed commit instead of two of each per job. The operations open no
// transaction of their own: writes need the caller's immediate transaction.
// Statements are prepared once per session. Not shared between threads.
class StandaloneStoreSession {
 public:
  explicit StandaloneStoreSession(const StandaloneStore& store);

  sqlite::Connection& connection() { return connection_; }
  // Whether the database name still stands for the file this session has
  // open; throws as connect() does when the file is no longer trusted. A
  // session kept between operations is checked with this before each one.
  bool opened_on_current_file() const;

  std::vector<std::string> active_tenant_ids();
  std::optional<model::SecurityEvent> load_event(const std::string& tenant_id,
                                                 const std::string& event_id);
  std::vector<model::SecurityEvent> load_detection_history(const std::string& tenant_id,
                                                           const model::SecurityEvent& event,
                                                           int64_t limit = 10000);
  AlertPersistenceResult persist_alerts_and_complete_job(
      const std::string& tenant_id, const std::string& job_id, const std::string& worker_id,
      const std::vector<model::DetectionAlert>& alerts, const Timestamp& now,
      const std::map<std::string, std::string>& rule_versions, const std::string& detector_version,
      const std::map<std::string, std::string>& rule_digests = {},
      const std::map<std::string, std::string>& rule_snapshots = {});
  // With a cache, the same leases as without one, found without sorting the
  // whole backlog; the cache must be used with one tenant only.
  std::vector<JobLease> lease_jobs(const std::string& tenant_id, const std::string& worker_id,
                                   int64_t limit, const Timestamp& now, int64_t lease_seconds,
                                   ReadyJobCache* cache = nullptr);
  // Brings `cache` up to date with the jobs added since it last looked, in
  // the caller's read transaction, so that a lease of up to `limit` jobs made
  // with it next, under the write lock, has only the jobs added in between to
  // bring in. Under a burst of ingests that is thousands of rows a pass; and
  // a cache with too few jobs left before its bound is rebuilt here, which
  // sorts the whole backlog. Writers would otherwise wait for both. A lease
  // catches up, and rebuilds, by itself without it.
  void catch_up(ReadyJobCache& cache, const std::string& tenant_id, int64_t limit);
  JobTransition complete_job(const std::string& tenant_id, const std::string& job_id,
                             const std::string& worker_id, const Timestamp& now);
  JobTransition fail_job(const std::string& tenant_id, const std::string& job_id,
                         const std::string& worker_id, const Timestamp& now, std::string_view error,
                         int64_t max_attempts, int64_t retry_delay_seconds);

 private:
  // The statement for `sql`, prepared on first use and reset for binding.
  // `sql` must be a string literal: the cache keeps the view.
  sqlite::Statement& statement(std::string_view sql);
  struct JobRow {
    JobStatus status;
    int64_t attempts;
    std::optional<std::string> owner;
  };
  std::optional<JobRow> read_job(const std::string& tenant_id, const std::string& job_id);
  std::vector<std::string> ready_job_ids(const std::string& tenant_id, const std::string& now_text,
                                         int64_t limit, ReadyJobCache* cache);
  void rebuild(ReadyJobCache& cache, const std::string& tenant_id);
  bool refresh(ReadyJobCache& cache, const std::string& tenant_id);
  std::optional<std::vector<std::string>> cached_ready_job_ids(ReadyJobCache& cache,
                                                               const std::string& tenant_id,
                                                               const std::string& now_text,
                                                               int64_t limit);

  const StandaloneDatabase& database_;
  StandaloneDatabase::FileIdentity file_;
  sqlite::Connection connection_;
  // Declared after the connection, so statements are finalised before it closes.
  std::unordered_map<std::string_view, std::unique_ptr<sqlite::Statement>> statements_;
};

class StandaloneStore {
 public:
  // The database must outlive the store.
  explicit StandaloneStore(const StandaloneDatabase& database) : database_(database) {}

  const StandaloneDatabase& database() const { return database_; }

  void create_tenant(const std::string& tenant_id, const std::string& slug,
                     const std::string& display_name, const Timestamp& now) const;
  std::vector<std::string> active_tenant_ids() const;
  void register_device(const std::string& tenant_id, const std::string& device_id,
                       const std::string& display_name, const std::string& platform,
                       const Timestamp& now) const;
  void register_device_credential(const std::string& credential_id, const std::string& tenant_id,
                                  const std::string& device_id, const std::string& name,
                                  const std::string& secret_ciphertext,
                                  const std::string& secret_iv, const Timestamp& created_at,
                                  const Timestamp& expires_at) const;

  // Stores the event and its pending job unless the id is already stored
  // with the same payload (a resend). Throws EventIdentityConflict when the
  // stored payload differs.
  IngestResult ingest_event(const std::string& tenant_id, const model::SecurityEvent& event,
                            const Timestamp& received_at) const;
  // The same for a batch of 1 to 1000 events, all or nothing; results in
  // input order.
  std::vector<IngestResult> ingest_events(const std::string& tenant_id,
                                          const std::vector<model::SecurityEvent>& events,
                                          const Timestamp& received_at) const;

  std::optional<model::SecurityEvent> load_event(const std::string& tenant_id,
                                                 const std::string& event_id) const;

  // The prior events the event's correlation decides from, in decision
  // order; empty for event types without a correlation. The event itself is
  // never part of its history.
  std::vector<model::SecurityEvent> load_detection_history(const std::string& tenant_id,
                                                           const model::SecurityEvent& event,
                                                           int64_t limit = 10000) const;

  // Writes the alerts (with provenance), opens or joins their cases and
  // marks the job succeeded, all in one transaction. Throws
  // LeaseOwnershipError unless `worker_id` holds an unexpired lease.
  AlertPersistenceResult persist_alerts_and_complete_job(
      const std::string& tenant_id, const std::string& job_id, const std::string& worker_id,
      const std::vector<model::DetectionAlert>& alerts, const Timestamp& now,
      const std::map<std::string, std::string>& rule_versions, const std::string& detector_version,
      const std::map<std::string, std::string>& rule_digests = {},
      const std::map<std::string, std::string>& rule_snapshots = {}) const;

  // Leases up to `limit` ready jobs (pending or retry and available, or
  // leased with an expired lease), ordered by their event's time.
  std::vector<JobLease> lease_jobs(const std::string& tenant_id, const std::string& worker_id,
                                   int64_t limit, const Timestamp& now,
                                   int64_t lease_seconds) const;
  // Both change nothing (changed false) unless `worker_id` holds the job's
  // lease; the lease's expiry is not consulted.
  JobTransition complete_job(const std::string& tenant_id, const std::string& job_id,
                             const std::string& worker_id, const Timestamp& now) const;
  JobTransition fail_job(const std::string& tenant_id, const std::string& job_id,
                         const std::string& worker_id, const Timestamp& now, std::string_view error,
                         int64_t max_attempts, int64_t retry_delay_seconds) const;

  std::optional<JobStatus> job_status(const std::string& tenant_id,
                                      const std::string& job_id) const;
  // Every status, zero when absent.
  std::map<JobStatus, int64_t> job_counts(const std::string& tenant_id) const;

 private:
  const StandaloneDatabase& database_;
};

}  // namespace varnholt::appliance
