/*
 * Turns a tree of PlistValue into XML property list text by recursing over the type each value
 * holds. write_xml_plist puts the fixed header and the closing tag around the output of
 * write_value, which sends strings and dictionary keys through escape_into. A character that
 * cannot be written throws from there, and the partly built text is dropped.
 */
#include "base/plist.h"

#include "base/error.h"

namespace varnholt {

namespace {

void escape_into(std::string& out, const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would fail the control
    // character test below.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      throw ValueError("property list text cannot contain control characters");
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        // "\r\n" and a lone "\r" both end one line.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        // For "a\r\nb" the line feed was skipped above, so one line feed is written instead of
        // two.
        out += '\n';
        break;
      default:
        out += c;
    }
  }
}

void write_value(std::string& out, const PlistValue& value, size_t level) {
  const std::string indent(level, '\t');
  std::visit(
      [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        // decay_t strips the const reference, so types match exactly and a bool does not reach the
        // integer branch. The last branch is the dictionary.
        if constexpr (std::is_same_v<T, bool>) {
          out += indent + (held ? "<true/>\n" : "<false/>\n");
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += indent + "<integer>" + std::to_string(held) + "</integer>\n";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += indent + "<string>";
          escape_into(out, held);
          out += "</string>\n";
        } else if constexpr (std::is_same_v<T, PlistValue::Array>) {
          if (held.empty()) {
            out += indent + "<array/>\n";
            return;
          }
          out += indent + "<array>\n";
          for (const PlistValue& item : held) write_value(out, item, level + 1);
          out += indent + "</array>\n";
        } else {
          if (held.empty()) {
            out += indent + "<dict/>\n";
            return;
          }
          out += indent + "<dict>\n";
          // The map iterates in key order, which gives the sorted output.
          for (const auto& [key, item] : held) {
            out += indent + "\t<key>";
            escape_into(out, key);
            out += "</key>\n";
            write_value(out, item, level + 1);
          }
          out += indent + "</dict>\n";
        }
      },
      value.value());
}

}  // namespace

std::string write_xml_plist(const PlistValue& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  write_value(out, root, 0);
  out += "</plist>\n";
  return out;
}

}  // namespace varnholt
