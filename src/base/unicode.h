// Unicode helpers over UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnholt {

// Decodes the code point starting at text[offset]. Sets *length to the number of
// bytes it takes, or to 0 when the bytes there are not valid UTF-8 (overlong
// forms, surrogates and values above U+10FFFF are invalid).
char32_t decode_utf8(std::string_view text, size_t offset, size_t* length);

void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view text);

// Number of code points; text must be valid UTF-8.
size_t code_point_length(std::string_view text);

// The same for text that may not be valid UTF-8 (stored values, error texts):
// each byte that does not start a valid sequence counts as one code point.
size_t lenient_code_point_length(std::string_view text);
// The longest prefix of `text` with at most `limit` code points, counted as
// lenient_code_point_length counts them.
std::string_view first_code_points(std::string_view text, size_t limit);

// Unicode full case folding (ß becomes "ss"), as used for case-insensitive
// comparison of ids, domains and rule values. Text must be valid UTF-8.
std::string case_fold(std::string_view text);

// Unicode full lower-casing in the root locale (the Kelvin sign becomes
// "k"). Text must be valid UTF-8.
std::string lower_case(std::string_view text);

// The whitespace set that trimming uses: the ASCII controls \t \n \v \f \r,
// U+001C..U+001F, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool is_trim_space(char32_t code_point);

// Removes leading and trailing characters of the trimming whitespace set.
std::string_view trim(std::string_view text);

}  // namespace varnholt
