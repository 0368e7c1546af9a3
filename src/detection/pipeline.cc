/*
 * Runs one event through the built-in checks and the Sigma rules, then through one of two stateful
 * paths. Both entry points share the stateless step, which fills the alert list before stateful
 * alerts are appended. One path feeds the detector objects built in the constructor; the other
 * judges from a list of earlier events.
 */
#include "detection/pipeline.h"

#include "base/error.h"

namespace varnholt::detection {

namespace {

const StatefulCorrelationSpec& correlation(const char* event_type) {
  const StatefulCorrelationSpec* spec = stateful_correlation_for_event(event_type);
  if (!spec) throw Error("stateful correlation contract is incomplete");
  return *spec;
}

template <typename Detector>
std::unique_ptr<StatefulDetector> make_detector(const char* event_type) {
  // An Error from the detector's constructor leaves with the same text as a missing spec.
  try {
    return std::make_unique<Detector>(correlation(event_type));
  } catch (const Error&) {
    throw Error("stateful correlation contract is incomplete");
  }
}

}  // namespace

DetectionPipeline::DetectionPipeline(std::vector<SigmaRule> rules) : rules_(std::move(rules)) {
  detectors_.push_back(make_detector<BulkAccessDetector>("sensitive_data_access"));
  detectors_.push_back(make_detector<ImpossibleTravelDetector>("authentication_success"));
  detectors_.push_back(make_detector<CredentialStuffingDetector>("edge_auth_failure"));
  detectors_.push_back(make_detector<SessionReplayDetector>("edge_session_use"));
}

void DetectionPipeline::evaluate_stateless(const model::SecurityEvent& event,
                                           std::vector<model::DetectionAlert>& alerts) const {
  // Assignment replaces whatever the list held, so this must run before anything is appended.
  alerts = evaluate_builtin_stateless_event(event);
  EventView view(event);  // shared so that each field is folded once for all rules
  for (const SigmaRule& rule : rules_) {
    if (auto alert = evaluator_.evaluate(rule, view)) alerts.push_back(std::move(*alert));
  }
}

std::vector<model::DetectionAlert> DetectionPipeline::evaluate(const model::SecurityEvent& event) {
  std::vector<model::DetectionAlert> alerts;
  evaluate_stateless(event, alerts);
  // Reached only if the stateless step did not throw, so an event on which a rule fails is shown
  // to no detector.
  for (auto& detector : detectors_) {
    if (auto alert = detector->evaluate(event)) alerts.push_back(std::move(*alert));
  }
  return alerts;
}

std::vector<model::DetectionAlert> DetectionPipeline::evaluate_with_history(
    const model::SecurityEvent& event, const std::vector<model::SecurityEvent>& prior_events) const {
  std::vector<model::DetectionAlert> alerts;
  evaluate_stateless(event, alerts);
  // Stateful alerts keep their own order behind the stateless ones.
  for (auto& alert : evaluate_stateful_event(event, prior_events)) alerts.push_back(std::move(alert));
  return alerts;
}

}  // namespace varnholt::detection
