/*
 * Raises an alert through the event store, a leased job and the rule evaluator, then has a replay
 * service decide the same event again. In "original" mode the rule comes from the snapshot stored
 * with the alert, in "current" mode from the rules handed to the service's constructor. The tests
 * compare outcome, digests and evidence with the stored alert, and check the row a replay leaves
 * in detection_replays. The alert must be persisted before a replay, because the replay finds its
 * event, rule and detector version through the alert id.
 */
#include "appliance/investigation/replay_service.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/digest.h"
#include "investigation_test_support.h"

namespace varnholt::investigation {
namespace {

using testing::failure;
using testing::kT0;

// The event made by raise_alert has the command line "security dump-keychain -d", which contains
// "dump-keychain", so this rule matches unless a test edits it.
const char* const kRuleJson = R"({
  "id": "VH-TEST-001", "rule_version": 1, "title": "Keychain dump",
  "description": "Dumping the keychain from a shell.",
  "logsource": {"product": "macos"},
  "detection": {"dump": {"CommandLine|contains": ["dump-keychain"]}, "condition": "dump"},
  "level": "high", "tags": ["attack.credential-access"]})";

// Parses the text again on each call, so one test's edit cannot reach another rule. The edit runs
// on the JSON before from_json, which means an edited rule goes through the same parsing as a
// plain one. An empty function tests false and leaves the rule as written.
detection::SigmaRule rule_with(const std::function<void(Json&)>& edit = {}) {
  Json mapping = parse_json(kRuleJson);
  if (edit) edit(mapping);
  return detection::SigmaRule::from_json(mapping);
}

// Alerts made the way the detection worker makes them: the event is stored,
// its job leased, the rule evaluated and the alert persisted with the rule's
// version, digest and snapshot.
class ReplayServiceTest : public testing::InvestigationTest {
 protected:
  // The event id depends only on the tenant, so a second call for "t1" would reuse "evt-t1"; the
  // tests call this once each.
  std::string raise_alert(const std::string& tenant, const detection::SigmaRule& rule) {
    model::SecurityEvent event;
    event.event_id = "evt-" + tenant;
    event.event_type = "process_creation";
    event.timestamp = kT0;
    event.actor = "alice";
    event.attributes = Json{{"CommandLine", "security dump-keychain -d"}};
    store_.ingest_event(tenant, event, kT0);
    // The lease has to come before the persist call, which needs the leased job's id and the same
    // worker name.
    auto leases = store_.lease_jobs(tenant, "worker", 1, kT0, 60);
    EXPECT_EQ(leases.size(), 1u);
    auto alert = detection::SigmaSubsetEvaluator().evaluate(rule, event);
    EXPECT_TRUE(alert);
    // The rule's number is stored as text, which is why the replay results are compared with "1"
    // and "2".
    const std::string version = std::to_string(rule.rule_version);
    store_.persist_alerts_and_complete_job(tenant, leases.at(0).job_id, "worker", {*alert}, kT0,
                                           {{rule.id, version}}, "varnholt-0.4.0",
                                           {{rule.id, detection::sigma_rule_digest(rule)}},
                                           {{rule.id, detection::sigma_rule_snapshot(rule)}});
    return alert->alert_id;
  }

  // Folds row counts and case versions into one string, so a single comparison before and after
  // shows an added or removed row as well as a case whose version moved.
  std::string snapshot_of_tables() {
    return scalar(
        "SELECT (SELECT COUNT(*) FROM alerts) || '/' || (SELECT COUNT(*) FROM cases) ||"
        " '/' || (SELECT COUNT(*) FROM events) || '/' ||"
        " (SELECT group_concat(version) FROM cases)");
  }
};

