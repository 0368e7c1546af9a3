// The dashboard projections as the browser reads them: a signed-in
// administrator of one network, a Mac of that network whose failed control
// became an alert and a case, and a Mac of another network with its own
// case. Every answer is read over real TLS through curl.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/software_authenticator.h"
#include "http_test_support.h"

namespace varnholt::appliance::testing {
namespace {

using nlohmann::json;

// Puts one failed control into each of two networks, so that a count of 1 in an answer shows both
// that the data arrived and that the other network's data was left out.
class DashboardRoutesTest : public ServedAppliance {
 protected:
  // The order matters. The base SetUp starts the appliance, the bootstrap then yields the tenant
  // that mac-a is seeded into, and the reports can be signed only once their devices exist. The
  // case ids are read last, after the worker has opened the cases.
  void SetUp() override {
    ServedAppliance::SetUp();
    identity::SessionIssue issue = bootstrap_first_admin("ada@acme.test", "Ada Admin", key_);
    cookie_ = "varnholt_session=" + issue.token;
    tenant_ = issue.principal.tenant_id;
    user_ = issue.principal.user_id;

    // mac-a is the administrator's; mac-1 (seeded by the fixture) belongs
    // to network t1. Each reports a stopped Santa, which opens a case.
    seed_device(tenant_, "mac-a", "cred-a", kOtherSecret);
    report_failed_control("mac-a", "cred-a", kOtherSecret, "ctl-a");
    report_failed_control("mac-1", "cred-1", kSecret, "ctl-1");
    // Ingestion answers 202 before the case exists, so the test polls the table every 100
    // milliseconds for up to 20 seconds. The steady clock keeps that limit independent of changes
    // to the system time.
    auto started = std::chrono::steady_clock::now();
    while (count("cases") < 2 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Exactly two cases means one for each network, so the two lookups below have a single row to
    // find. A failed ASSERT in SetUp also keeps the test body from running.
    ASSERT_EQ(count("cases"), 2);
    own_case_ = scalar("SELECT case_id FROM cases WHERE tenant_id = '" + tenant_ + "'");
    other_case_ = scalar("SELECT case_id FROM cases WHERE tenant_id = 't1'");
  }

  // Sends one signed event as the given device. A failed ASSERT leaves only this helper, not
  // SetUp, which would then go on to wait for the cases and fail on their count.
  void report_failed_control(const std::string& device, const std::string& credential,
                             const std::string& secret, const std::string& event_id) {
    // Installed but not running, with status "failed", is the state that leads to an alert. The
    // event is stamped with the current time, which keeps it within the 24-hour counts checked
    // below.
    std::string body = R"({"events":[{"actor":"root","attributes":{"control":"santa",)"
                       R"("installed":true,"running":false,"status":"failed"},"device_id":")" +
                       device + R"(","event_id":")" + event_id +
                       R"(","event_type":"endpoint_control_status","timestamp":")" +
                       Timestamp::now_utc().record_text() + R"("}]})";
    // The signature covers the exact bytes of body, so the same string has to be sent unchanged.
    auto signature = sign("POST", "/v1/ingest/events", body, secret);
    HttpAnswer answer = curl("POST", "/v1/ingest/events",
                             joined(signed_headers(signature, credential), body_arguments(body)));
    ASSERT_EQ(answer.status, 202) << answer.body;
  }

  // Leaving out the cookie is the only difference between a signed-in and an anonymous request.
  HttpAnswer get(const std::string& target, bool signed_in = true) {
    return signed_in ? curl("GET", target, {"-H", "cookie: " + cookie_}) : curl("GET", target);
  }

  identity::testing::SoftwareAuthenticator key_{"localhost", kAdminOrigin};
  std::string cookie_;
  std::string tenant_;
  std::string user_;
  // Both ids are filled in SetUp. The test joins them into its targets while it builds the table,
  // so they must be known by then.
  std::string own_case_;
  std::string other_case_;
};

// The two refusals mark different stages. A limit that is not a number, or an undefined status or
// priority, gets 422 with kValidation. A value that can be read but lies outside its range, such
// as limit=201 or an id of 129 characters, gets 400 with kProjectionRefused.
const std::string kProjectionRefused = R"({"error":"dashboard projection is unavailable"})";
const std::string kValidation = R"({"error":"Check the required fields and their format."})";

