/*
 * Pins the observable behaviour of the compiled detections: when an alert is raised, its exact
 * reason strings, and the ids and digests derived from it. Events come from small builders and
 * reach the rules by two routes. Detector objects keep state between evaluate calls, so the order
 * of calls within a test is part of its setup, while evaluate_stateful_event takes the earlier
 * events as an argument. The later tests hold the two routes against each other, fix the canonical
 * rule text byte for byte, and run the rules together through the pipeline.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include "base/digest.h"
#include "base/error.h"
#include "detection/compiled_detections.h"
#include "detection/correlations.h"
#include "detection/pipeline.h"

namespace varnholt::detection {
namespace {

using model::SecurityEvent;

// Shared by the tests of this binary, so a generated id depends on which tests ran before.
// Assertions therefore read the id back from the event or alert instead of spelling it out.
int counter = 0;

// An empty id draws the next generated one, which keeps events distinct. That matters for the
// history form, where events with equal ids collapse into one. Tests that need ties or duplicates
// pass the id themselves.
SecurityEvent event_at(const std::string& type, const std::string& time, const std::string& actor,
                       Json attributes = Json::object(),
                       std::optional<std::string> source = std::nullopt, std::string id = "") {
  SecurityEvent e;
  e.event_id = id.empty() ? "e" + std::to_string(++counter) : id;
  e.event_type = type;
  e.timestamp = Timestamp::parse(time);
  e.actor = actor;
  e.source_ip = std::move(source);
  e.attributes = std::move(attributes);
  return e;
}

// Gives a UTC time within one fixed hour, so both arguments must stay in 0 to 59: minute(0, 19) is
// 2024-05-01T09:00:19Z. The result is 20 characters and fits the buffer with its terminator.
std::string minute(int m, int s = 0) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "2024-05-01T09:%02d:%02dZ", m, s);
  return buffer;
}

TEST(BuiltinDecision, FoldsStatusAndReportsEvidence) {
  auto failed = event_at("endpoint_control_status", minute(0), "device:mac-1",
                         Json{{"status", "FAILED"}, {"installed", "true"}, {"running", false}});
  // The target supplies the control's name in the first reason. The degraded event below leaves it
  // unset and is reported as "unknown" instead.
  failed.target = "santa";
  auto alerts = evaluate_builtin_stateless_event(failed);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].title, "Required endpoint security control failed");
  EXPECT_EQ(alerts[0].severity, model::Severity::HIGH);
  // Status is matched without regard to case and printed in lower case. The string "true" is not a
  // boolean, so installed reads as unknown, while the real false is printed as it is.
  EXPECT_EQ(alerts[0].reasons, (std::vector<std::string>{"endpoint control santa reported failed",
                                                         "installed=unknown running=false"}));
  EXPECT_EQ(alerts[0].alert_id, alert_id_for("VH-CONTROL-001", failed.event_id));

  auto degraded = event_at("endpoint_control_status", minute(0), "x", Json{{"status", "degraded"}});
  alerts = evaluate_builtin_stateless_event(degraded);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].severity, model::Severity::MEDIUM);
  EXPECT_EQ(alerts[0].reasons[0], "endpoint control unknown reported degraded");

  // An unrecognised status, a missing one and one that is not a string must each end quietly in no
  // alert, not in an exception.
  for (Json attributes : {Json{{"status", "unknown"}}, Json::object(), Json{{"status", 1}}}) {
    EXPECT_TRUE(evaluate_builtin_stateless_event(
                    event_at("endpoint_control_status", minute(0), "x", attributes))
                    .empty());
  }
}

TEST(BulkAccess, InMemoryCountsWindowAndBytes) {
  // The lookup result is dereferenced unchecked, so the event type must have a registered
  // correlation. The detectors in this test share the specification but not their state.
  const auto& spec = *stateful_correlation_for_event("sensitive_data_access");
  BulkAccessDetector detector(spec);
  // Minutes 0 to 8 give nine accesses of one byte, one short of the event threshold. Each call
  // also feeds the detector, so the tenth access below depends on this loop having run.
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(detector.evaluate(
        event_at("sensitive_data_access", minute(i), "alice", Json{{"bytes", 1}})));
  }
  auto tenth =
      detector.evaluate(event_at("sensitive_data_access", minute(9), "alice", Json{{"bytes", 1}}));
  ASSERT_TRUE(tenth);
  EXPECT_EQ(tenth->reasons,
            (std::vector<std::string>{"10 access events within 15m", "10 bytes accessed"}));
  // An access exactly 15 minutes after the first keeps the first in the window.
  auto at_edge = detector.evaluate(event_at("sensitive_data_access", minute(15), "alice"));
  ASSERT_TRUE(at_edge);
  // The access at minute 15 has no bytes attribute and is still counted here: 10 + 1 = 11. The
  // history form skips such entries, as HistoryForm shows.
  EXPECT_EQ(at_edge->reasons[0], "11 access events within 15m");

  BulkAccessDetector fresh(spec);
  // Either threshold is enough alone: one access of 50000000 bytes alerts although the count is
  // only 1.
  EXPECT_TRUE(fresh.evaluate(
      event_at("sensitive_data_access", minute(0), "bob", Json{{"bytes", 50000000}})));
  // Totals are kept per actor. If bob's 50000000 bytes counted towards carol, this access would
  // alert too.
  EXPECT_FALSE(fresh.evaluate(
      event_at("sensitive_data_access", minute(0), "carol", Json{{"bytes", "5000"}})));
  // Huge and fractional byte counts: truncated toward zero, never undefined.
  auto huge =
      fresh.evaluate(event_at("sensitive_data_access", minute(1), "dave", Json{{"bytes", 1e30}}));
  ASSERT_TRUE(huge);
  // The digits are the exact value of the double nearest to 1e30. It is far beyond 64 bits, so the
  // total needs a wider integer to print this.
  EXPECT_EQ(huge->reasons[1], "1000000000000000019884624838656 bytes accessed");
  // This first result is overwritten; the call only loads erin's total with 9223372036854775807.
  // The next access adds 1.9 cut down to 1, giving 9223372036854775808, which a signed 64-bit sum
  // could not hold.
  auto exact = fresh.evaluate(event_at("sensitive_data_access", minute(1), "erin",
                                       Json{{"bytes", std::numeric_limits<int64_t>::max()}}));
  exact =
      fresh.evaluate(event_at("sensitive_data_access", minute(2), "erin", Json{{"bytes", 1.9}}));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->reasons[1], "9223372036854775808 bytes accessed");
}

TEST(ImpossibleTravel, LondonToNewYork) {
  const auto& spec = *stateful_correlation_for_event("authentication_success");
  Json london = {{"latitude", 51.5074}, {"longitude", -0.1278}};
  Json new_york = {{"latitude", 40.7128}, {"longitude", -74.0060}};
  ImpossibleTravelDetector detector(spec);
  EXPECT_FALSE(detector.evaluate(
      event_at("authentication_success", "2024-05-01T09:00:00Z", "alice", london)));
  auto alert = detector.evaluate(
      event_at("authentication_success", "2024-05-01T10:00:00Z", "alice", new_york));
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->reasons, (std::vector<std::string>{"calculated travel velocity 5570 km/h",
                                                      "distance 5570 km over 1.00h"}));
  // The id is built from a prefix and the actor, not from the rule id as in the stateless alert.
  // Changing the prefix would change the identity of existing alerts.
  EXPECT_EQ(alert->alert_id, alert_id_for("impossible-travel:alice", alert->event_id));

  // The same distance over eight hours is about 5570 / 8 = 696 km/h, under the limit of 900.0 that
  // the Contracts test pins.
  ImpossibleTravelDetector slow(spec);
  slow.evaluate(event_at("authentication_success", "2024-05-01T09:00:00Z", "alice", london));
  EXPECT_FALSE(
      slow.evaluate(event_at("authentication_success", "2024-05-01T17:00:00Z", "alice", new_york)));

  // With no time elapsed there is no speed to compute, so two logins at the same instant raise
  // nothing, however far apart they are.
  ImpossibleTravelDetector same_time(spec);
  same_time.evaluate(event_at("authentication_success", "2024-05-01T09:00:00Z", "alice", london));
  EXPECT_FALSE(same_time.evaluate(
      event_at("authentication_success", "2024-05-01T09:00:00Z", "alice", new_york)));
}

TEST(ImpossibleTravel, HaversineStaysFiniteForAntipodes) {
  // Near opposite points, rounding can push the haversine term just above 1, where the inverse
  // sine or a square root of one minus the term yields NaN. The expected distance is half the
  // circumference of a sphere with a radius of 6371 km, pi * 6371 = 20015.09.
  double d = haversine_km(0.0, 0.0, -1e-9, 180.0);
  EXPECT_TRUE(std::isfinite(d));
  EXPECT_NEAR(d, 20015.09, 0.1);
}

TEST(CredentialStuffing, NeedsTwentyFailuresAcrossTenAccounts) {
  const auto& spec = *stateful_correlation_for_event("edge_auth_failure");
  CredentialStuffingDetector nine(spec);
  // Twenty failures meet the first threshold, but i % 9 yields only nine accounts. Both thresholds
  // must hold, so not even the last call alerts.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(nine.evaluate(event_at("edge_auth_failure", minute(0, i),
                                        "user" + std::to_string(i % 9), {}, "203.0.113.9")));
  }
  CredentialStuffingDetector ten(spec);
  // The 19 failures already cover User0 to User9, so only the failure count is still short. The
  // twentieth uses "user0" in lower case: without case folding it would be an eleventh account and
  // the reason below would not say 10.
  for (int i = 0; i < 19; ++i) {
    EXPECT_FALSE(ten.evaluate(event_at("edge_auth_failure", minute(0, i),
                                       "User" + std::to_string(i % 10), {}, "203.0.113.9")));
  }
  auto twentieth =
      ten.evaluate(event_at("edge_auth_failure", minute(0, 19), "user0", {}, "203.0.113.9"));
  ASSERT_TRUE(twentieth);
  EXPECT_EQ(twentieth->reasons,
            (std::vector<std::string>{"20 failed authentications from 203.0.113.9",
                                      "10 distinct accounts within 5m"}));
  // Raising an alert does not clear the window, so the 21st failure alerts again. The same failure
  // with an empty source must not inherit the count held for 203.0.113.9.
  EXPECT_TRUE(ten.evaluate(event_at("edge_auth_failure", minute(1), "user5", {}, "203.0.113.9")));
  EXPECT_FALSE(ten.evaluate(event_at("edge_auth_failure", minute(1), "user5", {}, "")));
}

TEST(SessionReplay, WindowEdgesAndAddresses) {
  const auto& spec = *stateful_correlation_for_event("edge_session_use");
  Json session = {{"session_id_hash", "abcdef123456"}};
  struct Case {
    const char* later;
    const char* second_source;
    bool alerts;
  } cases[] = {
      {"2024-05-01T09:10:00Z", "198.51.100.2", true},
      {"2024-05-01T09:10:01Z", "198.51.100.2", false},
      {"2024-05-01T09:05:00Z", "198.51.100.1", false},
      {"2024-05-01T09:00:00Z", "198.51.100.2", false},
  };
  for (const auto& c : cases) {
    // A new detector for each case keeps the uses of one row from acting as predecessors in the
    // next. The rows show that exactly ten minutes still alerts, one second more does not, and
    // neither does an unchanged address or an identical time.
    SessionReplayDetector detector(spec);
    detector.evaluate(
        event_at("edge_session_use", "2024-05-01T09:00:00Z", "alice", session, "198.51.100.1"));
    auto alert =
        detector.evaluate(event_at("edge_session_use", c.later, "alice", session, c.second_source));
    EXPECT_EQ(alert.has_value(), c.alerts) << c.later << " " << c.second_source;
    if (alert) {
      EXPECT_EQ(alert->reasons,
                (std::vector<std::string>{"session hash reused from 198.51.100.1 and 198.51.100.2",
                                          "reuse occurred within 10m"}));
    }
  }
  // Twelve code points, counted as characters, not bytes: eleven accented
  // letters are 22 bytes and still too short.
  struct Length {
    const char* hash;
    bool alerts;
  } lengths[] = {
      {"abcdef12345", false},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true}};
  for (const Length& c : lengths) {
    // The predicate and the detector are both checked, so the length rule cannot hold in one and
    // drift in the other.
    EXPECT_EQ(is_correlatable_session_hash(c.hash), c.alerts) << c.hash;
    SessionReplayDetector detector(spec);
    Json hash = {{"session_id_hash", c.hash}};
    detector.evaluate(event_at("edge_session_use", minute(0), "alice", hash, "198.51.100.1"));
    EXPECT_EQ(
        detector.evaluate(event_at("edge_session_use", minute(1), "alice", hash, "198.51.100.2"))
            .has_value(),
        c.alerts)
        << c.hash;
  }
}

TEST(HistoryForm, FollowsEventTimeAndDiffersWhereDocumented) {
  Json london = {{"latitude", 51.5074}, {"longitude", -0.1278}};
  Json new_york = {{"latitude", 40.7128}, {"longitude", -74.0060}};
  Json nowhere = {{"latitude", "x"}, {"longitude", 0}};
  // Of two earlier logins at the same instant, the greater event id is the predecessor.
  std::vector<SecurityEvent> prior = {
      event_at("authentication_success", "2024-05-01T09:00:00Z", "alice", nowhere, std::nullopt,
               "a"),
      event_at("authentication_success", "2024-05-01T09:00:00Z", "alice", london, std::nullopt,
               "b"),
      event_at("authentication_success", "2024-05-01T12:00:00Z", "alice", london, std::nullopt,
               "later"),
  };
  // The predecessor should be "b" at 09:00, one hour earlier, which gives 5570 km/h. The login at
  // 12:00 lies after this event and must play no part.
  auto login = event_at("authentication_success", "2024-05-01T10:00:00Z", "alice", new_york,
                        std::nullopt, "c");
  auto alerts = evaluate_stateful_event(login, prior);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].reasons[0], "calculated travel velocity 5570 km/h");
  // There is no falling back to the other login at that instant: once the chosen predecessor has
  // unusable coordinates, nothing is raised.
  std::swap(prior[0].event_id, prior[1].event_id);  // now the malformed one wins the tie
  EXPECT_TRUE(evaluate_stateful_event(login, prior).empty());

  // A login 300 microseconds earlier is a real predecessor, not a simultaneous one.
  std::vector<SecurityEvent> close = {event_at(
      "authentication_success", "2024-05-01T09:59:59.999700Z", "alice", london, std::nullopt, "p")};
  EXPECT_EQ(evaluate_stateful_event(login, close).size(), 1u);

  // Bulk access: the event without bytes raises nothing; entries without bytes are skipped;
  // the lower bound is inclusive and later entries are ignored.
  std::vector<SecurityEvent> accesses;
  for (int i = 0; i < 9; ++i) {
    accesses.push_back(event_at("sensitive_data_access", minute(i), "alice", Json{{"bytes", 1}}));
  }
  accesses.push_back(event_at("sensitive_data_access", minute(3), "alice"));
  accesses.push_back(event_at("sensitive_data_access", minute(40), "alice", Json{{"bytes", 1}}));
  // The window reaches back to minute 0 inclusive. Nine entries with bytes plus this event make
  // 10; the entry at minute 3 has no bytes and the one at minute 40 is later, so neither adds to
  // the count.
  auto access = event_at("sensitive_data_access", minute(15), "alice", Json{{"bytes", 1}});
  alerts = evaluate_stateful_event(access, accesses);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].reasons,
            (std::vector<std::string>{"10 access events within 15m", "10 bytes accessed"}));
  EXPECT_TRUE(
      evaluate_stateful_event(event_at("sensitive_data_access", minute(15), "alice"), accesses)
          .empty());

  // Repeated ids collapse to the last one given, and the event's own id is dropped from history.
  std::vector<SecurityEvent> duplicates(12, event_at("sensitive_data_access", minute(1), "alice",
                                                     Json{{"bytes", 1}}, std::nullopt, "same"));
  // The twelve copies of "same" count once and "self" is dropped, which leaves two accesses with
  // the event itself. Counted singly, the copies alone would pass the threshold of ten.
  duplicates.push_back(event_at("sensitive_data_access", minute(1), "alice", Json{{"bytes", 1}},
                                std::nullopt, "self"));
  auto self = event_at("sensitive_data_access", minute(2), "alice", Json{{"bytes", 1}},
                       std::nullopt, "self");
  EXPECT_TRUE(evaluate_stateful_event(self, duplicates).empty());

  // Session replay exactly 10 minutes later alerts in both forms, with the same id.
  Json session = {{"session_id_hash", "abcdef123456"}};
  std::vector<SecurityEvent> uses = {
      event_at("edge_session_use", minute(0), "alice", session, "198.51.100.1")};
  auto use = event_at("edge_session_use", minute(10), "alice", session, "198.51.100.2");
  auto history_alert = evaluate_stateful_event(use, uses);
  SessionReplayDetector detector(*stateful_correlation_for_event("edge_session_use"));
  // The detector has to see the earlier use first, since it knows only what it was fed. The
  // history form receives the same event as its argument.
  detector.evaluate(uses[0]);
  auto memory_alert = detector.evaluate(use);
  ASSERT_EQ(history_alert.size(), 1u);
  ASSERT_TRUE(memory_alert);
  EXPECT_EQ(history_alert[0].alert_id, memory_alert->alert_id);
}

TEST(Contracts, SnapshotsAndDigestsAreByteExact) {
  auto provenance = canonical_non_sigma_provenance();
  // One stateless rule followed by the four stateful correlations. The positions are checked as
  // well, so reordering the list fails here.
  ASSERT_EQ(provenance.size(), 5u);
  EXPECT_EQ(provenance[0].first, "VH-CONTROL-001");
  EXPECT_EQ(provenance[4].first, "VH-EDGE-003");
  EXPECT_EQ(
      provenance[4].second.snapshot,
      R"({"byte_threshold":null,"distinct_threshold":null,"event_threshold":null,"event_type":"edge_session_use",)"
      R"("maximum_speed_kph":null,"rule_id":"VH-EDGE-003","rule_version":1,"severity":"high","tags":)"
      R"(["edge-security","session-hijacking","account-takeover"],"title":"Possible session replay across )"
      R"(source addresses","window_minutes":10})");
  // The decimal part matters: 900 and 900.0 are the same number but different bytes, and would
  // give different digests.
  EXPECT_NE(provenance[2].second.snapshot.find("\"maximum_speed_kph\":900.0"), std::string::npos);
  for (const auto& [id, p] : provenance) {
    EXPECT_EQ(p.rule_version, "1");
    // Parsing the snapshot and digesting it again must give the stored digest, so the text has to
    // survive the round trip, including the float above. The version is the string "1" here but a
    // number inside the snapshot.
    EXPECT_EQ(p.digest, canonical_contract_digest(Json::parse(p.snapshot))) << id;
  }
  EXPECT_EQ(canonical_stateful_correlations().size(), 4u);
  EXPECT_EQ(canonical_builtin_detections()[0]["outcomes"][0]["severity"], "high");
  EXPECT_EQ(alert_fingerprint_v1("t", "r", "e").size(), 32u);
  // The fingerprint is the first 32 of the 64 hex digits of a SHA-256 over a compact JSON array.
  // The array keeps the parts separate, so "ab","c" and "a","bc" hash differently.
  EXPECT_EQ(alert_fingerprint_v1("t", "r", "e"),
            sha256_hex(R"(["varnholt-alert",1,"t","r","e"])").substr(0, 32));
}

TEST(Pipeline, OrdersAlertsAndRepeatsIdentities) {
  SigmaRule rule = SigmaRule::from_json(Json::parse(
      R"({"id":"R","rule_version":1,"title":"t","detection":{"s":{"event_type":"sensitive_data_access"},"condition":"s"}})"));
  DetectionPipeline pipeline({rule});
  // 60000000 bytes exceed the byte threshold in a single access, so the stateful rule fires on the
  // first call, after the Sigma rule.
  auto access = event_at("sensitive_data_access", minute(0), "alice", Json{{"bytes", 60000000}});
  auto first = pipeline.evaluate(access);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].rule_id, "R");
  EXPECT_EQ(first[1].rule_id, "VH-INSIDER-001");
  // Passing the same event again counts it twice in the detector's state, as nothing there drops
  // repeated ids. The alert id stays the same, so a repeat can be recognised by it.
  auto second = pipeline.evaluate(access);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].alert_id, first[1].alert_id);
  EXPECT_EQ(second[1].reasons[0], "2 access events within 15m");  // the state saw the first call
  // Only the supplied history counts on this route. It is empty, so the count is back to 1 despite
  // the two earlier calls on the same pipeline.
  auto with_history = pipeline.evaluate_with_history(access, {});
  ASSERT_EQ(with_history.size(), 2u);
  EXPECT_EQ(with_history[1].reasons[0], "1 access events within 15m");
}

}  // namespace
}  // namespace varnholt::detection
