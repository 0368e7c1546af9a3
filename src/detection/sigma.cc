#include "detection/sigma.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "base/digest.h"
#include "base/files.h"
#include "base/ip_address.h"
#include "base/unicode.h"
#include "base/validation.h"
#include "base/yaml.h"
#include "detection/compiled_detections.h"
#include "detection/condition.h"
#include "detection/wildcard.h"

namespace varnholt::detection {

using model::DetectionAlert;
using model::SecurityEvent;

// ---------------------------------------------------------------------------
// Field names are interned so that an event's folded field texts can be
// cached in a plain vector indexed by field.

namespace {

class FieldRegistry {
 public:
  static FieldRegistry& instance() {
    static FieldRegistry registry;
    return registry;
  }
  size_t id(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = ids_.emplace(name, ids_.size());
    return it->second;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return ids_.size();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, size_t> ids_;
};

// The event fields that take precedence over attributes of the same name.
enum class EventField { kAttribute, kEventId, kEventType, kActor, kTimestamp, kSourceIp, kTarget };

EventField event_field(std::string_view name) {
  if (name == "event_id") return EventField::kEventId;
  if (name == "event_type") return EventField::kEventType;
  if (name == "actor") return EventField::kActor;
  if (name == "timestamp") return EventField::kTimestamp;
  if (name == "source_ip") return EventField::kSourceIp;
  if (name == "target") return EventField::kTarget;
  return EventField::kAttribute;
}

// Text form of a value when it is compared as a scalar.
void append_text_form(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "none";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += float_text(value.get<double>());
      return;
    case Json::value_t::binary:
      out += exact_integer_text(value);
      return;
    default:
      out += compact_json(value);
      return;
  }
}

std::string text_form(const Json& value) {
  std::string out;
  append_text_form(out, value);
  return out;
}

// Typed equality: numbers by value (booleans count as 1 and 0), text to
// text, null to null.
bool typed_equal(const Json& a, const Json& b) {
  // Integers beyond 64 bits equal only the same integer, or a float of
  // the same value.
  if (is_exact_integer(a) || is_exact_integer(b)) {
    if (is_exact_integer(a) && is_exact_integer(b))
      return exact_integer_text(a) == exact_integer_text(b);
    const Json& exact = is_exact_integer(a) ? a : b;
    const Json& other = is_exact_integer(a) ? b : a;
    return other.is_number_float() &&
           std::strtod(exact_integer_text(exact).c_str(), nullptr) == other.get<double>();
  }
  auto numeric = [](const Json& v) { return v.is_number() || v.is_boolean(); };
  if (numeric(a) && numeric(b)) {
    auto as_double = [](const Json& v) {
      return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
    };
    bool a_integral = !a.is_number_float();
    bool b_integral = !b.is_number_float();
    if (a_integral && b_integral) {
      // Values above the signed range only ever equal each other.
      auto big = [](const Json& v) {
        return v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX;
      };
      if (big(a) || big(b)) return big(a) && big(b) && a.get<uint64_t>() == b.get<uint64_t>();
      auto as_int = [](const Json& v) -> int64_t {
        return v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<int64_t>();
      };
      return as_int(a) == as_int(b);
    }
    return as_double(a) == as_double(b);
  }
  if (a.is_string() && b.is_string())
    return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_null() && b.is_null()) return true;
  return false;
}

// --- addresses -------------------------------------------------------------

int address_bits(const IpAddress& address) {
  return address.is_v4() ? 32 : 128;
}

struct Network {
  IpAddress base;
  int prefix = 0;

  bool contains(const IpAddress& a) const {
    if (a.family != base.family) return false;
    int full = prefix / 8;
    if (std::memcmp(a.bytes.data(), base.bytes.data(), static_cast<size_t>(full)) != 0) {
      return false;
    }
    int rest = prefix % 8;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a.bytes[full] & mask) == (base.bytes[full] & mask);
  }
};

