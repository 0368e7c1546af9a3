/*
 * Pins down how a rule is evaluated against one event: the condition grammar, the comparison of
 * single criteria, which errors surface and when, and the contents of the alert. Most tests are
 * tables whose rows go through run, which builds a rule from JSON and hands it with an event to a
 * fresh SigmaSubsetEvaluator. An empty result means no match, and a broken rule shows itself as an
 * exception whose text is often compared word for word. Two tests call the tokenizer and the
 * parser directly.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "detection/condition.h"
#include "detection/sigma.h"

namespace varnholt::detection {
namespace {

using model::SecurityEvent;

// The fixed values matter to the tables: criteria on actor, event_type and timestamp are matched
// against them, and the alert id is derived from "evt-1". Without an argument the event has no
// source address, which is a case of its own for cidr.
SecurityEvent make_event(Json attributes = Json::object(), std::optional<std::string> source_ip = std::nullopt,
                         const char* timestamp = "2024-05-01T09:00:00Z") {
  SecurityEvent e;
  e.event_id = "evt-1";
  e.event_type = "process_start";
  e.timestamp = Timestamp::parse(timestamp);
  e.actor = "alice";
  e.source_ip = std::move(source_ip);
  e.attributes = std::move(attributes);
  return e;
}

// The id "R-1" reappears in error messages and in the alert id, so changing it breaks expectations
// further down.
SigmaRule make_rule(const Json& detection) {
  return SigmaRule::from_json(Json{{"id", "R-1"}, {"rule_version", 1}, {"title", "Test"}, {"detection", detection}});
}

std::optional<model::DetectionAlert> run(const Json& detection, const SecurityEvent& event) {
  return SigmaSubsetEvaluator().evaluate(make_rule(detection), event);
}

// Evaluates `condition` over selections a (matches) and b (does not match).
std::string outcome(const std::string& condition) {
  // a, sel1 and -x match the default event, whose actor is alice; b and sel2 do not. The name "-x"
  // is there so that "not-x" can be read as "not" followed by a selection.
  Json detection = Json::parse(R"({"a": {"actor": "alice"}, "b": {"actor": "bob"}, "sel1": {"actor": "alice"},
                                    "sel2": {"actor": "bob"}, "-x": {"actor": "alice"}})");
  // The condition is a key beside the selections, so it is added to the same object.
  detection["condition"] = condition;
  try {
    return run(detection, make_event()) ? "match" : "no match";
  } catch (const ValueError& e) {
    // Only ValueError becomes text. Another kind of exception escapes and fails the test.
    return e.what();
  }
}

TEST(SigmaCondition, GrammarAndMessages) {
  // "not-x" splits into "not" and "-x", while "not_x" is one name because the underscore belongs
  // to the word. Upper-case "ALL OF" is not taken as a quantifier, though AND and NOT are accepted
  // in capitals. A pattern that fits no selection gives "no match", even with "all of", and "them"
  // gets no special meaning. Unknown names are errors on either side of "or", so a true left side
  // does not hide them.
  const std::pair<const char*, const char*> cases[] = {
      {"sel1 AND NOT sel2", "match"},
      {"ALL OF sel*", "unknown selection in condition: ALL OF sel*"},
      {"1 OF sel*", "unknown selection in condition: 1 OF sel*"},
      {"all  of\tsel*", "no match"},  // sel2 does not match
      {"1 of sel*", "match"},
      {"not-x", "no match"},
      {"not_x", "unknown selection in condition: not_x"},
      {"1 of them", "no match"},
      {"all of filter_*", "no match"},
      {"a or (b", "unclosed parenthesis in Sigma condition"},
      {"a b", "unexpected token in Sigma condition: b"},
      {"a and", "unexpected end of Sigma condition"},
      {"a|b", "unsupported Sigma condition near: |b"},
      {"a | count() > 5", "unsupported Sigma condition near:  | count() > 5"},
      {"a or zzz", "unknown selection in condition: zzz"},
      {"zzz or a", "unknown selection in condition: zzz"},
      {"   ", "Sigma condition cannot be empty"},
      {"", "Sigma condition cannot be empty"},
      {"( )", "unexpected closing parenthesis in Sigma condition"},
      {"not not a", "match"},
      {"b or not b and a", "match"},
      {"(a or b) and not (b)", "match"},
      {"a and b or a", "match"},
      {"A", "unknown selection in condition: A"},
      {"a )", "unexpected token in Sigma condition: )"},
  };
  for (auto [condition, expected] : cases) EXPECT_EQ(outcome(condition), expected) << condition;
}

TEST(SigmaCondition, TokensNormaliseWhitespaceAndLowerKeywords) {
  // Keywords are lowered, selection names keep their case, and the quantifier becomes one token
  // with single spaces but its "Of" unchanged.
  auto tokens = tokenize_condition("Sel_1  AND\t( 1   Of  x* )");
  std::vector<std::string> texts;
  for (const auto& t : tokens) texts.push_back(t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Sel_1", "and", "(", "1 Of x*", ")"}));
  // A keyword must be a whole word: "android" starts with "and" and is still an operand.
  EXPECT_EQ(tokenize_condition("android")[0].kind, ConditionToken::kOperand);
}

TEST(SigmaCondition, DeepNestingIsRefusedNotOverflowed) {
  // This text is also malformed, since nothing is closed. The chain of "not" below is valid
  // grammar, so there only a limit on depth can cause the refusal.
  std::string condition(100000, '(');
  EXPECT_THROW(parse_condition(condition, {"a"}), ValueError);
  std::string nots;
  for (int i = 0; i < 100000; ++i) nots += "not ";
  EXPECT_THROW(parse_condition(nots + "a", {"a"}), ValueError);
  // Length is not depth: 100,000 joined operands stay on one level and must parse without using up
  // the stack or meeting the depth limit.
  std::string chain = "a";
  for (int i = 0; i < 100000; ++i) chain += " or a";
  EXPECT_NO_THROW(parse_condition(chain, {"a"}));
}

TEST(SigmaCondition, NonTextConditionNamesTheRule) {
  try {
    run(Json{{"a", {{"actor", "alice"}}}, {"condition", Json::array({"a"})}}, make_event());
    // Without FAIL, a run that throws nothing would pass unnoticed.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "R-1: detection.condition must be a string");
  }
  // A missing condition is an error as well, not a rule that never matches.
  EXPECT_THROW(run(Json{{"a", {{"actor", "alice"}}}}, make_event()), ValueError);
}

// One row of the table below. The address stands apart from the attributes because it is a field
// of the event itself, and an empty optional means the event has none.
struct ComparisonCase {
  const char* criteria;  // JSON of one criteria map
  const char* attributes;
  std::optional<std::string> source_ip;
  bool matches;
};

TEST(SigmaComparison, Table) {
  // Text is case-folded first, so "straße" becomes "strasse": "STRASSE" equals it, but "stra?e"
  // fails because ? stands for one character and there are two. In "café" ? covers the é, a
  // character and not a byte. "[ab]" matches itself literally although as a pattern it would mean
  // one letter. Numbers compare by value, so 5 equals 5.0, but against text their written form
  // counts: 5 matches "5" and 5.0 does not.
  const ComparisonCase cases[] = {
      {R"({"CommandLine|contains": ["ENCODED", "bypass"]})", R"({"CommandLine": "powershell -Enc Bypass"})", {}, true},
      {R"({"CommandLine|contains": ["ENCODED"]})", R"({"CommandLine": "powershell -Enc Bypass"})", {}, false},
      {R"({"source_ip|cidr": "10.0.0.0/8"})", "{}", "10.2.3.4", true},
      {R"({"source_ip|cidr": "10.0.0.0/8"})", "{}", "fe80::1", false},
      {R"({"source_ip|cidr": "10.0.0.0/8"})", "{}", std::nullopt, false},
      {R"({"source_ip|cidr": "10.1.2.3/8"})", "{}", "10.200.0.1", true},
      {R"({"source_ip|cidr": "10.1.2.3"})", "{}", "10.1.2.3", true},
      {R"({"source_ip|cidr": "10.1.2.3"})", "{}", "10.1.2.4", false},
      {R"({"source_ip|cidr": "2001:db8::/32"})", "{}", "2001:db8:1::5", true},
      {R"({"source_ip|cidr": "not-a-net"})", "{}", "10.1.2.3", false},
      {R"({"source_ip|cidr": "10.0.0.0/33"})", "{}", "10.1.2.3", false},
      {R"({"timestamp|startswith": "2024-05-01T"})", "{}", {}, true},
      {R"({"timestamp": "*+00:00"})", "{}", {}, true},
      {R"({"missing": ""})", "{}", {}, true},
      {R"({"missing": "*"})", "{}", {}, true},
      {R"({"flag": "true"})", R"({"flag": true})", {}, true},
      {R"({"flag": true})", R"({"flag": "yes"})", {}, false},
      {R"({"flag": true})", R"({"flag": 1})", {}, true},
      {R"({"count": 5})", R"({"count": 5.0})", {}, true},
      {R"({"count": 5.0})", R"({"count": "5"})", {}, false},
      {R"({"count": 5})", R"({"count": "5"})", {}, true},
      {R"({"value": null})", R"({"value": null})", {}, true},
      {R"({"value": "NONE"})", R"({"value": null})", {}, true},
      {R"({"Image": "/USR/BIN/CURL"})", R"({"Image": "/usr/bin/curl"})", {}, true},
      {R"({"Image": "*/cu?l"})", R"({"Image": "/usr/bin/curl"})", {}, true},
      {R"({"Image": "*/cu[a-s]l"})", R"({"Image": "/usr/bin/curl"})", {}, true},
      {R"({"Image": "*/cu[!r]l"})", R"({"Image": "/usr/bin/curl"})", {}, false},
      {R"({"Image": "a[b"})", R"({"Image": "a[b"})", {}, true},
      {R"({"Image": "[ab]"})", R"({"Image": "[ab]"})", {}, true},
      {R"({"Image": "x*"})", R"({"Image": "x\nline two"})", {}, true},
      {R"({"name": "STRASSE"})", R"({"name": "straße"})", {}, true},
      {R"({"name": "stra?e"})", R"({"name": "straße"})", {}, false},
      {R"({"name|contains": "SS"})", R"({"name": "Maße"})", {}, true},
      {R"({"name": "caf?"})", R"({"name": "café"})", {}, true},
      {R"({"Image|endswith": "/Curl"})", R"({"Image": ["/bin/ls", "/usr/bin/curl"]})", {}, true},
      {R"({"Image|startswith": ["/tmp", "/usr"]})", R"({"Image": "/usr/bin/curl"})", {}, true},
      {R"({"CommandLine|re": "enc\\s+by"})", R"({"CommandLine": "powershell -ENC BYPASS"})", {}, true},
      {R"({"CommandLine|re": "^enc"})", R"({"CommandLine": "powershell -ENC"})", {}, false},
      {R"({"actor": "ALICE", "event_type": "process_*"})", "{}", {}, true},
      {R"({"actor": "alice", "event_type": "login"})", "{}", {}, false},
      {R"({"event_id": "x"})", R"({"event_id": "x"})", {}, false},  // the event's own field wins
      {R"({})", "{}", {}, true},
      {R"({"nested": "{\"a\":1}"})", R"({"nested": {"a": 1}})", {}, true},
  };
  for (const auto& c : cases) {
    // Each criteria map is wrapped as the only selection, so the result of the rule is the result
    // of that map.
    Json detection = {{"sel", Json::parse(c.criteria)}, {"condition", "sel"}};
    auto event = make_event(Json::parse(c.attributes), c.source_ip);
    EXPECT_EQ(run(detection, event).has_value(), c.matches) << c.criteria << " vs " << c.attributes;
  }
}

