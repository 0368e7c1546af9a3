// The dashboard projections over a real database: literal search, tenant
// isolation, freshness and guidance, ordering, evidence and the bounds.
#include "appliance/investigation/projections.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "investigation_test_support.h"

namespace varnholt::investigation {
namespace {

using testing::at;
using testing::failure;

// Checks what the dashboard shows by writing rows straight into the database and reading them back
// through the operations and presentation repositories. Each test starts from the tenants and
// users of the base fixture, adds devices, events, cases, alerts and actions with the helpers
// below, and compares the returned JSON. The order of inserts matters: an alert needs its event
// and case, and rows that break a projection are written last. Freshness and 24-hour windows are
// measured against the fixed time declared here, so the edges can be hit exactly. Rows of the
// second tenant serve as bait that must not show up.
const Timestamp kNow = at("2024-05-02T12:00:00Z");

// The helpers write rows directly instead of going through the store, so a test can set up states
// such as an expired action or a proposer who has no user row.
class ProjectionsTest : public testing::InvestigationTest {
 protected:
  // Prints the statement on failure, because the line reported is this one and not the caller's.
  void ok(const std::string& sql) { ASSERT_EQ(run(sql), "") << sql; }

  void add_device(const std::string& tenant, const std::string& device, const std::string& status,
                  const std::string& last_seen, const std::string& name = "") {
    // An empty last_seen is stored as NULL, which is how a device that never checked in is
    // represented. Without a name the device id doubles as display name.
    ok("INSERT INTO devices (tenant_id, device_id, display_name, platform, status, enrolled_at,"
       " last_seen_at) VALUES ('" +
       tenant + "', '" + device + "', '" + (name.empty() ? device : name) + "', 'macos', '" +
       status + "', '2024-05-01T00:00:00.000000Z', " +
       (last_seen.empty() ? "NULL" : "'" + last_seen + "'") + ")");
  }
  void add_credential(const std::string& tenant, const std::string& device, const std::string& id,
                      const std::string& expires, bool revoked = false) {
    // Revoking only fills revoked_at; the expiry stays as given, so a credential can be revoked
    // while its expiry is still ahead.
    ok("INSERT INTO device_credentials (credential_id, tenant_id, device_id, name, "
       "secret_ciphertext, secret_iv, created_at, expires_at, revoked_at) VALUES ('" +
       id + "', '" + tenant + "', '" + device +
       "', 'n', 'c', 'i', '2024-05-01T00:00:00.000000Z', '" + expires + "', " +
       (revoked ? "'2024-05-01T01:00:00.000000Z'" : "NULL") + ")");
  }
  void add_event(const std::string& tenant, const std::string& event, const std::string& type,
                 const std::string& device, const std::string& received) {
    // One time serves as both occurred_at and received_at. The digest is derived from the id, so
    // event e-dev carries sha-e-dev and a test can tell which event was joined.
    ok("INSERT INTO events (tenant_id, event_id, event_type, occurred_at, received_at, actor,"
       " device_id, payload_json, payload_sha256) VALUES ('" +
       tenant + "', '" + event + "', '" + type + "', '" + received + "', '" + received +
       "', 'alice', " + (device.empty() ? "NULL" : "'" + device + "'") + ", '{}', 'sha-" + event +
       "')");
  }
  void add_case_row(const std::string& tenant, const std::string& id, const std::string& title,
                    const std::string& priority = "high", const std::string& status = "open",
                    const std::string& updated = "2024-05-01T08:00:00.000000Z") {
    // The title goes into the SQL unescaped, so a caller writes a quote doubled. Closed cases get
    // 09:00 as closing time, an hour after opening, which tells the two columns apart.
    ok("INSERT INTO cases (tenant_id, case_id, title, priority, status, opened_at, updated_at,"
       " closed_at) VALUES ('" +
       tenant + "', '" + id + "', '" + title + "', '" + priority + "', '" + status +
       "', '2024-05-01T08:00:00.000000Z', '" + updated + "', " +
       (status == "closed" ? "'2024-05-01T09:00:00.000000Z'" : "NULL") + ")");
  }
  // An alert on `event`, linked to `case_id`.
  void add_linked_alert(const std::string& tenant, const std::string& case_id,
                        const std::string& alert, const std::string& event,
                        const std::string& severity = "high", const std::string& title = "t",
                        const std::string& created = "2024-05-01T08:00:00.000000Z",
                        const std::string& evidence = "{}", const std::string& snapshot = "{}") {
    // The alert is written before its link because the link refers to it, and the triggers that
    // keep the search terms run when the link is made. The fixed rule-x and reason r1 are values
    // that tests look for by name.
    ok("INSERT INTO alerts (tenant_id, alert_id, event_id, rule_id, rule_version, rule_digest,"
       " rule_snapshot_json, fingerprint_version, detector_version, title, severity, actor,"
       " reasons_json, tags_json, evidence_json, created_at) VALUES ('" +
       tenant + "', '" + alert + "', '" + event + "', 'rule-x', '1', 'sha256:d', '" + snapshot +
       "', 'f1', 'det', '" + title + "', '" + severity + "', 'alice', '[\"r1\"]', '[\"t1\"]', '" +
       evidence + "', '" + created + "')");
    ok("INSERT INTO case_alerts (tenant_id, case_id, alert_id, linked_at) VALUES ('" + tenant +
       "', '" + case_id + "', '" + alert + "', '" + created + "')");
  }
  void add_action(const std::string& tenant, const std::string& id, const std::string& case_id,
                  const std::string& device, const std::string& status,
                  const std::string& proposed_at, const std::string& proposer = "res") {
    // The device and the proposer need not exist as rows; the response queue test relies on this
    // to see how missing names are shown.
    ok("INSERT INTO response_actions (tenant_id, action_id, case_id, action_type, target_type,"
       " target_id, rationale, risk_level, status, proposed_by, proposed_at, expires_at) VALUES"
       " ('" +
       tenant + "', '" + id + "', '" + case_id + "', 'isolate_endpoint', 'device', '" + device +
       "', 'why', 'active', '" + status + "', '" + proposer + "', '" + proposed_at +
       "', '2024-05-03T00:00:00.000000Z')");
  }