// A network in CIDR notation with host bits allowed; a bare address is a
// single-address network; IPv4 also takes a dotted netmask.
std::optional<Network> parse_network(std::string_view text) {
  Network network;
  size_t slash = text.find('/');
  std::optional<IpAddress> base = parse_ip_address_lenient(text.substr(0, slash));
  if (!base) return std::nullopt;
  network.base = *base;
  network.prefix = address_bits(network.base);
  if (slash == std::string_view::npos) return network;
  std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty()) return std::nullopt;
  if (std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (prefix.size() > 3) return std::nullopt;
    int bits = std::stoi(std::string(prefix));
    if (bits > address_bits(network.base)) return std::nullopt;
    network.prefix = bits;
    return network;
  }
  std::optional<IpAddress> mask = parse_ip_address_lenient(prefix);
  if (!network.base.is_v4() || !mask || !mask->is_v4()) return std::nullopt;
  uint32_t m = (uint32_t{mask->bytes[0]} << 24) | (uint32_t{mask->bytes[1]} << 16) |
               (uint32_t{mask->bytes[2]} << 8) | mask->bytes[3];
  // A netmask is ones then zeros; a host mask is zeros then ones.
  auto leading_ones = [](uint32_t v) {
    int n = 0;
    while (n < 32 && (v & (0x80000000u >> n))) ++n;
    return n;
  };
  int ones = leading_ones(m);
  if (ones == 32 || (m << ones) == 0) {
    network.prefix = ones;
    return network;
  }
  int zeros = leading_ones(~m);
  if ((~m << zeros) == 0) {
    network.prefix = zeros;
    return network;
  }
  return std::nullopt;
}

// --- regular expressions ---------------------------------------------------

struct RegexDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

bool regex_search(const pcre2_code* code, std::string_view text) {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(1, nullptr));
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       data.get(), nullptr);
  return rc >= 0;
}

// Folds `text`, reusing it as is when folding would change nothing (plain
// ASCII without capitals), which is most field values.
std::string_view fold_into(std::string& storage, std::string_view text) {
  bool unchanged = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) {
      unchanged = false;
      break;
    }
  }
  if (unchanged) return text;
  storage = case_fold(text);
  return storage;
}

std::string render_reason_value(const Json& expected) {
  std::string rendered = compact_json(expected);
  if (code_point_length(rendered) > 80) {
    size_t cut = 0;
    for (size_t count = 0; count < 77; ++count) {
      size_t length;
      decode_utf8(rendered, cut, &length);
      cut += length ? length : 1;
    }
    rendered.resize(cut);
    rendered += "...";
  }
  return rendered;
}

}  // namespace

// ---------------------------------------------------------------------------
// The per-event field cache.

struct EventView::Cache {
  struct Slot {
    bool resolved = false;
    const Json* json = nullptr;  // attribute value, when it is one
    std::string_view text;       // text form of a scalar value (into the event or `owned_text`)
    std::string owned_text;
    bool folded_ready = false;
    std::string_view folded;  // into `text` when folding changes nothing, else `owned_folded`
    std::string owned_folded;
  };
  // A deque, not a vector: a rule compiled while this event is evaluated can
  // register new fields and grow the cache, and a slot's views point into its
  // own (often small-string) buffers, so slots must never move once filled.
  std::deque<Slot> slots;
  std::string timestamp_text;
};

// Sized for every field known so far, so that the cache usually grows only
// on the first event of a run, when rules are still being compiled.
EventView::EventView(const SecurityEvent& event)
    : event_(event), cache_(std::make_unique<Cache>()) {
  cache_->slots.resize(FieldRegistry::instance().size());
}
EventView::~EventView() = default;

// ---------------------------------------------------------------------------
// Compiled rules.

class CompiledRule {
 public:
  CompiledRule(const SigmaRule& rule);
  CompiledRule(const CompiledRule&) = delete;  // required_ points into selections_
  CompiledRule& operator=(const CompiledRule&) = delete;

  // Appends the reasons of a match to `reasons`; leaves it as it was otherwise.
  bool evaluate(EventView& view, std::vector<const std::string*>& reasons) const;

 private:
  enum class Op { kEquals, kContains, kStartsWith, kEndsWith, kRe, kCidr };

  struct Expected {
    Json value;
    std::string folded;                      // equals, contains, startswith, endswith
    std::optional<WildcardPattern> pattern;  // equals
    std::shared_ptr<pcre2_code> regex;       // re
    std::string regex_error;                 // re, when the pattern does not compile
    std::optional<Network> network;          // cidr
  };

