/*
 * Turns Json values into text in several byte-exact styles, and reads text back either strictly or
 * with wider number forms. The writers share one recursive routine, write_value, steered by a
 * Style; the public functions differ in the flags they pass and in whether they append or return a
 * new string. Reading ends in parse_json, which checks nesting before the library parser runs. The
 * wider reader first swaps numbers the strict parser would reject or round for marked strings,
 * parses, then swaps the numbers back. Integers beyond 64 bits live in the document as binary
 * values with their own subtype, which write_value prints as bare digits.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/error.h"
#include "base/unicode.h"

namespace varnholt {

// Takes the shortest scientific digits and places the decimal point by hand. Zero returns early
// with its sign kept, so -0.0 and 0.0 stay distinct in the text.
std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]x".
  char buffer[64];
  // The shortest form of a double needs at most 17 digits, a sign, a point and a three-digit
  // exponent, about 24 characters, so 64 bytes cannot run out and the error code is dropped.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buffer, static_cast<size_t>(end - buffer));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars reads a minus sign but not a plus sign. Without the skip, "e+16" would leave the
  // exponent at 0.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);

  std::string out = negative ? "-" : "";
  // The exponent is that of the first digit: 0.0001 has -4 and stays positional, 0.00001 has -5
  // and becomes "1e-05".
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char exp_text[16];
    // At least two exponent digits are written: "1e+16", and three where needed, as in "1e+100".
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    out += exp_text;
  } else if (exponent < 0) {
    out += "0.";
    // 0.00123 has digits "123" and exponent -3, so two zeros follow the point before the digits.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // Number of digits before the point. 1500 has digits "15" and exponent 3, so it needs four:
    // two zeros are added, then ".0". 12.5 has digits "125" and exponent 1, so the point goes
    // after the second digit.
    size_t integer_digits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      out += digits;
      out.append(integer_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, integer_digits);
      out += '.';
      out.append(digits, integer_digits);
    }
  }
  return out;
}

namespace {

struct Style {
  bool sort_keys;
  bool ascii;
  bool spaced;  // ", " and ": " (single line)
  int indent;   // 0: single line
};

void write_hex4(std::string& out, unsigned value) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// Printable ASCII other than the quote and the backslash: copied as is in
// every style. Record texts are nearly all of it, so runs of it are copied
// in one go.
bool is_plain(unsigned char c) {
  // 0x7F passes the test and is copied unescaped; JSON demands escapes only below 0x20, besides
  // the quote and the backslash.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Alternates between copying a plain run and handling the one character that ended it. `i` stays
// on a character boundary of valid text, because a decoded sequence is skipped as a whole.
void write_string(std::string& out, std::string_view text, bool ascii) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && is_plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    // The text ended with a plain run, so there is no character left to look at.
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          write_hex4(out, c);
          break;
      }
      ++i;
      continue;
    }
    size_t length = 0;
    // A length of 0 is taken to mean that no valid sequence starts at `i`.
    char32_t cp = decode_utf8(text, i, &length);
    bool valid = length != 0;
    if (!valid) {  // invalid byte: substitute, never emit broken text
      cp = 0xFFFD;
      // Only the offending byte is consumed, so decoding resumes at the very next one and the loop
      // moves forward.
      length = 1;
    }
    if (!ascii) {
      if (valid) {
        out.append(text.data() + i, length);
      } else {
        // The UTF-8 bytes of U+FFFD, matching the code point the ASCII style would escape.
        out += "\xEF\xBF\xBD";
      }
    } else if (cp >= 0x10000) {
      // Surrogate pair: for U+1F600, v is 0xF600; its upper bits 0x3D give 0xD83D and its low ten
      // bits 0x200 give 0xDE00.
      char32_t v = cp - 0x10000;
      write_hex4(out, 0xD800 + (v >> 10));
      write_hex4(out, 0xDC00 + (v & 0x3FF));
    } else {
      write_hex4(out, cp);
    }
    i += length;
  }
  out += '"';
}

void write_value(std::string& out, const Json& value, const Style& style, int depth);

// Members are written at depth + 1 and the closing bracket at the container's own depth, so the
// bracket lines up with the line that opened it.
void newline(std::string& out, const Style& style, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(style.indent * depth), ' ');
}

// Recurses once per nesting level, and `depth` feeds the indentation alone. parse_json caps the
// levels of what it returns; a document built in code has no such cap here.
void write_value(std::string& out, const Json& value, const Style& style, int depth) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      // Read as unsigned because values above the signed maximum would otherwise print as negative
      // numbers.
      out += std::to_string(value.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // Spelled differently from float_text ("nan", "inf"): these are the tokens
      // parse_json_as_read takes back.
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d < 0 ? "-Infinity" : "Infinity";
      else
        out += float_text(d);
      return;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>(), style.ascii);
      return;
    case Json::value_t::binary:
      // An exact integer is copied out unquoted, as a number. Other binary values have no JSON
      // form and become null.
      if (is_exact_integer(value)) {
        out += exact_integer_text(value);
      } else {
        out += "null";
      }
      return;
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        // With indentation a line break follows the comma, so a blank here would be left trailing
        // at the end of the line.
        if (!first) out += (style.spaced && style.indent == 0) ? ", " : ",";
        first = false;
        if (style.indent) newline(out, style, depth + 1);
        write_value(out, item, style, depth + 1);
      }
      if (style.indent) newline(out, style, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // Shared by the sorted and the document order below, so that both treat `first` and the
      // separators alike.
      auto write_member = [&](const std::pair<const std::string, Json>& member) {
        if (!first) out += (style.spaced && style.indent == 0) ? ", " : ",";
        first = false;
        if (style.indent) newline(out, style, depth + 1);
        write_string(out, member.first, style.ascii);
        out += (style.spaced || style.indent) ? ": " : ":";
        write_value(out, member.second, style, depth + 1);
      };
      const auto& object = value.get_ref<const Json::object_t&>();
      if (style.sort_keys) {
        // Sorting pointers avoids copying whole subtrees. They stay valid because the object is
        // not modified while it is written.
        std::vector<const std::pair<const std::string, Json>*> members;
        members.reserve(object.size());
        for (const auto& member : object) members.push_back(&member);
        // UTF-8 byte order is code-point order.
        std::stable_sort(members.begin(), members.end(),
                         [](auto* a, auto* b) { return a->first < b->first; });
        for (const auto* member : members) write_member(*member);
      } else {
        // Document order needs no index: the stored records write an object per event.
        for (const auto& member : object) write_member(member);
      }
      if (style.indent) newline(out, style, depth);
      out += '}';
      return;
    }
  }
}

std::string write(const Json& value, const Style& style) {
  std::string out;
  write_value(out, value, style, 0);
  return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  write_string(out, text, false);
}

void append_ascii_json_string(std::string& out, std::string_view text) {
  write_string(out, text, true);
}

void append_compact_json(std::string& out, const Json& value) {
  // The Style members are, in order, sort_keys, ascii, spaced and indent.
  write_value(out, value, {false, false, false, 0}, 0);
}
void append_canonical_ascii_json(std::string& out, const Json& value) {
  write_value(out, value, {true, true, false, 0}, 0);
}

std::string canonical_json(const Json& value) {
  return write(value, {true, false, false, 0});
}
std::string canonical_ascii_json(const Json& value) {
  return write(value, {true, true, false, 0});
}
std::string compact_json(const Json& value) {
  return write(value, {false, false, false, 0});
}
std::string spaced_ascii_json(const Json& value) {
  return write(value, {false, true, true, 0});
}
std::string indented_json(const Json& value) {
  return write(value, {false, true, false, 2});
}

namespace {

// Documents nested deeper than this are refused before parsing: writing or
// comparing such a value would recurse once per level, and no record the
// system reads needs more than a handful of levels.
constexpr int kMaxNesting = 256;

// Counts open brackets outside strings in one pass. It does not check that brackets match, which
// is left to the parser. 256 open levels pass and the 257th returns true.
bool nested_too_deeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string. A backslash at the very end
        // moves `i` past the text and the loop stops.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// Builds a new document: ordered_json keeps insertion order, so inserting the keys sorted is what
// fixes the member order. Arrays keep their item order, but objects inside them are sorted too.
Json with_sorted_keys(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& key : keys) out[key] = with_sorted_keys(value.at(key));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(with_sorted_keys(item));
    return out;
  }
  return value;
}

namespace {

bool is_json_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the number token at `at` (0 when there is none), and whether it
// has a fraction or an exponent.
size_t number_token(std::string_view text, size_t at, bool* fractional) {
  size_t i = at;
  if (i < text.size() && text[i] == '-') ++i;
  // A lone minus sign is no token. `*fractional` is left untouched on this return.
  if (i >= text.size() || !is_json_digit(text[i])) return 0;
  while (i < text.size() && is_json_digit(text[i])) ++i;
  *fractional = false;
  if (i < text.size() && text[i] == '.') {
    *fractional = true;
    ++i;
    while (i < text.size() && is_json_digit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    *fractional = true;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && is_json_digit(text[i])) ++i;
  }
  // For "-12.5e3," this is 7, with `*fractional` true.
  return i - at;
}

// Walks the parsed tree and overwrites marked strings in place. The text after the marker is the
// decimal index into `numbers` that parse_json_as_read wrote there.
void restore_placeholders(Json& value, const std::string& marker,
                          const std::vector<Json>& numbers) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // The strict size test ensures that something follows the marker for stoul to read.
    if (text.size() > marker.size() && text.compare(0, marker.size(), marker) == 0) {
      const size_t index = std::stoul(text.substr(marker.size()));
      // `text` refers to the string inside `value`, so the index is read out before this
      // assignment destroys it.
      if (index < numbers.size()) value = numbers[index];
    }
  } else if (value.is_structured()) {
    for (Json& member : value) restore_placeholders(member, marker, numbers);
  }
}

// Whether an integer token is beyond what a 64-bit integer holds: the
// signed range for negative values, the unsigned one for the others.
bool beyond_64_bits(std::string_view token) {
  const bool negative = !token.empty() && token[0] == '-';
  std::string_view digits = negative ? token.substr(1) : token;
  // The magnitude limits differ by one between the signs' ranges: -9223372036854775808 still fits
  // a signed integer, while 9223372036854775808 needs the unsigned type.
  std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  // Digit strings of equal length sort as their numbers do, so the comparison needs no conversion
  // that could itself overflow.
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// Whether `text` has a run of digits long enough to be an integer beyond
// 64 bits (strings included: a false alarm only costs the slower read).
bool has_long_digit_run(std::string_view text) {
  size_t run = 0;
  for (char c : text) {
    run = is_json_digit(c) ? run + 1 : 0;
    // 19 is the length of the signed limit, the shorter of the two. A run of 19 digits may still
    // fit; beyond_64_bits decides that later.
    if (run >= 19) return true;
  }
  return false;
}

// Tells exact integers apart from other binary values in a document. exact_integer sets it and
// is_exact_integer tests it.
constexpr std::uint8_t kExactIntegerSubtype = 0x49;

}  // namespace

// The text is stored unchecked and later printed as is, so the caller must pass a valid JSON
// integer.
Json exact_integer(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kExactIntegerSubtype);
}

bool is_exact_integer(const Json& value) {
  // is_binary() has to come first, since get_binary() throws for other types.
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kExactIntegerSubtype;
}

std::string exact_integer_text(const Json& value) {
  if (!is_exact_integer(value)) return {};
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

Json parse_json_as_read(std::string_view text) {
  // The strict parser does not fail on an integer beyond 64 bits but rounds it to a double, so
  // text that may hold one skips this quick attempt.
  if (!has_long_digit_run(text)) {
    try {
      return parse_json(text);
    } catch (const ValueError&) {
      // Fall through: only text with non-finite numbers reads differently.
    }
  }
  // Each non-finite token and each integer beyond 64 bits becomes a string
  // holding a marker that no input can be expected to hold (a random
  // nonce), and is put back after the strict parse.
  std::random_device random;
  const std::string marker =
      "\x01vh-non-finite-" + std::to_string(random()) + "-" + std::to_string(random()) + ":";
  std::vector<Json> numbers;
  std::string rewritten;
  rewritten.reserve(text.size() + 64);
  // The index is taken before the push, so the first placeholder is 0 and names slot 0 of
  // `numbers`.
  auto placeholder = [&](Json number) {
    append_json_string(rewritten, marker + std::to_string(numbers.size()));
    numbers.push_back(number);
  };
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      rewritten += c;
      // Copies an escape as a pair, so \" does not end the string. Text inside strings passes
      // through unchanged, and a "NaN" there stays text.
      if (c == '\\' && i + 1 < text.size()) {
        rewritten += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      rewritten += c;
      ++i;
      continue;
    }
    const std::string_view rest = text.substr(i);
    // Matched by prefix alone. Whatever follows is copied, so "NaNs" leaves a stray "s" after the
    // placeholder and the strict parse rejects it.
    if (rest.starts_with("NaN")) {
      placeholder(std::numeric_limits<double>::quiet_NaN());
      i += 3;
      continue;
    }
    // Tested before number_token, which finds no number in a minus sign followed by a letter.
    if (rest.starts_with("Infinity") || rest.starts_with("-Infinity")) {
      const bool negative = c == '-';
      placeholder(negative ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity());
      i += negative ? 9 : 8;
      continue;
    }
    bool fractional = false;
    if (size_t length = number_token(text, i, &fractional); length > 0) {
      const std::string token(text.substr(i, length));
      // strtod needs a terminated string, hence the copy in `token`. On overflow it gives an
      // infinity with the sign of the text, so -1e400 becomes negative infinity.
      const double number = std::strtod(token.c_str(), nullptr);
      if (fractional && std::isinf(number)) {
        placeholder(number);
      } else if (!fractional && beyond_64_bits(token)) {
        // 18446744073709551616 ends up here, while 18446744073709551615 still fits and is copied
        // for the parser to read.
        placeholder(exact_integer(token));
      } else {
        rewritten += token;
      }
      i += length;
      continue;
    }
    rewritten += c;
    ++i;
  }
  // Brackets outside strings were copied unchanged, so the nesting limit applies to the rewritten
  // text as it would to the original.
  Json value = parse_json(rewritten);
  restore_placeholders(value, marker, numbers);
  return value;
}

Json parse_json(std::string_view text) {
  if (nested_too_deeply(text)) throw ValueError("invalid JSON");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    // Library exceptions become ValueError, the type parse_json_as_read catches before it tries
    // its slower path.
    throw ValueError("invalid JSON");
  }
}

}  // namespace varnholt
