#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include "base/error.h"
#include <limits>

namespace varnholt {
namespace {

TEST(FloatText, MatchesShortestRoundTripRuleAtItsEdges) {
  const std::pair<double, const char*> cases[] = {
      {900.0, "900.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123.456, "123.456"},
      {0.00012, "0.00012"},
      {1.5e-07, "1.5e-07"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(float_text(value), text) << text;
  EXPECT_EQ(float_text(std::nan("")), "nan");
}

TEST(JsonWriters, CanonicalSortsKeysAtEveryDepthAndKeepsUtf8) {
  Json value = Json::parse(R"({"b":1,"a":{"z":[1.0,"é",null],"y":true},"A":"\u0001\n"})");
  EXPECT_EQ(canonical_json(value), "{\"A\":\"\\u0001\\n\",\"a\":{\"y\":true,\"z\":[1.0,\"é\",null]},\"b\":1}");
  EXPECT_EQ(canonical_ascii_json(value),
            "{\"A\":\"\\u0001\\n\",\"a\":{\"y\":true,\"z\":[1.0,\"\\u00e9\",null]},\"b\":1}");
}

TEST(JsonWriters, AsciiEscapesAstralCharactersAsSurrogatePairs) {
  Json value = "\xF0\x9F\x98\x80";  // U+1F600
  EXPECT_EQ(spaced_ascii_json(value), "\"\\ud83d\\ude00\"");
}

TEST(JsonWriters, IndentedKeepsOrderAndEscapesNonAscii) {
  Json value = Json::object();
  value["z"] = 1;
  value["a"] = Json::array({"ü", Json::object(), Json::array()});
  EXPECT_EQ(indented_json(value),
            "{\n  \"z\": 1,\n  \"a\": [\n    \"\\u00fc\",\n    {},\n    []\n  ]\n}");
  EXPECT_EQ(spaced_ascii_json(Json{{"error", "bad ü"}}), "{\"error\": \"bad \\u00fc\"}");
}

TEST(JsonWriters, StringsEscapeTheSameInEveryStyleAndReplaceInvalidBytes) {
  const Json text = std::string("a\"b\\c\x01\x1f\x7f\t\xff\xc3\xa9\xf0\x9f\x98\x80\xe2\x82");
  EXPECT_EQ(compact_json(text), "\"a\\\"b\\\\c\\u0001\\u001f\x7f\\t\xef\xbf\xbd\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd\"");
  EXPECT_EQ(spaced_ascii_json(text), "\"a\\\"b\\\\c\\u0001\\u001f\x7f\\t\\ufffd\\u00e9\\ud83d\\ude00\\ufffd\\ufffd\"");
}

TEST(JsonWriters, ParseRejectsInvalidUtf8AndDeepNesting) {
  EXPECT_THROW(parse_json("\"\xff\""), ValueError);
  EXPECT_THROW(parse_json("{"), ValueError);
  EXPECT_NO_THROW(parse_json(std::string(256, '[') + std::string(256, ']')));
  EXPECT_THROW(parse_json(std::string(257, '[') + std::string(257, ']')), ValueError);
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(parse_json("\"" + std::string(1000, '[') + "\\\"\""));
}

}  // namespace
}  // namespace varnholt
