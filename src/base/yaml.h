// YAML 1.1 safe loading, typed the way the dynamic language's safe loader
// types it (rule files are written against that loader).
//
// Plain (unquoted) scalars only; quoted, literal "|" and folded ">" scalars
// are always text:
// - true/false/yes/no/on/off, lower-case, Capitalised or UPPER, are booleans
//   ("y", "n" and "yEs" are text);
// - null, Null, NULL, ~ and the empty scalar are null;
// - integers: decimal, 0x hex, 0o and leading-zero octal (010 is 8; 08 is
//   text), 0b binary, base 60 (1:30 is 90), with underscores anywhere after
//   the first digit. They must fit 64 bits (unsigned when positive), else the
//   load fails; "0x_" (no digit at all) fails too;
// - floats need a dot and a signed exponent if any (1.0e+5; "1e5" is text); a
//   leading dot takes no sign (".5" is 0.5, "-.5" is text); base 60 with a
//   fraction (1:30.5); .inf, -.Inf, +.INF and unsigned .nan forms;
// - dates "2002-12-14" stay that text; date-times become ISO 8601 text
//   "2001-12-14T21:59:43[.ffffff][+HH:MM]": the fraction only when not zero
//   (cut to six digits), the offset only when one was written ("Z" gives
//   "+00:00"). Impossible dates, times and offsets of a day or more fail;
// - anything else, "=" and "<<" as values included, is text.
//
// Tags: !!str, !!int, !!float, !!bool, !!null, !!map and !!seq (in any spelling
// libyaml resolves to tag:yaml.org,2002:...) are honoured, the scalar ones
// whatever the quoting ("!!str 123" is "123", '!!int "12"' is 12, "!!null x"
// is null); a bare "!" tag makes a scalar text. Every other tag fails,
// !!binary, !!timestamp and !!set included: JSON has nothing to hold them.
//
// Mappings keep the document's order; a repeated key keeps its first position
// and its last value. Keys must be scalars and are typed like any scalar (so
// bad tags and impossible dates fail there too), but the member name is the
// key's text as written: "1", "yes", "~". Merge keys ("<<: *base" or
// "<<: [*a, *b]") insert the merged pairs before the mapping's own, so its own
// keys win, and earlier mappings of a list win over later ones. Aliases are
// expanded by copying; undefined, recursive and duplicate anchors fail.
//
// Limits, so that hostile input stays cheap: nesting at most 512 levels and
// at most 1,000,000 nodes once aliases are expanded (merged pairs count), and
// aliases may copy at most 64 MiB of scalar text. The input must be UTF-8
// without NUL or other characters YAML forbids, and hold at most one document.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace varnholt {

// Malformed YAML. The message is "{source}: {complaint} (line L, column C)",
// 1-based, e.g. "rules/x.yml: while parsing a block mapping: did not find
// expected key (line 3, column 5)". Text that is not UTF-8 gives
// "{source}: invalid UTF-8".
//
// Deliberately not a ValueError: a file that is not YAML at all is not one of
// the command line's handled input errors, so it ends a command with a
// diagnostic and status 1 rather than the one-line JSON error of status 3.
class YamlError : public Error {
 public:
  using Error::Error;
};

// Loads exactly one document. An empty stream (or one of comments only)
// yields null; a second document fails. `source_name` (usually the file path)
// prefixes every error message.
Json load_yaml(std::string_view text, const std::string& source_name);

}  // namespace varnholt
