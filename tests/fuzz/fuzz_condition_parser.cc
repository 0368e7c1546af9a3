// Any bytes as a condition over a fixed set of selections.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "detection/condition.h"
#include "detection/sigma.h"

// Drives the condition parser twice, alone and then inside a whole rule that is evaluated. Only
// the project's own Error is caught, so another exception ends the run as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnholt;
  std::string condition(reinterpret_cast<const char*>(data), size);
  try {
    (void)detection::parse_condition(condition, {"a", "b", "sel_1", "sel-2", "them"});
  } catch (const varnholt::Error&) {
  }
  // The event's actor is alice, so a matches and b does not, which gives conditions both true and
  // false operands.
  Json detection = {{"a", {{"actor", "alice"}}}, {"b", {{"actor", "bob"}}}, {"sel_1", Json::array()},
                    {"sel-2", {{"x|contains", "a"}}}, {"condition", condition}};
  // A separate try, so a refusal above does not skip this route.
  try {
    auto rule = detection::SigmaRule::from_json(Json{{"id", "F"}, {"rule_version", 1}, {"title", "t"},
                                                     {"detection", detection}});
    model::SecurityEvent event;
    event.event_id = "e";
    event.event_type = "t";
    event.actor = "alice";
    (void)detection::SigmaSubsetEvaluator().evaluate(rule, event);
  } catch (const varnholt::Error&) {
  }
  return 0;
}
