// Plain-language guidance attached to the analyst projections.
//
// Both functions are pure: they depend only on their arguments (never on an
// event payload or any stored text), so the same inputs always give the same
// words. The texts are the product's own and are shown to people as written.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace varnholt::investigation {

// For a device-health row: a map with `title`, `detail`, `steps` (a list)
// and `limits`, chosen by the first matching condition: status revoked,
// status enrolling, any other status but active, no active credential,
// then freshness never_seen, stale, fresh, and anything else (clock_skew).
Json device_guidance(std::string_view status, std::string_view freshness,
                     int64_t active_credentials);

// For an evidence row: a map with `summary`, `context`, `steps` (four
// items) and `limits`, by the event type (unknown types get the general
// texts) and whether the event names a device.
Json finding_guidance(std::string_view event_type, bool device_bound);

}  // namespace varnholt::investigation