  // Keeps the order of the rows, so comparing the result with a vector also checks sorting. A row
  // that lacks the member makes at() throw and fails the test.
  std::vector<std::string> ids(const Json& rows, const char* member) {
    std::vector<std::string> out;
    for (const Json& row : rows) out.push_back(row.at(member).get<std::string>());
    return out;
  }

  StandaloneOperationsRepository operations_{database_};
  StandalonePresentationRepository presentation_{database_};
};

TEST_F(ProjectionsTest, CaseSearchTakesTheTextAsData) {
  // The cases come in near pairs: if the percent sign worked as a wildcard, the search for 50%
  // would also find Refund 500 units.
  add_case_row("t1", "c-pct", "Refund 50% of order");
  add_case_row("t1", "c-500", "Refund 500 units");
  // The same trap for the underscore, which as a wildcard would match the x in axb.
  add_case_row("t1", "c-under", "name a_b seen");
  add_case_row("t1", "c-axb", "name axb seen");
  // The stored title holds a single backslash, and its twin has none, so a backslash swallowed as
  // an escape character would find the wrong case.
  add_case_row("t1", "c-slash", "path c:\\temp");
  add_case_row("t1", "c-plain", "path c:temp");
  // Doubled for SQL; the stored title reads it's fine.
  add_case_row("t1", "c-quote", "it''s fine");
  add_case_row("t1", "c-alert", "Quiet case");
  add_event("t1", "e1", "process_start", "", "2024-05-01T08:00:00.000000Z");
  // The case title and id contain none of this text, so a hit on it can only come through the
  // linked alert. Its mixed case is searched in lower case below.
  add_linked_alert("t1", "c-alert", "a1", "e1", "low", "Beacon_To 100%");
  // Another tenant's alert must never make a t1 case match, nor appear.
  add_case_row("t2", "c-other", "Refund 50% elsewhere");

  struct Case {
    const char* query;
    std::vector<std::string> expected;  // ordered by case id descending (same rank)
  };
  // The t1 cases share priority, status and update time, which leaves the id to decide the order.
  // C-AX finds c-axb by its id, rule-x finds c-alert by the rule of its alert, and the injection
  // text is simply not found. A query of spaces filters nothing and lists all nine t1 cases.
  const std::vector<Case> cases = {
      {"50%", {"c-pct"}},
      {"  REFUND 50%  ", {"c-pct"}},
      {"a_b", {"c-under"}},
      {"c:\\temp", {"c-slash"}},
      {"\\", {"c-slash"}},
      {"%", {"c-pct", "c-alert"}},
      {"_", {"c-under", "c-alert"}},  // "c-under"'s title and the alert's title
      {"beacon_to 100%", {"c-alert"}},
      {"rule-x", {"c-alert"}},
      {"C-AX", {"c-axb"}},
      {"it's", {"c-quote"}},
      {"' or 1=1 --", {}},
      {"   ",
       {"c-under", "c-slash", "c-quote", "c-pump", "c-plain", "c-pct", "c-axb", "c-alert",
        "c-500"}},
  };
  // Must be added before the loop, since the blank query expects it in the full list.
  add_case_row("t1", "c-pump", "Pump");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(presentation_.case_queue("t1", {}, {}, c.query), "case_id"), c.expected);
  }
  // The longest accepted search is 120 characters. One more is refused with an error instead of
  // being cut short.
  EXPECT_EQ(
      failure<ValueError>([&] { presentation_.case_queue("t1", {}, {}, std::string(121, 'a')); }),
      "case search is too long");
  EXPECT_EQ(presentation_.case_queue("t1", {}, {}, std::string(120, 'a')).size(), 0u);
  // 124 characters as typed but 120 once trimmed, so the length is measured after trimming.
  EXPECT_EQ(presentation_.case_queue("t1", {}, {}, "  " + std::string(120, 'a') + "  ").size(), 0u);
}

