/*
 * Pins the exact text produced by the float formatter and the JSON writers, and the inputs that
 * the two readers accept. parse_json is the strict reader; parse_json_as_read also takes
 * non-finite numbers and keeps integers too large for 64 bits. The writers share one value type
 * and differ in key order, spacing and whether non-ASCII text is escaped. Expected strings are
 * compared byte for byte, so any change of format shows up here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include "base/error.h"

namespace varnholt {
namespace {

// Fixed notation runs from 0.0001 up to just below 1e16, and exponents outside it have at least
// two digits: 1e15 prints as "1000000000000000.0" but 1e16 as "1e+16". A whole number keeps ".0",
// so it reads back as a float.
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
  // Capital "A" sorts before "a" because keys compare by code (0x41 before 0x61), not
  // alphabetically. Array elements keep their order.
  EXPECT_EQ(canonical_json(value),
            "{\"A\":\"\\u0001\\n\",\"a\":{\"y\":true,\"z\":[1.0,\"é\",null]},\"b\":1}");
  EXPECT_EQ(canonical_ascii_json(value),
            "{\"A\":\"\\u0001\\n\",\"a\":{\"y\":true,\"z\":[1.0,\"\\u00e9\",null]},\"b\":1}");
}

TEST(JsonWriters, AsciiEscapesAstralCharactersAsSurrogatePairs) {
  Json value = "\xF0\x9F\x98\x80";  // U+1F600
  // Subtracting 0x10000 leaves 0xF600. Its upper ten bits, 0x3D, give d83d, and its lower ten,
  // 0x200, give de00.
  EXPECT_EQ(spaced_ascii_json(value), "\"\\ud83d\\ude00\"");
}

TEST(JsonWriters, IndentedKeepsOrderAndEscapesNonAscii) {
  Json value = Json::object();
  value["z"] = 1;
  value["a"] = Json::array({"ü", Json::object(), Json::array()});
  // Keys stay in insertion order, "z" before "a", and empty containers stay on one line even in
  // the indented style.
  EXPECT_EQ(indented_json(value),
            "{\n  \"z\": 1,\n  \"a\": [\n    \"\\u00fc\",\n    {},\n    []\n  ]\n}");
  EXPECT_EQ(spaced_ascii_json(Json{{"error", "bad ü"}}), "{\"error\": \"bad \\u00fc\"}");
}

TEST(JsonWriters, StringsEscapeTheSameInEveryStyleAndReplaceInvalidBytes) {
  // The lone ff becomes one replacement character. The cut-off sequence e2 82 at the end becomes
  // two, one for each byte. 0x7f is left as it is in both styles, since JSON requires escapes only
  // below 0x20.
  const Json text = std::string("a\"b\\c\x01\x1f\x7f\t\xff\xc3\xa9\xf0\x9f\x98\x80\xe2\x82");
  EXPECT_EQ(compact_json(text),
            "\"a\\\"b\\\\c\\u0001\\u001f\x7f\\t\xef\xbf\xbd\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\xef"
            "\xbf\xbd\"");
  EXPECT_EQ(spaced_ascii_json(text),
            "\"a\\\"b\\\\c\\u0001\\u001f\x7f\\t\\ufffd\\u00e9\\ud83d\\ude00\\ufffd\\ufffd\"");
}

TEST(JsonWriters, ParseRejectsInvalidUtf8AndDeepNesting) {
  EXPECT_THROW(parse_json("\"\xff\""), ValueError);
  EXPECT_THROW(parse_json("{"), ValueError);
  // 256 levels is the deepest nesting accepted; 257 is refused.
  EXPECT_NO_THROW(parse_json(std::string(256, '[') + std::string(256, ']')));
  EXPECT_THROW(parse_json(std::string(257, '[') + std::string(257, ']')), ValueError);
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(parse_json("\"" + std::string(1000, '[') + "\\\"\""));
}

// What a dynamic language's reader makes of numbers strict JSON lacks.
TEST(JsonAsRead, TakesNonFiniteNumbersWhereStrictJsonRefusesThem) {
  EXPECT_THROW(parse_json("[1e400]"), ValueError);
  // The same spellings inside a string must come through unchanged, so the reader has to tell
  // string content from number tokens. 1e308 is still within the range of a double and stays
  // finite.
  const Json value = parse_json_as_read(
      R"({"big": 1e400, "small": -2.5E+999, "nan": NaN, "inf": Infinity, "neg": [-Infinity, 1.5, 7],)"
      R"( "text": "NaN Infinity 1e400", "fine": 1e308})");
  EXPECT_TRUE(std::isinf(value["big"].get<double>()) && value["big"].get<double>() > 0);
  EXPECT_TRUE(std::isinf(value["small"].get<double>()) && value["small"].get<double>() < 0);
  EXPECT_TRUE(std::isnan(value["nan"].get<double>()));
  EXPECT_EQ(value["inf"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(value["neg"][0].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(value["neg"][2].get<int64_t>(), 7);
  EXPECT_EQ(value["text"], "NaN Infinity 1e400");
  EXPECT_EQ(value["fine"].get<double>(), 1e308);
  // Still JSON otherwise: a token that only starts like one is refused.
  for (const char* bad : {"[NaNx]", "[Infinit]", "[nan]", "{", "[1e400"}) {
    EXPECT_THROW(parse_json_as_read(bad), ValueError) << bad;
  }
}

TEST(JsonAsRead, IntegersBeyond64BitsKeepTheirExactText) {
  const std::string text =
      R"({"big":123456789012345678901234567890,"neg":-9223372036854775809,)"
      R"("edge":[18446744073709551615,18446744073709551616,-9223372036854775808],)"
      R"("text":"123456789012345678901234567890","float":1234567890123456789012.5})";
  const Json value = parse_json_as_read(text);
  EXPECT_TRUE(is_exact_integer(value["big"]));
  // An integer kept as exact text does not count as a number, so code that tests only is_number()
  // will pass it by; is_exact_integer() has to be asked as well.
  EXPECT_FALSE(value["big"].is_number());
  EXPECT_EQ(exact_integer_text(value["neg"]), "-9223372036854775809");
  // 18446744073709551615 is the largest uint64_t and stays an ordinary number, while one more
  // becomes exact text. At the other end -9223372036854775808 still fits int64_t, and one less
  // does not.
  EXPECT_EQ(value["edge"][0].get<uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(is_exact_integer(value["edge"][1]));
  EXPECT_EQ(value["edge"][2].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(value["text"].is_string());
  // Exact text is only for integers. With a fraction the value becomes a double and loses digits,
  // as the 1.2345678901234568e+21 below shows.
  EXPECT_TRUE(value["float"].is_number_float());
  // Every writer prints the integer as it was read.
  EXPECT_EQ(compact_json(value),
            R"({"big":123456789012345678901234567890,"neg":-9223372036854775809,)"
            R"("edge":[18446744073709551615,18446744073709551616,-9223372036854775808],)"
            R"("text":"123456789012345678901234567890","float":1.2345678901234568e+21})");
  // An exact integer copied into another document is still written without quotes.
  EXPECT_EQ(canonical_json(Json{{"n", value["big"]}}), R"({"n":123456789012345678901234567890})");
}

}  // namespace
}  // namespace varnholt
