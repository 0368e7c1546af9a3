// What reading one event text gives, as text that two readers can be
// compared by: the record with the kind of every JSON value spelled out
// (1 read as unsigned and 1 read as signed compare equal as documents, but
// not here), or the error message.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/records.h"

namespace varnholt::testing {

inline void describe_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      out += '{';
      for (const auto& [key, member] : value.items()) {
        append_json_string(out, key);
        out += ':';
        describe_json(out, member);
        out += ',';
      }
      out += '}';
      return;
    case Json::value_t::array:
      out += '[';
      for (const auto& item : value) {
        describe_json(out, item);
        out += ',';
      }
      out += ']';
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::number_unsigned:
      out += 'u';
      out += std::to_string(value.get<uint64_t>());
      return;
    case Json::value_t::number_integer:
      out += 'i';
      out += std::to_string(value.get<int64_t>());
      return;
    case Json::value_t::number_float: {
      char bits[64];
      std::snprintf(bits, sizeof bits, "f%a", value.get<double>());  // exact, sign of zero included
      out += bits;
      return;
    }
    default:
      out += value.dump();
      return;
  }
}

template <typename Reader>
std::string event_outcome(Reader read, std::string_view text) {
  try {
    model::SecurityEvent event = read(text);
    std::string out;
    auto field = [&](std::string_view name, const std::optional<std::string>& value) {
      out.append(name).append("=");
      if (value)
        append_json_string(out, *value);
      else
        out += "absent";
      out += ' ';
    };
    field("event_id", event.event_id);
    field("event_type", event.event_type);
    field("timestamp", event.timestamp.record_text());
    field("actor", event.actor);
    field("source_ip", event.source_ip);
    field("target", event.target);
    field("device_id", event.device_id);
    out += "attributes=";
    describe_json(out, event.attributes);
    return out;
  } catch (const ValueError& error) {
    return std::string("error: ") + error.what();
  }
}

}  // namespace varnholt::testing