  struct Criterion {
    std::string error;  // non-empty: this criterion raises when reached
    std::string field;
    EventField event_field = EventField::kAttribute;
    size_t field_id = 0;
    Op op = Op::kEquals;
    std::vector<Expected> expected;
    std::string reason;
  };

  struct CriteriaMap {
    std::string error;  // non-empty: the entry was not a mapping
    std::vector<Criterion> criteria;
  };

  struct Selection {
    std::string name;
    std::vector<CriteriaMap> maps;
  };

  Criterion compile_criterion(const std::string& key, const Json& expected) const;
  void compile_node(const ConditionNode& node);

  // What a rule's outcome is known to be when some criteria are fixed and
  // the others could come out either way.
  enum class Truth { kFalse, kTrue, kUnknown };
  using FixedCriteria = std::function<Truth(const Criterion&)>;
  bool can_raise() const;
  bool value_when_empty(const Criterion& c) const;
  Truth truth(size_t node, const FixedCriteria& fixed) const;
  Truth selection_truth(const Selection& selection, const FixedCriteria& fixed) const;
  void find_shortcuts();
  bool ruled_out(EventView& view) const;

  // The event's value of the criterion's field, looked up on first use.
  EventView::Cache::Slot& resolve(const Criterion& c, EventView& view) const {
    auto& slots = view.cache_->slots;
    if (c.field_id < slots.size() && slots[c.field_id].resolved) return slots[c.field_id];
    return resolve_first(c, view);
  }
  EventView::Cache::Slot& resolve_first(const Criterion& c, EventView& view) const;

  bool eval(size_t node, EventView& view, std::vector<const std::string*>& reasons) const;
  bool eval_selection(const Selection& selection, EventView& view,
                      std::vector<const std::string*>& reasons) const;
  bool eval_criterion(const Criterion& criterion, EventView& view) const;
  bool eval_list_criterion(const Criterion& criterion, const Json& list) const;
  // `actual` is the attribute's value, or null for event fields and absent
  // attributes, which compare as the text alone.
  bool compare(const Criterion& c, const Expected& e, const Json* actual, std::string_view text,
               std::string_view folded) const;

  std::string condition_error_;  // raised before anything else
  bool condition_error_is_type_ = false;
  std::vector<Selection> selections_;
  std::vector<ConditionNode> nodes_;  // nodes_[root_] is the condition
  size_t root_ = 0;
  // One criterion for each field that the rule cannot match while it is
  // empty, and criteria of which the rule cannot match without at least one
  // (see find_shortcuts).
  std::vector<const Criterion*> required_;
  std::vector<const Criterion*> gates_;
};

CompiledRule::CompiledRule(const SigmaRule& rule) {
  for (const auto& [key, value] : rule.detection.items()) {
    if (key == "condition" || key == "timeframe") continue;
    Selection selection;
    selection.name = key;
    std::vector<const Json*> entries;
    if (value.is_array()) {
      for (const auto& entry : value) entries.push_back(&entry);
    } else {
      entries.push_back(&value);
    }
    for (const Json* entry : entries) {
      CriteriaMap map;
      if (!entry->is_object()) {
        map.error = "selection " + key + " must be a mapping or list of mappings";
      } else {
        for (const auto& [criterion_key, expected] : entry->items()) {
          map.criteria.push_back(compile_criterion(criterion_key, expected));
        }
      }
      selection.maps.push_back(std::move(map));
    }
    selections_.push_back(std::move(selection));
  }

  auto condition = rule.detection.find("condition");
  if (condition == rule.detection.end() || !condition->is_string()) {
    condition_error_ = rule.id + ": detection.condition must be a string";
    condition_error_is_type_ = true;
    return;
  }
  std::vector<std::string> names;
  for (const auto& s : selections_) names.push_back(s.name);
  try {
    ParsedCondition parsed = parse_condition(condition->get_ref<const std::string&>(), names);
    nodes_ = std::move(parsed.nodes);
    root_ = parsed.root;
  } catch (const ValueError& error) {
    condition_error_ = error.what();
  }
  find_shortcuts();
}

