// Field-by-field validation of records read from JSON or YAML.
//
// A record's validation collects every failing field before it fails, so
// that one ValueError names them all.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"

namespace varnholt {

// Collects every failing field of one record so that a single error names
// them all, e.g. "invalid SecurityEvent: event_id: must not be empty; ...".
class FieldProblems {
 public:
  explicit FieldProblems(std::string record) : record_(std::move(record)) {}

  void add(std::string_view field, std::string_view problem) {
    text_ += text_.empty() ? "" : "; ";
    text_.append(field).append(": ").append(problem);
  }
  void require_text(std::string_view field, const std::string& value) {
    if (value.empty()) add(field, "must be at least 1 character");
  }
  void throw_if_any() const {
    if (!text_.empty()) throw ValueError("invalid " + record_ + ": " + text_);
  }

 private:
  std::string record_;
  std::string text_;
};

// Reads typed members out of a JSON object, noting wrong types and missing
// required members instead of stopping at the first.
class JsonFieldReader {
 public:
  JsonFieldReader(const Json& value, FieldProblems& problems) : problems_(problems) {
    if (value.is_object()) {
      object_ = &value;
    } else {
      problems_.add("(record)", "must be a JSON object");
    }
  }

  const Json* member(const char* name, bool required) {
    if (!object_) return nullptr;
    auto it = object_->find(name);
    if (it == object_->end()) {
      if (required) problems_.add(name, "field required");
      return nullptr;
    }
    return &*it;
  }

  std::string text(const char* name) {
    const Json* v = member(name, true);
    if (!v) return {};
    if (!v->is_string()) {
      problems_.add(name, "must be a string");
      return {};
    }
    return v->get<std::string>();
  }

  std::optional<std::string> optional_text(const char* name) {
    const Json* v = member(name, false);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      problems_.add(name, "must be a string or null");
      return std::nullopt;
    }
    return v->get<std::string>();
  }

  bool boolean(const char* name) {
    const Json* v = member(name, true);
    if (!v) return false;
    if (!v->is_boolean()) {
      problems_.add(name, "must be a boolean");
      return false;
    }
    return v->get<bool>();
  }

  // A member typed "integer or null": absent or null read as nothing.
  std::optional<int64_t> optional_integer(const char* name) {
    const Json* v = member(name, false);
    if (!v || v->is_null()) return std::nullopt;
    return integer(name, false);
  }

  // A member typed "integer": absent reads as nothing (so that the caller can
  // apply a default) but null is a wrong type like any other, default or not.
  std::optional<int64_t> integer(const char* name, bool required) {
    const Json* v = member(name, required);
    if (!v) return std::nullopt;
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
      return v->get<int64_t>();
    }
    problems_.add(name, "must be an integer");
    return std::nullopt;
  }

  std::vector<std::string> text_list(const char* name, bool required) {
    std::vector<std::string> out;
    const Json* v = member(name, required);
    if (!v) return out;
    if (!v->is_array()) {
      problems_.add(name, "must be a list of strings");
      return out;
    }
    for (const auto& item : *v) {
      if (!item.is_string()) {
        problems_.add(name, "must be a list of strings");
        return {};
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  std::set<std::string> text_set(const char* name) {
    auto list = text_list(name, false);
    return {list.begin(), list.end()};
  }

  Timestamp timestamp(const char* name, bool required) {
    const Json* v = member(name, required);
    if (!v) return Timestamp::now_utc();
    if (v->is_string()) {
      try {
        return Timestamp::parse(v->get_ref<const std::string&>());
      } catch (const ValueError&) {
      }
    }
    problems_.add(name, "must be an ISO 8601 timestamp");
    return Timestamp::now_utc();
  }

  template <typename Enum>
  Enum enumeration(const char* name, Enum (*parse)(std::string_view), Enum fallback) {
    const Json* v = member(name, true);
    if (!v) return fallback;
    if (v->is_string()) {
      try {
        return parse(v->get_ref<const std::string&>());
      } catch (const ValueError&) {
      }
    }
    problems_.add(name, "must be one of the permitted values");
    return fallback;
  }

  template <typename Record>
  std::vector<Record> records(const char* name) {
    std::vector<Record> out;
    const Json* v = member(name, true);
    if (!v) return out;
    if (!v->is_array()) {
      problems_.add(name, "must be a list");
      return out;
    }
    for (size_t i = 0; i < v->size(); ++i) {
      try {
        out.push_back(Record::from_json((*v)[i]));
      } catch (const ValueError& error) {
        problems_.add(std::string(name) + "[" + std::to_string(i) + "]", error.what());
      }
    }
    return out;
  }

  Json object(const char* name) {
    const Json* v = member(name, false);
    if (!v) return Json::object();
    if (!v->is_object()) {
      problems_.add(name, "must be an object");
      return Json::object();
    }
    return *v;
  }

 private:
  FieldProblems& problems_;
  const Json* object_ = nullptr;
};

}  // namespace varnholt
