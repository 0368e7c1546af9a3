// Detection results must not depend on the order in which rules are compiled
// or events are evaluated. Rules compile lazily on the first event that
// reaches them and register their fields while that event is being
// evaluated, so the first event of a run takes a path that no later event
// takes. This property test builds random rule sets over a mix of fields
// that earlier trials already registered and fields that no rule has seen
// before (so every trial compiles on its first event, with some of that
// event's fields resolved before others are registered), evaluates random
// events through several routes and requires identical decisions.
// Run it under AddressSanitizer: a slot of the per-event field cache that
// moved while a view into it was live shows up there as a use after free.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "detection/sigma.h"

namespace varnholt::detection {
namespace {

using model::SecurityEvent;

struct Trial {
  std::vector<Json> rule_documents;
  std::vector<SecurityEvent> events;
};

// Short values (within the small-string buffer) are where a moved slot hurts.
std::string short_value(std::mt19937& rng) {
  static const char* const pieces[] = {"a", "b", "ab", "ba", "abc", "xy", "AB", "é", "ß", "ss", ""};
  std::string value;
  int n = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int i = 0; i < n; ++i)
    value += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng)];
  return value;
}

Trial make_trial(int trial_number, std::mt19937& rng) {
  const int field_count = 12;
  // Even fields are shared by every trial, odd ones are this trial's own.
  auto field = [&](int k) {
    return k % 2 == 0 ? "shared_f" + std::to_string(k)
                      : "t" + std::to_string(trial_number) + "_f" + std::to_string(k);
  };
  auto pick_field = [&] {
    return field(std::uniform_int_distribution<int>(0, field_count - 1)(rng));
  };
  static const char* const modifiers[] = {"", "|contains", "|startswith", "|endswith", "|re"};
  static const char* const conditions[] = {"sel", "sel and not other", "1 of sel*", "all of them",
                                           "sel or other"};

  Trial trial;
  int rules = std::uniform_int_distribution<int>(3, 10)(rng);
  for (int r = 0; r < rules; ++r) {
    auto selection = [&] {
      Json s = Json::object();
      int criteria = std::uniform_int_distribution<int>(1, 3)(rng);
      for (int c = 0; c < criteria; ++c) {
        std::string key =
            pick_field() + modifiers[std::uniform_int_distribution<size_t>(0, 4)(rng)];
        Json values = Json::array();
        int n = std::uniform_int_distribution<int>(1, 2)(rng);
        for (int v = 0; v < n; ++v) values.push_back(short_value(rng));
        s[key] = values;
      }
      return s;
    };
    Json detection = Json::object();
    detection["sel"] = selection();
    detection["other"] = selection();
    detection["condition"] =
        conditions[std::uniform_int_distribution<size_t>(0, std::size(conditions) - 1)(rng)];
    trial.rule_documents.push_back(Json{{"id", "R-" + std::to_string(r)},
                                        {"rule_version", 1},
                                        {"title", "rule " + std::to_string(r)},
                                        {"detection", detection}});
  }
  for (int e = 0; e < 8; ++e) {
    SecurityEvent event;
    event.event_id = "evt-" + std::to_string(e);
    event.event_type = "process_start";
    event.timestamp = Timestamp::parse("2024-05-01T09:00:00Z");
    event.actor = "alice";
    event.attributes = Json::object();
    for (int k = 0; k < field_count; ++k) {
      switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
        case 0:
          break;  // absent
        case 1:
          event.attributes[field(k)] = std::uniform_int_distribution<int>(0, 99)(rng);
          break;
        case 2:
          event.attributes[field(k)] = Json::array({short_value(rng), short_value(rng)});
          break;
        default:
          event.attributes[field(k)] = short_value(rng);
          break;
      }
    }
    trial.events.push_back(std::move(event));
  }
  return trial;
}

std::vector<SigmaRule> fresh_rules(const Trial& trial) {
  std::vector<SigmaRule> rules;
  for (const Json& document : trial.rule_documents) rules.push_back(SigmaRule::from_json(document));
  return rules;
}

// decisions[event][rule]: the alert's reasons, or "-" for no alert.
using Decisions = std::vector<std::vector<std::string>>;

std::string describe(const std::optional<model::DetectionAlert>& alert) {
  if (!alert) return "-";
  std::string out = alert->rule_id;
  for (const std::string& reason : alert->reasons) out += "|" + reason;
  return out;
}

// Evaluates every event against every rule, sharing one view per event, in
// the given orders of events and rules.
Decisions shared_views(const std::vector<SigmaRule>& rules, const Trial& trial,
                       const std::vector<size_t>& event_order,
                       const std::vector<size_t>& rule_order) {
  Decisions decisions(trial.events.size(), std::vector<std::string>(rules.size()));
  SigmaSubsetEvaluator evaluator;
  for (size_t e : event_order) {
    EventView view(trial.events[e]);
    for (size_t r : rule_order) decisions[e][r] = describe(evaluator.evaluate(rules[r], view));
  }
  return decisions;
}

TEST(EvaluationOrder, DecisionsAgreeWhateverTheCompileAndEventOrder) {
  std::mt19937 rng(20261215);
  for (int trial_number = 0; trial_number < 60; ++trial_number) {
    Trial trial = make_trial(trial_number, rng);
    std::vector<size_t> events(trial.events.size()), rules(trial.rule_documents.size());
    std::iota(events.begin(), events.end(), 0);
    std::iota(rules.begin(), rules.end(), 0);

    // First route: everything compiles while the first event's view is live.
    std::vector<SigmaRule> first_rules = fresh_rules(trial);
    std::shuffle(events.begin(), events.end(), rng);
    std::shuffle(rules.begin(), rules.end(), rng);
    Decisions first = shared_views(first_rules, trial, events, rules);

    // Reference: already compiled, one fresh view per decision.
    Decisions reference(trial.events.size(), std::vector<std::string>(first_rules.size()));
    for (size_t e = 0; e < trial.events.size(); ++e) {
      for (size_t r = 0; r < first_rules.size(); ++r) {
        reference[e][r] =
            describe(SigmaSubsetEvaluator().evaluate(first_rules[r], trial.events[e]));
      }
    }
    ASSERT_EQ(first, reference) << "trial " << trial_number;

    // Fresh copies compiled in another order, over events in another order.
    std::shuffle(events.begin(), events.end(), rng);
    std::shuffle(rules.begin(), rules.end(), rng);
    ASSERT_EQ(shared_views(fresh_rules(trial), trial, events, rules), reference)
        << "trial " << trial_number;
  }
}

}  // namespace
}  // namespace varnholt::detection