// --- Rules that cannot match an event ---------------------------------------
//
// Most rules test attributes that most events lack (a process rule on a login,
// a file rule on a process start), or open with a test that most events fail
// (the image a process rule is about). Two shortcuts decide such rules
// before the walk:
//
// - A field is empty when it is an attribute the event does not have, or an
//   event field without text: every criterion on it then compares the empty
//   text without a value, which comes out the same on every event. When the
//   condition is false for those outcomes whatever the other criteria give,
//   the rule cannot match while the field is empty.
// - Gates are criteria whose failure together makes the condition false
//   whatever the other criteria give; when they all fail, so does the rule.
//   They are the first criterion of each alternative, as few as decide (for
//   most rules one: the test of the image), so that failing gates cost about
//   what the walk would have spent on them.
//
// Both are found with three-valued logic over the condition, so `not` and
// values that match the empty text ('', '*', ...) keep a rule in play.
// Skipping a rule must change nothing but the time taken: a non-matching rule
// leaves no trace except its errors. So only rules that can raise nothing are
// ever skipped: no condition, selection, modifier or regular expression
// error anywhere (case folding and matching do not fail on event text, which
// is valid UTF-8).

bool CompiledRule::can_raise() const {
  if (!condition_error_.empty()) return true;
  for (const ConditionNode& node : nodes_) {
    if (node.kind == ConditionNode::kUnknown) return true;
  }
  for (const Selection& selection : selections_) {
    for (const CriteriaMap& map : selection.maps) {
      if (!map.error.empty()) return true;
      for (const Criterion& c : map.criteria) {
        if (!c.error.empty()) return true;
        for (const Expected& e : c.expected) {
          if (c.op == Op::kRe && !e.regex) return true;
        }
      }
    }
  }
  return false;
}

// The criterion on an empty field, exactly as eval_criterion finds it.
bool CompiledRule::value_when_empty(const Criterion& c) const {
  for (const Expected& e : c.expected) {
    if (compare(c, e, nullptr, std::string_view(), std::string_view())) return true;
  }
  return false;
}

CompiledRule::Truth CompiledRule::selection_truth(const Selection& selection,
                                                  const FixedCriteria& fixed) const {
  Truth any = Truth::kFalse;
  for (const CriteriaMap& map : selection.maps) {
    Truth all = Truth::kTrue;
    for (const Criterion& c : map.criteria) {
      Truth t = fixed(c);
      if (t == Truth::kFalse) {
        all = Truth::kFalse;
        break;
      }
      if (t == Truth::kUnknown) all = Truth::kUnknown;
    }
    if (all == Truth::kTrue) return Truth::kTrue;
    if (all == Truth::kUnknown) any = Truth::kUnknown;
  }
  return any;
}

CompiledRule::Truth CompiledRule::truth(size_t index, const FixedCriteria& fixed) const {
  const ConditionNode& node = nodes_[index];
  auto combine = [&](bool is_and, const std::vector<size_t>& operands, auto truth_of) {
    // and: false wins, then unknown; or: true wins, then unknown.
    const Truth decisive = is_and ? Truth::kFalse : Truth::kTrue;
    Truth result = is_and ? Truth::kTrue : Truth::kFalse;
    for (size_t operand : operands) {
      Truth t = truth_of(operand);
      if (t == decisive) return decisive;
      if (t == Truth::kUnknown) result = Truth::kUnknown;
    }
    return result;
  };
  auto node_truth = [&](size_t child) { return truth(child, fixed); };
  auto selection_truth_of = [&](size_t s) { return selection_truth(selections_[s], fixed); };
  switch (node.kind) {
    case ConditionNode::kSelection:
      return selection_truth_of(node.selection);
    case ConditionNode::kNot: {
      Truth t = truth(node.children[0], fixed);
      return t == Truth::kUnknown ? t : (t == Truth::kTrue ? Truth::kFalse : Truth::kTrue);
    }
    case ConditionNode::kAnd:
      return combine(true, node.children, node_truth);
    case ConditionNode::kOr:
      return combine(false, node.children, node_truth);
    case ConditionNode::kOneOf:
      return combine(false, node.candidates, selection_truth_of);
    case ConditionNode::kAllOf:
      if (node.candidates.empty()) return Truth::kFalse;
      return combine(true, node.candidates, selection_truth_of);
    case ConditionNode::kUnknown:
      break;
  }
  return Truth::kUnknown;
}

