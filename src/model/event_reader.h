// The direct reader of SecurityEvent text: one pass over the JSON, filling
// the record's fields in place, with no intermediate document.
//
// A scan parses every line of files with hundreds of thousands of events,
// and going through a full document first cost about a quarter of its work.
// The reader only ever answers for text that is a well-formed, valid event;
// for anything else (malformed JSON, wrong types, missing fields, a byte
// order mark, ...) it declines, and SecurityEvent::from_json_text takes the
// document route, which produces the same record or the exact error it
// always has. So the two routes cannot disagree on what is rejected or why.
#pragma once

#include <optional>
#include <string_view>

#include "model/records.h"

namespace varnholt::model {

// The event that `text` holds, or nothing when the text is not a well-formed
// JSON object that passes SecurityEvent validation. Never throws ValueError.
std::optional<SecurityEvent> read_well_formed_event(std::string_view text);

}  // namespace varnholt::model
