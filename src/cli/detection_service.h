// The application service of `scan`: events through the pipeline, every
// event and alert into the local audit store.
#pragma once

#include <vector>

#include "cli/audit_store.h"
#include "detection/pipeline.h"

namespace varnholt::cli {

class DetectionService {
 public:
  DetectionService(detection::DetectionPipeline& pipeline, const AuditStore& store)
      : pipeline_(pipeline), store_(store) {}

  // In order, for each event: count, store, evaluate, store its alerts.
  // Errors pass to the caller; what was stored before the failing step stays.
  model::ScanResult process(const std::vector<model::SecurityEvent>& events);

 private:
  detection::DetectionPipeline& pipeline_;
  const AuditStore& store_;
};

}  // namespace varnholt::cli
