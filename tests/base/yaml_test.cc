/*
 * Feeds YAML text to load_yaml and checks the Json it returns or the exact YamlError message it
 * throws. Scalars go through expect_scalar, which compares type as well as value; whole documents
 * are compared as dumped JSON text, so key order counts too. The error tests pin the source name,
 * line and column along with the problem. The last test uses alias_chain to generate short inputs
 * that expand enormously, and the reported position shows how early loading stopped.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace varnholt {
namespace {

struct ScalarCase {
  const char* yaml;  // the value of key "v"
  // The C++ literal sets the Json type the loader must produce: 31 demands a signed integer, a
  // uint64_t an unsigned one, 1.0 a float.
  Json expected;
};

// Types must match exactly: nlohmann compares 1 and 1.0 as equal.
void expect_scalar(const ScalarCase& c) {
  // The text follows "v: " directly, so an empty case is a key without a value, and a block scalar
  // can start with its indicator and go on over indented lines.
  Json actual = load_yaml(std::string("v: ") + c.yaml, "t.yml").at("v");
  EXPECT_EQ(actual.type(), c.expected.type()) << c.yaml << " gave " << actual.dump();
  EXPECT_EQ(actual, c.expected) << c.yaml;
}

TEST(LoadYaml, PlainScalarsTakeYaml11Types) {
  const double inf = std::numeric_limits<double>::infinity();
  // Sexagesimal parts are base 60: 190:20:30.15 is 190*3600 + 20*60 + 30.15 = 685230.15, and 1:60
  // stays text because a later part must be below 60. A leading 0 means octal, so 017 is 15 while
  // 08 stays text. Fractional seconds are cut, not rounded, to six digits and dropped when zero. A
  // date alone needs two-digit months and days, whereas one with a time may be shorter and is
  // padded.
  const ScalarCase cases[] = {
      // Booleans: three cases of six words, nothing else.
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"no", false},
      {"No", false},
      {"NO", false},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"on", true},
      {"On", true},
      {"ON", true},
      {"off", false},
      {"Off", false},
      {"OFF", false},
      {"y", "y"},
      {"n", "n"},
      {"yEs", "yEs"},
      // Null.
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"", nullptr},
      {"nULL", "nULL"},
      // Integers.
      {"0x1F", 31},
      {"-0x1f", -31},
      {"0o17", "0o17"},  // YAML 1.2 only
      {"+0o7", "+0o7"},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"+12", 12},
      {"1:30", 90},
      {"1:00:00", 3600},
      {"-1:30", -90},
      {"1:60", "1:60"},
      {"0", 0},
      {"-0", 0},
      {"0_", 0},
      {"08", "08"},
      {"0x", "0x"},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      // Floats need a dot and a signed exponent.
      {"1.5", 1.5},
      {".5", 0.5},
      {"1.0e+5", 100000.0},
      {"1.e+5", 100000.0},
      {"1.0E-3", 0.001},
      {"1_0.2_5", 10.25},
      {"190:20:30.15", 685230.15},
      {"-0.0", -0.0},
      {"1.0e+999", inf},
      {".inf", inf},
      {"-.Inf", -inf},
      {"+.INF", inf},
      {"1e5", "1e5"},
      {"1.0e5", "1.0e5"},
      {".", "."},
      {"-.5", "-.5"},
      {"._5", "._5"},
      // Dates and date-times become ISO 8601 text.
      {"2002-12-14", "2002-12-14"},
      {"2002-1-14", "2002-1-14"},
      {"2001-12-14T21:59:43Z", "2001-12-14T21:59:43+00:00"},
      {"2001-12-14t21:59:43.10-05:00", "2001-12-14T21:59:43.100000-05:00"},
      {"2001-12-14 21:59:43.10 -5", "2001-12-14T21:59:43.100000-05:00"},
      {"2001-12-14T21:59:43.1234567+05", "2001-12-14T21:59:43.123456+05:00"},
      {"2001-12-14T21:59:43.000+05:30", "2001-12-14T21:59:43+05:30"},
      {"2001-1-2 3:04:05", "2001-01-02T03:04:05"},
      {"2001-12-14 21:59", "2001-12-14 21:59"},
      // Quoted, block and explicitly tagged scalars.
      {"'yes'", "yes"},
      {"\"123\"", "123"},
      {"'~'", "~"},
      {"|\n  1.5\n", "1.5\n"},
      {">\n  on\n  off\n", "on off\n"},
      {"!!str 123", "123"},
      {"! 12", "12"},
      {"!<tag:yaml.org,2002:str> 1", "1"},
      {"!!int \"12\"", 12},
      {"!!float 1", 1.0},
      {"!!bool yEs", true},
      {"!!null x", nullptr},
      {"<<", "<<"},
      {"hello world", "hello world"},
  };
  for (const ScalarCase& c : cases) expect_scalar(c);
  // NaN is unequal to itself, so it cannot go through the equality check in expect_scalar.
  EXPECT_TRUE(std::isnan(load_yaml(".NaN", "t.yml").get<double>()));
}

TEST(LoadYaml, BuildsDocumentsInOrderWithAliasesAndMerges) {
  // Explicit keys beat merged ones, and in a merge list the earlier mapping wins. The list case
  // gives b, c, a because the later mapping goes in first: b=2, c=2, then a=1 and b=1 from the
  // earlier one, then c=3, each overwrite keeping the key's place. A plain duplicate key behaves
  // alike: a stays first but takes the value 3. Keys that are not strings keep their source
  // spelling, so 0x10 does not become 16.
  const std::pair<const char*, const char*> cases[] = {
      {"", "null"},
      {"# only a comment\n", "null"},
      {"---\n...\n", "null"},
      {"b: 1\na: 2\nc: [x, {d: e}]\n", R"({"b":1,"a":2,"c":["x",{"d":"e"}]})"},
      {"a: 1\nb: 2\na: 3\n", R"({"a":3,"b":2})"},
      {"1: a\nyes: b\n~: c\n0x10: d\n'q': e\n2001-01-01: f\n",
       R"({"1":"a","yes":"b","~":"c","0x10":"d","q":"e","2001-01-01":"f"})"},
      {"a: &x [1, 'two']\nb: *x\n&k key: 1\n*k : 2\n", R"({"a":[1,"two"],"b":[1,"two"],"key":2})"},
      {"base: &b {x: 1, y: 2}\nd:\n  <<: *b\n  y: 3\n",
       R"({"base":{"x":1,"y":2},"d":{"x":1,"y":3}})"},
      {"{<<: [{a: 1, b: 1}, {b: 2, c: 2}], c: 3}", R"({"b":1,"c":3,"a":1})"},
      {"'<<': {a: 1}", R"({"<<":{"a":1}})"},
      {"\xEF\xBB\xBFk: \"\\u00e9\\0\"", R"({"k":"é\u0000"})"},
  };
  for (auto [yaml, json] : cases) EXPECT_EQ(load_yaml(yaml, "t.yml").dump(), json) << yaml;
}

TEST(LoadYaml, RefusesBadInputNamingTheSourceAndPosition) {
  // The input is a std::string with an explicit length where it holds a NUL, which a C string
  // would cut short. The two out-of-range integers lie one past the uint64_t maximum and one below
  // the int64_t minimum, both of which the scalar test accepts.
  const std::pair<std::string, const char*> cases[] = {
      {"a:\n  - b\n c: d\n",
       "while parsing a block mapping: did not find expected key (line 3, column 2)"},
      {"a: 'open",
       "while scanning a quoted scalar: found unexpected end of stream (line 1, column 9)"},
      {"a: !python/object x", "unsupported YAML tag !python/object (line 1, column 4)"},
      {"a: !!binary aGk=", "unsupported YAML tag tag:yaml.org,2002:binary (line 1, column 4)"},
      {"a: !custom {b: c}", "unsupported YAML tag !custom (line 1, column 4)"},
      {"!!str [1]",
       "expected a scalar node for tag tag:yaml.org,2002:str, but found sequence (line 1, column "
       "1)"},
      {"--- a\n--- b\n",
       "expected a single document in the stream, but found another document (line 2, column 1)"},
      {"a: \xff", "invalid UTF-8"},
      {std::string("a: b\0c", 6),
       "unacceptable character #x0000: control characters are not allowed (line 1, column 5)"},
      {"a: 18446744073709551616", "integer out of range (line 1, column 4)"},
      {"a: -9223372036854775809", "integer out of range (line 1, column 4)"},
      {"a: 0b_", "invalid integer (line 1, column 4)"},
      {"a: 2001-02-29", "invalid date (line 1, column 4)"},
      {"a: 2001-12-14 24:00:00", "invalid date or time (line 1, column 4)"},
      {"a: 2001-12-14 21:59:43 +24", "invalid time zone offset (line 1, column 4)"},
      {"!!int 1.5", "invalid integer (line 1, column 1)"},
      {"a: *nope", "found undefined alias 'nope' (line 1, column 4)"},
      {"a: &x [*x]", "found recursive alias 'x' (line 1, column 8)"},
      {"&a x: 1\n&a y: 2\n", "found duplicate anchor 'a' (line 2, column 1)"},
      {"? [1]\n: x\n", "a sequence cannot be a mapping key (line 1, column 3)"},
      {"!foo k: v", "unsupported YAML tag !foo (line 1, column 1)"},
      {"<<: [{a: 1}, x]", "expected a mapping for merging, but found scalar (line 1, column 14)"},
      {std::string(513, '[') + std::string(513, ']'),
       "YAML nesting deeper than 512 levels (line 1, column 513)"},
  };
  for (const auto& [yaml, problem] : cases) {
    try {
      load_yaml(yaml, "rules/x.yml");
      // Reached only when load_yaml returns; it records the failure without throwing, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted: " << yaml;
    } catch (const YamlError& error) {
      EXPECT_EQ(error.what(), std::string("rules/x.yml: ") + problem);
    }
  }
  // Exactly at the limit, 512 nested lists load and dump as 512 opening and 512 closing brackets,
  // 1024 characters.
  EXPECT_EQ(load_yaml(std::string(512, '[') + std::string(512, ']'), "t.yml").dump().size(), 1024u);
}

// "a0: &a0 <first>", then each level "aN: &aN <open>*aN-1, *aN-1, ...<close>".
std::string alias_chain(const std::string& first, int levels, int copies, const std::string& open,
                        const std::string& close) {
  // With first "[x]", two levels and two copies in brackets, this yields a0 as [x], a1 as [*a0,
  // *a0] and a2 as [*a1, *a1]. The text grows by one line per level, while the expansion
  // multiplies by the number of copies.
  std::string yaml = "a0: &a0 " + first + "\n";
  for (int i = 1; i <= levels; ++i) {
    std::string n = std::to_string(i), previous = "*a" + std::to_string(i - 1);
    yaml += "a" + n + ": &a" + n + " " + open + previous;
    // Starts at 1 because the first alias is already written after the opening text.
    for (int j = 1; j < copies; ++j) yaml += ", " + previous;
    yaml += close + "\n";
  }
  return yaml;
}

// Aliases are copied when expanded, so a few lines can describe a huge
// document. Each shape must be refused before it costs real time or memory,
// which the positions show: the refusal comes at the first node whose
// expansion is too large (line 6 of the laughs is a5, a million nodes), not
// after building up to the limit; only merging is counted while building.
TEST(LoadYaml, RefusesAliasExpansionBombsQuickly) {
  // Every level merges the same ten keys, so the resulting mapping would stay at ten entries. It
  // must still be refused, which shows that the limit covers the pairs being merged and not just
  // the keys that survive.
  const std::string ten_keys =
      "{k0: 0, k1: 1, k2: 2, k3: 3, k4: 4, k5: 5, k6: 6, k7: 7, k8: 8, k9: 9}";
  // The list holds 1001 aliases of 100,000 characters, about 100 MB against a limit of 64 MiB
  // (67,108,864 bytes). It has only about a thousand nodes, so the node limit would not stop it.
  std::string text = "s: &s '" + std::string(100'000, 'x') + "'\nl: [*s";
  for (int i = 0; i < 1000; ++i) text += ", *s";
  text += "]\n";
  const std::pair<std::string, const char*> bombs[] = {
      {alias_chain("[lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]", 9, 10, "[", "]"),
       "YAML document too large: more than 1000000 nodes (line 6, column 5)"},
      {alias_chain(ten_keys, 9, 10, "{<<: [", "]}"),
       "YAML document too large: more than 1000000 nodes (line 6, column 14)"},
      {alias_chain(ten_keys, 4, 10, "{<<: [", "]}") + "b: [*a4]\n",
       "YAML document too large: more than 1000000 nodes (line 5, column 14)"},
      {alias_chain("[x]", 600, 1, "[", "]"),
       "YAML nesting deeper than 512 levels (line 512, column 14)"},
      {text, "YAML aliases expand to more than 64 MiB of text (line 2, column 4)"},
  };
  for (const auto& [yaml, problem] : bombs) {
    try {
      load_yaml(yaml, "bomb.yml");
      // Prints the expected problem rather than the input, which can run to over 100,000
      // characters.
      ADD_FAILURE() << "accepted a bomb expecting: " << problem;
    } catch (const YamlError& error) {
      EXPECT_EQ(error.what(), std::string("bomb.yml: ") + problem);
    }
  }
}

}  // namespace
}  // namespace varnholt
