/*
 * Checks how the model records are validated, read from JSON and written back. Bad input has to
 * surface as ValueError, whether the fault is a range, a type, a missing field or broken syntax.
 * Good input is compared through the JSON it produces, and the writers that skip the document are
 * held to the same bytes as the ones that go through it. The alert built by one helper feeds both
 * the compact and the indented writer tests.
 */
#include "model/records.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"

namespace varnholt::model {
namespace {

// The fields that are not parameters hold valid values, so a refusal can only come from the id or
// the age. Filling the struct checks nothing; validated() does that.
AgentDefinition agent(std::string id, int64_t max_age) {
  AgentDefinition d;
  d.agent_id = std::move(id);
  d.display_name = "Santa";
  d.process_names = {"santad"};
  d.heartbeat_max_age_seconds = max_age;
  return d;
}

TEST(AgentDefinition, EnforcesIdAlphabetAndHeartbeatBounds) {
  // Both ends of the heartbeat range are allowed: 30 and 86400 seconds (one day) pass, 29 and
  // 86401 fail. Ids may hold lower-case letters, digits, hyphens and underscores; a capital or an
  // empty id is refused.
  const std::tuple<const char*, int64_t, bool> cases[] = {
      {"santa", 30, true},     {"santa", 86400, true},   {"santa", 29, false},
      {"santa", 86401, false}, {"Santa", 900, false},    {"crowd-strike_2", 900, true},
      {"", 900, false},
  };
  for (auto [id, max_age, ok] : cases) {
    if (ok) {
      EXPECT_NO_THROW(validated(agent(id, max_age))) << id << " " << max_age;
    } else {
      EXPECT_THROW(validated(agent(id, max_age)), ValueError) << id << " " << max_age;
    }
  }
}

TEST(AgentDefinition, NullIsNotTheDefaultOfAnIntegerField) {
  Json value = {{"agent_id", "santa"}, {"display_name", "Santa"}, {"process_names", {"santad"}},
                {"heartbeat_max_age_seconds", nullptr}};
  try {
    AgentDefinition::from_json(value);
    // Reached only if nothing was thrown. FAIL records the failure and returns, so the catch below
    // never sees it.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("heartbeat_max_age_seconds: must be an integer"), std::string::npos)
        << e.what();
  }
  // With the key gone, rather than null, the same object is accepted and the field takes its
  // default of 900.
  value.erase("heartbeat_max_age_seconds");
  EXPECT_EQ(AgentDefinition::from_json(value).heartbeat_max_age_seconds, 900);
}

TEST(AgentDefinition, ErrorNamesEveryFailingField) {
  // Three separate faults: a capitalised id, an empty name and an empty list. Validation has to
  // collect them all, since stopping at the first would leave the other names out of the message.
  Json bad = {{"agent_id", "BAD"}, {"display_name", ""}, {"process_names", Json::array()}};
  try {
    AgentDefinition::from_json(bad);
    FAIL();
  } catch (const ValueError& e) {
    std::string message = e.what();
    for (const char* field : {"agent_id", "display_name", "process_names"}) {
      EXPECT_NE(message.find(field), std::string::npos) << message;
    }
  }
}

TEST(SecurityEvent, ValidatesDeviceId) {
  // The limit is 128 characters, so 129 fails. Unlike agent ids, device ids may hold capitals,
  // dots and colons; a space, a slash or an empty text is refused.
  const std::pair<std::string, bool> cases[] = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"mac 1", false},
      {"mac/1", false},              {"Mac-01.lan:_x", true},        {"", false},
  };
  for (const auto& [id, ok] : cases) {
    Json event = {{"event_id", "e1"}, {"event_type", "login"}, {"timestamp", "2024-05-01T09:00:00Z"},
                  {"actor", "alice"}, {"device_id", id}};
    if (ok) {
      EXPECT_NO_THROW(SecurityEvent::from_json(event)) << id;
    } else {
      EXPECT_THROW(SecurityEvent::from_json(event), ValueError) << id;
    }
  }
}

TEST(SecurityEvent, ReadsJsonIgnoringExtraKeysAndWritesFieldOrder) {
  auto event = SecurityEvent::from_json_text(
      R"({"extra":1,"attributes":{"b":2,"a":"é"},"actor":"alice","timestamp":"2024-05-01T09:00:00.250000+02:00",)"
      R"("event_type":"login","event_id":"e1"})");
  // The unknown key is gone, absent optional fields are written as null, and the offset and
  // six-digit fraction survive. Attributes keep their input order, b before a, so the Json type
  // must not sort keys.
  EXPECT_EQ(compact_json(event.to_json()),
            R"({"event_id":"e1","event_type":"login","timestamp":"2024-05-01T09:00:00.250000+02:00",)"
            R"("actor":"alice","source_ip":null,"target":null,"device_id":null,"attributes":{"b":2,"a":"é"}})");
}