TEST_F(ReplayServiceTest, OriginalAndCurrentRules) {
  const detection::SigmaRule original = rule_with();
  const std::string alert_id = raise_alert("t1", original);
  const std::string before = snapshot_of_tables();

  // The loaded rule changed its selection since: the event no longer matches.
  const detection::SigmaRule edited = rule_with([](Json& m) {
    // "export-keychain" does not occur in "security dump-keychain -d", so the edited rule no
    // longer matches; the new version number shows which rule a result used.
    m["rule_version"] = 2;
    m["detection"]["dump"]["CommandLine|contains"] = Json::array({"export-keychain"});
  });
  // Only the edited rule is loaded, so a replay that still reports version 1 and a match must have
  // used the alert's snapshot. The detector version also differs from the alert's 0.4.0, to tell
  // the two sources apart.
  DecisionReplayService service(database_, {edited}, "varnholt-0.5.0");

  ReplayResult same = service.replay("t1", alert_id, "ana", "original", kT0);
  EXPECT_EQ(same.outcome, "same");
  EXPECT_EQ(same.matched, true);
  EXPECT_EQ(same.mode, "original");
  EXPECT_EQ(same.rule_id, "VH-TEST-001");
  EXPECT_EQ(same.rule_version, "1");
  EXPECT_EQ(same.rule_digest, detection::sigma_rule_digest(original));
  // An original replay reports the detector that raised the alert, not the service that replays
  // it.
  EXPECT_EQ(same.detector_version, "varnholt-0.4.0");
  EXPECT_EQ(same.evidence["replayed_tags"], Json::array({"attack.credential-access"}));
  EXPECT_EQ(same.evidence["replayed_reasons"].size(), 1u);
  EXPECT_EQ(same.evidence["stored_alert_evidence"]["source_event_id"], "evt-t1");
  // The evidence names the exact event payload by the digest stored with the event row.
  EXPECT_EQ(same.evidence["source_event_sha256"],
            scalar("SELECT payload_sha256 FROM events WHERE event_id = 'evt-t1'"));

  ReplayResult changed = service.replay("t1", alert_id, "ana", "current", kT0);
  EXPECT_EQ(changed.outcome, "changed");
  EXPECT_EQ(changed.matched, false);
  EXPECT_EQ(changed.rule_version, "2");
  EXPECT_EQ(changed.rule_digest, detection::sigma_rule_digest(edited));
  EXPECT_NE(changed.rule_digest, same.rule_digest);
  EXPECT_EQ(changed.detector_version, "varnholt-0.5.0");
  // Without a match the reasons and tags are empty arrays, not null or absent.
  EXPECT_EQ(changed.evidence["replayed_reasons"], Json::array());
  EXPECT_EQ(changed.evidence["replayed_tags"], Json::array());

  // Both replays are stored; nothing else changed.
  EXPECT_EQ(column("SELECT replay_mode || ' ' || outcome || ' ' || rule_version || ' ' ||"
                   " requested_by FROM detection_replays ORDER BY replay_mode DESC"),
            (std::vector<std::string>{"original same 1 ana", "current changed 2 ana"}));
  // The canonical form sorts its keys, so the order in which they are written here does not
  // matter.
  EXPECT_EQ(scalar("SELECT result_json FROM detection_replays WHERE replay_mode = 'current'"),
            canonical_ascii_json(
                Json{{"matched", false}, {"outcome", "changed"}, {"evidence", changed.evidence}}));
  EXPECT_EQ(snapshot_of_tables(), before);
}

// The stored snapshot keeps the rule's maps in sorted key order, so a rule
// written in another order gives its reasons in another order when replayed
// from the snapshot; the decision is still the same.
TEST_F(ReplayServiceTest, ReasonsInAnotherOrderAreTheSameDecision) {
  // Both conditions hold for the event, which ends in "-d" and contains "dump-keychain". They are
  // written with endswith first, while sorted order puts contains first.
  const detection::SigmaRule unsorted = rule_with([](Json& m) {
    m["detection"] = Json{{"dump",
                           {{"CommandLine|endswith", Json::array({"-d"})},
                            {"CommandLine|contains", Json::array({"dump-keychain"})}}},
                          {"condition", "dump"}};
  });
  const std::string alert_id = raise_alert("t1", unsorted);
  const Json stored = parse_json(scalar("SELECT reasons_json FROM alerts"));
  // With fewer than two reasons there would be no order to change and the test would prove
  // nothing.
  ASSERT_EQ(stored.size(), 2u);

  DecisionReplayService service(database_, {unsorted}, "varnholt-0.5.0");
  ReplayResult original = service.replay("t1", alert_id, "ana", "original", kT0);
  EXPECT_NE(original.evidence["replayed_reasons"], stored);  // the order did change
  EXPECT_EQ(original.outcome, "same");
  // The loaded rule keeps its written order and has the digest stored with the alert, so the
  // current replay agrees too.
  EXPECT_EQ(service.replay("t1", alert_id, "ana", "current", kT0).outcome, "same");
}

