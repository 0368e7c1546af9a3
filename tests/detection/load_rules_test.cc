/*
 * Checks that a directory of YAML files becomes the expected list of rules, and that a rule's
 * digest depends on its values and not on how they were written. The loading tests put small files
 * in a temporary directory, call load_rules and compare either the rules or the text of the
 * exception, which load_error turns into a string. The digest tests mostly skip the directory and
 * go through load_yaml and SigmaRule::from_json to the snapshot and its hash. kRule is the shared
 * starting text, so a change to it reaches several tests at once.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "base/yaml.h"
#include "detection/sigma.h"
#include "support/run_binary.h"

namespace varnholt::detection {
namespace {

using testing::TempDir;
using testing::write_file;

// The id has to stay six characters long and begin at offset 4, because tests swap it with
// replace(4, 6, ...): "id: " fills offsets 0 to 3 and "VH-T-1" offsets 4 to 9. Status and level
// are absent, which lets the tests see their defaults.
const char* kRule = R"(id: VH-T-1
rule_version: 3
title: Curl from a document
detection:
  sel:
    Image|endswith: /curl
  condition: sel
)";

// Gives the exception's text, or "(loaded)" when nothing is thrown, so a bad rule that loads after
// all shows up as an ordinary text mismatch.
std::string load_error(const std::filesystem::path& directory) {
  try {
    load_rules(directory);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(loaded)";
}

TEST(LoadRules, LoadsInCodePointOrderAndIgnoresOtherFiles) {
  TempDir dir;
  write_file(dir / "b.yml", std::string(kRule).replace(4, 6, "B-RULE"));
  write_file(dir / "A.yaml", std::string(kRule).replace(4, 6, "A-RULE"));
  // '.' (0x2E) sorts before 'A' (0x41) and 'A' before 'b' (0x62), so the hidden file comes first
  // although b.yml was written first.
  write_file(dir / ".hidden.yml", std::string(kRule).replace(4, 6, "HIDDEN"));
  write_file(dir / "notes.txt", "not a rule");
  // The extension is matched with its case. Had this file been read, its unknown key would have
  // made the whole load fail.
  write_file(dir / "c.YML", "not: loaded");
  std::filesystem::create_directory(dir / "nested");
  // A valid rule one level down: if subdirectories were searched, the count below would be 4.
  write_file(dir / "nested" / "d.yml", std::string(kRule).replace(4, 6, "NESTED"));
  auto rules = load_rules(dir.path());
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].id, "HIDDEN");
  EXPECT_EQ(rules[1].id, "A-RULE");
  EXPECT_EQ(rules[2].id, "B-RULE");
  EXPECT_EQ(rules[2].rule_version, 3);
  // kRule sets neither status nor level, so these two lines pin the defaults.
  EXPECT_EQ(rules[2].status, "experimental");
  EXPECT_EQ(rules[2].level, model::Severity::MEDIUM);
}

TEST(LoadRules, MessagesNameTheFileOrDirectory) {
  TempDir dir;
  const std::string d = dir.path().string();
  struct Case {
    const char* file;
    std::string content;
    std::string expected;  // empty: only a prefix check on "{path}: "
  } cases[] = {
      {"a.yml", "", d + "/a.yml: rule must be a YAML mapping"},
      {"a.yml", "- a\n- b\n", d + "/a.yml: rule must be a YAML mapping"},
      {"a.yml", "just text\n", d + "/a.yml: rule must be a YAML mapping"},
      {"a.yml", "id: [unclosed\n", ""},
      {"a.yml", "\xff\xfe", ""},
      {"a.yml", std::string(kRule) + "author: someone\n", ""},
      {"a.yml", "id: ''\nrule_version: 0\ntitle: t\ndetection: {}\n", ""},
      {"a.yml", "id: x\nrule_version: yes\ntitle: t\ndetection: {}\n", ""},
      {"a.yml", "id: x\nrule_version: 1\ntitle: t\ndetection: {}\nlevel: severe\n", ""},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty directory, so the message can only come from the file written
    // just below.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    write_file(dir / c.file, c.content);
    std::string message = load_error(dir.path());
    if (c.expected.empty()) {
      // With a start position of 0, rfind can only match at index 0, which makes this a "starts
      // with" test. The rest of the message is left open.
      EXPECT_EQ(message.rfind(d + "/a.yml: ", 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.expected);
    }
  }
  std::filesystem::remove_all(dir.path());
  std::filesystem::create_directories(dir.path());
  // One file with two faults: both must be named, so checking may not stop at the first.
  write_file(dir / "a.yml", std::string(kRule) + "author: someone\nlevel: severe\n");
  std::string message = load_error(dir.path());
  EXPECT_NE(message.find("author"), std::string::npos) << message;
  EXPECT_NE(message.find("level"), std::string::npos) << message;

  // A directory that does not exist gets the "no detection rules" message and not a file system
  // error.
  EXPECT_EQ(load_error(dir / "missing"), "no detection rules found in " + d + "/missing");
  // The path is normalised before it is reported: "//missing/./" comes out as "/missing".
  EXPECT_EQ(load_error(dir.path().string() + "//missing/./"),
            "no detection rules found in " + d + "/missing");
}

TEST(LoadRules, DuplicateIdsDifferingInCaseNameTheLaterFileFirst) {
  TempDir dir;
  write_file(dir / "a.yml", std::string(kRule).replace(4, 6, "Dup-Straße"));
  // Ids are compared after full case folding, which turns ß into ss, so both ids become
  // "dup-strasse". Lower-casing alone would leave "dup-straße" and miss the clash. The message
  // keeps the spelling of the later file.
  write_file(dir / "b.yml", std::string(kRule).replace(4, 6, "DUP-STRASSE"));
  const std::string d = dir.path().string();
  EXPECT_EQ(load_error(dir.path()),
            d + "/b.yml: duplicate rule id 'DUP-STRASSE'; first defined in " + d + "/a.yml");
}

TEST(LoadRules, PackagedRulesLoad) {
  // The count is exact, so adding or removing a packaged rule means changing it here and in the
  // fallback count of the next test.
  EXPECT_EQ(load_rules(std::string(VARNHOLT_SOURCE_DIR) + "/data/rules").size(), 10u);
}

// The public rule corpus lives beside the repository, not in it. Without it
// the packaged rules take its place: each loads and evaluates; the corpus's
// own count and match are checked when it is there.
TEST(LoadRules, EveryPublicMacosRuleLoadsAndEvaluates) {
  // The macro is joined to the next literal by the compiler, so it must expand to a string
  // literal.
  const std::string corpus = VARNHOLT_SHARED_DATA "/sigma-macos";
  const bool shared = std::filesystem::is_directory(corpus);
  auto rules = load_rules(shared ? corpus : std::string(VARNHOLT_SOURCE_DIR) + "/data/rules");
  EXPECT_EQ(rules.size(), shared ? 47u : 10u);
  model::SecurityEvent event;
  event.event_id = "e";
  event.event_type = "process_start";
  event.actor = "a";
  event.attributes = Json{{"Image", "/usr/bin/csrutil"}, {"CommandLine", "csrutil disable"}};
  SigmaSubsetEvaluator evaluator;
  int alerts = 0;
  // has_value() adds 0 or 1. A rule that throws while being evaluated fails the test here, even
  // when the corpus is absent and the number of alerts is not checked.
  for (const auto& rule : rules) alerts += evaluator.evaluate(rule, event).has_value();
  if (shared) {
    EXPECT_GE(alerts, 1);
  }
}

TEST(RuleDigest, IgnoresFormattingAndFollowsEveryValue) {
  auto digest_of = [](const std::string& yaml) {
    return sigma_rule_digest(SigmaRule::from_json(load_yaml(yaml, "rule")));
  };
  const std::string base = digest_of(kRule);
  EXPECT_EQ(base.rfind("sha256:", 0), 0u);
  // Seven characters for "sha256:" and 64 hex digits for the 32 bytes of the hash.
  EXPECT_EQ(base.size(), 7u + 64u);
  const char* same[] = {
      // keys reordered, quoting and indentation changed, defaults written out
      "title: 'Curl from a document'\nrule_version: 3\nid: \"VH-T-1\"\ndetection:\n    condition: "
      "sel\n"
      "    sel: {'Image|endswith': \"/curl\"}\n",
      "id: VH-T-1\nrule_version: 3\ntitle: Curl from a document\nstatus: experimental\nlevel: "
      "medium\n"
      "description: ''\ntags: []\nlogsource: {}\ndetection:\n  sel:\n    Image|endswith: /curl\n  "
      "condition: sel\n",
  };
  for (const char* yaml : same) EXPECT_EQ(digest_of(yaml), base) << yaml;
  // Each text differs from kRule in one place: version 4, /wget, level high, and an extra
  // timeframe key. The last shows that keys of detection which are no selection still count.
  const char* different[] = {
      "id: VH-T-1\nrule_version: 4\ntitle: Curl from a document\ndetection:\n  sel:\n    "
      "Image|endswith: /curl\n"
      "  condition: sel\n",
      "id: VH-T-1\nrule_version: 3\ntitle: Curl from a document\ndetection:\n  sel:\n    "
      "Image|endswith: /wget\n"
      "  condition: sel\n",
      "id: VH-T-1\nrule_version: 3\ntitle: Curl from a document\nlevel: high\ndetection:\n  sel:\n"
      "    Image|endswith: /curl\n  condition: sel\n",
      "id: VH-T-1\nrule_version: 3\ntitle: Curl from a document\ndetection:\n  sel:\n    "
      "Image|endswith: /curl\n"
      "  condition: sel\n  timeframe: 5m\n",
  };
  for (const char* yaml : different) EXPECT_NE(digest_of(yaml), base) << yaml;

  // Moving the file changes nothing either.
  TempDir one, two;
  write_file(one / "x.yml", kRule);
  write_file(two / "renamed.yaml", kRule);
  EXPECT_EQ(sigma_rule_digest(load_rules(one.path())[0]),
            sigma_rule_digest(load_rules(two.path())[0]));
}

TEST(RuleDigest, CanonicalFormWritesFloatsDatesAndUtf8Exactly) {
  auto rule =
      SigmaRule::from_json(load_yaml("id: R\nrule_version: 1\ntitle: Tïtle\ndetection:\n  s:\n    "
                                     "ratio: 900.0\n    small: 0.00001\n"
                                     "    day: 2024-05-01\n    flag: yes\n  condition: s\n",
                                     "rule"));
  EXPECT_EQ(sigma_rule_snapshot(rule),
            "{\"description\":\"\",\"detection\":{\"condition\":\"s\",\"s\":{\"day\":\"2024-05-"
            "01\",\"flag\":true,"
            "\"ratio\":900.0,\"small\":1e-05}},\"id\":\"R\",\"level\":\"medium\",\"logsource\":{},"
            "\"rule_version\":1,"
            "\"status\":\"experimental\",\"tags\":[],\"title\":\"Tïtle\"}");
}

TEST(YamlTyping, RuleValuesTakeSafeLoaderTypes) {
  // An unquoted yes is the boolean true and does not match the text "yes";
  // a quoted "true" matches a JSON true.
  auto rule =
      SigmaRule::from_json(load_yaml("id: R\nrule_version: 1\ntitle: t\ndetection:\n  a:\n    v: "
                                     "yes\n  b:\n    v: 'true'\n  condition: a\n",
                                     "r"));
  model::SecurityEvent event;
  event.event_id = "e";
  event.event_type = "x";
  event.actor = "a";
  event.attributes = Json{{"v", "yes"}};
  EXPECT_FALSE(SigmaSubsetEvaluator().evaluate(rule, event));
  event.attributes = Json{{"v", true}};
  EXPECT_TRUE(SigmaSubsetEvaluator().evaluate(rule, event));
}

}  // namespace
}  // namespace varnholt::detection
