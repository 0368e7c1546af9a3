/*
 * Holds two fixed rule tables and derives JSON contracts, digests and ids from them. The tables
 * feed the event-type lookup directly; the contract builders turn each entry into JSON, which is
 * either listed whole or serialised and hashed as provenance. Both uses share the same builders,
 * so a listed contract and its digest describe the same fields. The alert id functions at the end
 * stand apart: they hash only their arguments and read no table.
 */
#include "detection/compiled_detections.h"

#include "base/digest.h"

namespace varnholt::detection {

using model::Severity;

const std::vector<BuiltinDetectionSpec>& builtin_detections() {
  // Built once on first use and never changed, so references into it stay valid until static
  // destruction at program exit.
  static const std::vector<BuiltinDetectionSpec> specs = {
      {"VH-CONTROL-001",
       1,
       "endpoint_control_status",
       "status",
       {{"failed", "Required endpoint security control failed", Severity::HIGH},
        {"degraded", "Endpoint security control degraded", Severity::MEDIUM}},
       {"control-assurance", "endpoint-security", "defense-evasion"}},
  };
  return specs;
}

const std::vector<StatefulCorrelationSpec>& stateful_correlations() {
  // The trailing values are positional: window in minutes, event threshold, distinct threshold,
  // byte threshold, maximum speed in km/h. VH-EDGE-002 therefore reads as 5 minutes, 20 events, 10
  // distinct values, with no byte or speed limit.
  static const std::vector<StatefulCorrelationSpec> specs = {
      {"VH-INSIDER-001", 1, "Unusual sensitive-data access volume", Severity::HIGH,
       {"insider-risk", "financial-data", "behavioral-analytics"}, "sensitive_data_access",
       15, 10, std::nullopt, 50000000, std::nullopt},
      {"VH-IDENTITY-001", 1, "Impossible-travel authentication", Severity::HIGH,
       {"identity", "account-takeover", "behavioral-analytics"}, "authentication_success",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, 900.0},
      {"VH-EDGE-002", 1, "Credential-stuffing pattern at the authentication edge", Severity::HIGH,
       {"edge-security", "credential-access", "account-takeover", "attack.t1110"}, "edge_auth_failure",
       5, 20, 10, std::nullopt, std::nullopt},
      {"VH-EDGE-003", 1, "Possible session replay across source addresses", Severity::HIGH,
       {"edge-security", "session-hijacking", "account-takeover"}, "edge_session_use",
       10, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  return specs;
}

// Returns the first match in table order, so a second entry with the same event type would never
// be reached. The pointer refers into the static table and must not be freed; it is null when no
// entry matches.
const StatefulCorrelationSpec* stateful_correlation_for_event(std::string_view event_type) {
  for (const auto& spec : stateful_correlations()) {
    if (spec.event_type == event_type) return &spec;
  }
  return nullptr;
}

namespace {

// Starting from an explicit array makes an empty list serialise as [] and not null. Order is kept,
// so reordering tags changes the contract's digest.
Json text_list(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

template <typename T>
Json optional_value(const std::optional<T>& value) {
  // Tests presence, not value: a threshold of 0 would be written as 0, and only an unset one as
  // null.
  return value ? Json(*value) : Json(nullptr);
}

Json builtin_contract(const BuiltinDetectionSpec& spec) {
  Json outcomes = Json::array();
  for (const auto& o : spec.outcomes) {
    outcomes.push_back(Json{{"value", o.value}, {"title", o.title}, {"severity", std::string(model::to_text(o.severity))}});
  }
  return Json{{"rule_id", spec.rule_id},       {"rule_version", spec.rule_version},
              {"event_type", spec.event_type}, {"attribute", spec.attribute},
              {"outcomes", outcomes},          {"tags", text_list(spec.tags)}};
}

// Unset limits keep their keys with null values, so every correlation contract has the same eleven
// keys. Any edit here, even to a title, changes the digest of the rules it touches.
Json correlation_contract(const StatefulCorrelationSpec& spec) {
  return Json{{"rule_id", spec.rule_id},
              {"rule_version", spec.rule_version},
              {"title", spec.title},
              {"severity", std::string(model::to_text(spec.severity))},
              {"tags", text_list(spec.tags)},
              {"event_type", spec.event_type},
              {"window_minutes", optional_value(spec.window_minutes)},
              {"event_threshold", optional_value(spec.event_threshold)},
              {"distinct_threshold", optional_value(spec.distinct_threshold)},
              {"byte_threshold", optional_value(spec.byte_threshold)},
              {"maximum_speed_kph", optional_value(spec.maximum_speed_kph)}};
}

RuleProvenance provenance_of(int64_t rule_version, const Json& contract) {
  // Serialised once, so the stored snapshot is the very text that was hashed.
  std::string snapshot = canonical_json(contract);
  return {std::to_string(rule_version), "sha256:" + sha256_hex(snapshot), snapshot};
}

}  // namespace

Json canonical_builtin_detections() {
  Json out = Json::array();
  for (const auto& spec : builtin_detections()) out.push_back(builtin_contract(spec));
  return out;
}

Json canonical_stateful_correlations() {
  Json out = Json::array();
  for (const auto& spec : stateful_correlations()) out.push_back(correlation_contract(spec));
  return out;
}

std::string canonical_contract_digest(const Json& payload) { return "sha256:" + sha256_hex(canonical_json(payload)); }

std::vector<std::pair<std::string, RuleProvenance>> canonical_non_sigma_provenance() {
  std::vector<std::pair<std::string, RuleProvenance>> out;
  for (const auto& spec : builtin_detections()) {
    out.emplace_back(spec.rule_id, provenance_of(spec.rule_version, builtin_contract(spec)));
  }
  for (const auto& spec : stateful_correlations()) {
    out.emplace_back(spec.rule_id, provenance_of(spec.rule_version, correlation_contract(spec)));
  }
  return out;
}

std::string alert_fingerprint_v1(std::string_view tenant_id, std::string_view rule_id, std::string_view event_id) {
  // The JSON array quotes each part, so the boundaries between tenant, rule and event stay
  // unambiguous whatever characters they contain. The 1 is hashed too; changing it changes every
  // fingerprint.
  Json material = Json::array({"varnholt-alert", 1, std::string(tenant_id), std::string(rule_id), std::string(event_id)});
  return sha256_hex(compact_json(material)).substr(0, 32);
}

std::string alert_id_for(std::string_view scope, std::string_view event_id) {
  std::string material;
  // The extra byte is for the colon.
  material.reserve(scope.size() + event_id.size() + 1);
  material.append(scope).append(":").append(event_id);
  return sha256_hex(material).substr(0, 20);
}

}  // namespace varnholt::detection
