// The application service of `scan`: events through the pipeline, every
// event and alert into the local audit store.
#pragma once

#include <vector>

#include "cli/audit_store.h"
#include "cli/event_file.h"
#include "detection/pipeline.h"

namespace varnholt::cli {

class DetectionService {
 public:
  DetectionService(detection::DetectionPipeline& pipeline, const AuditStore& store)
      : pipeline_(pipeline), store_(store) {}

  // Checks every line of the file first (a bad one stores nothing), then in
  // order, for each event: count, store, evaluate, store its alerts. Holds
  // a few blocks of events at a time, never the file. Errors pass to the
  // caller; what was stored before a failing evaluation or write stays.
  // With `answer`, the alerts go there as they are stored and the result's
  // list stays empty, so that nothing grows with the file.
  model::ScanResult process(EventFile& events, model::ScanAnswerWriter* answer = nullptr);

 private:
  detection::DetectionPipeline& pipeline_;
  const AuditStore& store_;
};

}  // namespace varnholt::cli