// Case search reads the terms each case keeps of its alerts, maintained by
// triggers as links are made and removed; it must agree with reading every
// linked alert. Random links, unlinks and searches over a small alphabet (so
// that searches often match part of a value, or span two values) are checked
// against that reference.
TEST_F(ProjectionsTest, CaseSearchAgreesWithReadingEveryAlert) {
  // The seed is fixed and the output of mt19937 is defined by the standard, so a failing round
  // comes back on the next run.
  std::mt19937 random(20261215);
  // Both letter cases exercise folding, the underscore and percent sign are LIKE wildcards, and
  // the newline and space test trimming and the boundaries between values.
  const std::string alphabet = "abAB_%\n ";
  // Returns 1 to max_length characters, so it is never empty, though it may consist of whitespace
  // only.
  auto word = [&](size_t max_length) {
    std::string out;
    size_t length = 1 + random() % max_length;
    for (size_t i = 0; i < length; ++i) out += alphabet[random() % alphabet.size()];
    return out;
  };
  auto lower = [](std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  auto quote = [](const std::string& text) {
    std::string out = "'";
    // Doubles single quotes so that the value stays one SQL literal.
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  struct Link {
    // What the reference model needs to know of a linked alert: the case it belongs to and the
    // three values that search looks at.
    std::string case_id, title, rule, actor;
  };
  add_event("t1", "e1", "process_start", "", "2024-05-01T08:00:00.000000Z");
  // Every title is the word case, so a search for a alone matches all eight cases even when no
  // alert does.
  std::map<std::string, std::string> case_titles;
  for (int i = 0; i < 8; ++i) {
    std::string id = "c" + std::to_string(i);
    add_case_row("t1", id, "case");
    case_titles[id] = "case";
  }
  // The sorted map makes the pick of a link to remove depend on the seed alone.
  std::map<std::string, Link> links;  // by alert id
  int next_alert = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Adds 0 to 3 links in a round, so some rounds only search or remove.
    for (int n = static_cast<int>(random() % 4); n > 0; --n) {
      // Braced initializers are evaluated from left to right, which keeps the sequence of random
      // draws the same on each compiler.
      Link link{"c" + std::to_string(random() % 8), word(4), word(3), word(3)};
      std::string alert = "a" + std::to_string(next_alert++);
      // Written out here because add_linked_alert fixes the rule and the actor, and both have to
      // vary for this test.
      ok("INSERT INTO alerts (tenant_id, alert_id, event_id, rule_id, rule_version, rule_digest,"
         " rule_snapshot_json, fingerprint_version, detector_version, title, severity, actor,"
         " reasons_json, tags_json, evidence_json, created_at) VALUES ('t1', '" +
         alert + "', 'e1', " + quote(link.rule) + ", '1', 'd', '{}', 'f1', 'det', " +
         quote(link.title) + ", 'low', " + quote(link.actor) +
         ", '[]', '[]', '{}', '2024-05-01T08:00:00.000000Z')");
      ok("INSERT INTO case_alerts (tenant_id, case_id, alert_id, linked_at) VALUES ('t1', '" +
         link.case_id + "', '" + alert + "', '2024-05-01T08:00:00.000000Z')");
      // The model has to follow each change to the database, or the expected sets below would
      // drift from the stored links.
      links[alert] = link;
    }
    // About one round in three removes a link. The empty check comes first, as a remainder by zero
    // would be undefined.
    if (!links.empty() && random() % 3 == 0) {
      auto victim = std::next(links.begin(), static_cast<long>(random() % links.size()));
      // Only the link goes and the alert row stays, so a search that still counted the terms of
      // unlinked alerts would return too many cases.
      ok("DELETE FROM case_alerts WHERE tenant_id = 't1' AND alert_id = '" + victim->first + "'");
      links.erase(victim);
    }
    for (int search = 0; search < 6; ++search) {
      const std::string query = word(4);
      // The model searches for the trimmed and lowered text, while case_queue below gets the raw
      // query and has to do the same folding itself.
      const std::string folded = lower(std::string(trim(query)));
      // A blank query means no filter, which the model does not describe.
      if (folded.empty()) continue;
      std::set<std::string> expected;
      // Ids are lower case already and need no folding.
      for (const auto& [id, title] : case_titles) {
        if (lower(title).find(folded) != std::string::npos || id.find(folded) != std::string::npos)
          expected.insert(id);
      }
      for (const auto& [alert, link] : links) {
        // Each value is searched on its own. With title a and rule b, a search for ab must not
        // match through this alert, even if the kept terms stand side by side.
        for (const std::string* value : {&link.title, &link.rule, &link.actor}) {
          if (lower(*value).find(folded) != std::string::npos) expected.insert(link.case_id);
        }
      }
      std::vector<std::string> found = ids(presentation_.case_queue("t1", {}, {}, query), "case_id");
      // Compared as sets because only membership is in question here; the order is covered by the
      // queue test.
      EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected)
          << "search " << ::testing::PrintToString(query);
    }
  }
}