void CompiledRule::find_shortcuts() {
  if (can_raise()) return;
  for (const Selection& selection : selections_) {
    for (const CriteriaMap& map : selection.maps) {
      for (const Criterion& c : map.criteria) {
        bool known = std::any_of(required_.begin(), required_.end(),
                                 [&](const Criterion* r) { return r->field_id == c.field_id; });
        auto empty_field = [&](const Criterion& other) {
          if (other.field_id != c.field_id) return Truth::kUnknown;
          return value_when_empty(other) ? Truth::kTrue : Truth::kFalse;
        };
        if (!known && truth(root_, empty_field) == Truth::kFalse) required_.push_back(&c);
      }
    }
  }

  auto all_failing_decide = [&](const std::vector<const Criterion*>& gates) {
    auto failed = [&](const Criterion& c) {
      return std::find(gates.begin(), gates.end(), &c) != gates.end() ? Truth::kFalse
                                                                      : Truth::kUnknown;
    };
    return truth(root_, failed) == Truth::kFalse;
  };
  std::vector<const Criterion*> gates;
  for (const Selection& selection : selections_) {
    for (const CriteriaMap& map : selection.maps) {
      if (!map.criteria.empty()) gates.push_back(&map.criteria.front());
    }
  }
  if (!all_failing_decide(gates)) return;
  // Drops the gates that are not needed, such as those of a `not filter`.
  for (size_t i = 0; i < gates.size();) {
    std::vector<const Criterion*> fewer = gates;
    fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
    if (all_failing_decide(fewer)) {
      gates = std::move(fewer);
    } else {
      ++i;
    }
  }
  gates_ = std::move(gates);
}

bool CompiledRule::ruled_out(EventView& view) const {
  for (const Criterion* c : required_) {
    const EventView::Cache::Slot& slot = resolve(*c, view);
    if (!slot.json && slot.text.empty()) return true;
  }
  if (gates_.empty()) return false;
  return std::none_of(gates_.begin(), gates_.end(),
                      [&](const Criterion* gate) { return eval_criterion(*gate, view); });
}

CompiledRule::Criterion CompiledRule::compile_criterion(const std::string& key,
                                                        const Json& expected) const {
  Criterion c;
  size_t bar = key.find('|');
  c.field = key.substr(0, bar);
  if (bar != std::string::npos) {
    std::string modifier = key.substr(bar + 1);
    if (modifier == "contains")
      c.op = Op::kContains;
    else if (modifier == "startswith")
      c.op = Op::kStartsWith;
    else if (modifier == "endswith")
      c.op = Op::kEndsWith;
    else if (modifier == "re")
      c.op = Op::kRe;
    else if (modifier == "cidr")
      c.op = Op::kCidr;
    else {
      c.error = "unsupported Sigma modifier: " + modifier;
      return c;
    }
  }
  c.event_field = event_field(c.field);
  c.field_id = FieldRegistry::instance().id(c.field);
  c.reason = key + " matched " + render_reason_value(expected);

  std::vector<const Json*> values;
  if (expected.is_array()) {
    for (const auto& v : expected) values.push_back(&v);
  } else {
    values.push_back(&expected);
  }
  for (const Json* value : values) {
    Expected e;
    e.value = *value;
    std::string text = text_form(*value);
    switch (c.op) {
      case Op::kEquals:
        e.folded = case_fold(text);
        e.pattern.emplace(e.folded);
        break;
      case Op::kContains:
      case Op::kStartsWith:
      case Op::kEndsWith:
        e.folded = case_fold(text);
        break;
      case Op::kRe: {
        int error_code = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error_code, &offset, nullptr);
        if (!code) {
          PCRE2_UCHAR message[256];
          pcre2_get_error_message(error_code, message, sizeof message);
          e.regex_error = "invalid regular expression " + compact_json(Json(text)) + ": " +
                          reinterpret_cast<const char*>(message) + " at position " +
                          std::to_string(offset);
        } else {
          pcre2_jit_compile(
              code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter if JIT is unavailable
          e.regex.reset(code, RegexDeleter());
        }
        break;
      }
      case Op::kCidr:
        e.network = parse_network(text);
        break;
    }
    c.expected.push_back(std::move(e));
  }
  return c;
}