TEST(SecurityEvent, RejectsWrongTypesAndMissingFields) {
  // Each text has a single fault. The last is cut off before its closing brace, so a syntax error
  // must also arrive as ValueError and not as another exception type.
  const char* cases[] = {
      R"({"event_id":1,"event_type":"x","timestamp":"2024-05-01T09:00:00Z","actor":"a"})",
      R"({"event_type":"x","timestamp":"2024-05-01T09:00:00Z","actor":"a"})",
      R"({"event_id":"e","event_type":"x","timestamp":"yesterday","actor":"a"})",
      R"({"event_id":"e","event_type":"x","timestamp":"2024-05-01T09:00:00Z","actor":"a","attributes":[]})",
      R"({"event_id":"e","event_type":"x","timestamp":"2024-05-01T09:00:00Z","actor":""})",
      R"(["not an object"])",
      R"({"event_id":"e")",
  };
  for (const char* text : cases) EXPECT_THROW(SecurityEvent::from_json_text(text), ValueError) << text;
}

TEST(ControlReport, CountsFailedAndDegradedFindings) {
  ControlReport report;
  for (auto status : {ControlStatus::FAILED, ControlStatus::DEGRADED, ControlStatus::DEGRADED,
                      ControlStatus::HEALTHY}) {
    ControlFinding f;
    f.status = status;
    report.findings.push_back(f);
  }
  EXPECT_EQ(report.failed_count(), 1u);
  EXPECT_EQ(report.degraded_count(), 2u);
  // The reports are compared as JSON, so the check covers what to_json writes.
  auto round_trip = ControlReport::from_json(report.to_json());
  EXPECT_EQ(round_trip.to_json(), report.to_json());
}

TEST(Timestamps, RecordFormWritesZAndFractionOnlyWhenNonZero) {
  // A zero offset becomes Z, other offsets stay, and a time without an offset gets none. A
  // fraction is padded to six digits, so .5 becomes .500000.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01T09:00:00+00:00", "2024-05-01T09:00:00Z"},
      {"2024-05-01T09:00:00.000001Z", "2024-05-01T09:00:00.000001Z"},
      {"2024-05-01T09:00:00.5-05:30", "2024-05-01T09:00:00.500000-05:30"},
      {"2024-05-01T09:00:00", "2024-05-01T09:00:00"},
  };
  for (auto [input, record] : cases) EXPECT_EQ(Timestamp::parse(input).record_text(), record) << input;
  // 11:00 at +02:00 is 09:00 UTC. utc_text writes the fraction even when it is zero, and equality
  // goes by the instant, so the two spellings compare equal.
  auto t = Timestamp::parse("2024-05-01T11:00:00+02:00");
  EXPECT_EQ(t.utc_text(), "2024-05-01T09:00:00.000000Z");
  EXPECT_EQ(t.iso_text(), "2024-05-01T11:00:00+02:00");
  EXPECT_EQ(t.to_utc().plain_text(), "2024-05-01 09:00:00+00:00");
  EXPECT_EQ(t, Timestamp::parse("2024-05-01T09:00:00Z"));
  // In order: a day February lacks even in a leap year, hour 24, junk after the date, empty text
  // and a one-digit offset.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01X", "", "2024-05-01T09:00:00+2"}) {
    EXPECT_THROW(Timestamp::parse(bad), ValueError) << bad;
  }
}

}  // namespace
}  // namespace varnholt::model

namespace varnholt::model {
namespace {

// An alert with text that needs escaping in every writer.
DetectionAlert sample_alert() {
  DetectionAlert alert;
  alert.alert_id = "a";
  alert.rule_id = "r";
  alert.title = "Tïtle \"quoted\"\n😀";
  alert.event_id = "e";
  alert.actor = "x";
  // U+2028 may stand raw in JSON or be escaped; the writers under comparison must make the same
  // choice.
  alert.reasons = {"one", "two \"quoted\" \u2028"};
  alert.created_at = Timestamp::parse("2024-05-01T09:00:00.5+02:00");
  return alert;
}

TEST(CompactJson, DirectWritersMatchTheDocumentForm) {
  // Mixes a quote, a control character, non-ASCII text, nested values and keys out of alphabetical
  // order, where two writers could easily differ.
  auto event = SecurityEvent::from_json_text(
      R"({"event_id":"e\"1","event_type":"login","timestamp":"2024-05-01T09:00:00.5Z","actor":"zoë",)"
      R"("target":"t\u0001","attributes":{"z":[1,2.5,null,true],"a":{"b":"\u2028"}}})");
  EXPECT_EQ(event.to_compact_json(), compact_json(event.to_json()));
  DetectionAlert alert = sample_alert();
  EXPECT_EQ(alert.to_compact_json(), compact_json(alert.to_json()));
}

}  // namespace
}  // namespace varnholt::model

namespace varnholt::model {
namespace {

TEST(IndentedJson, DirectScanResultWriterMatchesTheDocumentForm) {
  DetectionAlert plain = sample_alert();
  DetectionAlert tagged = plain;
  tagged.severity = Severity::CRITICAL;
  // Empty reasons with tags set, against an alert with reasons and no tags assigned, so lists are
  // written both empty and filled.
  tagged.reasons = {};
  tagged.tags = {"attack.t1", "x"};
  ScanResult empty;
  ScanResult full;
  full.events_processed = 1234567;
  full.alerts = {plain, tagged};
  ScanResult many;  // longer than the printer's chunks
  many.alerts.assign(500, tagged);
  for (const ScanResult& result : {empty, full, many}) {
    std::ostringstream text;
    result.write_indented_json(text);
    EXPECT_EQ(text.str(), indented_json(result.to_json()));
  }
}

}  // namespace
}  // namespace varnholt::model
