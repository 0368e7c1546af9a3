// JSON documents and the byte-exact writers the system's outputs depend on.
//
// Documents are nlohmann::ordered_json so that member order is kept as read
// or built: record forms and printed maps list their keys in a fixed order.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace varnholt {

using Json = nlohmann::ordered_json;

// Shortest text that reads back to the same double, ".0" on whole values,
// exponent form below 1e-4 and from 1e16 on: 900.0, 1e-05, 1e+16,
// 1.2345678901234568e+17. Non-finite values give "inf", "-inf", "nan".
std::string float_text(double value);

// Compact, keys sorted by code point at every depth, non-ASCII written as
// UTF-8. This is the form every digest is taken over.
std::string canonical_json(const Json& value);

// Compact with keys sorted like canonical_json, but non-ASCII escaped as
// \uXXXX (surrogate pairs above the BMP).
std::string canonical_ascii_json(const Json& value);

// Compact, keys in document order, non-ASCII written as UTF-8, with
// the separators "," and ":".
std::string compact_json(const Json& value);

// Compact, keys in document order, non-ASCII escaped, with ", " and ": " between
// items: the single-line form of messages such as {"error": "..."}.
std::string spaced_ascii_json(const Json& value);

// Appenders for writers that build a record's compact form field by field,
// without an intermediate document: a JSON string with non-ASCII as UTF-8,
// and any value in the compact_json form.
void append_json_string(std::string& out, std::string_view text);
void append_compact_json(std::string& out, const Json& value);
// A JSON string with non-ASCII escaped, as indented_json and
// canonical_ascii_json write strings; any value in the canonical_ascii_json form.
void append_ascii_json_string(std::string& out, std::string_view text);
void append_canonical_ascii_json(std::string& out, const Json& value);

// Two-space indented, keys in document order, non-ASCII escaped: the form of
// everything printed on standard output.
std::string indented_json(const Json& value);

// The same document with the members of every object in code-point order of
// their keys, for outputs whose key order is fixed that way.
Json with_sorted_keys(const Json& value);

// Parses JSON text. Throws ValueError on malformed text, invalid UTF-8 or
// nesting deeper than 256 levels.
// Duplicate keys keep the last value, as most readers do.
Json parse_json(std::string_view text);

// parse_json as a dynamic language's standard reader reads JSON: besides
// strict JSON it takes the tokens NaN, Infinity and -Infinity, and a
// fractional or exponent number too large for a double as an infinite one
// (1e400), where strict JSON has no such values. Used for event text, whose
// readers decide for themselves what a valid finite number is.
// An integer too large for 64 bits keeps its exact text (such readers have
// integers of any size): it is read as an exact integer, which the writers
// above print as that text and is_number() does not claim.
Json parse_json_as_read(std::string_view text);

// An integer beyond 64 bits kept as its exact decimal text (an optional "-"
// and digits, as JSON writes integers).
Json exact_integer(std::string_view text);
bool is_exact_integer(const Json& value);
// The text of an exact integer; empty for any other value.
std::string exact_integer_text(const Json& value);

}  // namespace varnholt