bool CompiledRule::evaluate(EventView& view, std::vector<const std::string*>& reasons) const {
  if (!condition_error_.empty()) throw ValueError(condition_error_);
  if (ruled_out(view)) return false;
  return eval(root_, view, reasons);
}

bool CompiledRule::eval(size_t index, EventView& view,
                        std::vector<const std::string*>& reasons) const {
  const ConditionNode& node = nodes_[index];
  size_t mark = reasons.size();
  switch (node.kind) {
    case ConditionNode::kSelection:
      return eval_selection(selections_[node.selection], view, reasons);
    case ConditionNode::kUnknown:
      throw ValueError(node.message);
    case ConditionNode::kNot: {
      bool matched = eval(node.children[0], view, reasons);
      reasons.resize(mark);
      return !matched;
    }
    case ConditionNode::kAnd: {
      // Every operand is evaluated so that a broken rule fails on every event.
      bool all = true;
      for (size_t child : node.children) all = eval(child, view, reasons) && all;
      if (!all) reasons.resize(mark);
      return all;
    }
    case ConditionNode::kOr: {
      bool any = false;
      for (size_t child : node.children) {
        size_t before = reasons.size();
        bool matched = eval(child, view, reasons);
        if (any || !matched) reasons.resize(before);
        any = any || matched;
      }
      return any;
    }
    case ConditionNode::kOneOf:
      for (size_t s : node.candidates) {
        if (eval_selection(selections_[s], view, reasons)) return true;
      }
      return false;
    case ConditionNode::kAllOf:
      if (node.candidates.empty()) return false;
      for (size_t s : node.candidates) {
        if (!eval_selection(selections_[s], view, reasons)) {
          reasons.resize(mark);
          return false;
        }
      }
      return true;
  }
  return false;
}

bool CompiledRule::eval_selection(const Selection& selection, EventView& view,
                                  std::vector<const std::string*>& reasons) const {
  for (const CriteriaMap& map : selection.maps) {
    if (!map.error.empty()) throw ValueError(map.error);
    size_t mark = reasons.size();
    bool matched = true;
    for (const Criterion& criterion : map.criteria) {
      if (!criterion.error.empty()) throw ValueError(criterion.error);
      if (!eval_criterion(criterion, view)) {
        matched = false;
        break;
      }
      reasons.push_back(&criterion.reason);
    }
    if (matched) return true;
    reasons.resize(mark);
  }
  return false;
}

EventView::Cache::Slot& CompiledRule::resolve_first(const Criterion& c, EventView& view) const {
  auto& slots = view.cache_->slots;
  if (slots.size() <= c.field_id) slots.resize(c.field_id + 1);
  EventView::Cache::Slot& slot = slots[c.field_id];
  const SecurityEvent& event = view.event();
  if (!slot.resolved) {
    slot.resolved = true;
    auto optional_text = [](const std::optional<std::string>& value) {
      return value ? std::string_view(*value) : std::string_view();
    };
    switch (c.event_field) {
      case EventField::kEventId:
        slot.text = event.event_id;
        break;
      case EventField::kEventType:
        slot.text = event.event_type;
        break;
      case EventField::kActor:
        slot.text = event.actor;
        break;
      case EventField::kTimestamp:
        slot.owned_text = event.timestamp.iso_text();
        slot.text = slot.owned_text;
        break;
      case EventField::kSourceIp:
        slot.text = optional_text(event.source_ip);
        break;
      case EventField::kTarget:
        slot.text = optional_text(event.target);
        break;
      case EventField::kAttribute: {
        auto it = event.attributes.find(c.field);
        if (it != event.attributes.end()) {
          slot.json = &*it;
          if (it->is_string()) {
            slot.text = it->get_ref<const std::string&>();
          } else if (!it->is_array()) {
            slot.owned_text = text_form(*it);
            slot.text = slot.owned_text;
          }
        }
        break;
      }
    }
  }
  return slot;
}

bool CompiledRule::eval_list_criterion(const Criterion& c, const Json& list) const {
  // Any element of a list may match; elements are not cached.
  bool needs_fold = c.op != Op::kRe && c.op != Op::kCidr;
  for (const Expected& e : c.expected) {
    for (const Json& element : list) {
      std::string text = text_form(element);
      std::string folded = needs_fold ? case_fold(text) : std::string();
      if (compare(c, e, &element, text, folded)) return true;
    }
  }
  return false;
}

