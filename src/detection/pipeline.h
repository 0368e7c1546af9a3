// The detection pipeline: built-in decision, Sigma-subset rules and the
// stateful correlations over one event at a time.
#pragma once

#include <memory>
#include <vector>

#include "detection/correlations.h"
#include "detection/sigma.h"

namespace varnholt::detection {

class DetectionPipeline {
 public:
  // Keeps the rules in the given order. Throws Error("stateful correlation
  // contract is incomplete") when a correlation lacks a parameter.
  explicit DetectionPipeline(std::vector<SigmaRule> rules);

  // Built-in alerts, then each rule's alert in rule order, then the in-memory
  // detectors in the order bulk access, impossible travel, credential
  // stuffing, session replay. Errors of a rule pass to the caller.
  std::vector<model::DetectionAlert> evaluate(const model::SecurityEvent& event);

  // As evaluate, but the correlation decides from `prior_events` (history
  // form) and the in-memory detectors are not used.
  std::vector<model::DetectionAlert> evaluate_with_history(const model::SecurityEvent& event,
                                                           const std::vector<model::SecurityEvent>& prior_events) const;

  const std::vector<SigmaRule>& rules() const { return rules_; }

 private:
  void evaluate_stateless(const model::SecurityEvent& event, std::vector<model::DetectionAlert>& alerts) const;

  std::vector<SigmaRule> rules_;
  SigmaSubsetEvaluator evaluator_;
  std::vector<std::unique_ptr<StatefulDetector>> detectors_;
};

}  // namespace varnholt::detection
