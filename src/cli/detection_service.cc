#include "cli/detection_service.h"

namespace varnholt::cli {

model::ScanResult DetectionService::process(const std::vector<model::SecurityEvent>& events) {
  // One transaction for the whole run: a commit per event would spend the
  // run on disk flushes. The writer commits on the way out of an error too,
  // so the stored state is what per-event commits would have left.
  AuditStore::Writer writer(store_);
  model::ScanResult result;
  for (const auto& event : events) {
    ++result.events_processed;
    writer.save_event(event);
    auto alerts = pipeline_.evaluate(event);
    writer.save_alerts(alerts);
    for (auto& alert : alerts) result.alerts.push_back(std::move(alert));
  }
  writer.commit();
  result.generated_at = model::utc_now();
  return result;
}

}  // namespace varnholt::cli
