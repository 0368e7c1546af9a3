// Replay of the decision behind a stored alert.
//
// The alert's stored source event is evaluated again, either against the
// exact rule content recorded with the alert (mode original) or against the
// rule of the same id in the currently loaded rule set (mode current). The
// outcome says whether the decision would be the same today, has changed, or
// cannot be reproduced because the rule content is unavailable (built-in and
// stateful detections always are). Every replay, unavailable ones included,
// is stored in detection_replays as evidence by one INSERT; alerts, cases and
// events are never written.
//
// ReplayError is answered by the HTTP layer with 404 "alert replay failed";
// a mode outside the two is a ValueError.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appliance/data/database.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"
#include "detection/sigma.h"

namespace varnholt::investigation {

class ReplayError : public Error {
 public:
  using Error::Error;
};

enum class ReplayMode { kOriginal, kCurrent };
enum class ReplayOutcome { kSame, kChanged, kUnavailable };
std::string_view to_text(ReplayMode mode);
std::string_view to_text(ReplayOutcome outcome);

struct ReplayResult {
  std::string replay_id;
  std::string alert_id;
  std::string mode;
  std::string outcome;
  std::optional<bool> matched;  // none when unavailable
  std::string rule_id;
  std::string rule_version;
  std::string rule_digest;
  std::string detector_version;
  // Reproducible: source_event_sha256, stored_alert_evidence,
  // replayed_reasons, replayed_tags. Unavailable: reason only.
  Json evidence;
};

inline constexpr const char* kReplayRuleUnavailable = "requested rule content is unavailable";

class DecisionReplayService {
 public:
  // `current_rules` is the loaded rule set (indexed here by rule id; the
  // last of duplicate ids wins); `detector_version` the running detector's.
  // The database must outlive the service.
  DecisionReplayService(const appliance::StandaloneDatabase& database,
                        const std::vector<detection::SigmaRule>& current_rules,
                        std::string detector_version);

  // ReplayError "alert evidence is unavailable" for an alert not in the
  // tenant, "stored alert evidence is invalid" for stored reasons or tags
  // that are not lists of texts (nothing is written then). ValueError
  // "replay mode must be original or current" for another mode.
  ReplayResult replay(const std::string& tenant_id, const std::string& alert_id,
                      const std::string& requested_by, std::string_view mode,
                      const Timestamp& now) const;

 private:
  const appliance::StandaloneDatabase& database_;
  std::map<std::string, detection::SigmaRule> rules_;
  std::string detector_version_;
};

}  // namespace varnholt::investigation
