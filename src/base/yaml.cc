#include "base/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/timestamp.h"
#include "base/unicode.h"

// Loading runs in two passes, like the dynamic language's loader it mirrors,
// so errors come in the same order: composing turns libyaml's events into a
// graph of untyped nodes (syntax, anchors, the single-document rule), then
// building types every scalar and expands aliases into a Json value. In the
// graph an alias is a pointer, stored once however often it is used, and each
// node knows its size after expansion, so an alias bomb is refused while
// composing, before anything is copied.

namespace varnholt {
namespace {

// Hostile input is cheap to write: nine lines of aliases describe a billion
// nodes, and an unbounded nesting depth exhausts the stack of every recursive
// reader down the line. These caps are far above any rule or configuration file.
constexpr int kMaxDepth = 512;
constexpr uint64_t kMaxNodes = 1'000'000;
constexpr uint64_t kMaxCopiedBytes = uint64_t{64} << 20;
constexpr const char* kTooDeep = "YAML nesting deeper than 512 levels";
constexpr const char* kTooManyNodes = "YAML document too large: more than 1000000 nodes";
constexpr const char* kTooMuchCopiedText = "YAML aliases expand to more than 64 MiB of text";

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

// 1-based, as editors count.
struct Mark {
  size_t line = 1;
  size_t column = 1;
};

Mark mark_of(const yaml_mark_t& mark) {
  return {mark.line + 1, mark.column + 1};
}

std::string position_text(Mark mark) {
  return " (line " + std::to_string(mark.line) + ", column " + std::to_string(mark.column) + ")";
}

// A scalar that looks like a typed value but holds no valid one ("integer out
// of range"). Caught where the node's position is known.
class ScalarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Scalar typing. The patterns are the YAML 1.1 ones of the safe loader rule
// files were written against; they apply to plain (unquoted) scalars only.

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_bool_true(std::string_view t) {
  return t == "yes" || t == "Yes" || t == "YES" || t == "true" || t == "True" || t == "TRUE" ||
         t == "on" || t == "On" || t == "ON";
}

bool is_bool_false(std::string_view t) {
  return t == "no" || t == "No" || t == "NO" || t == "false" || t == "False" || t == "FALSE" ||
         t == "off" || t == "Off" || t == "OFF";
}

bool is_null(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::string without_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// Skips one or more ":[0-5]?[0-9]" groups of a base 60 number starting at
// text[*i]. False when there is no group or a group is malformed.
bool skip_sexagesimal_groups(std::string_view text, size_t* i) {
  if (*i >= text.size() || text[*i] != ':') return false;
  while (*i < text.size() && text[*i] == ':') {
    size_t j = *i + 1;
    if (j >= text.size() || !is_digit(text[j])) return false;
    if (j + 1 < text.size() && is_digit(text[j + 1])) {
      if (text[j] > '5') return false;
      j += 2;
    } else {
      j += 1;
    }
    *i = j;
  }
  return true;
}

size_t skip_digits_and_underscores(std::string_view text, size_t i) {
  while (i < text.size() && (is_digit(text[i]) || text[i] == '_')) ++i;
  return i;
}

// An optional exponent "[eE][-+][0-9]+" running to the end of the text. The
// sign is required: "1.0e5" is not a float.
bool is_exponent_or_end(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.size() < 3 || (rest[0] != 'e' && rest[0] != 'E') || (rest[1] != '-' && rest[1] != '+')) {
    return false;
  }
  for (char c : rest.substr(2)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The float pattern. A dot is required, so "1e5" and "12" are not floats, and
// a lone "." or "-.5" (no digit before the dot, with a sign) is text too.
bool looks_like_float(std::string_view text) {
  const bool has_sign = !text.empty() && (text[0] == '-' || text[0] == '+');
  std::string_view body = has_sign ? text.substr(1) : text;
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  if (body == ".nan" || body == ".NaN" || body == ".NAN") return !has_sign;
  if (body.empty()) return false;
  size_t i;
  if (body[0] == '.') {
    if (has_sign || body.size() < 2 || !is_digit(body[1])) return false;
    i = skip_digits_and_underscores(body, 1);
    return is_exponent_or_end(body.substr(i));
  }
  if (!is_digit(body[0])) return false;
  i = skip_digits_and_underscores(body, 1);
  if (i < body.size() && body[i] == ':') {
    // Base 60 float, e.g. 190:20:30.15; no exponent.
    if (!skip_sexagesimal_groups(body, &i) || i >= body.size() || body[i] != '.') return false;
    return skip_digits_and_underscores(body, i + 1) == body.size();
  }
  if (i >= body.size() || body[i] != '.') return false;
  i = skip_digits_and_underscores(body, i + 1);
  return is_exponent_or_end(body.substr(i));
}

// True when a decimal text that std::from_chars found out of range is too
// large (rather than too small) for a double: its leading significant digit
// sits at a power of ten of zero or more.
bool exceeds_one(std::string_view decimal) {
  size_t e = decimal.find_first_of("eE");
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = decimal.substr(e + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) {
      exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  std::string_view mantissa = decimal.substr(0, e);
  size_t point = std::min(mantissa.find('.'), mantissa.size());
  size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  int64_t lead = first < point ? static_cast<int64_t>(point - first) - 1
                               : -static_cast<int64_t>(first - point);
  return lead + exponent >= 0;
}

// Unsigned decimal text to double, rounding like strtod: beyond the range of a
// double the value becomes infinity or zero rather than an error.
double decimal_to_double(std::string_view decimal) {
  double value = 0;
  const char* end = decimal.data() + decimal.size();
  auto [stop, error] = std::from_chars(decimal.data(), end, value, std::chars_format::general);
  if (stop != end || decimal.empty()) throw ScalarError("invalid float");
  if (error == std::errc::result_out_of_range) {
    return exceeds_one(decimal) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (error != std::errc()) throw ScalarError("invalid float");
  return value;
}

// The value of a float: the implicit pattern's matches and any !!float text.
// Case and underscores are ignored; base 60 parts are summed from the right.
double float_value(std::string_view text) {
  std::string body = without_underscores(text);
  for (char& c : body) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  double sign = 1;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    if (body[0] == '-') sign = -1;
    body.erase(0, 1);
  }
  if (body == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (body == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (body.find(':') == std::string::npos) return sign * decimal_to_double(body);
  std::vector<std::string_view> parts;
  std::string_view rest = body;
  for (size_t colon; (colon = rest.find(':')) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  parts.push_back(rest);
  double value = 0, base = 1;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    value += decimal_to_double(*it) * base;
    base *= 60;
  }
  return sign * value;
}

bool digit_value(char c, unsigned base, unsigned* value) {
  unsigned v;
  if (is_digit(c)) {
    v = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    v = static_cast<unsigned>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    v = static_cast<unsigned>(c - 'A' + 10);
  } else {
    return false;
  }
  *value = v;
  return v < base;
}

// Accumulates digits (underscores skipped) into *total: nullopt when a
// character is not a digit of the base, false when the value passes 64 bits.
std::optional<bool> accumulate(std::string_view digits, unsigned base, uint64_t* total) {
  bool in_range = true;
  for (char c : digits) {
    if (c == '_') continue;
    unsigned digit;
    if (!digit_value(c, base, &digit)) return std::nullopt;
    in_range = in_range && !__builtin_mul_overflow(*total, uint64_t{base}, total) &&
               !__builtin_add_overflow(*total, uint64_t{digit}, total);
  }
  return in_range;
}

// The int pattern: 0b binary, 0x hex, leading-zero octal (YAML 1.1 has no
// "0o", which is YAML 1.2), decimal and
// base 60, each with an optional sign and underscores anywhere after the first
// digit. Nullopt when the text does not match. Values must fit a 64-bit
// integer (unsigned when positive).
std::optional<Json> int_value(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  std::string_view body = text;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body.empty() || !is_digit(body[0])) return std::nullopt;

  uint64_t magnitude = 0;
  std::optional<bool> in_range;
  std::string_view prefix = body.substr(0, 2);
  if (prefix == "0b" || prefix == "0x") {
    std::string_view digits = body.substr(2);
    if (digits.empty()) return std::nullopt;
    in_range = accumulate(digits, prefix == "0b" ? 2 : 16, &magnitude);
    if (in_range && digits.find_first_not_of('_') == std::string_view::npos) {
      throw ScalarError("invalid integer");
    }
  } else if (body[0] == '0') {
    in_range = accumulate(body, 8, &magnitude);
  } else {
    size_t i = skip_digits_and_underscores(body, 1);
    if (i == body.size()) {
      in_range = accumulate(body, 10, &magnitude);
    } else {
      // Base 60: 1:30 is 90, 1:00:00 is 3600.
      if (!skip_sexagesimal_groups(body, &i) || i != body.size()) return std::nullopt;
      size_t colon = body.find(':');
      in_range = accumulate(body.substr(0, colon), 10, &magnitude);
      while (colon != std::string_view::npos) {
        const size_t next = body.find(':', colon + 1);
        uint64_t group = 0;
        accumulate(body.substr(colon + 1, next - colon - 1), 10, &group);
        *in_range = *in_range && !__builtin_mul_overflow(magnitude, uint64_t{60}, &magnitude) &&
                    !__builtin_add_overflow(magnitude, group, &magnitude);
        colon = next;
      }
    }
  }
  if (!in_range) return std::nullopt;
  constexpr uint64_t kInt64Max = std::numeric_limits<int64_t>::max();
  if (!*in_range || (negative && magnitude > kInt64Max + 1))
    throw ScalarError("integer out of range");
  if (negative) {
    return magnitude == kInt64Max + 1 ? Json(std::numeric_limits<int64_t>::min())
                                      : Json(-static_cast<int64_t>(magnitude));
  }
  if (magnitude > kInt64Max) return Json(magnitude);
  return Json(static_cast<int64_t>(magnitude));
}

// Reads exactly `min`..`max` decimal digits at text[*i].
std::optional<int> read_digits(std::string_view text, size_t* i, size_t min, size_t max) {
  int value = 0;
  size_t n = 0;
  while (n < max && *i + n < text.size() && is_digit(text[*i + n])) {
    value = value * 10 + (text[*i + n] - '0');
    ++n;
  }
  if (n < min) return std::nullopt;
  *i += n;
  return value;
}

bool take(std::string_view text, size_t* i, char c) {
  if (*i >= text.size() || text[*i] != c) return false;
  ++*i;
  return true;
}

size_t skip_blanks(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

// The timestamp pattern: a date "2002-12-14", or a date-time
// "2001-12-14t21:59:43.10-05:00" with one- or two-digit month, day and hour,
// "T", "t" or blanks between date and time, an optional fraction and an
// optional "Z" or numeric offset (blanks allowed before it). Returns the ISO
// 8601 text the loaded value prints as: the date itself, or
// "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]" with the fraction only when it is not
// zero and the offset only when one was written ("Z" becomes "+00:00").
std::optional<std::string> timestamp_text(std::string_view text) {
  size_t i = 0;
  std::optional<int> year = read_digits(text, &i, 4, 4);
  if (!year || !take(text, &i, '-')) return std::nullopt;
  const size_t month_start = i;
  std::optional<int> month = read_digits(text, &i, 1, 2);
  if (!month || !take(text, &i, '-')) return std::nullopt;
  const size_t day_start = i;
  std::optional<int> day = read_digits(text, &i, 1, 2);
  if (!day) return std::nullopt;

  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", *year, *month, *day);
  if (i == text.size()) {
    if (day_start - month_start != 3 || i - day_start != 2) return std::nullopt;
    try {
      Timestamp::parse(date);
    } catch (const ValueError&) {
      throw ScalarError("invalid date");
    }
    return std::string(text);
  }

  if (!take(text, &i, 'T') && !take(text, &i, 't')) {
    size_t after = skip_blanks(text, i);
    if (after == i) return std::nullopt;
    i = after;
  }
  std::optional<int> hour = read_digits(text, &i, 1, 2);
  if (!hour || !take(text, &i, ':')) return std::nullopt;
  std::optional<int> minute = read_digits(text, &i, 2, 2);
  if (!minute || !take(text, &i, ':')) return std::nullopt;
  std::optional<int> second = read_digits(text, &i, 2, 2);
  if (!second) return std::nullopt;
  int64_t micros = 0;
  if (take(text, &i, '.')) {
    int64_t scale = 100'000;
    for (; i < text.size() && is_digit(text[i]); ++i, scale /= 10)
      micros += (text[i] - '0') * scale;
  }
  std::optional<int32_t> offset;
  if (i < text.size()) {
    i = skip_blanks(text, i);
    if (take(text, &i, 'Z')) {
      offset = 0;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      const int32_t sign = text[i++] == '-' ? -1 : 1;
      std::optional<int> hours = read_digits(text, &i, 1, 2);
      if (!hours) return std::nullopt;
      std::optional<int> minutes = 0;
      if (take(text, &i, ':') && !(minutes = read_digits(text, &i, 2, 2))) return std::nullopt;
      offset = sign * (*hours * 3600 + *minutes * 60);
    } else {
      return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
  }

  char wall_clock[96];
  std::snprintf(wall_clock, sizeof wall_clock, "%sT%02d:%02d:%02d", date, *hour, *minute, *second);
  // An offset is a whole number of minutes strictly within one day; minutes
  // above 59 are carried into the hours, as the dynamic language's loader does.
  if (offset && (*offset <= -86'400 || *offset >= 86'400))
    throw ScalarError("invalid time zone offset");
  try {
    Timestamp local = Timestamp::parse(wall_clock);
    return Timestamp::from_local_micros(local.local_micros() + micros, offset).iso_text();
  } catch (const ValueError&) {
    throw ScalarError("invalid date or time");
  }
}

// Types a plain scalar. The patterns do not overlap, so the order of the
// checks does not change the result.
Json resolve_plain(std::string_view text) {
  if (is_bool_true(text)) return true;
  if (is_bool_false(text)) return false;
  if (looks_like_float(text)) return float_value(text);
  if (std::optional<Json> value = int_value(text)) return *std::move(value);
  if (is_null(text)) return nullptr;
  if (std::optional<std::string> timestamp = timestamp_text(text)) return *std::move(timestamp);
  return std::string(text);
}

// ---------------------------------------------------------------------------
// Composing: libyaml events to a node graph.

struct Node {
  enum class Kind { kScalar, kSequence, kMapping, kAlias };
  Kind kind = Kind::kScalar;
  bool plain = false;  // a scalar written without quotes or block indicators
  Mark mark;
  std::string tag;                    // as libyaml resolved it; empty when none was written
  std::string text;                   // scalar value after unescaping and folding
  std::vector<const Node*> children;  // sequence items; mapping keys and values alternate
  const Node* target = nullptr;       // alias: the anchored node

  // The node as the builder will expand it, aliases included: nodes, nesting
  // levels below it, bytes of scalar text and how many of those an alias copied.
  uint64_t size = 1;
  int height = 0;
  uint64_t text_size = 0;
  uint64_t copied_text_size = 0;
};

const Node& deref(const Node& node) {
  return node.kind == Node::Kind::kAlias ? *node.target : node;
}

const char* kind_name(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kSequence:
      return "sequence";
    case Node::Kind::kMapping:
      return "mapping";
    default:
      return "scalar";
  }
}

[[noreturn]] void fail(const std::string& source, const std::string& problem, Mark mark) {
  throw YamlError(source + ": " + problem + position_text(mark));
}

// One libyaml event, released when overwritten or destroyed.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { clear(); }

  void clear() {
    if (filled_) yaml_event_delete(&raw_);
    filled_ = false;
  }
  yaml_event_t* fill_target() {
    clear();
    return &raw_;
  }
  void mark_filled() { filled_ = true; }
  const yaml_event_t& operator*() const { return raw_; }
  const yaml_event_t* operator->() const { return &raw_; }

 private:
  yaml_event_t raw_{};
  bool filled_ = false;
};

class EventReader {
 public:
  EventReader(std::string_view text, const std::string& source) : text_(text), source_(source) {
    if (!yaml_parser_initialize(&parser_)) throw YamlError(source + ": out of memory reading YAML");
    // libyaml wants a non-null pointer even for empty input.
    static const unsigned char kEmpty[] = "";
    const unsigned char* input =
        text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
    yaml_parser_set_input_string(&parser_, input, text.size());
    // The text was checked as UTF-8; never let a byte order mark switch to UTF-16.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  ~EventReader() { yaml_parser_delete(&parser_); }

  void next(Event& event) {
    if (!yaml_parser_parse(&parser_, event.fill_target())) fail_with_parser_error();
    event.mark_filled();
  }

 private:
  [[noreturn]] void fail_with_parser_error() const {
    const char* problem = parser_.problem ? parser_.problem : "malformed YAML";
    switch (parser_.error) {
      case YAML_MEMORY_ERROR:
        throw YamlError(source_ + ": out of memory reading YAML");
      case YAML_READER_ERROR: {
        // Characters outside YAML's printable set (NUL, most C0 controls).
        std::string message = problem;
        if (parser_.problem_value >= 0) {
          char code[24];
          std::snprintf(code, sizeof code, "#x%04X", static_cast<unsigned>(parser_.problem_value));
          message = std::string("unacceptable character ") + code + ": " + message;
        }
        fail(source_, message, mark_at_offset(parser_.problem_offset));
      }
      default:
        fail(source_, parser_.context ? std::string(parser_.context) + ": " + problem : problem,
             mark_of(parser_.problem_mark));
    }
  }

  // The reader reports a byte offset; count lines and characters up to it.
  Mark mark_at_offset(size_t offset) const {
    Mark mark;
    for (size_t i = 0; i < offset && i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '\n' || (c == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n'))) {
        ++mark.line;
        mark.column = 1;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && c != '\r') {
        ++mark.column;
      }
    }
    return mark;
  }

  std::string_view text_;
  const std::string& source_;
  yaml_parser_t parser_;
};

class Composer {
 public:
  Composer(std::string_view text, const std::string& source)
      : reader_(text, source), source_(source) {}

  // The root of the stream's only document; nullptr for a stream without one.
  const Node* compose_stream() {
    Event event;
    reader_.next(event);  // stream start
    reader_.next(event);
    if (event->type == YAML_STREAM_END_EVENT) return nullptr;
    expect(event, YAML_DOCUMENT_START_EVENT);
    reader_.next(event);
    const Node* root = compose(event, 0);
    reader_.next(event);
    expect(event, YAML_DOCUMENT_END_EVENT);
    reader_.next(event);
    if (event->type != YAML_STREAM_END_EVENT) {
      fail(source_, "expected a single document in the stream, but found another document",
           mark_of(event->start_mark));
    }
    return root;
  }

 private:
  // libyaml guarantees the event grammar; this only keeps a broken promise
  // from turning into undefined behaviour.
  void expect(const Event& event, yaml_event_type_t type) const {
    if (event->type != type) fail(source_, "unexpected YAML event", mark_of(event->start_mark));
  }

  Node& add(Node::Kind kind, const yaml_event_t& event, const yaml_char_t* tag) {
    if (nodes_.size() >= kMaxNodes) {
      fail(source_, kTooManyNodes, mark_of(event.start_mark));
    }
    Node& node = nodes_.emplace_back();
    node.kind = kind;
    node.mark = mark_of(event.start_mark);
    if (tag) node.tag = reinterpret_cast<const char*>(tag);
    return node;
  }

  // An anchor is known from its node's start, so an alias inside the node
  // itself is recognised as recursive rather than undefined.
  void open_anchor(const yaml_char_t* anchor, Mark mark) {
    if (!anchor) return;
    std::string name = reinterpret_cast<const char*>(anchor);
    if (!anchors_.try_emplace(name, nullptr).second) {
      fail(source_, "found duplicate anchor '" + name + "'", mark);
    }
  }

  void close_anchor(const yaml_char_t* anchor, const Node& node) {
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = &node;
  }

  const Node* compose(const Event& event, int depth) {
    const yaml_event_t& e = *event;
    switch (e.type) {
      case YAML_ALIAS_EVENT: {
        std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
        auto found = anchors_.find(name);
        if (found == anchors_.end())
          fail(source_, "found undefined alias '" + name + "'", mark_of(e.start_mark));
        if (!found->second)
          fail(source_, "found recursive alias '" + name + "'", mark_of(e.start_mark));
        Node& node = add(Node::Kind::kAlias, e, nullptr);
        const Node& target = *found->second;
        node.target = &target;
        node.size = target.size;
        node.height = target.height;
        node.text_size = target.text_size;
        node.copied_text_size = target.text_size;
        check_expansion(node, depth);
        return &node;
      }
      case YAML_SCALAR_EVENT: {
        Node& node = add(Node::Kind::kScalar, e, e.data.scalar.tag);
        node.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        node.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        node.text_size = node.text.size();
        open_anchor(e.data.scalar.anchor, node.mark);
        close_anchor(e.data.scalar.anchor, node);
        return &node;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool is_sequence = e.type == YAML_SEQUENCE_START_EVENT;
        if (depth >= kMaxDepth) fail(source_, kTooDeep, mark_of(e.start_mark));
        const yaml_char_t* anchor =
            is_sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        Node& node = add(is_sequence ? Node::Kind::kSequence : Node::Kind::kMapping, e,
                         is_sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        open_anchor(anchor, node.mark);
        const yaml_event_type_t end =
            is_sequence ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
        Event child;
        for (reader_.next(child); child->type != end; reader_.next(child)) {
          const Node* item = compose(child, depth + 1);
          node.children.push_back(item);
          node.size += item->size;
          node.height = std::max(node.height, item->height + 1);
          node.text_size += item->text_size;
          node.copied_text_size += item->copied_text_size;
        }
        node.height = std::max(node.height, 1);
        check_expansion(node, depth);
        close_anchor(anchor, node);
        return &node;
      }
      default:
        fail(source_, "unexpected YAML event", mark_of(e.start_mark));
    }
  }

  // Refuses a node whose expansion is over a limit as soon as it is complete,
  // in time linear in the input and before anything is copied. The builder
  // counts again exactly (merge keys can add work this estimate leaves out).
  void check_expansion(const Node& node, int depth) const {
    if (depth + node.height > kMaxDepth) fail(source_, kTooDeep, node.mark);
    if (node.size > kMaxNodes) fail(source_, kTooManyNodes, node.mark);
    if (node.copied_text_size > kMaxCopiedBytes) fail(source_, kTooMuchCopiedText, node.mark);
  }

  EventReader reader_;
  const std::string& source_;
  std::deque<Node> nodes_;  // stable addresses: the graph points into it
  std::unordered_map<std::string, const Node*> anchors_;  // nullptr while the node is open
};

// ---------------------------------------------------------------------------
// Building: typed Json from the node graph.

class Builder {
 public:
  explicit Builder(const std::string& source) : source_(source) {}

  // `copied` is set below an alias: text produced there is a copy and counts
  // against the copy budget.
  Json build(const Node& node, int depth, bool copied) {
    if (node.kind == Node::Kind::kAlias) return build(*node.target, depth, true);
    spend(1, 0, node.mark);
    switch (node.kind) {
      case Node::Kind::kSequence:
        return sequence(node, depth, copied);
      case Node::Kind::kMapping:
        return mapping(node, depth, copied);
      default:
        if (copied) spend(0, node.text.size(), node.mark);
        return scalar(node);
    }
  }

 private:
  using Pairs = std::vector<std::pair<const Node*, const Node*>>;

  [[noreturn]] void fail_at(const std::string& problem, Mark mark) const {
    fail(source_, problem, mark);
  }

  void spend(uint64_t nodes, uint64_t copied_bytes, Mark mark) {
    nodes_ += nodes;
    copied_bytes_ += copied_bytes;
    if (nodes_ > kMaxNodes) fail_at(kTooManyNodes, mark);
    if (copied_bytes_ > kMaxCopiedBytes) fail_at(kTooMuchCopiedText, mark);
  }

  // The standard tag's short name ("str" for tag:yaml.org,2002:str), or empty.
  static std::string_view standard_name(const std::string& tag) {
    std::string_view view = tag;
    return view.starts_with(kStandardTagPrefix) ? view.substr(kStandardTagPrefix.size())
                                                : std::string_view();
  }

  void check_collection_tag(const Node& node, std::string_view expected) const {
    if (node.tag.empty() || node.tag == "!") return;
    std::string_view name = standard_name(node.tag);
    if (name == expected) return;
    if (name == "str" || name == "int" || name == "float" || name == "bool" || name == "null" ||
        name == "map" || name == "seq") {
      fail_at(std::string("expected a ") +
                  (name == "map"   ? "mapping"
                   : name == "seq" ? "sequence"
                                   : "scalar") +
                  " node for tag " + node.tag + ", but found " + kind_name(node),
              node.mark);
    }
    fail_at("unsupported YAML tag " + node.tag, node.mark);
  }

  Json scalar(const Node& node) const {
    // A bare "!" tag only stops typing, so the value is text.
    if (node.tag == "!") return node.text;
    std::string_view name = standard_name(node.tag);
    if (!node.tag.empty() && name != "str" && name != "null" && name != "bool" && name != "int" &&
        name != "float") {
      if (name == "map" || name == "seq") {
        fail_at(std::string("expected a ") + (name == "map" ? "mapping" : "sequence") +
                    " node for tag " + node.tag + ", but found scalar",
                node.mark);
      }
      fail_at("unsupported YAML tag " + node.tag, node.mark);
    }
    try {
      if (node.tag.empty()) return node.plain ? resolve_plain(node.text) : Json(node.text);
      if (name == "str") return node.text;
      if (name == "null") return nullptr;
      if (name == "float") return float_value(node.text);
      if (name == "int") {
        if (std::optional<Json> value = int_value(node.text)) return *std::move(value);
        throw ScalarError("invalid integer");
      }
      std::string lower;
      for (char c : node.text)
        lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (is_bool_true(lower)) return true;
      if (is_bool_false(lower)) return false;
      throw ScalarError("invalid boolean");
    } catch (const ScalarError& error) {
      fail_at(error.what(), node.mark);
    }
  }

  Json sequence(const Node& node, int depth, bool copied) {
    check_collection_tag(node, "seq");
    if (depth >= kMaxDepth) fail_at(kTooDeep, node.mark);
    Json items = Json::array();
    items.get_ref<Json::array_t&>().reserve(node.children.size());
    for (const Node* child : node.children) items.push_back(build(*child, depth + 1, copied));
    return items;
  }

  // Members keep the position of a key's first appearance and the value of its
  // last. Keys are checked like any scalar (tag and value), then named by their
  // text as written: "1", "yes" and "~" stay those words.
  Json mapping(const Node& node, int depth, bool copied) {
    Pairs pairs;
    flatten(node, &pairs, depth);
    Json result = Json::object();
    auto& members = static_cast<Json::object_t::Container&>(result.get_ref<Json::object_t&>());
    std::unordered_map<std::string_view, size_t> index;  // views into the node graph
    for (const auto& [key_node, value_node] : pairs) {
      std::string_view key = key_text(*key_node, copied);
      Json value = build(*value_node, depth + 1, copied);
      auto [slot, added] = index.try_emplace(key, members.size());
      if (added) {
        members.emplace_back(std::string(key), std::move(value));
      } else {
        members[slot->second].second = std::move(value);
      }
    }
    return result;
  }

  std::string_view key_text(const Node& key_node, bool copied) {
    const bool key_copied = copied || key_node.kind == Node::Kind::kAlias;
    const Node& key = deref(key_node);
    if (key.kind != Node::Kind::kScalar)
      fail_at(std::string("a ") + kind_name(key) + " cannot be a mapping key", key.mark);
    spend(1, key_copied ? key.text.size() : 0, key.mark);
    scalar(key);
    return key.text;
  }

  static bool is_merge_key(const Node& key) {
    return key.kind == Node::Kind::kScalar && key.plain && key.tag.empty() && key.text == "<<";
  }

  // Merge keys ("<<: *defaults", "<<: [*a, *b]"): the merged mappings' pairs
  // come first, then the mapping's own, so its own keys win. In a list of
  // mappings the earlier ones win. Every merged pair is work the budget pays for:
  // merges of merges grow geometrically just like nested aliases.
  void flatten(const Node& node, Pairs* out, int depth) {
    check_collection_tag(node, "map");
    if (depth >= kMaxDepth) fail_at(kTooDeep, node.mark);
    Pairs merged, own;
    for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
      const Node* key = node.children[i];
      const Node* value = node.children[i + 1];
      if (!is_merge_key(deref(*key))) {
        own.emplace_back(key, value);
        continue;
      }
      const Node& source = deref(*value);
      std::vector<Pairs> parts;
      if (source.kind == Node::Kind::kMapping) {
        flatten(source, &parts.emplace_back(), depth + 1);
      } else if (source.kind == Node::Kind::kSequence) {
        for (const Node* item : source.children) {
          const Node& mapping = deref(*item);
          if (mapping.kind != Node::Kind::kMapping) {
            fail_at(std::string("expected a mapping for merging, but found ") + kind_name(mapping),
                    mapping.mark);
          }
          flatten(mapping, &parts.emplace_back(), depth + 1);
        }
      } else {
        fail_at("expected a mapping or list of mappings for merging, but found scalar",
                source.mark);
      }
      for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        spend(part->size(), 0, source.mark);
        merged.insert(merged.end(), part->begin(), part->end());
      }
    }
    out->insert(out->end(), merged.begin(), merged.end());
    out->insert(out->end(), own.begin(), own.end());
  }

  const std::string& source_;
  uint64_t nodes_ = 0;
  uint64_t copied_bytes_ = 0;
};

}  // namespace

Json load_yaml(std::string_view text, const std::string& source_name) {
  if (!is_valid_utf8(text)) throw YamlError(source_name + ": invalid UTF-8");
  Composer composer(text, source_name);
  const Node* root = composer.compose_stream();
  if (!root) return nullptr;
  return Builder(source_name).build(*root, 0, false);
}

}  // namespace varnholt
