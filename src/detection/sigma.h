// Sigma-subset rules: loading, evaluation against one event, canonical form
// and digest.
//
// Loading checks only the rule record. Whether a condition parses, names
// known selections or uses supported modifiers is found when an event
// reaches that part of the rule, and then on every event that does. Each rule
// is still compiled only once (on first evaluation) and shared by its copies.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/records.h"

namespace varnholt::detection {

// An invalid regular expression in a `re` criterion. Deliberately not a
// ValueError: it is a fault of the rule set, not of the input being scanned.
class RegexError : public Error {
 public:
  using Error::Error;
};

class CompiledRule;

struct SigmaRule {
  std::string id;
  int64_t rule_version = 1;
  std::string title;
  std::string description;
  std::string status = "experimental";
  Json logsource = Json::object();  // text to text, in file order
  Json detection = Json::object();  // condition, timeframe and the selections, in file order
  model::Severity level = model::Severity::MEDIUM;
  std::vector<std::string> tags;

  // Validates a mapping as read from a rule file. Unknown keys are rejected.
  // Throws ValueError naming the failing fields.
  static SigmaRule from_json(const Json& mapping);

  // The compiled evaluation plan; built on first use and shared by copies,
  // so a rule's detection must not change once it has been evaluated.
  const CompiledRule& compiled() const;

 private:
  struct Lazy {
    std::once_flag once;
    std::shared_ptr<const CompiledRule> compiled;
    std::atomic<const CompiledRule*> ready{nullptr};  // set once `compiled` is
  };
  std::shared_ptr<Lazy> lazy_ = std::make_shared<Lazy>();
};

// Loads every *.yml / *.yaml file directly inside `directory`, in code-point
// order of their paths. Throws ValueError, YamlError or OsError.
std::vector<SigmaRule> load_rules(const std::filesystem::path& directory);

// The map of all nine fields with their defaults written out.
Json canonical_sigma_rule(const SigmaRule& rule);

// "sha256:" and the hex SHA-256 of the canonical JSON of the canonical form.
std::string sigma_rule_digest(const SigmaRule& rule);

// The canonical JSON text that the digest covers (the stored snapshot).
std::string sigma_rule_snapshot(const SigmaRule& rule);

class EventView;

class SigmaSubsetEvaluator {
 public:
  // An alert when the rule matches the event. Throws ValueError for a rule
  // that is malformed where the event reaches it, RegexError for a bad `re`.
  std::optional<model::DetectionAlert> evaluate(const SigmaRule& rule, const model::SecurityEvent& event) const;

  // The same, sharing the per-event field cache across many rules.
  std::optional<model::DetectionAlert> evaluate(const SigmaRule& rule, EventView& event) const;
};

// One event prepared for evaluation: remembers the case-folded text of each
// field that a rule has looked at, so that many rules over one event fold
// each field once. Not thread-safe; build one per event per thread.
class EventView {
 public:
  explicit EventView(const model::SecurityEvent& event);
  ~EventView();
  EventView(const EventView&) = delete;
  EventView& operator=(const EventView&) = delete;

  const model::SecurityEvent& event() const { return event_; }

 private:
  friend class CompiledRule;
  struct Cache;
  const model::SecurityEvent& event_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace varnholt::detection
