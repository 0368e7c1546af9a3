// Writing XML property lists byte for byte.
//
// The launch daemons' property lists are compared with the installed file
// byte for byte, so their text must never depend on a library's version.
// The form is the one the dynamic language's standard plist writer gives:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN"
//   "http://www.apple.com/DTDs/PropertyList-1.0.dtd"> <plist version="1.0"> <dict> 	<key>Label</key>
//   	<string>com.example</string>
//   </dict>
//   </plist>
//
// The root element at column 0, one tab per nesting level, dictionary keys
// sorted by code point, <true/> and <false/>, <integer>, an empty
// dictionary or array as <dict/> or <array/>, "&", "<" and ">" escaped,
// every other character (non-ASCII included) written as its UTF-8 bytes,
// and a final line feed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace varnholt {

class PlistValue {
 public:
  using Array = std::vector<PlistValue>;
  // Sorted by byte, which for UTF-8 is code point order.
  using Dictionary = std::map<std::string, PlistValue>;

  PlistValue(bool value) : value_(value) {}
  PlistValue(int64_t value) : value_(value) {}
  PlistValue(int value) : value_(static_cast<int64_t>(value)) {}
  PlistValue(std::string value) : value_(std::move(value)) {}
  PlistValue(const char* value) : value_(std::string(value)) {}
  PlistValue(Array value) : value_(std::move(value)) {}
  PlistValue(Dictionary value) : value_(std::move(value)) {}

  const std::variant<bool, int64_t, std::string, Array, Dictionary>& value() const {
    return value_;
  }

 private:
  std::variant<bool, int64_t, std::string, Array, Dictionary> value_;
};

// The XML property list of `root`. Text holding a control character other
// than tab, line feed or carriage return cannot be written (XML 1.0 has no
// form for it): ValueError("property list text cannot contain control
// characters"). Carriage returns become line feeds, as XML readers would
// normalise them anyway.
std::string write_xml_plist(const PlistValue& root);

}  // namespace varnholt
