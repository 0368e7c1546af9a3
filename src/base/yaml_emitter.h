// Writing YAML the way a safe dumper does, through libyaml's emitter.
//
// Files the appliance writes for other programs (the tunnel connector's
// configuration) must mean exactly what was put in, whatever the text of a
// value: a path holding ": " or " #", a leading "-", "yes", "1e3" or an
// empty string would silently change type or structure if written plain.
// So the text is never assembled by hand: libyaml's emitter chooses the
// style, and every string that a YAML 1.1 loader would not read back as the
// same string when plain (see load_yaml) is marked so that the emitter
// quotes it.
#pragma once

#include <string>

#include "base/json.h"

namespace varnholt {

// `document` in block style: mappings in their order, sequences of a
// mapping at the mapping's own indentation, two spaces of indentation,
// non-ASCII characters escaped in double quotes, no document markers,
// ending with a line feed. Holds objects, arrays, strings, booleans,
// integers and null; a floating-point number is a logic error.
std::string dump_yaml(const Json& document);

}  // namespace varnholt