TEST_F(ReplayServiceTest, DigestOnlyChangesAndUnavailableRules) {
  const std::string alert_id = raise_alert("t1", rule_with());
  // Only the description differs: the decision matches, the digest does not.
  DecisionReplayService described(
      database_, {rule_with([](Json& m) { m["description"] = "Reworded."; })}, "v");
  // The version is still 1 and the event still matches, so the digest alone turns the outcome into
  // "changed".
  ReplayResult result = described.replay("t1", alert_id, "ana", "current", kT0);
  EXPECT_EQ(result.outcome, "changed");
  EXPECT_EQ(result.matched, true);

  DecisionReplayService removed(database_, {}, "varnholt-0.5.0");
  ReplayResult unavailable = removed.replay("t1", alert_id, "ana", "current", kT0);
  EXPECT_EQ(unavailable.outcome, "unavailable");
  // No rule means no decision: matched holds no value, which the stored JSON below shows as null,
  // not false.
  EXPECT_FALSE(unavailable.matched);
  // With nothing loaded to ask, the version reported is the one stored with the alert.
  EXPECT_EQ(unavailable.rule_version, "1");
  EXPECT_EQ(unavailable.evidence, (Json{{"reason", "requested rule content is unavailable"}}));
  EXPECT_EQ(scalar("SELECT result_json FROM detection_replays WHERE outcome = 'unavailable'"),
            "{\"evidence\":{\"reason\":\"requested rule content is unavailable\"},"
            "\"matched\":null,\"outcome\":\"unavailable\"}");

  // A snapshot that is not a Sigma-subset rule (built-in detections store "{}").
  ASSERT_EQ(run("UPDATE alerts SET rule_snapshot_json = '{}'"), "");
  EXPECT_EQ(removed.replay("t1", alert_id, "ana", "original", kT0).outcome, "unavailable");
  // This is valid JSON, but its id is a number and the other rule fields are absent. The replay
  // answers "unavailable" here instead of throwing.
  ASSERT_EQ(run("UPDATE alerts SET rule_snapshot_json = '{\"id\": 5}'"), "");
  EXPECT_EQ(removed.replay("t1", alert_id, "ana", "original", kT0).outcome, "unavailable");
  // Unavailable replays are recorded as well: one by the reworded rule, one by the empty service,
  // and two from the unusable snapshots.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM detection_replays"), "4");
}

// Unlike an unavailable rule, which yields a stored result, these cases throw and leave no row
// behind.
TEST_F(ReplayServiceTest, Refusals) {
  const std::string alert_id = raise_alert("t1", rule_with());
  DecisionReplayService service(database_, {rule_with()}, "v");
  EXPECT_EQ(failure<ValueError>([&] { service.replay("t1", alert_id, "ana", "latest", kT0); }),
            "replay mode must be original or current");
  // The alert belongs to t1, so for t2 it is answered as if there were no evidence at all.
  EXPECT_EQ(failure<ReplayError>([&] { service.replay("t2", alert_id, "oth", "original", kT0); }),
            "alert evidence is unavailable");
  // The text parses as a JSON array, but its element is a number where a tag must be a string.
  ASSERT_EQ(run("UPDATE alerts SET tags_json = '[1]'"), "");
  EXPECT_EQ(failure<ReplayError>([&] { service.replay("t1", alert_id, "ana", "original", kT0); }),
            "stored alert evidence is invalid");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM detection_replays"), "0");
}

}  // namespace
}  // namespace varnholt::investigation
