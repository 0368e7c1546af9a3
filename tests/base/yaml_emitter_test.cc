/*
 * Builds Json documents, dumps them with dump_yaml and compares the exact text, then loads that
 * text with load_yaml to confirm it still means the same. The exact comparison pins the quoting
 * style, which a round trip alone would not show. One test puts awkward strings under a single
 * key, the other covers nesting, layout and key order.
 */
#include "base/yaml_emitter.h"

#include <gtest/gtest.h>

#include "base/yaml.h"

namespace varnholt {
namespace {

// Each value is written as a safe dumper writes it and means the same when
// read back with the YAML 1.1 loader.
TEST(YamlEmitter, ScalarsThatWouldChangeMeaningAreQuoted) {
  struct Case {
    std::string value;
    std::string written;
  };
  // Quoting depends on where a character stands: it's stays plain, while a leading quote forces
  // quotes and doubles the inner ones. The non-ASCII value gets double quotes, its UTF-8 bytes C3
  // A9 becoming the one code point E9.
  const Case cases[] = {
      {"plain/path.json", "plain/path.json"},
      {"/etc/cloudflared/a: b.json", "'/etc/cloudflared/a: b.json'"},
      {"/etc/x #note", "'/etc/x #note'"},
      {"-leading", "'-leading'"},
      {"- item", "'- item'"},
      {"yes", "'yes'"},
      {"Off", "'Off'"},
      {"1e3", "'1e3'"},
      {"1.5", "'1.5'"},
      {"0x1F", "'0x1F'"},
      {"010", "'010'"},
      {"1:30", "'1:30'"},
      {"~", "'~'"},
      {"null", "'null'"},
      {"", "''"},
      {"2002-12-14", "'2002-12-14'"},
      {"it's", "it's"},
      {"'quoted'", "'''quoted'''"},
      {"caf\xc3\xa9", "\"caf\\xE9\""},
      {"&anchor", "'&anchor'"},
      {"*alias", "'*alias'"},
      {"{a}", "'{a}'"},
      {"trailing ", "'trailing '"},
  };
  for (const Case& c : cases) {
    Json document = Json::object();
    document["k"] = c.value;
    const std::string text = dump_yaml(document);
    EXPECT_EQ(text, "k: " + c.written + "\n") << c.value;
    Json loaded = load_yaml(text, "dumped");
    ASSERT_TRUE(loaded["k"].is_string()) << c.value;
    EXPECT_EQ(loaded["k"].get<std::string>(), c.value);
  }
}

TEST(YamlEmitter, BlockStyleInOrder) {
  Json document = Json::object();
  document["z"] = "first";
  document["a"] = Json{{"flag", false}, {"n", 8443}, {"none", nullptr}};
  // http_status:404 stays plain because no space follows its colon, unlike "a: b.json" above.
  document["list"] = Json::array(
      {Json{{"hostname", "a.example"}, {"service", "x"}}, Json{{"service", "http_status:404"}}});
  const std::string text = dump_yaml(document);
  EXPECT_EQ(text,
            "z: first\n"
            "a:\n"
            "  flag: false\n"
            "  n: 8443\n"
            "  none: null\n"
            "list:\n"
            "- hostname: a.example\n"
            "  service: x\n"
            "- service: http_status:404\n");
  EXPECT_EQ(load_yaml(text, "dumped"), document);
}

}  // namespace
}  // namespace varnholt