bool CompiledRule::eval_criterion(const Criterion& c, EventView& view) const {
  EventView::Cache::Slot& slot = resolve(c, view);
  if (slot.json && slot.json->is_array()) return eval_list_criterion(c, *slot.json);
  if (c.op != Op::kRe && c.op != Op::kCidr && !slot.folded_ready) {
    slot.folded = fold_into(slot.owned_folded, slot.text);
    slot.folded_ready = true;
  }
  // The plain text tests, most of any rule set (and every gate), inline. An
  // empty value is in every text; the tests below may only see others (an
  // absent field's text has no data to compare).
  const std::string_view folded = slot.folded;
  auto any_expected = [&](auto test) {
    for (const Expected& e : c.expected) {
      if (e.folded.empty() || (e.folded.size() <= folded.size() && test(e.folded))) return true;
    }
    return false;
  };
  switch (c.op) {
    case Op::kContains:
      return any_expected(
          [&](const std::string& value) { return folded.find(value) != std::string_view::npos; });
    case Op::kStartsWith:
      return any_expected([&](const std::string& value) {
        return std::memcmp(folded.data(), value.data(), value.size()) == 0;
      });
    case Op::kEndsWith:
      return any_expected([&](const std::string& value) {
        return std::memcmp(folded.data() + folded.size() - value.size(), value.data(),
                           value.size()) == 0;
      });
    default:
      for (const Expected& e : c.expected) {
        if (compare(c, e, slot.json, slot.text, slot.folded)) return true;
      }
      return false;
  }
}

