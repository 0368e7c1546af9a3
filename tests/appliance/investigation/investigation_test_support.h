// A real appliance database with two tenants, their people and cases, for the
// case, response and replay tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "appliance/data/audit_log.h"
#include "appliance/data/data_test_support.h"
#include "appliance/data/store.h"
#include "appliance/identity/principal.h"

namespace varnholt::investigation::testing {

// Test support that builds a small two-tenant world in a real database and offers shortcuts for
// filling and reading it. SetUp of the fixture initializes the database, then creates the tenants,
// then their users, and a test adds cases before linking alerts to them. The row helpers write SQL
// directly, while the store and the audit log work on the same database, so what one writes the
// other can read. Times are fixed rather than taken from the clock, which lets tests compare exact
// text.
inline Timestamp at(const char* text) {
  return Timestamp::parse(text);
}
// One hour after the 08:00 at which add_case opens cases, so tests that use it as the current time
// see those rows in the past.
inline const Timestamp kT0 = at("2024-05-01T09:00:00Z");
inline const std::string kAuditKey(32, 'a');

// The members at the end are constructed over database_ before SetUp initializes it. A derived
// fixture with its own SetUp has to call this one first to get the tenants and users.
class InvestigationTest : public appliance::testing::DatabaseTest {
 protected:
  void SetUp() override {
    database_.initialize();
    // Tenants come before users because each user row names its tenant.
    store_.create_tenant("t1", "t1", "One", kT0);
    store_.create_tenant("t2", "t2", "Two", kT0);
    add_user("t1", "ana", "analyst");
    add_user("t1", "ben", "analyst");
    add_user("t1", "vic", "viewer");
    add_user("t1", "res", "responder");
    add_user("t1", "rod", "responder");
    add_user("t1", "adm", "admin");
    // The one disabled account. Together with the viewer vic it shows that a list of assignable
    // people leaves somebody out.
    add_user("t1", "dis", "analyst", "disabled");
    add_user("t2", "oth", "admin");
  }

  // Arguments are spliced into the SQL text as they are, so a single quote in one must already be
  // doubled. A failed ASSERT leaves only this helper, and the calling test runs on.
  void add_user(const std::string& tenant, const std::string& user, const std::string& role,
                const std::string& status = "active") {
    ASSERT_EQ(run("INSERT INTO users (tenant_id, user_id, email, display_name, role, status,"
                  " created_at) VALUES ('" +
                  tenant + "', '" + user + "', '" + user + "@" + tenant + ".test', '" + user +
                  "', '" + role + "', '" + status + "', '2024-05-01T00:00:00.000000Z')"),
              "");
  }

  // A principal as the identity service hands it out; the role is the one
  // stored unless given.
  identity::SessionPrincipal principal(const std::string& user, const std::string& role,
                                       const std::string& tenant = "t1") {
    // Nothing is looked up here: the role comes from the argument, so a test can hold a principal
    // whose role differs from the stored row. The values are positional and must follow the member
    // order of SessionPrincipal.
    return identity::SessionPrincipal{tenant,
                                      user,
                                      user + "@" + tenant + ".test",
                                      user,
                                      role,
                                      "session-" + user,
                                      at("2024-05-02T00:00:00Z"),
                                      "csrf"};
  }

  void add_case(const std::string& case_id, const std::string& tenant = "t1",
                const std::string& status = "open", const std::string& semantic_key = "") {
    // An empty key becomes SQL NULL, so cases without a key do not share an empty text value.
    const std::string key = semantic_key.empty() ? "NULL" : "'" + semantic_key + "'";
    // Only a closed case gets a closing time, and it equals the opening time.
    const std::string closed = status == "closed" ? "'2024-05-01T08:00:00.000000Z'" : "NULL";
    ASSERT_EQ(run("INSERT INTO cases (tenant_id, case_id, title, priority, status, opened_at,"
                  " updated_at, closed_at, semantic_key) VALUES ('" +
                  tenant + "', '" + case_id + "', 'Case " + case_id + "', 'high', '" + status +
                  "', '2024-05-01T08:00:00.000000Z', '2024-05-01T08:00:00.000000Z', " + closed +
                  ", " + key + ")"),
              "");
  }

  // An event and `count` alerts of rule `rule_id` linked to the case; alert i
  // is created i seconds after 08:00 with rule version "v<i>".
  void add_alerts(const std::string& case_id, int count, const std::string& tenant = "t1",
                  const std::string& rule_id = "rule-1") {
    // Every call for a tenant shares event e0, so OR IGNORE lets a second call pass over the row
    // that is already there.
    run("INSERT OR IGNORE INTO events (tenant_id, event_id, event_type, occurred_at, received_at,"
        " actor, payload_json, payload_sha256) VALUES ('" +
        tenant +
        "', 'e0', 'process', '2024-05-01T08:00:00.000000Z', '2024-05-01T08:00:00.000000Z',"
        " 'alice', '{}', 'x')");
    // Yields 1 up to count, so 3 gives 1, 2, 3. The first row does not depend on count, so even 0
    // would produce one alert.
    std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(count) + ")";
    // Alert 201 of case big becomes big-a0201, created at 08:03:21. The zero padding keeps text
    // order equal to numeric order up to 9999, and the appended fraction matches the stored time
    // format.
    ASSERT_EQ(run(sql +
                  " INSERT INTO alerts (tenant_id, alert_id, event_id, rule_id,"
                  " rule_version, rule_digest, rule_snapshot_json, fingerprint_version,"
                  " detector_version, title, severity, actor, reasons_json, tags_json,"
                  " evidence_json, created_at) SELECT '" +
                  tenant + "', '" + case_id + "-a' || printf('%04d', i), 'e0', '" + rule_id +
                  "', 'v' || i, 'd', '{}', 'f', 'det', 't', 'high', 'alice', '[]', '[]',"
                  " '{}', strftime('%Y-%m-%dT%H:%M:%S', '2024-05-01T08:00:00', '+' || i ||"
                  " ' seconds') || '.000000Z' FROM n"),
              "");
    // Builds the ids with the same expression as the insert above; the two must change together or
    // the links would name alerts that do not exist.
    ASSERT_EQ(run(sql +
                  " INSERT INTO case_alerts (tenant_id, case_id, alert_id, linked_at)"
                  " SELECT '" +
                  tenant + "', '" + case_id + "', '" + case_id +
                  "-a' || printf('%04d', i), strftime('%Y-%m-%dT%H:%M:%S',"
                  " '2024-05-01T08:00:00', '+' || i || ' seconds') || '.000000Z' FROM n"),
              "");
  }

  // The query must yield a number, since stoll throws on other text.
  int64_t count(const std::string& sql) { return std::stoll(scalar(sql)); }
  int64_t audit_count(const std::string& tenant = "t1") {
    return count("SELECT COUNT(*) FROM audit_log WHERE tenant_id = '" + tenant + "'");
  }

  appliance::StandaloneStore store_{database_};
  appliance::StandaloneAuditLog audit_{database_, kAuditKey};
};

// The message of the exception `body` throws as type E, or a description of
// what happened instead.
template <typename E, typename F>
std::string failure(F&& body) {
  // The two bracketed results differ from real messages, so one comparison checks both the type
  // and the text. E is caught first, including types derived from it; something thrown that is not
  // a std::exception passes through.
  try {
    body();
    return "<no error>";
  } catch (const E& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("<other: ") + error.what() + ">";
  }
}

}  // namespace varnholt::investigation::testing
