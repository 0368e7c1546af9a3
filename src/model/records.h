// The records shared by the collector, the appliance and the local commands.
//
// Every record validates all of its fields when it is built, from values
// (`validated`) or from JSON (`from_json`), and fails with a ValueError that
// names each failing field. Reading JSON ignores keys that are not fields.
// The JSON form lists the fields in declaration order, absent optional
// values as null and timestamps in record form ("...T09:00:00Z").
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timestamp.h"

namespace varnholt::model {

// The current time in UTC; the default of every "now" field.
inline Timestamp utc_now() {
  return Timestamp::now_utc();
}

enum class Severity { INFO, LOW, MEDIUM, HIGH, CRITICAL };
std::string_view to_text(Severity severity);
// Reads the value text ("informational", "low", ...). Throws ValueError.
Severity parse_severity(std::string_view text);

enum class ControlStatus { HEALTHY, DEGRADED, FAILED };
std::string_view to_text(ControlStatus status);
ControlStatus parse_control_status(std::string_view text);

// One security agent that an endpoint is expected to run.
struct AgentDefinition {
  std::string agent_id;
  std::string display_name;
  std::vector<std::string> process_names;
  std::vector<std::string> install_paths;
  std::optional<std::string> heartbeat_path;
  int64_t heartbeat_max_age_seconds = 900;

  void validate() const;
  Json to_json() const;
  static AgentDefinition from_json(const Json& value);
};

// Observed state of an endpoint, so that checks can be fed fixed observations.
struct EndpointSnapshot {
  std::string hostname;
  std::string platform;
  Timestamp observed_at = utc_now();
  std::set<std::string> running_processes;
  std::set<std::string> existing_paths;
  std::map<std::string, double> file_modified_epoch;

  void validate() const {}
  Json to_json() const;
  static EndpointSnapshot from_json(const Json& value);
};

// The verdict on one agent.
struct ControlFinding {
  std::string agent_id;
  std::string display_name;
  ControlStatus status = ControlStatus::FAILED;
  bool installed = false;
  bool running = false;
  std::optional<int64_t> heartbeat_age_seconds;
  std::vector<std::string> evidence;
  std::string recommended_action;
  Timestamp checked_at = utc_now();

  void validate() const {}
  Json to_json() const;
  static ControlFinding from_json(const Json& value);
};

// The result of one control-assurance run.
struct ControlReport {
  std::string hostname;
  std::string platform;
  std::vector<ControlFinding> findings;
  Timestamp generated_at = utc_now();

  size_t failed_count() const;
  size_t degraded_count() const;

  void validate() const {}
  Json to_json() const;
  static ControlReport from_json(const Json& value);
};

// One normalized security event: the unit of ingestion, storage and
// detection. `timestamp` is event time; detections order and window by it.
struct SecurityEvent {
  std::string event_id;
  std::string event_type;
  Timestamp timestamp;
  std::string actor;
  std::optional<std::string> source_ip;  // any text, not validated as an address
  std::optional<std::string> target;
  std::optional<std::string> device_id;
  Json attributes = Json::object();

  void validate() const;
  Json to_json() const;
  // The compact JSON form, written directly (no intermediate document).
  std::string to_compact_json() const;
  static SecurityEvent from_json(const Json& value);
  // Parses and validates one JSON document. Throws ValueError.
  static SecurityEvent from_json_text(std::string_view text);
  // The same through an intermediate document. from_json_text takes this
  // route for any text that is not a well-formed event, and the direct
  // reader it uses otherwise is tested against it.
  static SecurityEvent from_json_text_via_document(std::string_view text);
};

// One alert raised by a detection for one event.
struct DetectionAlert {
  std::string alert_id;
  std::string rule_id;
  std::string title;
  Severity severity = Severity::MEDIUM;
  std::string event_id;
  std::string actor;
  std::vector<std::string> reasons;
  std::vector<std::string> tags;
  Timestamp created_at = utc_now();

  void validate() const {}
  Json to_json() const;
  // The compact JSON form, written directly (no intermediate document).
  std::string to_compact_json() const;
  static DetectionAlert from_json(const Json& value);
};

// The result of a local scan.
struct ScanResult {
  int64_t events_processed = 0;
  std::vector<DetectionAlert> alerts;
  Timestamp generated_at = utc_now();

  void validate() const {}
  Json to_json() const;
  // indented_json(to_json()), written directly: a scan prints tens of
  // thousands of alerts, and the document alone took a tenth of its work.
  void write_indented_json(std::ostream& out) const;
  static ScanResult from_json(const Json& value);
};

// Writes the same text as ScanResult::write_indented_json while the alerts
// are still coming, without holding them: each is formatted as it arrives
// and kept in an anonymous temporary file until the count is known, which
// the answer names first. Throws OsError when the file fails.
class ScanAnswerWriter {
 public:
  ScanAnswerWriter();
  ~ScanAnswerWriter();
  ScanAnswerWriter(const ScanAnswerWriter&) = delete;
  ScanAnswerWriter& operator=(const ScanAnswerWriter&) = delete;

  void add(const DetectionAlert& alert);
  int64_t alerts() const { return alerts_; }
  void finish(std::ostream& out, int64_t events_processed, const Timestamp& generated_at);

 private:
  static constexpr size_t kChunk = 1 << 16;
  void spill();

  std::FILE* spill_;
  std::string pending_;
  int64_t alerts_ = 0;
};

// Builds a record from values: validates it and hands it back.
template <typename Record>
Record validated(Record record) {
  record.validate();
  return record;
}

}  // namespace varnholt::model
