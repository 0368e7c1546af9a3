// The detections compiled into the program: one built-in decision over
// control-status events and four stateful correlations, described by
// portable contracts whose digests the appliance stores as provenance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "model/records.h"

namespace varnholt::detection {

struct BuiltinOutcome {
  std::string value;
  std::string title;
  model::Severity severity;
};

struct BuiltinDetectionSpec {
  std::string rule_id;
  int64_t rule_version;
  std::string event_type;
  std::string attribute;  // the attribute that decides
  std::vector<BuiltinOutcome> outcomes;
  std::vector<std::string> tags;
};

struct StatefulCorrelationSpec {
  std::string rule_id;
  int64_t rule_version;
  std::string title;
  model::Severity severity;
  std::vector<std::string> tags;
  std::string event_type;
  std::optional<int64_t> window_minutes;
  std::optional<int64_t> event_threshold;
  std::optional<int64_t> distinct_threshold;
  std::optional<int64_t> byte_threshold;
  std::optional<double> maximum_speed_kph;
};

const std::vector<BuiltinDetectionSpec>& builtin_detections();
const std::vector<StatefulCorrelationSpec>& stateful_correlations();

// The correlation that handles this event type, if any (at most one does).
const StatefulCorrelationSpec* stateful_correlation_for_event(std::string_view event_type);

Json canonical_builtin_detections();
Json canonical_stateful_correlations();
// "sha256:" and the hex SHA-256 of the canonical JSON of the payload.
std::string canonical_contract_digest(const Json& payload);

struct RuleProvenance {
  std::string rule_version;  // decimal text
  std::string digest;
  std::string snapshot;      // canonical JSON of the contract; the digest covers exactly this
};

// Rule id to provenance: built-ins first, then correlations in table order.
std::vector<std::pair<std::string, RuleProvenance>> canonical_non_sigma_provenance();

// The portable occurrence id: 32 hex digits of the SHA-256 of the compact
// JSON array ["varnholt-alert",1,tenant,rule,event].
std::string alert_fingerprint_v1(std::string_view tenant_id, std::string_view rule_id, std::string_view event_id);

// First 20 hex digits of the SHA-256 of "{scope}:{event_id}": every alert id.
std::string alert_id_for(std::string_view scope, std::string_view event_id);

}  // namespace varnholt::detection