TEST_F(ProjectionsTest, CaseQueueFiguresOrderAndFilters) {
  add_device("t1", "mac-1", "active", "2024-05-02T11:59:00.000000Z");
  add_event("t1", "e1", "process_start", "mac-1", "2024-05-01T08:00:00.000000Z");
  // No device on this event, so a2 and a3 cannot tie their cases to mac-1.
  add_event("t1", "e2", "process_start", "", "2024-05-01T08:00:00.000000Z");
  add_case_row("t1", "empty", "No alerts", "critical", "open");
  add_case_row("t1", "crit-inv", "Two alerts", "critical", "investigating");
  add_case_row("t1", "low-open", "Low", "low", "open");
  add_case_row("t1", "med-closed", "Closed", "medium", "closed");
  add_case_row("t1", "med-open-new", "Newer", "medium", "open", "2024-05-01T10:00:00.000000Z");
  add_case_row("t1", "med-open-old", "Older", "medium", "open", "2024-05-01T09:00:00.000000Z");
  // The severities are chosen so that a plain text maximum would give medium; the expected
  // critical shows that they are ranked by meaning.
  add_linked_alert("t1", "crit-inv", "a1", "e1", "medium", "t", "2024-05-01T08:00:01.000000Z");
  add_linked_alert("t1", "crit-inv", "a2", "e2", "critical", "t", "2024-05-01T08:00:02.000000Z");
  add_linked_alert("t1", "low-open", "a3", "e2", "informational");
  add_action("t1", "act-1", "crit-inv", "mac-1", "proposed", "2024-05-01T09:00:00.000000Z");
  // An expired action is no longer live, so of the two actions only act-1 is counted.
  add_action("t1", "act-2", "crit-inv", "mac-1", "expired", "2024-05-01T08:30:00.000000Z");

  const Json rows = presentation_.case_queue("t1");
  // Priority decides first: critical, then medium, then low. Of the two open medium cases the one
  // updated at 10:00 precedes the one from 09:00.
  EXPECT_EQ(ids(rows, "case_id"),
            (std::vector<std::string>{"crit-inv", "empty", "med-open-new", "med-open-old",
                                      "med-closed", "low-open"}));
  EXPECT_EQ(rows[0]["alert_count"], 2);
  // Recurrences are the alerts after the first, so two alerts make one.
  EXPECT_EQ(rows[0]["recurrence_count"], 1);
  EXPECT_EQ(rows[0]["latest_alert_at"], "2024-05-01T08:00:02.000000Z");
  EXPECT_EQ(rows[0]["highest_severity"], "critical");
  EXPECT_EQ(rows[0]["live_response_count"], 1);
  EXPECT_EQ(rows[1]["alert_count"], 0);
  // A case without alerts must give 0 here and not -1.
  EXPECT_EQ(rows[1]["recurrence_count"], 0);
  EXPECT_TRUE(rows[1]["highest_severity"].is_null());
  EXPECT_TRUE(rows[1]["latest_alert_at"].is_null());
  EXPECT_EQ(rows[5]["highest_severity"], "informational");
  EXPECT_EQ(rows[4]["closed_at"], "2024-05-01T09:00:00.000000Z");

  // Both filters have to hold: med-closed fails on status and the critical cases fail on priority.
  EXPECT_EQ(
      ids(presentation_.case_queue("t1", CaseFilterStatus::kOpen, CaseFilterPriority::kMedium),
          "case_id"),
      (std::vector<std::string>{"med-open-new", "med-open-old"}));
  // Only crit-inv has ties to mac-1, through the event of alert a1 and through its two actions.
  EXPECT_EQ(ids(presentation_.case_queue("t1", {}, {}, "", 200, std::string("mac-1")), "case_id"),
            std::vector<std::string>{"crit-inv"});
  // The limit cuts the sorted list, so the two critical cases remain.
  EXPECT_EQ(ids(presentation_.case_queue("t1", {}, {}, "", 2), "case_id"),
            (std::vector<std::string>{"crit-inv", "empty"}));
  EXPECT_EQ(failure<ValueError>(
                [&] { presentation_.case_queue("t1", {}, {}, "", 200, std::string(129, 'd')); }),
            "invalid device identifier");
}