TEST(SigmaComparison, SelectionErrorsSurfaceOnlyWhenReached) {
  auto event = make_event(Json{{"Image", "/usr/bin/curl"}});
  // The first criterion fails, so the unsupported modifier is never reached.
  EXPECT_FALSE(run(Json::parse(R"({"sel": {"Image": "/bin/ls", "x|contains|all": ["a"]}, "condition": "sel"})"), event));
  try {
    // "*curl" matches, so evaluation moves on to the second criterion and meets its modifier.
    // Everything after the first bar is taken as one modifier, hence "contains|all" in the
    // message.
    run(Json::parse(R"({"sel": {"Image": "*curl", "x|contains|all": ["a"]}, "condition": "sel"})"), event);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unsupported Sigma modifier: contains|all");
  }
  try {
    // A list is allowed as a selection, but its entries must be mappings; a bare string is refused
    // once it is reached.
    run(Json::parse(R"({"sel": ["Image"], "condition": "sel"})"), event);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "selection sel must be a mapping or list of mappings");
  }
  // The first alternative matches, so the broken second one is not reached.
  EXPECT_TRUE(run(Json::parse(R"({"sel": [{"Image": "*curl"}, "junk"], "condition": "sel"})"), event));
  // An empty list offers no alternative and so never matches, unlike an empty map, which does.
  EXPECT_FALSE(run(Json::parse(R"({"sel": [], "condition": "sel"})"), event));
}

