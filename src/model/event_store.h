// Where a one-shot command keeps the events it saw and the alerts it raised.
#pragma once

#include <vector>

#include "model/records.h"

namespace varnholt::model {

class EventAlertStore {
 public:
  virtual ~EventAlertStore() = default;
  // An id that is already stored is left as first stored.
  virtual void save_event(const SecurityEvent& event) const = 0;
  virtual void save_alerts(const std::vector<DetectionAlert>& alerts) const = 0;
};

}  // namespace varnholt::model