bool CompiledRule::compare(const Criterion& c, const Expected& e, const Json* actual,
                           std::string_view text, std::string_view folded) const {
  switch (c.op) {
    case Op::kEquals:
      if (actual ? typed_equal(*actual, e.value)
                 : e.value.is_string() && e.value.get_ref<const std::string&>() == text) {
        return true;
      }
      return e.pattern->matches(folded);
    case Op::kContains:
      return folded.find(e.folded) != std::string_view::npos;
    case Op::kStartsWith:
      return folded.starts_with(e.folded);
    case Op::kEndsWith:
      return folded.ends_with(e.folded);
    case Op::kRe:
      if (!e.regex) throw RegexError(e.regex_error);
      return regex_search(e.regex.get(), text);
    case Op::kCidr: {
      if (!e.network) return false;
      std::optional<IpAddress> address = parse_ip_address_lenient(text);
      return address && e.network->contains(*address);
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// SigmaRule

const CompiledRule& SigmaRule::compiled() const {
  // Checked once per rule and event: call_once alone costs more than many
  // criteria, so it only runs until the plan is published.
  if (const CompiledRule* ready = lazy_->ready.load(std::memory_order_acquire)) return *ready;
  std::call_once(lazy_->once, [this] {
    lazy_->compiled = std::make_shared<const CompiledRule>(*this);
    lazy_->ready.store(lazy_->compiled.get(), std::memory_order_release);
  });
  return *lazy_->compiled;
}

SigmaRule SigmaRule::from_json(const Json& mapping) {
  static const char* const kFields[] = {"id",          "rule_version", "title",
                                        "description", "status",       "logsource",
                                        "detection",   "level",        "tags"};
  FieldProblems p("SigmaRule");
  JsonFieldReader r(mapping, p);
  SigmaRule rule;
  if (mapping.is_object()) {
    for (const auto& member : mapping.items()) {
      const std::string& key = member.key();
      if (std::find_if(std::begin(kFields), std::end(kFields),
                       [&](const char* f) { return key == f; }) == std::end(kFields)) {
        p.add(key, "extra fields not permitted");
      }
    }
  }
  rule.id = r.text("id");
  p.require_text("id", rule.id);
  if (auto version = r.integer("rule_version", true)) {
    rule.rule_version = *version;
    if (*version < 1) p.add("rule_version", "must be at least 1");
  }
  rule.title = r.text("title");
  p.require_text("title", rule.title);
  if (r.member("description", false)) rule.description = r.text("description");
  if (r.member("status", false)) rule.status = r.text("status");
  rule.logsource = r.object("logsource");
  for (const auto& [key, value] : rule.logsource.items()) {
    if (!value.is_string()) {
      p.add("logsource", "must map text to text");
      break;
    }
  }
  if (r.member("detection", true)) {
    const Json& detection = mapping["detection"];
    if (detection.is_object()) {
      rule.detection = detection;
    } else {
      p.add("detection", "must be a mapping");
    }
  }
  if (r.member("level", false))
    rule.level = r.enumeration("level", model::parse_severity, model::Severity::MEDIUM);
  rule.tags = r.text_list("tags", false);
  p.throw_if_any();
  return rule;
}

// ---------------------------------------------------------------------------
// Loading

std::vector<SigmaRule> load_rules(const std::filesystem::path& directory) {
  const std::string shown_directory = display_path(directory);
  std::vector<std::string> paths;
  std::error_code ec;
  if (std::filesystem::exists(directory, ec)) {
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) throw OsError::from_errno(ec.value(), shown_directory);
    for (const auto& entry : it) {
      std::string name = entry.path().filename().string();
      if (name.ends_with(".yml") || name.ends_with(".yaml")) {
        paths.push_back(shown_directory == "."
                            ? name
                            : (shown_directory == "/" ? "/" + name : shown_directory + "/" + name));
      }
    }
  }
  std::sort(paths.begin(), paths.end());

  std::vector<SigmaRule> rules;
  std::map<std::string, std::string> first_path_by_id;
  for (const std::string& path : paths) {
    std::string text = read_whole_file(path);
    if (!is_valid_utf8(text)) throw ValueError(path + ": rule file is not valid UTF-8");
    Json document = load_yaml(text, path);
    if (!document.is_object()) throw ValueError(path + ": rule must be a YAML mapping");
    SigmaRule rule;
    try {
      rule = SigmaRule::from_json(document);
    } catch (const ValueError& error) {
      throw ValueError(path + ": " + error.what());
    }
    auto [it, inserted] = first_path_by_id.emplace(case_fold(rule.id), path);
    if (!inserted) {
      throw ValueError(path + ": duplicate rule id '" + rule.id + "'; first defined in " +
                       it->second);
    }
    rules.push_back(std::move(rule));
  }
  if (rules.empty()) throw ValueError("no detection rules found in " + shown_directory);
  return rules;
}

// ---------------------------------------------------------------------------
// Canonical form and digest

Json canonical_sigma_rule(const SigmaRule& rule) {
  Json tags = Json::array();
  for (const auto& tag : rule.tags) tags.push_back(tag);
  return Json{{"id", rule.id},
              {"rule_version", rule.rule_version},
              {"title", rule.title},
              {"description", rule.description},
              {"status", rule.status},
              {"logsource", rule.logsource},
              {"detection", rule.detection},
              {"level", std::string(model::to_text(rule.level))},
              {"tags", tags}};
}

std::string sigma_rule_snapshot(const SigmaRule& rule) {
  return canonical_json(canonical_sigma_rule(rule));
}

std::string sigma_rule_digest(const SigmaRule& rule) {
  return "sha256:" + sha256_hex(sigma_rule_snapshot(rule));
}

// ---------------------------------------------------------------------------
// Evaluation

std::optional<DetectionAlert> SigmaSubsetEvaluator::evaluate(const SigmaRule& rule,
                                                             const SecurityEvent& event) const {
  EventView view(event);
  return evaluate(rule, view);
}

std::optional<DetectionAlert> SigmaSubsetEvaluator::evaluate(const SigmaRule& rule,
                                                             EventView& view) const {
  thread_local std::vector<const std::string*> reasons;
  reasons.clear();
  if (!rule.compiled().evaluate(view, reasons)) return std::nullopt;
  const SecurityEvent& event = view.event();
  DetectionAlert alert;
  alert.alert_id = alert_id_for(rule.id, event.event_id);
  alert.rule_id = rule.id;
  alert.title = rule.title;
  alert.severity = rule.level;
  alert.event_id = event.event_id;
  alert.actor = event.actor;
  alert.reasons.reserve(reasons.size());
  for (const std::string* reason : reasons) alert.reasons.push_back(*reason);
  alert.tags = rule.tags;
  alert.created_at = event.timestamp;
  return alert;
}

}  // namespace varnholt::detection