// Rules over fields that an event lacks, or whose gate criterion fails, are
// decided without walking them; the outcome, errors included, must be what
// the walk gives.
TEST(SigmaComparison, ShortcutsDecideAsTheWalkDoes) {
  // A field the event lacks counts as empty text: it satisfies contains "" and the pattern "^$",
  // and fails "/x", which makes "not sel" true. It is not the same as null, which matches "none".
  // A bad modifier or pattern must raise its error even when the field is absent, and an unknown
  // name even beside a false selection, while a bad modifier in a selection the condition does not
  // use stays silent.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"({"sel": {"Image|endswith": "/x"}, "condition": "not sel"})", "{}", "match"},
      {R"({"sel": {"Image|contains": ""}, "condition": "sel"})", "{}", "match"},
      {R"({"sel": {"Image|re": "^$"}, "condition": "sel"})", "{}", "match"},
      {R"({"sel": {"Image|re": "a"}, "condition": "sel"})", "{}", "no match"},
      {R"({"sel": {"Image|re": "a"}, "condition": "sel"})", R"({"Image": "a"})", "match"},
      {R"({"sel": {"Image": "none"}, "condition": "sel"})", "{}", "no match"},
      {R"({"sel": {"Image": "none"}, "condition": "sel"})", R"({"Image": null})", "match"},
      {R"({"sel": {"Image|endswith": "/x"}, "condition": "not sel"})", R"({"Image": ""})", "match"},
      {R"({"sel": {"target": "", "Image|endswith": "/x"}, "condition": "sel"})", R"({"Image": "/x"})", "match"},
      {R"({"sel": {"source_ip|cidr": "10.0.0.0/8"}, "condition": "not sel"})", "{}", "match"},
      {R"({"a": {"Image|endswith": "/ls"}, "b": {"CommandLine|contains": "x"}, "condition": "a or b"})",
       R"({"CommandLine": "x"})", "match"},
      {R"({"a": {"Image|endswith": "/ls"}, "b": {"CommandLine|contains": "x"}, "condition": "a and b"})",
       R"({"CommandLine": "x"})", "no match"},
      {R"({"sel": {"CommandLine|contains": "x"}, "filter": {"Image|endswith": "/ls"},
           "condition": "sel and not filter"})", R"({"CommandLine": "x"})", "match"},
      {R"({"sel_1": {"Image": "/ls"}, "sel_2": {"CommandLine|contains": "x"}, "condition": "1 of sel_*"})",
       R"({"CommandLine": "x"})", "match"},
      {R"({"sel_1": {"Image": "/ls"}, "sel_2": {"CommandLine|contains": "x"}, "condition": "all of sel_*"})",
       R"({"CommandLine": "x"})", "no match"},
      {R"({"sel": [{"Image": "/ls"}, {"CommandLine|contains": "x"}], "condition": "sel"})", R"({"CommandLine": "x"})",
       "match"},
      {R"({"a": {"Image|endswith": "/ls"}, "b": {"CommandLine|contains": "x"}, "condition": "a and not b"})",
       R"({"Image": "/bin/ls", "CommandLine": "y"})", "match"},
      {R"({"a": {"Image|endswith": "/ls"}, "b": {"CommandLine|contains": "x"}, "condition": "a and not b"})",
       R"({"Image": "/bin/cat", "CommandLine": "y"})", "no match"},
      {R"({"sel": {"Image|endswith": "/ls", "CommandLine|contains": "x"}, "condition": "not sel"})",
       R"({"Image": "/bin/cat", "CommandLine": "x"})", "match"},
      {R"({"a": {"CommandLine|contains": "x"}, "b": {"Image|startswith": ["/usr", "/opt"]}, "condition": "a and b"})",
       R"({"Image": "/bin/ls", "CommandLine": "x"})", "no match"},
      {R"({"sel": {"CommandLine|contains": "y"}, "filter": {"Image|endswith": "/ls"}, "condition": "sel and not filter"})",
       R"({"Image": "/bin/ls", "CommandLine": "x"})", "no match"},
      {R"({"sel_1": {"Image|endswith": "/ls", "CommandLine|contains": "z"}, "sel_2": {"Image": "/x"},
           "condition": "1 of sel_*"})", R"({"Image": "/bin/ls", "CommandLine": "x"})", "no match"},
      {R"({"sel_1": {"Image|endswith": "/ls", "CommandLine|contains": "z"}, "sel_2": {"Image": "/x"},
           "condition": "1 of sel_*"})", R"({"Image": "/x", "CommandLine": "x"})", "match"},
      {R"({"sel": {"Image|endswith": "/LS"}, "condition": "sel"})", R"({"Image": ["/bin/cat", "/bin/ls"]})", "match"},
      {R"({"sel": {"pid": 42}, "condition": "sel"})", R"({"pid": 42.0})", "match"},
      {R"({"sel": {"Image|bogus": "x"}, "condition": "sel"})", "{}", "unsupported Sigma modifier: bogus"},
      {R"({"sel": {"Image": "/ls"}, "other": {"x|bogus": 1}, "condition": "sel"})", "{}", "no match"},
      {R"({"sel": {"Image|re": "("}, "condition": "sel"})", "{}", "regular expression error"},
      {R"({"sel": {"Image": "/ls"}, "condition": "sel and zzz"})", "{}", "unknown selection in condition: zzz"},
      {R"({"sel": {"Image": "/ls"}, "condition": 1})", "{}", "R-1: detection.condition must be a string"},
  };
  for (const auto& [detection, attributes, expected] : cases) {
    // This variable hides the function of the same name for the rest of the loop body.
    std::string outcome;
    try {
      outcome = run(Json::parse(detection), make_event(Json::parse(attributes))) ? "match" : "no match";
    } catch (const RegexError&) {
      // The text of a pattern error is not compared, only its kind, so a fixed label stands in for
      // it.
      outcome = "regular expression error";
    } catch (const ValueError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, expected) << detection << " on " << attributes;
  }
}

