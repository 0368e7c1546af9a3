// The collector's durable local state in one SQLite file: outbound event
// batches (at-least-once delivery) tied to the enrollment they were
// collected under, batches held back from delivery (refused for good, or of
// an earlier enrollment), the last control snapshot's fingerprint,
// telemetry source positions, the retry circuits of the two polling
// operations, an in-progress credential rotation (identifiers only) and the
// time of the last authenticated exchange with the appliance.
//
// Every operation opens its own connection and runs in one transaction that
// commits when it returns and rolls back when it throws, so several
// processes may share the file; SQLite's locks serialise them, waiting up to
// five seconds. No credential secret or Access value is ever stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/timestamp.h"
#include "collector/santa.h"
#include "model/records.h"

namespace varnholt::sqlite {
class Connection;
}

namespace varnholt::protocol {
struct CredentialRotationMaterial;
}

namespace varnholt::collector {

struct OperationRetryState {
  int64_t consecutive_failures = 0;
  Timestamp retry_after;  // UTC
};

struct PendingCredentialRotation {
  std::string rotation_id;
  std::string predecessor_credential_id;
  std::string replacement_credential_id;

  friend bool operator==(const PendingCredentialRotation&,
                         const PendingCredentialRotation&) = default;
};

struct PendingBatch {
  std::string batch_id;
  std::vector<model::SecurityEvent> events;
};

struct PendingSummary {
  int64_t count = 0;
  bool lower_bound = false;  // more than `count` batches are queued
};

// The enrollment a spool's queue belongs to: the device at one appliance.
struct SpoolEnrollment {
  std::string device_id;
  std::string api_host;
  int64_t api_port = 0;
  friend bool operator==(const SpoolEnrollment&, const SpoolEnrollment&) = default;
};

// Batches kept on the Mac and never sent again: those the appliance refused
// for good, and those of an earlier enrollment.
struct HeldBackBatches {
  int64_t dead_lettered = 0;
  int64_t set_aside = 0;
};

// Permanent refusals of one batch after which it leaves the queue.
inline constexpr int64_t kRefusalsBeforeDeadLetter = 5;

struct CollectedBatch {
  std::optional<std::string> batch_id;  // the first batch; absent when nothing was written
  bool control_events_included = false;
  size_t batch_count = 0;
};

// What the appliance accepts in one ingest request.
inline constexpr size_t kMaxIngestEvents = 1000;
inline constexpr size_t kMaxIngestBodyBytes = 8'000'000;

// An event as the collector sends it: its record form without the optional
// top-level fields that are absent.
Json ingest_event_json(const model::SecurityEvent& event);
// Where to cut `events`, in order, into batches the appliance accepts: the
// end index of each batch. Each holds at most kMaxIngestEvents events and
// its ingest body at most kMaxIngestBodyBytes bytes.
std::vector<size_t> ingest_batch_ends(const std::vector<model::SecurityEvent>& events);

// Parameters of one retry back-off step.
struct RetryPolicy {
  int64_t initial_seconds = 60;
  int64_t maximum_seconds = 3600;
  double jitter_ratio = 0.2;
  std::string jitter_key;
};

// The jitter unit of a retry step: the first eight bytes of
// SHA-256("{jitter_key}:{operation}:{failures}") as a big-endian integer
// divided by 2^64 - 1, correctly rounded to the nearest double.
double retry_jitter_unit(const std::string& jitter_key, const std::string& operation,
                         int64_t failures);
// numerator / (2^64 - 1) rounded once to the nearest double, ties to even.
double digest_unit_fraction(uint64_t numerator);
// Python-style round(): to the nearest integer, ties to the even one.
int64_t round_half_even(double value);
// The delay in seconds of the `failures`-th consecutive failure.
int64_t retry_delay_seconds(const std::string& operation, int64_t failures,
                            const RetryPolicy& policy);

class AgentSpool {
 public:
  using Clock = std::function<Timestamp()>;

  // Creates the file and its tables when absent.
  explicit AgentSpool(std::string path, Clock clock = Timestamp::now_utc);

  const std::string& path() const { return path_; }

  // One batch with created_at now and no attempts.
  std::string enqueue(const std::vector<model::SecurityEvent>& events);

  // Queues a run's collection: the telemetry always, the control events only
  // when the snapshot changed or is due again after the previous one was
  // delivered. Split into batches the appliance accepts (ingest_batch_ends),
  // all written in one transaction, control events first. Throws ValueError for a naive `now` or an
  // interval outside 60 to 86400 seconds.
  CollectedBatch enqueue_collected(const std::vector<model::SecurityEvent>& control_events,
                                   const std::vector<model::SecurityEvent>& telemetry_events,
                                   const std::string& control_fingerprint,
                                   int64_t control_snapshot_interval_seconds, const Timestamp& now);

  // Oldest first; limit 1 to 100. A payload that no longer validates throws.
  std::vector<PendingBatch> pending(int64_t limit = 10);
  // Counts at most `cap` (1 to 100) batches without scanning the queue.
  PendingSummary pending_summary(int64_t cap = 100);
  // Deletes the batch (absent is fine) and releases the snapshot it carried.
  void acknowledge(const std::string& batch_id);
  void fail(const std::string& batch_id, const std::string& message);
  // The appliance refused the batch for good (it will answer the same every
  // time). Counts as a failure; at the kRefusalsBeforeDeadLetter-th refusal
  // the batch moves to the dead-letter table, so the batches behind it are
  // delivered. True when it moved.
  bool refuse(const std::string& batch_id, const std::string& message);

  // Ties the queue to `enrollment`. When the spool belonged to another one
  // (a re-enrollment under a new device or at another appliance), its
  // pending batches are set aside, kept but never sent, and its queue
  // state starts afresh; true then. A spool that never recorded an
  // enrollment is taken to be this one's.
  bool bind_enrollment(const SpoolEnrollment& enrollment);
  HeldBackBatches held_back();

  // `operation` is "delivery" or "action_polling".
  std::optional<OperationRetryState> retry_state(const std::string& operation);
  bool retry_ready(const std::string& operation, const Timestamp& now);
  OperationRetryState record_retry_failure(const std::string& operation, const Timestamp& now,
                                           int64_t initial_seconds, int64_t maximum_seconds,
                                           double jitter_ratio, const std::string& jitter_key);
  void clear_retry_state(const std::string& operation);

  std::optional<SourceCursor> source_cursor(const std::string& source_id);
  void save_source_cursor(const std::string& source_id, const SourceCursor& cursor);

  std::optional<PendingCredentialRotation> pending_credential_rotation();
  // Stores the identifiers only; the replacement secret never reaches disk.
  void record_credential_rotation(const protocol::CredentialRotationMaterial& material);
  // Deletes the row only when it belongs to `rotation_id`.
  void clear_credential_rotation(const std::string& rotation_id);

  // When a request signed with the device's credential last got an answer
  // the appliance meant (its rotation poll, an accepted batch, its action
  // list). Activation reads it to know that its first check-in really
  // reached the appliance: a run absorbs an unreachable one and exits 0.
  void record_appliance_contact(const Timestamp& at);
  std::optional<Timestamp> last_appliance_contact();

 private:
  std::string path_;
  Clock clock_;
  std::shared_ptr<sqlite::Connection> keeper_;
};

}  // namespace varnholt::collector
