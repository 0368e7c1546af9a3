/*
 * Turns a table of field rules into a strict check of a JSON value. The FieldRule factories and
 * their chained refinements only fill in plain data; nothing is tested until
 * RecordRules::validate() walks the table. It first looks for unknown members, then handles
 * absence and null itself and passes every other value to check(), which reports at most one
 * problem per field. Problems are gathered across the whole record and thrown together, so a
 * caller gets either a complete new object or an exception. parse() puts JSON parsing in front of
 * the same path.
 */
#include "net/request_validation.h"

#include <algorithm>

#include "base/error.h"
#include "base/unicode.h"
#include "base/validation.h"

namespace varnholt::net {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Checks one text value against the rule's text constraints; returns the
// problem, or nothing.
std::optional<std::string> text_problem(const std::string& text, size_t min_length,
                                        const std::optional<size_t>& max_length,
                                        const FieldRule& rule) {
  size_t length = code_point_length(text);
  if (length < min_length) {
    return "must be at least " + std::to_string(min_length) + " characters";
  }
  if (max_length && length > *max_length) {
    return "must be at most " + std::to_string(*max_length) + " characters";
  }
  if (!rule.one_of.empty() &&
      std::find(rule.one_of.begin(), rule.one_of.end(), text) == rule.one_of.end()) {
    return std::string("must be one of the permitted values");
  }
  // An empty set switches the character test off, so it does not mean "letters and digits only".
  if (!rule.extra_characters.empty()) {
    for (char c : text) {
      // The test goes byte by byte, so a character outside ASCII fails unless each of its UTF-8
      // bytes is in extra_characters.
      if (!is_ascii_alnum(c) && rule.extra_characters.find(c) == std::string::npos) {
        return std::string("contains a character that is not permitted");
      }
    }
  }
  return std::nullopt;
}

// Expects a value that is present. Null has no special case here, so every type but kAny refuses
// it; validate() deals with nullable fields beforehand.
std::optional<std::string> check(const FieldRule& rule, const Json& value) {
  switch (rule.type) {
    case FieldType::kText:
      if (!value.is_string()) return std::string("must be a string");
      return text_problem(value.get_ref<const std::string&>(), rule.min_length, rule.max_length,
                          rule);
    case FieldType::kBoolean:
      if (!value.is_boolean()) return std::string("must be a boolean");
      return std::nullopt;
    case FieldType::kInteger: {
      // Values above INT64_MAX are refused before the conversion below. Otherwise
      // 9223372036854775808 would turn into a negative number and could slip under a maximum.
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX)) {
        return std::string("must be an integer");
      }
      int64_t number = value.get<int64_t>();
      if (rule.minimum && number < *rule.minimum) {
        return "must be at least " + std::to_string(*rule.minimum);
      }
      if (rule.maximum && number > *rule.maximum) {
        return "must be at most " + std::to_string(*rule.maximum);
      }
      return std::nullopt;
    }
    // Whole numbers are accepted as well as fractions. The bounds are stored as integers, so a
    // limit such as 0.5 cannot be expressed.
    case FieldType::kNumber: {
      if (!value.is_number()) return std::string("must be a number");
      double number = value.get<double>();
      if (rule.minimum && number < static_cast<double>(*rule.minimum)) {
        return "must be at least " + std::to_string(*rule.minimum);
      }
      if (rule.maximum && number > static_cast<double>(*rule.maximum)) {
        return "must be at most " + std::to_string(*rule.maximum);
      }
      return std::nullopt;
    }
    case FieldType::kTextList: {
      if (!value.is_array()) return std::string("must be a list of strings");
      if (value.size() < rule.min_length) {
        return "must have at least " + std::to_string(rule.min_length) + " items";
      }
      if (rule.max_length && value.size() > *rule.max_length) {
        return "must have at most " + std::to_string(*rule.max_length) + " items";
      }
      // The index in the message counts from 0: with items(1, std::nullopt), the list ["a", ""]
      // yields "item 1 must be at least 1 characters". The first bad item ends the check, so later
      // ones go unreported.
      for (size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) return std::string("must be a list of strings");
        auto problem = text_problem(value[i].get_ref<const std::string&>(), rule.item_min_length,
                                    rule.item_max_length, rule);
        if (problem) return "item " + std::to_string(i) + " " + *problem;
      }
      return std::nullopt;
    }
    case FieldType::kObject:
      if (!value.is_object()) return std::string("must be an object");
      return std::nullopt;
    case FieldType::kAny:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Sets no type because kText is the default of FieldRule. A max_length of nullopt means no upper
// limit.
FieldRule FieldRule::text(std::string name, size_t min_length, std::optional<size_t> max_length) {
  FieldRule rule;
  rule.name = std::move(name);
  rule.min_length = min_length;
  rule.max_length = max_length;
  return rule;
}

