#include "base/yaml_emitter.h"

#include <yaml.h>

#include <memory>
#include <regex>
#include <stdexcept>

#include "base/yaml.h"

namespace varnholt {

namespace {

int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// Text that some loader types though ours keeps it as text: numbers as a
// YAML 1.2 loader reads them ("1e3", "0o17") and the dates that YAML 1.1
// loaders turn into date values ("2002-12-14"). The reader of a file may
// follow either.
bool typed_elsewhere(const std::string& text) {
  static const std::regex date("[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}");
  if (std::regex_match(text, date)) return true;
  static const std::regex number(
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|0o[0-7]+|0x[0-9a-fA-F]+|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return std::regex_match(text, number);
}

// Whether `text`, written plain, is read back by the YAML 1.1 loader as
// this same string, and is no number to a YAML 1.2 loader either. Anything
// else ("yes", "1e3", "~", "", "2002-12-14T21:59:43Z", "a: b") is quoted.
bool plain_reads_back(const std::string& text) {
  // A leading "-" reads as text to a conforming loader unless a space
  // follows, but it is one character away from a sequence entry or a
  // negative number for any reader less careful.
  if (!text.empty() && text.front() == '-') return false;
  if (typed_elsewhere(text)) return false;
  try {
    Json loaded = load_yaml(text, "scalar");
    return loaded.is_string() && loaded.get<std::string>() == text;
  } catch (const std::exception&) {
    return false;
  }
}

class Emitter {
 public:
  Emitter() {
    if (!yaml_emitter_initialize(&emitter_)) throw std::bad_alloc();
    yaml_emitter_set_output(&emitter_, append_output, &out_);
    yaml_emitter_set_unicode(&emitter_, 0);
    yaml_emitter_set_indent(&emitter_, 2);
    yaml_emitter_set_width(&emitter_, 80);
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  std::string dump(const Json& document) {
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    emit(event);
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    emit(event);
    node(document);
    yaml_document_end_event_initialize(&event, 1);
    emit(event);
    yaml_stream_end_event_initialize(&event);
    emit(event);
    yaml_emitter_flush(&emitter_);
    return out_;
  }

 private:
  void emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(&emitter_, &event)) {
      throw std::logic_error("YAML emitter refused an event");
    }
  }

  void scalar(const std::string& text, bool plain_implicit) {
    yaml_event_t event;
    // Without a tag, an event that may not be plain makes libyaml pick a
    // quoted style; one that may be plain still gets quotes where plain
    // text could not hold it (": ", " #", a leading "-", non-ASCII).
    if (!yaml_scalar_event_initialize(
            &event, nullptr, nullptr,
            reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
            static_cast<int>(text.size()), plain_implicit ? 1 : 0, 1, YAML_ANY_SCALAR_STYLE)) {
      throw std::bad_alloc();
    }
    emit(event);
  }

  void node(const Json& value) {
    yaml_event_t event;
    if (value.is_object()) {
      yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
      emit(event);
      for (const auto& [key, item] : value.items()) {
        scalar(key, plain_reads_back(key));
        node(item);
      }
      yaml_mapping_end_event_initialize(&event);
      emit(event);
    } else if (value.is_array()) {
      yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
      emit(event);
      for (const Json& item : value) node(item);
      yaml_sequence_end_event_initialize(&event);
      emit(event);
    } else if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      scalar(text, plain_reads_back(text));
    } else if (value.is_boolean()) {
      scalar(value.get<bool>() ? "true" : "false", true);
    } else if (value.is_number_integer()) {
      scalar(value.dump(), true);
    } else if (value.is_null()) {
      scalar("null", true);
    } else {
      throw std::logic_error("dump_yaml holds no floating-point numbers");
    }
  }

  yaml_emitter_t emitter_{};
  std::string out_;
};

}  // namespace

std::string dump_yaml(const Json& document) {
  return Emitter().dump(document);
}

}  // namespace varnholt