TEST_F(ProjectionsTest, DeviceFreshnessCredentialsAndGuidance) {
  struct Case {
    const char* device;
    const char* status;
    std::string last_seen;
    bool credential;
    const char* freshness;
    const char* title;
  };
  // At 12:00:00 an age of 900 seconds means 11:45:00, which is still fresh. An age of 900.5 is
  // already stale, so fractions are not dropped before comparing. One second in the future gives
  // clock_skew. The revoked device was seen a minute ago, yet its status outweighs that time, and
  // no-cred is fresh while its guidance still warns about credentials.
  const std::vector<Case> cases = {
      {"fresh-900", "active", "2024-05-02T11:45:00.000000Z", true, "fresh", "Recently checked in"},
      {"stale-901", "active", "2024-05-02T11:44:59.000000Z", true, "stale",
       "Check this Mac's connection"},
      {"stale-900.5", "active", "2024-05-02T11:44:59.500000Z", true, "stale",
       "Check this Mac's connection"},
      {"future", "active", "2024-05-02T12:00:01.000000Z", true, "clock_skew",
       "Check-in time cannot be verified"},
      {"no-cred", "active", "2024-05-02T11:59:00.000000Z", false, "fresh",
       "Device credentials need attention"},
      {"never", "active", "", true, "never_seen", "Waiting for the first check-in"},
      {"enrolling", "enrolling", "", true, "enrolling", "Finish connecting this Mac"},
      {"revoked", "revoked", "2024-05-02T11:59:00.000000Z", true, "revoked",
       "Device access was revoked"},
  };
  for (const Case& c : cases) {
    add_device("t1", c.device, c.status, c.last_seen);
    if (c.credential)
      add_credential("t1", c.device, std::string("cr-") + c.device, "2024-06-01T00:00:00.000000Z");
  }
  // Expired and revoked credentials do not count; the earliest live expiry is shown.
  add_credential("t1", "no-cred", "cr-expired", "2024-05-02T12:00:00.000000Z");
  // Its expiry lies ahead, so only the revocation can keep it from counting.
  add_credential("t1", "no-cred", "cr-was-revoked", "2024-06-01T00:00:00.000000Z", true);
  // The second live credential of this device. It runs out on 10 May, before the one from the loop
  // on 1 June, and must be the expiry shown.
  add_credential("t1", "fresh-900", "cr-soon", "2024-05-10T00:00:00.000000Z");
  add_event("t1", "e1", "process_start", "fresh-900", "2024-05-02T11:00:00.000000Z");
  add_event("t1", "e2", "process_start", "fresh-900", "2024-05-02T11:30:00.000000Z");
  // Recently seen, so it would rank high in the list if tenants were mixed.
  add_device("t2", "fresh-900-t2", "active", "2024-05-02T11:59:00.000000Z");

  const Json rows = presentation_.device_health("t1", kNow);
  // An equal count also shows that the device of t2 is absent.
  ASSERT_EQ(rows.size(), cases.size());
  // Active first, most recently seen first, never seen last; then enrolling, then the rest.
  EXPECT_EQ(ids(rows, "device_id"),
            (std::vector<std::string>{"future", "no-cred", "fresh-900", "stale-900.5", "stale-901",
                                      "never", "enrolling", "revoked"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    // Asking by device id with a limit of 1 must find the device wherever it stands in the full
    // order.
    const Json one = presentation_.device_health("t1", kNow, 1, std::string(c.device));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["freshness"], c.freshness);
    EXPECT_EQ(one[0]["guidance"]["title"], c.title);
    EXPECT_EQ(one[0]["guidance"]["limits"],
              "This view shows server connection evidence, not a malware scan. It does not verify "
              "local permissions, Santa blocking, or the Mac's current network restrictions.");
    EXPECT_EQ(one[0]["observed_at"], "2024-05-02T12:00:00.000000Z");
    EXPECT_EQ(one[0]["stale_after_seconds"], 900);
  }
  const Json fresh = presentation_.device_health("t1", kNow, 1, std::string("fresh-900"))[0];
  EXPECT_EQ(fresh["active_credentials"], 2);
  EXPECT_EQ(fresh["next_credential_expiry"], "2024-05-10T00:00:00.000000Z");
  // The later of the two events, at 11:30. It is separate from the check-in time of 11:45, which
  // decides freshness.
  EXPECT_EQ(fresh["last_telemetry_at"], "2024-05-02T11:30:00.000000Z");
  const Json no_cred = presentation_.device_health("t1", kNow, 1, std::string("no-cred"))[0];
  // cr-expired ends at exactly the time asked about, and a credential counts only while its expiry
  // is still later than that.
  EXPECT_EQ(no_cred["active_credentials"], 0);
  EXPECT_TRUE(no_cred["next_credential_expiry"].is_null());
  EXPECT_TRUE(presentation_.device_health("t1", kNow, 1, std::string("fresh-900-t2")).empty());
  // The text has no zone. Such a clock is refused because an age computed from it would be
  // ambiguous.
  EXPECT_EQ(failure<ValueError>([&] {
              presentation_.device_health("t1", Timestamp::parse("2024-05-02T12:00:00"));
            }),
            "presentation clock must be timezone-aware");
  // An identifier that is given but empty is an error; leaving the argument out is what lists all
  // devices.
  EXPECT_EQ(failure<ValueError>([&] { presentation_.device_health("t1", kNow, 5, std::string()); }),
            "invalid device identifier");

  // A stored time without a zone cannot be judged.
  ok("UPDATE devices SET last_seen_at = '2024-05-02T11:59:00' WHERE device_id = 'never'");
  // One bad row fails the whole listing instead of being skipped, which is why this change comes
  // at the end of the test.
  EXPECT_EQ(failure<PresentationError>([&] { presentation_.device_health("t1", kNow); }),
            "stored presentation timestamp is invalid");
}

TEST_F(ProjectionsTest, EvidenceRowsJoinEventDeviceRuleReplayAndGuidance) {
  add_device("t1", "mac-1", "active", "2024-05-02T11:59:00.000000Z", "Ana Mac");
  add_case_row("t1", "c1", "Case");
  add_event("t1", "e-dev", "santa_execution", "mac-1", "2024-05-01T08:00:00.000000Z");
  add_event("t1", "e-none", "mystery_type", "", "2024-05-01T08:00:00.000000Z");
  // Strings are mixed with values of the wrong type: the 7 in the evidence, the 3 as status and
  // the 1 under logsource. The checks below show each being left out or read as null while its
  // neighbours survive.
  add_linked_alert("t1", "c1", "a-dev", "e-dev", "high", "t", "2024-05-01T08:00:02.000000Z",
                   R"({"matched_evidence": ["m1", 7, "m2"]})",
                   R"({"description": "Desc", "status": 3, "detection": {"condition": "sel"},)"
                   R"( "logsource": {"product": "macos", "n": 1}})");
  // Created one second earlier than a-dev, so it comes second. Its evidence object is empty, which
  // triggers the fallback to the reasons.
  add_linked_alert("t1", "c1", "a-none", "e-none", "low", "t", "2024-05-01T08:00:01.000000Z");
  // Two replays of the same alert an hour apart; only the later one, r2, may appear as
  // latest_replay.
  ok("INSERT INTO detection_replays (tenant_id, replay_id, alert_id, requested_by, replay_mode,"
     " rule_id, rule_version, rule_digest, detector_version, outcome, result_json, created_at)"
     " VALUES ('t1', 'r1', 'a-dev', 'ana', 'original', 'rule-x', '1', 'd', 'det', 'same', '{}',"
     " '2024-05-01T09:00:00.000000Z'), ('t1', 'r2', 'a-dev', 'ana', 'current', 'rule-x', '1',"
     " 'd', 'det', 'changed', '{}', '2024-05-01T10:00:00.000000Z')");

  CaseEvidence evidence = presentation_.case_evidence("t1", "c1");
  EXPECT_EQ(evidence.total, 2);
  EXPECT_FALSE(evidence.truncated);
  ASSERT_EQ(evidence.evidence.size(), 2u);
  // A reference into the result, so evidence must stay alive and unchanged while it is used.
  const Json& bound = evidence.evidence[0];
  EXPECT_EQ(bound["alert_id"], "a-dev");
  EXPECT_EQ(bound["matched_evidence"], Json::array({"m1", "m2"}));
  EXPECT_EQ(bound["device"],
            (Json{{"device_id", "mac-1"}, {"display_name", "Ana Mac"}, {"status", "active"}}));
  EXPECT_EQ(bound["event"]["payload_sha256"], "sha-e-dev");
  EXPECT_EQ(bound["rule"]["description"], "Desc");
  EXPECT_TRUE(bound["rule"]["status"].is_null());
  EXPECT_EQ(bound["rule"]["condition"], "sel");
  EXPECT_EQ(bound["rule"]["logsource"], (Json{{"product", "macos"}}));
  EXPECT_EQ(bound["latest_replay"], (Json{{"mode", "current"},
                                          {"outcome", "changed"},
                                          {"created_at", "2024-05-01T10:00:00.000000Z"}}));
  // The summary wording depends on the event type; the unknown mystery_type below gets a general
  // sentence instead.
  EXPECT_EQ(bound["guidance"]["summary"],
            "A detection rule matched an application launch record from Santa.");
  // The third step depends on whether the event has a device, so it differs between the two rows.
  EXPECT_EQ(bound["guidance"]["steps"][2],
            "Open the linked device to check its reporting history; a check-in is not a scan.");

  const Json& unbound = evidence.evidence[1];
  EXPECT_TRUE(unbound["device"].is_null());
  EXPECT_TRUE(unbound["latest_replay"].is_null());
  EXPECT_TRUE(unbound["event"]["device_id"].is_null());
  EXPECT_EQ(unbound["matched_evidence"], Json::array({"r1"}));  // falls back to reasons
  EXPECT_EQ(unbound["guidance"]["summary"], "A detection rule matched a received activity record.");
  EXPECT_EQ(unbound["guidance"]["steps"][2],
            "No device is linked to this event. Do not infer a device from its actor name.");
  EXPECT_EQ(unbound["guidance"]["steps"].size(), 4u);

  // Another tenant's case reads as empty, not as t1's.
  EXPECT_EQ(presentation_.case_evidence("t2", "c1").total, 0);
  EXPECT_TRUE(presentation_.case_evidence("t2", "c1").evidence.empty());

  // Tags are held to a stricter rule than matched evidence: a single entry that is not a string
  // fails the whole read instead of being dropped.
  ok("UPDATE alerts SET tags_json = '[\"ok\", 1]' WHERE alert_id = 'a-none'");
  EXPECT_EQ(failure<PresentationError>([&] { presentation_.case_evidence("t1", "c1"); }),
            "stored presentation data is invalid");
}

TEST_F(ProjectionsTest, EvidenceIsCappedAt200NewestRows) {
  add_case("big");
  // One more than the cap, the smallest number that has to be reported as truncated.
  add_alerts("big", 201);
  CaseEvidence evidence = presentation_.case_evidence("t1", "big");
  // The total counts all linked alerts and not just the 200 returned.
  EXPECT_EQ(evidence.total, 201);
  EXPECT_TRUE(evidence.truncated);
  ASSERT_EQ(evidence.evidence.size(), 200u);
  EXPECT_EQ(evidence.evidence[0]["alert_id"], "big-a0201");
  // With the newest first, the row cut off is the oldest, big-a0001.
  EXPECT_EQ(evidence.evidence[199]["alert_id"], "big-a0002");
}

TEST_F(ProjectionsTest, ResponseQueueOrderNamesAndResults) {
  add_device("t1", "mac-1", "active", "", "Ana Mac");
  add_case_row("t1", "c1", "Case one");
  // Proposed latest of the t1 actions and still expected last, because status ranks before time.
  // Proposed comes first, then approved, dispatched and finished.
  add_action("t1", "done", "c1", "mac-1", "expired", "2024-05-01T10:00:00.000000Z");
  add_action("t1", "disp", "c1", "mac-1", "dispatched", "2024-05-01T08:00:00.000000Z");
  // mac-2 has no device row, so its name must come back as null and the action must still be
  // listed.
  add_action("t1", "appr", "c1", "mac-2", "approved", "2024-05-01T08:00:00.000000Z");
  // No user named gone exists, which leads to the Unknown user text.
  add_action("t1", "prop-old", "c1", "mac-3", "proposed", "2024-05-01T08:00:00.000000Z", "gone");
  add_action("t1", "prop-new", "c1", "mac-4", "proposed", "2024-05-01T09:00:00.000000Z");
  ok("UPDATE response_actions SET approved_by = 'rod', approved_at = '2024-05-01T08:10:00.000000Z'"
     " WHERE action_id IN ('appr', 'disp')");
  // Reuses case id c1 and device id mac-1 in the other tenant. A join on the id alone would pull
  // in the wrong title or device name.
  add_case_row("t2", "c1", "Other tenant");
  add_action("t2", "t2-action", "c1", "mac-1", "proposed", "2024-05-01T11:00:00.000000Z", "oth");

  const Json rows = presentation_.response_queue("t1");
  EXPECT_EQ(ids(rows, "action_id"),
            (std::vector<std::string>{"prop-new", "prop-old", "appr", "disp", "done"}));
  EXPECT_EQ(rows[0]["proposer_name"], "res");
  EXPECT_EQ(rows[1]["proposer_name"], "Unknown user");
  EXPECT_EQ(rows[2]["approver_name"], "rod");
  // Null means that nobody has approved yet, as opposed to Unknown user for a person who cannot be
  // found.
  EXPECT_TRUE(rows[0]["approver_name"].is_null());
  EXPECT_EQ(rows[3]["device_name"], "Ana Mac");
  EXPECT_TRUE(rows[2]["device_name"].is_null());
  EXPECT_EQ(rows[3]["case_title"], "Case one");
  EXPECT_TRUE(rows[0]["result_summary"].is_null());
  // Without a result the evidence is an empty array, so a reader can loop over it without testing
  // for null.
  EXPECT_EQ(rows[0]["result_evidence"], Json::array());
  EXPECT_EQ(ids(presentation_.response_queue("t1", 2), "action_id"),
            (std::vector<std::string>{"prop-new", "prop-old"}));
}

TEST_F(ProjectionsTest, SummaryPostureAndAssignees) {
  // Seen 901 seconds before noon and therefore stale. mac-2 was never seen and mac-3 is revoked,
  // which gives two active devices, one stale and one never seen.
  add_device("t1", "mac-1", "active", "2024-05-02T11:44:59.000000Z");
  add_device("t1", "mac-2", "active", "");
  add_device("t1", "mac-3", "revoked", "");
  add_device("t2", "mac-1", "active", "");
  // At the 24-hour edge: at since counts, just before does not.
  add_event("t1", "in-edge", "process_start", "mac-1", "2024-05-01T12:00:00.000000Z");
  // One microsecond before the window opens.
  add_event("t1", "out-edge", "process_start", "mac-1", "2024-05-01T11:59:59.999999Z");
  // Events without a device count as well, so the window holds in-edge, this one and mac-2-late.
  add_event("t1", "no-device", "process_start", "", "2024-05-02T11:00:00.000000Z");
  add_event("t1", "mac-2-late", "process_start", "mac-2", "2024-05-02T11:58:00.500000Z");
  add_event("t2", "t2-event", "process_start", "mac-1", "2024-05-02T11:59:00.000000Z");
  add_case_row("t1", "crit", "c", "critical", "open");
  add_case_row("t1", "crit-closed", "c", "critical", "closed");
  add_case_row("t2", "crit", "c", "critical", "open");

  // Only crit counts: its closed sibling is out by status and the case with the same id in t2 by
  // tenant.
  const OperationsSummary summary = operations_.summary("t1", kNow);
  EXPECT_EQ(summary.events_24h, 3);
  EXPECT_EQ(summary.critical_open, 1);
  EXPECT_EQ(summary.open_cases, 1);
  EXPECT_EQ(summary.active_devices, 2);
  // Pins the order of the members as well as their names.
  EXPECT_EQ(summary.to_json().begin().key(), "events_24h");

  // The extra 0.4 seconds would move the start of the window past in-edge and leave two events;
  // truncating to the second keeps three.
  const AppliancePosture posture = presentation_.posture("t1", kNow.plus_micros(400'000));
  EXPECT_TRUE(posture.database_private);
  EXPECT_GT(posture.database_size_bytes, 0);
  EXPECT_EQ(posture.journal_mode, "wal");
  EXPECT_TRUE(posture.foreign_keys_enabled);
  // Tied to the newest schema version, so adding a version means raising this number.
  EXPECT_EQ(posture.schema_versions.back(), 13);
  EXPECT_EQ(posture.last_event_received_at, "2024-05-02T11:58:00.500000Z");
  // From 11:58:00.5 to noon is 119.5 seconds, reported as whole seconds rounded down.
  EXPECT_EQ(posture.ingestion_lag_seconds, 119);
  EXPECT_EQ(posture.events_24h, 3);  // now truncated to the second
  EXPECT_EQ(posture.devices_active, 2);
  EXPECT_EQ(posture.devices_stale, 1);
  EXPECT_EQ(posture.devices_never_seen, 1);
  EXPECT_TRUE(posture.latest_backup_status == std::nullopt);
  const Json members = posture.to_json();
  // A fixed member count makes a new field fail here, so that somebody decides whether it may be
  // shown.
  EXPECT_EQ(members.size(), 23u);
  EXPECT_EQ(members.dump().find(path()), std::string::npos) << "no filesystem path";

  // The failed backup started later and never completed, so the latest and the last successful
  // backup are different rows.
  ok("INSERT INTO backup_history (backup_id, tenant_id, status, destination, started_at,"
     " completed_at) VALUES ('b1', 't1', 'succeeded', '/secret/path', "
     "'2024-05-01T01:00:00.000000Z',"
     " '2024-05-01T01:05:00.000000Z'), ('b2', 't1', 'failed', '/x', '2024-05-01T02:00:00.000000Z',"
     " NULL)");
  const AppliancePosture later = presentation_.posture("t1", kNow);
  EXPECT_EQ(later.latest_backup_status, "failed");
  // b2 has no completion time, so its start time is shown; the successful b1 is reported with its
  // completion at 01:05.
  EXPECT_EQ(later.latest_backup_at, "2024-05-01T02:00:00.000000Z");
  EXPECT_EQ(later.last_successful_backup_at, "2024-05-01T01:05:00.000000Z");
  EXPECT_EQ(later.backup_failures, 1);
  // The stored destination is a filesystem path and must stay out of the output, like the database
  // path above.
  EXPECT_EQ(later.to_json().dump().find("/secret/path"), std::string::npos);

  EXPECT_TRUE(presentation_.posture("t2", kNow).last_event_received_at ==
              "2024-05-02T11:59:00.000000Z");

  // Active analysts, responders and admins only, by display name.
  EXPECT_EQ(ids(presentation_.case_assignees("t1"), "user_id"),
            (std::vector<std::string>{"adm", "ana", "ben", "res", "rod"}));
}

TEST_F(ProjectionsTest, EveryLimitIsBetween1And200) {
  // Zero and 201 lie just outside the allowed range. The two repositories word the error
  // differently, so the expected text depends on which one is called.
  for (int64_t limit : {int64_t{0}, int64_t{201}, int64_t{-1}}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(failure<ValueError>([&] { operations_.recent_alerts("t1", limit); }),
              "query limit must be between 1 and 200");
    EXPECT_EQ(failure<ValueError>([&] { operations_.recent_cases("t1", limit); }),
              "query limit must be between 1 and 200");
    EXPECT_EQ(failure<ValueError>([&] { presentation_.device_health("t1", kNow, limit); }),
              "dashboard limit must be between 1 and 200");
    EXPECT_EQ(failure<ValueError>([&] { presentation_.case_queue("t1", {}, {}, "", limit); }),
              "dashboard limit must be between 1 and 200");
    EXPECT_EQ(failure<ValueError>([&] { presentation_.response_queue("t1", limit); }),
              "dashboard limit must be between 1 and 200");
  }
  // The two ends of the range, 200 and 1, are accepted.
  EXPECT_NO_THROW(operations_.recent_alerts("t1", 200));
  EXPECT_NO_THROW(presentation_.response_queue("t1", 1));
}

TEST_F(ProjectionsTest, RecentListsAreNewestFirstAndTenantScoped) {
  add_case("c1");
  add_alerts("c1", 3);
  add_case("c9", "t2");
  // Gives t2 its own alerts, so a list that ignored the tenant would return five instead of three.
  add_alerts("c9", 2, "t2");
  EXPECT_EQ(ids(operations_.recent_alerts("t1", 2), "alert_id"),
            (std::vector<std::string>{"c1-a0003", "c1-a0002"}));
  const Json cases = operations_.recent_cases("t1", 20);
  ASSERT_EQ(cases.size(), 1u);
  EXPECT_EQ(cases[0]["alert_count"], 3);
  // The alerts date from 08:00:01 and 08:00:02, within the 24 hours before the time passed in.
  EXPECT_EQ(operations_.summary("t2", at("2024-05-01T09:00:00Z")).alerts_24h, 2);
}

}  // namespace
}  // namespace varnholt::investigation