TEST_F(DashboardRoutesTest, EachRouteAnswersItsShapeWithinTheTenantAndRefusesBadQueries) {
  using Check = std::function<void(const json&)>;
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string exact_body;  // compared when not empty
    Check check;             // run on the parsed body when set
  };
  // The member names, sorted (the parser keeps no order).
  auto keys = [](const json& object) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Takes its argument by value and sorts the copy, so the expected names can be listed in any
  // order.
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string long_search(121, 'x');
  // Two searches depend on decoding. "%2550%25" is decoded once to "%50%" and must match nothing,
  // so the percent signs do not act as wildcards. "%20%20" becomes two spaces and returns the
  // case, as if no search had been given. A device of another network gets 404 when asked for by
  // id, but an empty list when used as a filter.
  const std::vector<Case> cases = {
      {"summary", "/v1/dashboard/summary", 200, "",
       [&](const json& body) {
         // The full set of names is compared, so a member that is added, removed or renamed fails
         // here.
         EXPECT_EQ(keys(body), sorted({"events_24h", "alerts_24h", "critical_open", "open_cases",
                                       "active_devices", "pending_jobs", "dead_jobs"}));
         // The database holds two events, two alerts and two cases from SetUp. Each count is 1
         // because the ones of mac-1 belong to t1.
         EXPECT_EQ(body["events_24h"], 1);
         EXPECT_EQ(body["alerts_24h"], 1);
         EXPECT_EQ(body["open_cases"], 1);
         EXPECT_EQ(body["active_devices"], 1);
       }},
      {"posture with the worker", "/v1/dashboard/posture", 200, "",
       [&](const json& body) {
         // get<bool> throws if the member is not a JSON boolean, so a 1 or the text "true" in its
         // place would fail too.
         EXPECT_TRUE(body["database_private"].get<bool>());
         EXPECT_EQ(body["journal_mode"], "wal");
         EXPECT_TRUE(body["foreign_keys_enabled"].get<bool>());
         EXPECT_EQ(body["events_24h"], 1);
         EXPECT_EQ(body["devices_active"], 1);
         EXPECT_TRUE(body.contains("worker"));
         EXPECT_EQ(keys(body["worker"]), sorted({"running", "last_cycle_at", "last_error"}));
         EXPECT_TRUE(body["worker"]["running"].get<bool>());
       }},
      {"device health", "/v1/dashboard/devices", 200, "",
       [&](const json& body) {
         // ASSERT returns from this lambda only: the row is not read from an empty list, and the
         // loop still goes on to the next route.
         ASSERT_EQ(body["devices"].size(), 1u);
         const json& row = body["devices"][0];
         EXPECT_EQ(row["device_id"], "mac-a");
         // mac-a reported during SetUp, which waits for at most 20 seconds, far below the 900
         // seconds after which a device counts as stale.
         EXPECT_EQ(row["freshness"], "fresh");
         EXPECT_EQ(row["active_credentials"], 1);
         EXPECT_EQ(row["stale_after_seconds"], 900);
         EXPECT_EQ(row["guidance"]["title"], "Recently checked in");
       }},
      {"one device", "/v1/dashboard/devices/mac-a", 200, "",
       [&](const json& body) { EXPECT_EQ(body["device"]["device_id"], "mac-a"); }},
      {"a device of another network", "/v1/dashboard/devices/mac-1", 404,
       R"({"error":"Device not found in this network."})", nullptr},
      {"device limit 0", "/v1/dashboard/devices?limit=0", 400, kProjectionRefused, nullptr},
      {"device limit 201", "/v1/dashboard/devices?limit=201", 400, kProjectionRefused, nullptr},
      {"device limit not a number", "/v1/dashboard/devices?limit=ten", 422, kValidation, nullptr},
      {"device id of 129 characters", "/v1/dashboard/devices/" + std::string(129, 'd'), 400,
       kProjectionRefused, nullptr},
      {"case queue", "/v1/dashboard/cases", 200, "",
       [&](const json& body) {
         ASSERT_EQ(body["cases"].size(), 1u);
         const json& row = body["cases"][0];
         // The case id was read straight from the database, so this ties the answer to the stored
         // row and not merely to some case.
         EXPECT_EQ(row["case_id"], own_case_);
         EXPECT_EQ(row["alert_count"], 1);
         EXPECT_EQ(row["recurrence_count"], 0);
         EXPECT_EQ(row["live_response_count"], 0);
         // Only the type is fixed here, so a change of the rule's severity does not break this
         // test.
         EXPECT_TRUE(row["highest_severity"].is_string());
       }},
      {"case queue of the device", "/v1/dashboard/cases?device_id=mac-a&status=open", 200, "",
       [&](const json& body) { EXPECT_EQ(body["cases"].size(), 1u); }},
      {"case queue of another network's device", "/v1/dashboard/cases?device_id=mac-1", 200,
       R"({"cases":[]})", nullptr},
      {"closed cases", "/v1/dashboard/cases?status=closed", 200, R"({"cases":[]})", nullptr},
      {"case search without a match", "/v1/dashboard/cases?query=%2550%25", 200, R"({"cases":[]})",
       nullptr},
      {"case search of only spaces", "/v1/dashboard/cases?query=%20%20", 200, "",
       [&](const json& body) { EXPECT_EQ(body["cases"].size(), 1u); }},
      {"case search of 121 characters", "/v1/dashboard/cases?query=" + long_search, 400,
       kProjectionRefused, nullptr},
      {"cases of an undefined status", "/v1/dashboard/cases?status=archived", 422, kValidation,
       nullptr},
      {"cases of an undefined priority", "/v1/dashboard/cases?priority=urgent", 422, kValidation,
       nullptr},
      {"case queue limit 0", "/v1/dashboard/cases?limit=0", 400, kProjectionRefused, nullptr},
      {"response queue", "/v1/dashboard/responses", 200, R"({"actions":[]})", nullptr},
      {"response queue limit 201", "/v1/dashboard/responses?limit=201", 400, kProjectionRefused,
       nullptr},
      {"case assignees", "/v1/dashboard/case-assignees", 200, "",
       [&](const json& body) {
         // The bootstrap administrator is the only user this class creates in the tenant, hence
         // one entry.
         ASSERT_EQ(body["assignees"].size(), 1u);
         EXPECT_EQ(body["assignees"][0]["user_id"], user_);
         EXPECT_EQ(body["assignees"][0]["display_name"], "Ada Admin");
         EXPECT_EQ(body["assignees"][0]["role"], "admin");
       }},
      {"recent alerts are a bare list", "/v1/alerts", 200, "",
       [&](const json& body) {
         // The body itself is the array, unlike the dashboard routes, which wrap theirs in a named
         // member. The type is asserted before the body is indexed by position.
         ASSERT_TRUE(body.is_array());
         ASSERT_EQ(body.size(), 1u);
         EXPECT_EQ(body[0]["rule_id"], "VH-CONTROL-001");
         // The reasons are delivered as text that holds JSON, not as a nested array, so a reader
         // has to parse them a second time.
         EXPECT_TRUE(body[0]["reasons_json"].is_string());
       }},
      {"recent cases are a bare list", "/v1/cases", 200, "",
       [&](const json& body) {
         ASSERT_TRUE(body.is_array());
         ASSERT_EQ(body.size(), 1u);
         EXPECT_EQ(body[0]["case_id"], own_case_);
         EXPECT_EQ(body[0]["alert_count"], 1);
       }},
      {"recent alerts limit 0 is a plain value error", "/v1/alerts?limit=0", 500, "", nullptr},
      {"case evidence", "/v1/cases/" + own_case_ + "/evidence", 200, "",
       [&](const json& body) {
         EXPECT_EQ(keys(body), sorted({"evidence", "total", "truncated"}));
         ASSERT_EQ(body["evidence"].size(), 1u);
         // total and the number of rows agree, 1 and 1, so truncated has to be false.
         EXPECT_EQ(body["total"], 1);
         EXPECT_FALSE(body["truncated"].get<bool>());
         const json& row = body["evidence"][0];
         EXPECT_EQ(row["device"]["device_id"], "mac-a");
         EXPECT_EQ(row["event"]["event_type"], "endpoint_control_status");
         EXPECT_EQ(row["guidance"]["summary"],
                   "A detection rule matched a security-component check.");
       }},
      {"evidence of another network's case", "/v1/cases/" + other_case_ + "/evidence", 404,
       R"({"error":"case is unavailable"})", nullptr},
  };
  // The answers are searched for this directory and for the database's file name, so that no
  // message gives away where the data lies.
  const std::string directory = dir().string();
  for (const Case& c : cases) {
    // Adds the case name to each failure reported in this round, including those raised inside the
    // check lambdas, which do not know it.
    SCOPED_TRACE(c.name);
    HttpAnswer answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.exact_body.empty()) {
      EXPECT_EQ(answer.body, c.exact_body);
    }
    if (c.check) {
      // A body that is not JSON makes parse throw, which ends the whole test as failed. A check is
      // therefore set only on cases that expect 200.
      c.check(json::parse(answer.body));
    }
    EXPECT_EQ(answer.body.find(directory), std::string::npos) << "a filesystem path in the answer";
    EXPECT_EQ(answer.body.find("appliance.db"), std::string::npos);
    // This also covers the evidence request whose path contains that very id: its 404 must not
    // repeat it.
    EXPECT_EQ(answer.body.find(other_case_), std::string::npos) << "another network's case";
  }

  for (const char* target :
       {"/v1/dashboard/summary", "/v1/dashboard/posture", "/v1/dashboard/devices",
        "/v1/dashboard/cases", "/v1/alerts", "/v1/cases", "/v1/dashboard/case-assignees"}) {
    HttpAnswer answer = get(target, false);
    EXPECT_EQ(answer.status, 401) << target;
    EXPECT_EQ(answer.body, R"({"error":"authentication failed"})") << target;
  }
}