FieldRule FieldRule::boolean(std::string name) {
  FieldRule rule;
  rule.name = std::move(name);
  rule.type = FieldType::kBoolean;
  return rule;
}

FieldRule FieldRule::integer(std::string name, std::optional<int64_t> minimum,
                             std::optional<int64_t> maximum) {
  FieldRule rule;
  rule.name = std::move(name);
  rule.type = FieldType::kInteger;
  rule.minimum = minimum;
  rule.maximum = maximum;
  return rule;
}

FieldRule FieldRule::number(std::string name) {
  FieldRule rule;
  rule.name = std::move(name);
  rule.type = FieldType::kNumber;
  return rule;
}

// The limit counts items, not characters. Item lengths stay unrestricted until items() is chained,
// and an empty list passes because min_length stays 0.
FieldRule FieldRule::text_list(std::string name, size_t max_items) {
  FieldRule rule;
  rule.name = std::move(name);
  rule.type = FieldType::kTextList;
  rule.max_length = max_items;
  return rule;
}

FieldRule FieldRule::object(std::string name) {
  FieldRule rule;
  rule.name = std::move(name);
  rule.type = FieldType::kObject;
  return rule;
}

FieldRule FieldRule::any(std::string name) {
  FieldRule rule;
  rule.name = std::move(name);
  rule.type = FieldType::kAny;
  return rule;
}

// The refinements work only on temporaries and return a reference to that same temporary, so the
// chain must be copied or moved into a FieldRule within the same expression. The default is
// inserted by validate() as it stands, without being checked against the rule.
FieldRule&& FieldRule::optional(std::optional<Json> default_json) && {
  required = false;
  default_value = std::move(default_json);
  return std::move(*this);
}

// Null is then accepted in addition to the rule's type and is kept as null in the result. An
// absent member is a separate matter, governed by optional().
FieldRule&& FieldRule::or_null() && {
  nullable = true;
  return std::move(*this);
}

// Takes effect only for text and text lists, since the other types never reach text_problem(). The
// match is exact, including case.
FieldRule&& FieldRule::values(std::vector<std::string> allowed) && {
  one_of = std::move(allowed);
  return std::move(*this);
}

FieldRule&& FieldRule::characters(std::string extra) && {
  extra_characters = std::move(extra);
  return std::move(*this);
}

FieldRule&& FieldRule::items(size_t min_item_length, std::optional<size_t> max_item_length) && {
  item_min_length = min_item_length;
  item_max_length = max_item_length;
  return std::move(*this);
}

RecordRules::RecordRules(std::string record_name, std::vector<FieldRule> fields)
    : record_name_(std::move(record_name)), fields_(std::move(fields)) {}

// The input is left untouched and accepted values are copied into a new object. For a rule
// integer("n", 1, 5).optional(Json(3)), {} gives {"n": 3}, {"n": 5} is copied, and {"n": 9} is
// reported as "must be at most 5".
Json RecordRules::validate(const Json& value) const {
  FieldProblems problems(record_name_);
  if (!value.is_object()) {
    problems.add("(record)", "must be a JSON object");
    // Has to leave here, because the member loop and the lookups below need an object.
    problems.throw_if_any();
  }
  for (const auto& [member, unused] : value.items()) {
    (void)unused;
    bool known = std::any_of(fields_.begin(), fields_.end(),
                             [&](const FieldRule& rule) { return rule.name == member; });
    if (!known) problems.add(member, "unknown member");
  }
  Json out = Json::object();
  for (const FieldRule& rule : fields_) {
    auto it = value.find(rule.name);
    if (it == value.end()) {
      if (rule.required) {
        problems.add(rule.name, "field required");
      } else if (rule.default_value) {
        out[rule.name] = *rule.default_value;
      }
      continue;
    }
    // Must come before check(), which would report a null as the wrong type.
    if (it->is_null() && rule.nullable) {
      out[rule.name] = nullptr;
      continue;
    }
    if (auto problem = check(rule, *it)) {
      problems.add(rule.name, *problem);
      continue;
    }
    out[rule.name] = *it;
  }
  // Thrown only after every rule has run, so one exception covers all bad fields and a partly
  // filled result is never returned.
  problems.throw_if_any();
  return out;
}

Json RecordRules::parse(std::string_view body) const {
  Json value;
  try {
    value = parse_json(body);
  } catch (const ValueError&) {
    // Replaces the parser's own message with a fixed text that names the record. validate() is
    // called outside the try block, so its field details reach the caller unchanged.
    throw ValueError("invalid " + record_name_ + ": (body): must be a JSON document");
  }
  return validate(value);
}

}  // namespace varnholt::net
