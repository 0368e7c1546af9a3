// YAML 1.1 safe loading.
//
// Scalars get the types a YAML 1.1 safe loader gives them: unquoted
// true/false/yes/no/on/off (lower, Capitalised or UPPER case) are booleans;
// null, Null, NULL, ~ and the empty plain scalar are null; integers in
// decimal, 0x hex, 0o and leading-zero octal, 0b binary, base 60 (1:30) and
// with underscores; floats need a dot (or are .inf/.nan forms); dates and
// date-times become their ISO 8601 text; any quoted scalar is text. Mapping
// order is kept. Application tags are refused; the standard !!str, !!int,
// !!float, !!bool, !!null, !!map, !!seq tags are honoured.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace varnholt {

// Malformed YAML. The message names the source and the reader's complaint.
class YamlError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Loads exactly one document. An empty stream yields null. `source_name`
// (usually the file path) prefixes every error message.
Json load_yaml(std::string_view text, const std::string& source_name);

}  // namespace varnholt