// Retention over HTTP: policy, preview and last run in one answer, the
// administrator's two mutations, and a refusal as 409 with nothing deleted.
TEST_F(DashboardRoutesTest, RetentionRoutesAnswerPolicyPreviewAndRuns) {
  // The token is fetched with the session cookie and sent back in a header by each mutation below,
  // beside the cookie and the origin.
  const std::string csrf = Json::parse(get("/v1/auth/csrf").body)["csrf_token"].get<std::string>();
  auto mutate = [&](const std::string& method, const std::string& target, const std::string& body) {
    return curl(method, target,
                joined({"-H", "cookie: " + cookie_, "-H", "origin: " + kAdminOrigin, "-H",
                        "x-csrf-token: " + csrf},
                       body_arguments(body)));
  };
  HttpAnswer initial = get("/v1/retention");
  ASSERT_EQ(initial.status, 200) << initial.body;
  Json body = Json::parse(initial.body);
  // Before anyone has set a policy the answer shows 90 days, with null for who changed it and
  // when.
  EXPECT_EQ(body["policy"],
            (Json{{"telemetry_days", 90}, {"updated_by", nullptr}, {"updated_at", nullptr}}));
  EXPECT_EQ(body["latest_run"], nullptr);
  EXPECT_EQ(body["preserved"],
            Json::array({"alerts", "cases", "dispositions", "response actions", "audit chain"}));
  // The cutoff moves with the current time, so only its UTC offset is compared.
  EXPECT_TRUE(body["preview"]["cutoff_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(body["preview"]["unreferenced_events"], 0);

  // The two requests enclose the lower bound: 29 days are refused with 422 and 30 are accepted.
  EXPECT_EQ(mutate("PUT", "/v1/retention/policy", R"({"telemetry_days":29})").status, 422);
  HttpAnswer set = mutate("PUT", "/v1/retention/policy", R"({"telemetry_days":30})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Json::parse(set.body)["telemetry_days"], 30);
  EXPECT_EQ(Json::parse(set.body)["updated_by"], user_);
  HttpAnswer applied = mutate("POST", "/v1/retention/apply", "{}");
  ASSERT_EQ(applied.status, 200) << applied.body;
  Json run = Json::parse(applied.body);
  EXPECT_EQ(run["terminal_jobs_deleted"], 0);
  EXPECT_EQ(run["executed_by"], user_);
  // The run returned by apply must be the one the overview now reports, where latest_run was null
  // before.
  EXPECT_EQ(Json::parse(get("/v1/retention").body)["latest_run"]["run_id"], run["run_id"]);

  // The trigger on audit_log is dropped first so that the UPDATE can change recorded rows in
  // place.
  scalar("DROP TRIGGER audit_log_no_update");
  scalar("UPDATE audit_log SET actor_id = 'mallory' WHERE tenant_id = '" + tenant_ + "'");
  const int64_t events = count("events");
  // The same request got 200 above. Only the audit rows have changed since, so the 409 comes from
  // them.
  HttpAnswer refused = mutate("POST", "/v1/retention/apply", "{}");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"retention operation rejected"})");
  EXPECT_EQ(count("events"), events);
}

}  // namespace
}  // namespace varnholt::appliance::testing
