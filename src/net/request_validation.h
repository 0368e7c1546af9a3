// Typed validation of JSON request records.
//
// A record is described once as a table of member rules; validate() checks a
// parsed body against it, strictly: members the record does not define are
// refused, types are never coerced (1 is not a boolean, "1" not an integer,
// 1.0 not an integer), and text lengths count code points, not bytes. Every
// failing member is named in one ValueError, e.g.
// "invalid AgentResultInput: status: must be one of the permitted values;
// extra: unknown member". Routes answer such an error with their own fixed
// text; the field detail is for logs and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace varnholt::net {

enum class FieldType { kText, kBoolean, kInteger, kNumber, kTextList, kObject, kAny };

struct FieldRule {
  std::string name;
  FieldType type = FieldType::kText;
  bool required = true;
  bool nullable = false;
  std::optional<Json> default_value;  // filled in when the member is absent
  // Text: length in code points. Text list: number of items.
  size_t min_length = 0;
  std::optional<size_t> max_length;
  // Text list: length of each item in code points.
  size_t item_min_length = 0;
  std::optional<size_t> item_max_length;
  // Text (and text list items): when not empty, the only values allowed.
  std::vector<std::string> one_of;
  // Text (and text list items): when not empty, every character must be an
  // ASCII letter or digit or one of these.
  std::string extra_characters;
  std::optional<int64_t> minimum;  // integer and number
  std::optional<int64_t> maximum;

  static FieldRule text(std::string name, size_t min_length, std::optional<size_t> max_length);
  static FieldRule boolean(std::string name);
  static FieldRule integer(std::string name, std::optional<int64_t> minimum = std::nullopt,
                           std::optional<int64_t> maximum = std::nullopt);
  static FieldRule number(std::string name);
  static FieldRule text_list(std::string name, size_t max_items);
  static FieldRule object(std::string name);
  static FieldRule any(std::string name);

  // Fluent refinements, for readable rule tables.
  FieldRule&& optional(std::optional<Json> default_value = std::nullopt) &&;
  FieldRule&& or_null() &&;
  FieldRule&& values(std::vector<std::string> allowed) &&;
  FieldRule&& characters(std::string extra) &&;
  FieldRule&& items(size_t min_length, std::optional<size_t> max_length) &&;
};

class RecordRules {
 public:
  RecordRules(std::string record_name, std::vector<FieldRule> fields);

  // Returns the record as an object with members in rule order, defaults
  // filled in (absent optional members without a default are left out).
  // Throws ValueError naming every failing member.
  Json validate(const Json& value) const;

  // Parses the body as JSON, then validates it. Malformed JSON and invalid
  // UTF-8 are a ValueError too.
  Json parse(std::string_view body) const;

  const std::string& name() const { return record_name_; }

 private:
  std::string record_name_;
  std::vector<FieldRule> fields_;
};

}  // namespace varnholt::net