TEST(SigmaComparison, InvalidRegexIsItsOwnErrorKind) {
  auto event = make_event(Json{{"CommandLine", "x"}});
  Json detection = Json::parse(R"({"sel": {"CommandLine|re": "(unclosed"}, "condition": "sel"})");
  EXPECT_THROW(run(detection, event), RegexError);
  // EXPECT_THROW above would also pass if RegexError derived from ValueError. With ValueError
  // caught first, such a relation would end in FAIL.
  try {
    run(detection, event);
  } catch (const ValueError&) {
    FAIL() << "a bad pattern must not be a value error";
  } catch (const RegexError&) {
  }
}

TEST(SigmaAlert, CarriesIdentityReasonsAndEventTime) {
  // Only sel matches, so its two criteria supply the reasons and other adds none.
  Json detection = Json::parse(R"({"sel": {"Image|endswith": ["/curl", "/wget"], "actor": "alice"},
                                   "other": {"actor": "nobody"}, "condition": "sel or other"})");
  SigmaRule rule = make_rule(detection);
  // Level and tags are set after parsing, since make_rule takes only the detection part.
  rule.level = model::Severity::HIGH;
  rule.tags = {"attack.t1105"};
  // The offset +02:00 must survive into created_at, and the fraction .5 is written out there with
  // six digits.
  auto event = make_event(Json{{"Image", "/usr/bin/curl"}}, std::nullopt, "2024-05-01T11:00:00.5+02:00");
  auto alert = SigmaSubsetEvaluator().evaluate(rule, event);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alert_id, "5159039c79d72c8c5f12");  // first 20 hex digits of sha256("R-1:evt-1")
  // A reason quotes what the rule expected, here the whole list, and not the entry that matched or
  // the event's value.
  EXPECT_EQ(alert->reasons,
            (std::vector<std::string>{"Image|endswith matched [\"/curl\",\"/wget\"]", "actor matched \"alice\""}));
  EXPECT_EQ(alert->severity, model::Severity::HIGH);
  EXPECT_EQ(alert->tags, rule.tags);
  EXPECT_EQ(alert->created_at.record_text(), "2024-05-01T11:00:00.500000+02:00");
  EXPECT_EQ(alert->event_id, "evt-1");
  EXPECT_EQ(alert->actor, "alice");
}

TEST(SigmaAlert, LongReasonValuesAreCutAt77CharactersPlusEllipsis) {
  // A quoted 79-character text renders as 81 characters.
  std::string value(79, 'x');
  // The two quotes count towards the length: 79 + 2 = 81 is over the limit of 80. What remains is
  // 77 characters, the opening quote and 76 x, and the three dots bring it back to 80.
  Json detection = {{"sel", {{"a", value}}}, {"condition", "sel"}};
  auto alert = run(detection, make_event(Json{{"a", value}}));
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->reasons[0], "a matched \"" + std::string(76, 'x') + "...");
  std::string fits(78, 'y');  // renders as exactly 80 characters: kept whole
  alert = run(Json{{"sel", {{"a", fits}}}, {"condition", "sel"}}, make_event(Json{{"a", fits}}));
  EXPECT_EQ(alert->reasons[0], "a matched \"" + fits + "\"");
}

}  // namespace
}  // namespace varnholt::detection
