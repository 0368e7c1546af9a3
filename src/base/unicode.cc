/*
 * Decodes, measures, cuts, case-maps and trims UTF-8 text. Validation, lenient counting, prefix
 * cutting and trimming step through the text with the same decoder, whose zero length marks bytes
 * that are not valid, and each decides for itself what follows: reject, count one byte or stop.
 * Case mapping handles plain ASCII directly and hands other text to ICU. No state is kept between
 * calls.
 */
#include "base/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/error.h"

namespace varnholt {

// Callers must test the length, not the result: U+0000 also returns 0, but with length 1.
char32_t decode_utf8(std::string_view text, size_t offset, size_t* length) {
  *length = 0;
  if (offset >= text.size()) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(offset);
  if (lead < 0x80) {
    *length = 1;
    return lead;
  }
  size_t need;
  char32_t cp;
  // The smallest value that needs this many bytes. It catches overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    need = 2;
    cp = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 3;
    cp = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 4;
    cp = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (offset + need > text.size()) return 0;
  for (size_t i = 1; i < need; ++i) {
    unsigned char next = byte(offset + i);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 9F gives (3 << 6) | 0x1F = 0xDF, which is ß.
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *length = need;
  return cp;
}

// The code point must be a valid one, as nothing is checked here. U+20AC, for example, takes the
// three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Whole event files are checked, nearly all ASCII: eight bytes at a time.
    uint64_t chunk;
    while (i + sizeof chunk <= text.size()) {
      std::memcpy(&chunk, text.data() + i, sizeof chunk);
      // A set top bit in one of the eight bytes means non-ASCII text. The ASCII bytes before it,
      // and a tail shorter than eight, are then stepped over one at a time below.
      if (chunk & 0x8080808080808080u) break;
      i += sizeof chunk;
    }
    if (i == text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    decode_utf8(text, i, &length);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

size_t code_point_length(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    // Counts the bytes that are not continuation bytes, one per code point, without decoding.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

size_t lenient_code_point_length(std::string_view text) {
  size_t count = 0;
  for (size_t offset = 0; offset < text.size(); ++count) {
    size_t length = 0;
    decode_utf8(text, offset, &length);
    // Moving one byte past an invalid one keeps the loop going: "a", a stray FF and "b" count as
    // three.
    offset += length ? length : 1;
  }
  return count;
}

std::string_view first_code_points(std::string_view text, size_t limit) {
  size_t offset = 0;
  for (size_t count = 0; offset < text.size() && count < limit; ++count) {
    size_t length = 0;
    decode_utf8(text, offset, &length);
    // Whole sequences are stepped over, so the cut never splits a valid character: "ßa" with a
    // limit of 1 keeps two bytes.
    offset += length ? length : 1;
  }
  return text.substr(0, offset);
}

namespace {

// Full case folding or full lower-casing, both of which map ASCII to ASCII
// lower case and may grow other text by at most a factor of three.
std::string map_case(std::string_view text, bool fold) {
  // Plain ASCII needs no tables; it is by far the common case on hot paths.
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(
      ucasemap_open("", fold ? U_FOLD_CASE_DEFAULT : 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) throw Error("case mapping is unavailable");
  auto apply = [&](std::string& out) {
    // ICU functions return at once when the status already holds a failure, so without this reset
    // the second attempt would do nothing.
    status = U_ZERO_ERROR;
    const auto length = static_cast<int32_t>(out.size());
    const auto source_length = static_cast<int32_t>(text.size());
    return fold ? ucasemap_utf8FoldCase(map.get(), out.data(), length, text.data(), source_length,
                                        &status)
                : ucasemap_utf8ToLower(map.get(), out.data(), length, text.data(), source_length,
                                       &status);
  };
  std::string out(text.size() * 3 + 4, '\0');
  int32_t written = apply(out);
  // On overflow ICU returns the length it needs, which sizes the second attempt exactly. That
  // leaves no room for a terminator, which ICU reports as a warning and not as a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(written), '\0');
    written = apply(out);
  }
  if (U_FAILURE(status)) throw ValueError("text is not valid UTF-8");
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace

std::string case_fold(std::string_view text) {
  return map_case(text, true);
}

std::string lower_case(std::string_view text) {
  return map_case(text, false);
}

bool is_trim_space(char32_t cp) {
  if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length;
    char32_t cp = decode_utf8(text, begin, &length);
    // A zero length must end the loop, since begin would no longer move. The undecodable bytes
    // stay in the result.
    if (length == 0 || !is_trim_space(cp)) break;
    begin += length;
  }
  size_t end = text.size();
  // Text made up of trimmed characters alone leaves begin at the end, so this loop does not run
  // and the result is empty.
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t length;
    char32_t cp = decode_utf8(text, start, &length);
    if (length == 0 || !is_trim_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace varnholt
