/*
 * Decides which security events raise an alert, either from one event alone or by relating it to
 * others of the same type. Each detector class keeps its own map, keyed by actor, source address
 * or session hash, and updates it before deciding, so the order of calls affects the result;
 * evaluate_stateful_event instead rebuilds what it needs from a list on every call. Both forms
 * share the helpers for numbers, travel and reason texts and use the same scope strings for alert
 * ids. Times come from the events, not from a clock, and are compared in microseconds.
 */
#include "detection/correlations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/error.h"
#include "base/unicode.h"

namespace varnholt::detection {

using model::DetectionAlert;
using model::SecurityEvent;

namespace {

constexpr int64_t kMicrosPerMinute = 60'000'000;

// A JSON number that is not a boolean and is finite.
std::optional<double> valid_number(const Json& attributes, const char* name) {
  auto it = attributes.find(name);
  if (it == attributes.end()) return std::nullopt;
  // Exact integers are read through their text, and are tested ahead of is_number() so that the
  // result does not depend on that call accepting them.
  if (is_exact_integer(*it)) return std::strtod(exact_integer_text(*it).c_str(), nullptr);
  if (!it->is_number()) return std::nullopt;
  double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Byte counts truncated toward zero. Integers are taken exactly; floating
// values beyond the range of ByteCount are clamped to it.
std::optional<ByteCount> byte_count(const Json& value) {
  if (value.is_number_integer()) {
    // is_number_integer() is also true for unsigned values, and one such as 9223372036854775808
    // (2^63) would turn negative if it were read as int64_t.
    if (value.is_number_unsigned()) return static_cast<ByteCount>(value.get<uint64_t>());
    return static_cast<ByteCount>(value.get<int64_t>());
  }
  if (!value.is_number_float() && !is_exact_integer(value)) return std::nullopt;
  // Integers beyond 64 bits go the way of large floats: clamped to the range.
  double d = is_exact_integer(value) ? std::strtod(exact_integer_text(value).c_str(), nullptr)
                                     : value.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  constexpr double kLimit = 1.7e38;  // just inside the 128-bit range
  // Converting a double that does not fit the integer type is undefined behaviour, so both ends
  // are clamped before the cast below.
  if (d >= kLimit) return static_cast<ByteCount>(kLimit);
  if (d <= -kLimit) return -static_cast<ByteCount>(kLimit);
  return static_cast<ByteCount>(std::trunc(d));
}

std::string byte_count_text(ByteCount value) {
  if (value == 0) return "0";
  bool negative = value < 0;
  std::string digits;
  while (value != 0) {
    // The remainder of a negative value is negative or zero, so the sign is flipped digit by
    // digit; negating the whole value would overflow for the lowest one. For -120 the digits come
    // out as 0, 2, 1, then '-', and are reversed to "-120".
    int digit = static_cast<int>(value % 10);
    digits.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
    value /= 10;
  }
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

std::string fixed(double value, int decimals) {
  // The largest double has 309 digits before the point, so with a sign and the few decimals used
  // here the text still fits.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string minutes_text(const std::optional<int64_t>& minutes) {
  return std::to_string(minutes.value_or(0)) + "m";
}

// The id depends on the scope and the event id, and created_at is the event's own time, so
// evaluating the same event again with the same scope passes the same values.
DetectionAlert make_alert(const StatefulCorrelationSpec& spec, const std::string& scope,
                          const SecurityEvent& event, std::vector<std::string> reasons) {
  DetectionAlert alert;
  alert.alert_id = alert_id_for(scope, event.event_id);
  alert.rule_id = spec.rule_id;
  alert.title = spec.title;
  alert.severity = spec.severity;
  alert.event_id = event.event_id;
  alert.actor = event.actor;
  alert.reasons = std::move(reasons);
  alert.tags = spec.tags;
  alert.created_at = event.timestamp;
  return alert;
}

// Returns null when the attribute is missing or not a string. The pointer refers into the JSON
// object, so it lasts only as long as that object stays unchanged.
const std::string* text_attribute(const Json& attributes, const char* name) {
  auto it = attributes.find(name);
  if (it == attributes.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const std::string* session_hash(const SecurityEvent& event) {
  const std::string* hash = text_attribute(event.attributes, "session_id_hash");
  return hash && is_correlatable_session_hash(*hash) ? hash : nullptr;
}

bool has_source(const SecurityEvent& event) {
  return event.source_ip && !event.source_ip->empty();
}

struct Travel {
  double speed;
  double distance;
  double hours;
};

Travel travel_between(int64_t earlier_micros, double lat1, double lon1, int64_t later_micros,
                      double lat2, double lon2) {
  // The later time must be strictly greater, because the speed below divides by the hours; both
  // callers check this first. A gap of 7,200,000,000 microseconds is 2 hours, so 1800 km gives 900
  // km/h.
  double hours = static_cast<double>(later_micros - earlier_micros) / 1e6 / 3600.0;
  double distance = haversine_km(lat1, lon1, lat2, lon2);
  return {distance / hours, distance, hours};
}

// Rounding affects only the text; the speed limit is compared with the unrounded value. A gap of
// 10 seconds is shown as "0.00h".
std::vector<std::string> travel_reasons(const Travel& t) {
  return {"calculated travel velocity " + fixed(t.speed, 0) + " km/h",
          "distance " + fixed(t.distance, 0) + " km over " + fixed(t.hours, 2) + "h"};
}

std::vector<std::string> bulk_reasons(const StatefulCorrelationSpec& spec, size_t count,
                                      ByteCount sum) {
  return {std::to_string(count) + " access events within " + minutes_text(spec.window_minutes),
          byte_count_text(sum) + " bytes accessed"};
}

std::vector<std::string> stuffing_reasons(const StatefulCorrelationSpec& spec, size_t count,
                                          size_t distinct, const std::string& source) {
  return {
      std::to_string(count) + " failed authentications from " + source,
      std::to_string(distinct) + " distinct accounts within " + minutes_text(spec.window_minutes)};
}

std::vector<std::string> replay_reasons(const StatefulCorrelationSpec& spec,
                                        const std::string& previous, const std::string& current) {
  return {"session hash reused from " + previous + " and " + current,
          "reuse occurred within " + minutes_text(spec.window_minutes)};
}

// A reference member can be bound only in the initializer list, so the constructors run their
// check through this pass-through. It returns the caller's own object, not a copy, and that object
// must outlive the detector.
const StatefulCorrelationSpec& require(const StatefulCorrelationSpec& spec, bool complete,
                                       const char* message) {
  if (!complete) throw Error(message);
  return spec;
}

}  // namespace

bool is_correlatable_session_hash(std::string_view hash) {
  // Lenient: a stored value that is not valid UTF-8 is counted, not refused.
  return lenient_code_point_length(hash) >= 12;
}

double haversine_km(double latitude1, double longitude1, double latitude2, double longitude2) {
  constexpr double kRadians = M_PI / 180.0;
  double phi1 = latitude1 * kRadians;
  double phi2 = latitude2 * kRadians;
  double dphi = (latitude2 - latitude1) * kRadians;
  // No wrapping at the 180th meridian is needed, since the squared sine of half the angle repeats
  // every 360 degrees: from 179 to -179 the difference is -358, which counts the same as 2.
  double dlambda = (longitude2 - longitude1) * kRadians;
  double term = std::sin(dphi / 2) * std::sin(dphi / 2) +
                std::cos(phi1) * std::cos(phi2) * std::sin(dlambda / 2) * std::sin(dlambda / 2);
  // Rounding can lift the term just above 1 for nearly antipodal points.
  term = std::clamp(term, 0.0, 1.0);
  // 6371 is the mean radius of the Earth in km. One degree of latitude along a meridian comes to
  // about 111.2 km.
  return 6371.0 * 2 * std::atan2(std::sqrt(term), std::sqrt(1 - term));
}

// ---------------------------------------------------------------------------
// Built-in decision

std::vector<DetectionAlert> evaluate_builtin_stateless_event(const SecurityEvent& event) {
  std::vector<DetectionAlert> alerts;
  for (const auto& spec : builtin_detections()) {
    if (spec.event_type != event.event_type) continue;
    const std::string* raw = text_attribute(event.attributes, spec.attribute.c_str());
    // A missing or non-string attribute is looked up as the empty string instead of being skipped.
    std::string value = raw ? case_fold(*raw) : std::string();
    // Only the event's value is folded, so the outcome values must already be in folded form. The
    // first equal one wins.
    auto outcome = std::find_if(spec.outcomes.begin(), spec.outcomes.end(),
                                [&](const auto& o) { return o.value == value; });
    if (outcome == spec.outcomes.end()) continue;
    // Three results are possible, so that absent evidence does not read as false. Anything but a
    // JSON boolean, even the number 1, gives "unknown".
    auto evidence = [&](const char* name) -> std::string {
      auto it = event.attributes.find(name);
      if (it == event.attributes.end() || !it->is_boolean()) return "unknown";
      return it->get<bool>() ? "true" : "false";
    };
    std::string target = event.target && !event.target->empty() ? *event.target : "unknown";
    DetectionAlert alert;
    alert.alert_id = alert_id_for(spec.rule_id, event.event_id);
    alert.rule_id = spec.rule_id;
    alert.title = outcome->title;
    alert.severity = outcome->severity;
    alert.event_id = event.event_id;
    alert.actor = event.actor;
    alert.reasons = {"endpoint control " + target + " reported " + value,
                     "installed=" + evidence("installed") + " running=" + evidence("running")};
    alert.tags = spec.tags;
    alert.created_at = event.timestamp;
    // The loop goes on after a match, so one event can raise an alert for several specs, in their
    // listed order.
    alerts.push_back(std::move(alert));
  }
  return alerts;
}

// ---------------------------------------------------------------------------
// In-memory detectors

BulkAccessDetector::BulkAccessDetector(const StatefulCorrelationSpec& spec)
    : spec_(require(spec, spec.window_minutes && spec.event_threshold && spec.byte_threshold,
                    "bulk-access correlation contract is incomplete")) {}

std::optional<DetectionAlert> BulkAccessDetector::evaluate(const SecurityEvent& event) {
  if (event.event_type != spec_.event_type) return std::nullopt;
  ByteCount bytes = 0;
  auto it = event.attributes.find("bytes");
  if (it != event.attributes.end()) {
    // A `bytes` value that is present but unusable, such as null, drops the event before the queue
    // is touched.
    if ((!it->is_number() && !is_exact_integer(*it)) || !valid_number(event.attributes, "bytes")) {
      return std::nullopt;
    }
    bytes = *byte_count(*it);
  }
  int64_t now = event.timestamp.utc_micros();
  Queue& queue = by_actor_[event.actor];
  // The new access joins before pruning and counting, so it counts toward its own alert. The
  // entries and the sum must change together, here and in the loop below.
  queue.entries.push_back({now, bytes});
  queue.sum += bytes;
  int64_t earliest = now - *spec_.window_minutes * kMicrosPerMinute;
  // An entry exactly as old as the window stays. Pruning stops at the first entry inside the
  // window, so a late arrival can wait behind a newer one: with a 10-minute window and arrivals at
  // minutes 30, 5 and 31, the front entry (30) stays and minute 5 is still counted.
  while (!queue.entries.empty() && queue.entries.front().micros < earliest) {
    queue.sum -= queue.entries.front().bytes;
    queue.entries.pop_front();
  }
  size_t count = queue.entries.size();
  // Reaching either threshold is enough, so one very large access can alert by itself. Nothing is
  // reset after an alert, so later accesses alert again while a threshold is still met.
  if (static_cast<int64_t>(count) < *spec_.event_threshold && queue.sum < *spec_.byte_threshold)
    return std::nullopt;
  return make_alert(spec_, "bulk-sensitive-access:" + event.actor, event,
                    bulk_reasons(spec_, count, queue.sum));
}

ImpossibleTravelDetector::ImpossibleTravelDetector(const StatefulCorrelationSpec& spec)
    : spec_(require(spec, spec.maximum_speed_kph.has_value(),
                    "impossible-travel correlation contract is incomplete")) {}

std::optional<DetectionAlert> ImpossibleTravelDetector::evaluate(const SecurityEvent& event) {
  if (event.event_type != spec_.event_type) return std::nullopt;
  auto latitude = valid_number(event.attributes, "latitude");
  auto longitude = valid_number(event.attributes, "longitude");
  if (!latitude || !longitude) return std::nullopt;
  int64_t now = event.timestamp.utc_micros();
  // try_emplace stores the login only for a new actor; for a known one, it->second still holds the
  // previous login.
  auto [it, first] = last_by_actor_.try_emplace(event.actor, Login{now, *latitude, *longitude});
  if (first) return std::nullopt;
  Login previous = it->second;
  it->second = Login{now, *latitude, *longitude};  // the latest arrival always replaces
  // This comes after the replacement, so a login that arrives late raises nothing but still
  // becomes the one the next login is compared with. It also keeps the elapsed time above zero.
  if (now <= previous.micros) return std::nullopt;
  Travel t = travel_between(previous.micros, previous.latitude, previous.longitude, now, *latitude,
                            *longitude);
  // Written as a negated comparison so that a NaN speed gives no alert. A speed equal to the limit
  // gives none either.
  if (!(t.speed > *spec_.maximum_speed_kph)) return std::nullopt;
  return make_alert(spec_, "impossible-travel:" + event.actor, event, travel_reasons(t));
}

CredentialStuffingDetector::CredentialStuffingDetector(const StatefulCorrelationSpec& spec)
    : spec_(require(spec, spec.window_minutes && spec.event_threshold && spec.distinct_threshold,
                    "credential-stuffing correlation contract is incomplete")) {}

std::optional<DetectionAlert> CredentialStuffingDetector::evaluate(const SecurityEvent& event) {
  if (event.event_type != spec_.event_type || !has_source(event)) return std::nullopt;
  int64_t now = event.timestamp.utc_micros();
  Queue& queue = by_source_[*event.source_ip];
  // Folding makes spellings that differ only in case count as one account.
  std::string folded = case_fold(event.actor);
  // The count is raised before the string is moved into the entry. Each entry in the queue is
  // matched by one count in the map, which the pruning below relies on.
  ++queue.actor_counts[folded];
  queue.entries.push_back({now, std::move(folded)});
  int64_t earliest = now - *spec_.window_minutes * kMicrosPerMinute;
  while (!queue.entries.empty() && queue.entries.front().micros < earliest) {
    auto count = queue.actor_counts.find(queue.entries.front().folded_actor);
    // A name must leave the map when its count reaches zero, because the map's size is the number
    // of distinct accounts. With entries a, b, a, dropping the first a leaves a:1 and b:1, still
    // two accounts.
    if (--count->second == 0) queue.actor_counts.erase(count);
    queue.entries.pop_front();
  }
  size_t count = queue.entries.size();
  size_t distinct = queue.actor_counts.size();
  // Both thresholds must be met, unlike for bulk access: many failures against a single account
  // are one distinct account.
  if (static_cast<int64_t>(count) < *spec_.event_threshold ||
      static_cast<int64_t>(distinct) < *spec_.distinct_threshold) {
    return std::nullopt;
  }
  return make_alert(spec_, "credential-stuffing:" + *event.source_ip, event,
                    stuffing_reasons(spec_, count, distinct, *event.source_ip));
}

SessionReplayDetector::SessionReplayDetector(const StatefulCorrelationSpec& spec)
    : spec_(require(spec, spec.window_minutes.has_value(),
                    "stateful correlation contract is incomplete")) {}

std::optional<DetectionAlert> SessionReplayDetector::evaluate(const SecurityEvent& event) {
  if (event.event_type != spec_.event_type || !has_source(event)) return std::nullopt;
  const std::string* hash = session_hash(event);
  if (!hash) return std::nullopt;
  int64_t now = event.timestamp.utc_micros();
  auto [it, first] = last_by_session_.try_emplace(*hash, Use{now, *event.source_ip});
  if (first) return std::nullopt;
  // The old use has to be taken out before it is overwritten, since its address is needed for the
  // comparison and the reason text.
  Use previous = std::move(it->second);
  it->second = Use{now, *event.source_ip};
  // Only the latest stored use is compared, and a use from the same address renews it. With a
  // 30-minute window, address A at minutes 0 and 25 and address B at minute 50 gives a gap of 25
  // minutes and an alert.
  if (now <= previous.micros || now - previous.micros > *spec_.window_minutes * kMicrosPerMinute ||
      previous.source_ip == *event.source_ip) {
    return std::nullopt;
  }
  return make_alert(spec_, "session-replay:" + *hash, event,
                    replay_reasons(spec_, previous.source_ip, *event.source_ip));
}

// ---------------------------------------------------------------------------
// History form

namespace {

// The latest entry, ties broken by the greatest event id.
const SecurityEvent* latest(const std::vector<const SecurityEvent*>& candidates) {
  // The tie-break makes the choice independent of the order of the candidates, which come from an
  // unordered map. An empty list gives null.
  const SecurityEvent* best = nullptr;
  for (const SecurityEvent* c : candidates) {
    if (!best || c->timestamp.utc_micros() > best->timestamp.utc_micros() ||
        (c->timestamp.utc_micros() == best->timestamp.utc_micros() &&
         c->event_id > best->event_id)) {
      best = c;
    }
  }
  return best;
}

}  // namespace

// Picks the spec by the event's type and runs the one matching branch over the history. An
// incomplete spec throws only when an event of its type arrives.
std::vector<DetectionAlert> evaluate_stateful_event(
    const SecurityEvent& event, const std::vector<SecurityEvent>& prior_events) {
  const StatefulCorrelationSpec* spec = stateful_correlation_for_event(event.event_type);
  if (!spec) return {};

  // Prior events with other ids, the last of each repeated id winning, then the event.
  std::unordered_map<std::string_view, const SecurityEvent*> by_id;
  for (const SecurityEvent& prior : prior_events) {
    // The keys are views into the ids of prior_events, which outlives the map. A stored copy of
    // the event itself is left out, so that it is not counted twice.
    if (prior.event_id != event.event_id) by_id[prior.event_id] = &prior;
  }
  std::vector<const SecurityEvent*> history;
  history.reserve(by_id.size() + 1);
  for (const auto& [id, prior] : by_id) {
    // The type is checked after duplicates are resolved: if the last copy of an id has another
    // type, earlier copies do not come back in its place.
    if (prior->event_type == spec->event_type) history.push_back(prior);
  }
  history.push_back(&event);

  const int64_t now = event.timestamp.utc_micros();
  // A missing window is an error instead of a window of zero length.
  auto window_start = [&](const std::optional<int64_t>& minutes, const char* message) {
    if (!minutes) throw Error(message);
    return now - *minutes * kMicrosPerMinute;
  };
  // Both ends are included, so an entry with the same timestamp as the event counts.
  auto in_closed_window = [&](const SecurityEvent* e, int64_t start) {
    int64_t t = e->timestamp.utc_micros();
    return t >= start && t <= now;
  };

  if (spec->event_type == "sensitive_data_access") {
    if (!spec->event_threshold || !spec->byte_threshold)
      throw Error("bulk-access correlation contract is incomplete");
    if (!valid_number(event.attributes, "bytes")) return {};
    int64_t start =
        window_start(spec->window_minutes, "bulk-access correlation contract is incomplete");
    size_t count = 0;
    ByteCount sum = 0;
    for (const SecurityEvent* e : history) {
      if (e->actor != event.actor || !in_closed_window(e, start) ||
          !valid_number(e->attributes, "bytes"))
        continue;
      ++count;
      // valid_number has just shown that the key exists, which operator[] on a const object
      // requires.
      sum += *byte_count(e->attributes["bytes"]);
    }
    if (static_cast<int64_t>(count) < *spec->event_threshold && sum < *spec->byte_threshold)
      return {};
    return {make_alert(*spec, "bulk-sensitive-access:" + event.actor, event,
                       bulk_reasons(*spec, count, sum))};
  }

  if (spec->event_type == "authentication_success") {
    if (!spec->maximum_speed_kph)
      throw Error("impossible-travel correlation contract is incomplete");
    auto latitude = valid_number(event.attributes, "latitude");
    auto longitude = valid_number(event.attributes, "longitude");
    if (!latitude || !longitude) return {};
    std::vector<const SecurityEvent*> candidates;
    for (const SecurityEvent* e : history) {
      // Logins at the very same time are excluded, which keeps the elapsed time in travel_between
      // above zero.
      if (e != &event && e->actor == event.actor && e->timestamp.utc_micros() < now)
        candidates.push_back(e);
    }
    const SecurityEvent* previous = latest(candidates);
    if (!previous) return {};
    auto previous_latitude = valid_number(previous->attributes, "latitude");
    auto previous_longitude = valid_number(previous->attributes, "longitude");
    // Only the most recent earlier login is tried. If it has no coordinates the result is empty,
    // even if an older one has them, whereas the in-memory detector never stores a login without
    // coordinates.
    if (!previous_latitude || !previous_longitude) return {};
    Travel t = travel_between(previous->timestamp.utc_micros(), *previous_latitude,
                              *previous_longitude, now, *latitude, *longitude);
    if (!(t.speed > *spec->maximum_speed_kph)) return {};
    return {make_alert(*spec, "impossible-travel:" + event.actor, event, travel_reasons(t))};
  }

  if (spec->event_type == "edge_auth_failure") {
    if (!spec->event_threshold || !spec->distinct_threshold) {
      throw Error("credential-stuffing correlation contract is incomplete");
    }
    if (!has_source(event)) return {};
    int64_t start = window_start(spec->window_minutes,
                                 "credential-stuffing correlation contract is incomplete");
    size_t count = 0;
    std::unordered_map<std::string, size_t> actors;
    for (const SecurityEvent* e : history) {
      // The event has an address at this point, so a prior event without one compares unequal and
      // is skipped.
      if (e->source_ip != event.source_ip || !in_closed_window(e, start)) continue;
      ++count;
      ++actors[case_fold(e->actor)];
    }
    if (static_cast<int64_t>(count) < *spec->event_threshold ||
        static_cast<int64_t>(actors.size()) < *spec->distinct_threshold) {
      return {};
    }
    return {make_alert(*spec, "credential-stuffing:" + *event.source_ip, event,
                       stuffing_reasons(*spec, count, actors.size(), *event.source_ip))};
  }

  if (spec->event_type == "edge_session_use") {
    const std::string* hash = session_hash(event);
    if (!has_source(event) || !hash) return {};
    int64_t start =
        window_start(spec->window_minutes, "stateful correlation contract is incomplete");
    std::vector<const SecurityEvent*> candidates;
    for (const SecurityEvent* e : history) {
      if (e == &event) continue;
      const std::string* other = text_attribute(e->attributes, "session_id_hash");
      int64_t t = e->timestamp.utc_micros();
      // The event's own hash already passed the length check, so equality is enough for the other.
      // The window includes its start but not the event's own time.
      if (other && *other == *hash && t >= start && t < now) candidates.push_back(e);
    }
    const SecurityEvent* previous = latest(candidates);
    // The latest earlier use alone decides: if its address is missing or the same, an older use
    // from elsewhere raises nothing.
    if (!previous || !previous->source_ip || previous->source_ip->empty() ||
        previous->source_ip == event.source_ip) {
      return {};
    }
    return {make_alert(*spec, "session-replay:" + *hash, event,
                       replay_reasons(*spec, *previous->source_ip, *event.source_ip))};
  }
  // A spec whose event type has no branch above gives no alert.
  return {};
}

}  // namespace varnholt::detection
