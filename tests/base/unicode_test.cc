#include "base/unicode.h"

#include <gtest/gtest.h>

namespace varnholt {
namespace {

// Validation skips ASCII eight bytes at a time, so the cases put bad and
// good sequences before, across and after those blocks.
TEST(Utf8Validation, FindsBadSequencesWhereverTheyFall) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"seventeen bytes!!", true},
      {"\xff", false},
      {"abcdefgh\xff", false},
      {"abcdefg\xc3\xa9", true},
      {"abcdefg\xc3", false},
      {"abcdefghijklmno\xed\xa0\x80", false},
      {"abcdefghijklmnop\xe2\x82", false},
      {"abcdefghijklmnop\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80 and then plenty of plain text", true},
      {"plenty of plain text, then \xc0\xaf", false},
      {"plenty of plain text, then \xf4\x90\x80\x80", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

}  // namespace
}  // namespace varnholt
