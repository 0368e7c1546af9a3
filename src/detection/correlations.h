// The built-in decision and the four stateful correlations.
//
// Correlations come in two forms. The in-memory detectors remember what they
// have seen, in arrival order, for as long as they live (the local scan). The
// history form keeps nothing: the caller hands it the prior events and it
// decides in event time (the appliance worker). Where the two differ they
// differ on purpose: the in-memory bulk detector counts an access without
// `bytes` as 0 bytes and prunes only from the front of its queue; the history
// form skips such accesses and ignores entries later than the event.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detection/compiled_detections.h"
#include "model/records.h"

namespace varnholt::detection {

std::vector<model::DetectionAlert> evaluate_builtin_stateless_event(
    const model::SecurityEvent& event);

class StatefulDetector {
 public:
  virtual ~StatefulDetector() = default;
  // An alert, or none. Events of another type or with missing or malformed
  // values are ignored and leave the state unchanged.
  virtual std::optional<model::DetectionAlert> evaluate(const model::SecurityEvent& event) = 0;
};

// Sums stay exact far beyond 64 bits; a truncated value outside even that
// range is clamped rather than overflowing.
__extension__ typedef __int128 ByteCount;

class BulkAccessDetector : public StatefulDetector {
 public:
  explicit BulkAccessDetector(const StatefulCorrelationSpec& spec);
  std::optional<model::DetectionAlert> evaluate(const model::SecurityEvent& event) override;

 private:
  struct Entry {
    int64_t micros;
    ByteCount bytes;
  };
  struct Queue {
    std::deque<Entry> entries;
    ByteCount sum = 0;  // kept with the queue so that each event costs O(1)
  };
  const StatefulCorrelationSpec& spec_;
  std::unordered_map<std::string, Queue> by_actor_;
};

class ImpossibleTravelDetector : public StatefulDetector {
 public:
  explicit ImpossibleTravelDetector(const StatefulCorrelationSpec& spec);
  std::optional<model::DetectionAlert> evaluate(const model::SecurityEvent& event) override;

 private:
  struct Login {
    int64_t micros;
    double latitude;
    double longitude;
  };
  const StatefulCorrelationSpec& spec_;
  std::unordered_map<std::string, Login> last_by_actor_;
};

class CredentialStuffingDetector : public StatefulDetector {
 public:
  explicit CredentialStuffingDetector(const StatefulCorrelationSpec& spec);
  std::optional<model::DetectionAlert> evaluate(const model::SecurityEvent& event) override;

 private:
  struct Entry {
    int64_t micros;
    std::string folded_actor;
  };
  struct Queue {
    std::deque<Entry> entries;
    std::unordered_map<std::string, size_t> actor_counts;  // distinct accounts in the queue
  };
  const StatefulCorrelationSpec& spec_;
  std::unordered_map<std::string, Queue> by_source_;
};

class SessionReplayDetector : public StatefulDetector {
 public:
  explicit SessionReplayDetector(const StatefulCorrelationSpec& spec);
  std::optional<model::DetectionAlert> evaluate(const model::SecurityEvent& event) override;

 private:
  struct Use {
    int64_t micros;
    std::string source_ip;
  };
  const StatefulCorrelationSpec& spec_;
  std::unordered_map<std::string, Use> last_by_session_;
};

// The history form: zero or one alert for `event`, decided from the prior
// events (tenant isolation is the caller's; this filters again by type,
// actor or address and time).
std::vector<model::DetectionAlert> evaluate_stateful_event(
    const model::SecurityEvent& event, const std::vector<model::SecurityEvent>& prior_events);

// Whether a `session_id_hash` is long enough to correlate on: at least 12
// code points. The in-process detector and the store's history lookup both
// ask this, so an event is a replay candidate on one route exactly when it
// is on the other.
bool is_correlatable_session_hash(std::string_view hash);

// Great-circle distance in km between two points given in degrees.
double haversine_km(double latitude1, double longitude1, double latitude2, double longitude2);

}  // namespace varnholt::detection
