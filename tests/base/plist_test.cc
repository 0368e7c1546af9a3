/*
 * Checks the XML property list writer by comparing its output with literal text, tabs and line
 * ends included, and by the error it throws for characters it will not write.
 */
#include "base/plist.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace varnholt {
namespace {

// The daemons' own goldens (tests/fixtures/launchd) pin whole files; this
// pins the corners they do not reach.
TEST(XmlPlist, EmptyContainersNestingAndLineEnds) {
  // The keys are given as b, a, c and must come out sorted. In the string, "\r\n" counts as one
  // line end and a lone "\r" as another, so both become "\n".
  PlistValue::Dictionary root{
      {"b", PlistValue::Dictionary{}},
      {"a", PlistValue::Array{}},
      {"c", PlistValue::Array{PlistValue::Dictionary{{"k", -7}}, "x\r\ny\rz"}},
  };
  EXPECT_EQ(write_xml_plist(root),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>a</key>\n"
            "\t<array/>\n"
            "\t<key>b</key>\n"
            "\t<dict/>\n"
            "\t<key>c</key>\n"
            "\t<array>\n"
            "\t\t<dict>\n"
            "\t\t\t<key>k</key>\n"
            "\t\t\t<integer>-7</integer>\n"
            "\t\t</dict>\n"
            "\t\t<string>x\ny\nz</string>\n"
            "\t</array>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(XmlPlist, KeysSortByCodePointAndEscape) {
  const std::string text =
      write_xml_plist(PlistValue::Dictionary{{"\xc3\xa9", 1}, {"Z", 2}, {"a<&>", "\"'<&>"}});
  // "Z" is 0x5A, "a" is 0x61 and the accented letter is U+00E9, hence this order. Quotation marks
  // stay as they are because they need no escape in element text.
  EXPECT_NE(text.find("\t<key>Z</key>\n\t<integer>2</integer>\n\t<key>a&lt;&amp;&gt;</key>\n"
                      "\t<string>\"'&lt;&amp;&gt;</string>\n\t<key>\xc3\xa9</key>\n"),
            std::string::npos)
      << text;
}

TEST(XmlPlist, ControlCharactersAreRefused) {
  for (const std::string& text :
       {std::string("a\x01"), std::string("\x1b"), std::string("a\0b", 3)}) {
    try {
      write_xml_plist(PlistValue::Dictionary{{"k", text}});
      ADD_FAILURE() << "accepted a control character";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "property list text cannot contain control characters");
    }
  }
  // Tab and 0x7f are both legal characters in XML 1.0, so they are accepted.
  EXPECT_NO_THROW(write_xml_plist(PlistValue::Dictionary{{"k", "tab\there\x7f"}}));
}

}  // namespace
}  // namespace varnholt
