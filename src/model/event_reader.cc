#include "model/event_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/unicode.h"

namespace varnholt::model {

namespace {

// The document route refuses text nested deeper than this (see parse_json);
// declining at the same depth also bounds this reader's recursion.
constexpr int kMaxNesting = 256;

// What the document route builds for the same text, value for value: the
// same number kinds (non-negative integers unsigned, negative ones signed,
// exact integers beyond 64 bits, floats when the text has a fraction or
// exponent), the last of repeated keys kept at the place of the first, and
// every string checked as UTF-8. Every member function returns false to
// decline, leaving the reader in no particular state.
class EventReader {
 public:
  explicit EventReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<SecurityEvent> read();

 private:
  bool more() const { return at_ < end_; }

  void skip_space() {
    while (more() && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  // Skips whitespace and takes `c` if it comes next.
  bool take(char c) {
    skip_space();
    if (!more() || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
      return false;
    at_ += word.size();
    return true;
  }

  bool hex4(char32_t& value);
  bool escape(std::string& out);
  bool string(std::string& out);
  bool number(Json* out);
  bool value(Json* out, int depth);
  bool array(Json* out, int depth);
  bool object_members(Json* out, int depth);
  bool member(SecurityEvent& event, std::string& timestamp_text, unsigned& seen);

  const char* at_;
  const char* end_;
  std::string key_;      // the key being read, reused across members
  std::string skipped_;  // text of strings read only to be checked
};

bool EventReader::hex4(char32_t& value) {
  if (end_ - at_ < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    char c = *at_++;
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return false;
    value = value << 4 | static_cast<char32_t>(digit);
  }
  return true;
}

// After the backslash. A high surrogate must be followed by an escaped low
// one; a low surrogate on its own is an error, as in the document route.
bool EventReader::escape(std::string& out) {
  if (!more()) return false;
  switch (*at_++) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  char32_t code_point;
  if (!hex4(code_point)) return false;
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) return false;
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    char32_t low;
    if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, code_point);
  return true;
}

// At the opening quote.
bool EventReader::string(std::string& out) {
  ++at_;
  out.clear();
  for (;;) {
    const char* run = at_;
    while (more()) {
      auto c = static_cast<unsigned char>(*at_);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++at_;
    }
    out.append(run, static_cast<size_t>(at_ - run));
    if (!more()) return false;
    auto c = static_cast<unsigned char>(*at_);
    if (c == '"') {
      ++at_;
      return true;
    }
    if (c == '\\') {
      ++at_;
      if (!escape(out)) return false;
    } else if (c >= 0x80) {
      size_t length = 0;
      decode_utf8(std::string_view(at_, static_cast<size_t>(end_ - at_)), 0, &length);
      if (length == 0) return false;
      out.append(at_, length);
      at_ += length;
    } else {
      return false;  // an unescaped control character
    }
  }
}

bool EventReader::number(Json* out) {
  auto digits = [&] {
    const char* first = at_;
    while (more() && *at_ >= '0' && *at_ <= '9') ++at_;
    return at_ > first;
  };
  const char* start = at_;
  bool negative = more() && *at_ == '-';
  if (negative) ++at_;
  if (more() && *at_ == '0') {
    ++at_;
  } else if (!digits()) {
    return false;
  }
  bool integral = true;
  if (more() && *at_ == '.') {
    ++at_;
    integral = false;
    if (!digits()) return false;
  }
  if (more() && (*at_ == 'e' || *at_ == 'E')) {
    ++at_;
    integral = false;
    if (more() && (*at_ == '+' || *at_ == '-')) ++at_;
    if (!digits()) return false;
  }

  // Converted even when only checked: a float that overflows is an error.
  if (integral) {
    if (negative) {
      int64_t signed_value;
      if (std::from_chars(start, at_, signed_value).ec == std::errc()) {
        if (out) *out = signed_value;
        return true;
      }
    } else {
      uint64_t unsigned_value;
      if (std::from_chars(start, at_, unsigned_value).ec == std::errc()) {
        if (out) *out = unsigned_value;
        return true;
      }
    }
  }
  // Integers beyond 64 bits keep their exact text, as the document route
  // keeps them.
  std::string token(start, at_);
  if (integral) {
    if (out) *out = exact_integer(token);
    return true;
  }
  // strtod, as the document route uses, so that every digit string rounds
  // the same way; it needs a terminator.
  double float_value = std::strtod(token.c_str(), nullptr);
  if (!std::isfinite(float_value)) return false;  // refused as an overflow there
  if (out) *out = float_value;
  return true;
}

// `out` null: the value is only checked, as for members that are not fields.
bool EventReader::value(Json* out, int depth) {
  skip_space();
  if (!more()) return false;
  switch (*at_) {
    case '{':
      if (depth + 1 > kMaxNesting) return false;
      ++at_;
      if (out) *out = Json::object();
      return object_members(out, depth + 1);
    case '[':
      if (depth + 1 > kMaxNesting) return false;
      ++at_;
      return array(out, depth + 1);
    case '"':
      if (!out) return string(skipped_);
      {
        std::string text;
        if (!string(text)) return false;
        *out = std::move(text);
      }
      return true;
    case 't':
      if (out) *out = true;
      return literal("true");
    case 'f':
      if (out) *out = false;
      return literal("false");
    case 'n':
      if (out) *out = nullptr;
      return literal("null");
    default:
      return number(out);
  }
}

// After the opening bracket.
bool EventReader::array(Json* out, int depth) {
  if (out) *out = Json::array();
  if (take(']')) return true;
  do {
    if (out) {
      out->push_back(Json());
      if (!value(&out->back(), depth)) return false;
    } else if (!value(nullptr, depth)) {
      return false;
    }
  } while (take(','));
  return take(']');
}

// After the opening brace of an object below the top level.
bool EventReader::object_members(Json* out, int depth) {
  if (take('}')) return true;
  do {
    skip_space();
    if (!more() || *at_ != '"' || !string(key_) || !take(':')) return false;
    if (!value(out ? &(*out)[key_] : nullptr, depth)) return false;
  } while (take(','));
  return take('}');
}

enum Seen : unsigned { kEventId = 1, kEventType = 2, kTimestamp = 4, kActor = 8 };

// One top-level member, the key in key_. A field of the wrong type declines
// at once: the document route would report it (a later duplicate could only
// replace it, and declining is always safe).
bool EventReader::member(SecurityEvent& event, std::string& timestamp_text, unsigned& seen) {
  skip_space();
  if (!more()) return false;
  bool is_string = *at_ == '"';
  auto required_text = [&](std::string& field, Seen bit) {
    seen |= bit;
    return is_string && string(field);
  };
  auto optional_text = [&](std::optional<std::string>& field) {
    if (is_string) return string(field.emplace());
    field.reset();
    return literal("null");
  };
  if (key_ == "event_id") return required_text(event.event_id, kEventId);
  if (key_ == "event_type") return required_text(event.event_type, kEventType);
  if (key_ == "timestamp") return required_text(timestamp_text, kTimestamp);
  if (key_ == "actor") return required_text(event.actor, kActor);
  if (key_ == "source_ip") return optional_text(event.source_ip);
  if (key_ == "target") return optional_text(event.target);
  if (key_ == "device_id") return optional_text(event.device_id);
  if (key_ == "attributes") {
    if (*at_ != '{') return false;
    ++at_;
    event.attributes = Json::object();
    return object_members(&event.attributes, 2);
  }
  return value(nullptr, 1);
}

std::optional<SecurityEvent> EventReader::read() {
  if (!take('{')) return std::nullopt;
  SecurityEvent event;
  std::string timestamp_text;
  unsigned seen = 0;
  if (!take('}')) {
    do {
      skip_space();
      if (!more() || *at_ != '"' || !string(key_) || !take(':')) return std::nullopt;
      if (!member(event, timestamp_text, seen)) return std::nullopt;
    } while (take(','));
    if (!take('}')) return std::nullopt;
  }
  skip_space();
  if (more() || seen != (kEventId | kEventType | kTimestamp | kActor)) return std::nullopt;
  try {
    event.timestamp = Timestamp::parse(timestamp_text);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  try {
    event.validate();
  } catch (const ValueError&) {
    return std::nullopt;
  }
  return event;
}

}  // namespace

std::optional<SecurityEvent> read_well_formed_event(std::string_view text) {
  return EventReader(text).read();
}

}  // namespace varnholt::model
