/*
 * Drives a response action from proposal through approval, delivery to a device and the device's
 * result, and checks each refusal on the way. People act through a session principal whose
 * authority is checked again in the database, while devices act through signed requests bound to
 * one credential. Time is passed in by the caller, so expiry happens when a call sees a time at or
 * past the deadline. The later tests race two approvers, force conditional updates to miss, and
 * run random operations against a state table and a count of audit entries.
 */
#include "appliance/investigation/response_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "appliance/data/collector_test_support.h"
#include "investigation_test_support.h"

namespace varnholt::investigation {
namespace {

using identity::HumanAuthorizationError;
using testing::at;
using testing::failure;
using testing::kT0;

// The re-check as the identity service makes it, reduced to what these tests
// change: a live session and an active user row with the principal's role.
class RowAuthority : public CurrentAuthority {
 public:
  // Makes two checks with different messages. The principal's own role and tenant come first, so a
  // role without the capability gets "not authorized"; only then are the rows read, and a
  // principal that no longer agrees with them gets "authority changed".
  void require_current_capability(sqlite::Connection& connection,
                                  const identity::SessionPrincipal& principal,
                                  identity::Capability capability,
                                  const Timestamp& now) const override {
    identity::require_capability(principal, principal.tenant_id, capability);
    // Times are compared as text, which works because the stored form has a fixed width and is in
    // UTC, so text order is time order. The comparison is strict: a session whose expiry equals
    // now is already over.
    sqlite::Statement query = connection.prepare(
        "SELECT 1 FROM sessions s JOIN users u ON u.tenant_id = s.tenant_id"
        " AND u.user_id = s.user_id WHERE s.tenant_id = ?1 AND s.session_id = ?2"
        " AND s.user_id = ?3 AND s.revoked_at IS NULL AND s.expires_at > ?4"
        " AND u.status = 'active' AND u.role = ?5");
    query.bind(1, principal.tenant_id)
        .bind(2, principal.session_id)
        .bind(3, principal.user_id)
        .bind(4, appliance::utc_text(now))
        .bind(5, principal.role);
    if (!query.step()) {
      throw identity::HumanAuthorizationError("administrator authority changed; sign in again");
    }
  }
};

// Sets up two open cases, two devices with credentials in t1 and a foreign device in t2. The
// helpers fill in the usual arguments, so a test spells out only what it varies.
class ResponseServiceTest : public testing::InvestigationTest {
 protected:
  // The base set-up runs first, as the rows below go into its database. RowAuthority refuses a
  // person without a live session row, so each principal used for t1 gets one, valid for the whole
  // of 2024-05-01.
  void SetUp() override {
    InvestigationTest::SetUp();
    for (const char* user : {"ana", "vic", "res", "rod", "adm"}) {
      ASSERT_EQ(run(std::string("INSERT INTO sessions (tenant_id, session_id, user_id,"
                                " secret_hash, csrf_hash, created_at, expires_at, last_seen_at)"
                                " VALUES ('t1', 'session-") +
                    user + "', '" + user +
                    "', 'h', 'c', '2024-05-01T00:00:00.000000Z',"
                    " '2024-05-02T00:00:00.000000Z', '2024-05-01T00:00:00.000000Z')"),
                "");
    }
    add_case("c1");
    add_case("c2");
    store_.register_device("t1", "mac-1", "Mac 1", "macos", kT0);
    store_.register_device("t1", "mac-2", "Mac 2", "macos", kT0);
    // A device of another tenant, for showing that a proposal in t1 cannot target it.
    store_.register_device("t2", "mac-9", "Mac 9", "macos", kT0);
    const Timestamp expires = at("2025-01-01T00:00:00Z");
    store_.register_device_credential("cred-1", "t1", "mac-1", "one", appliance::testing::kSecret1,
                                      "iv", kT0, expires);
    store_.register_device_credential("cred-2", "t1", "mac-2", "two", appliance::testing::kSecret2,
                                      "iv", kT0, expires);
  }

  // A collector request signed at `now` with a fresh nonce.
  appliance::SignedCollectorRequest signed_request(const std::string& method,
                                                   const std::string& path, const Timestamp& now,
                                                   const std::string& credential = "cred-1") {
    // The counter gives each request its own nonce, so two polls at the same simulated time are
    // still different requests. The signature stays empty until the other fields are set.
    appliance::SignedCollectorRequest request{
        method,     path,           method == "POST" ? "{}" : "",
        credential, now.utc_text(), "nonce-" + std::to_string(++nonce_) + "-0123456789abcdef",
        ""};
    const std::string& secret =
        credential == "cred-1" ? appliance::testing::kSecret1 : appliance::testing::kSecret2;
    // Signing comes last because the canonical text is built from the finished request. The secret
    // must belong to the named credential; a name other than cred-1 gets the second secret.
    request.signature =
        hmac_sha256_hex(secret, appliance::DeviceHmacAuthenticator::canonical_request(request));
    return request;
  }

  // Device and credential are separate arguments so that a test can make them disagree. A null
  // service means the fixture's own.
  std::vector<AgentResponseAction> poll(const Timestamp& now, const std::string& device = "mac-1",
                                        const std::string& credential = "cred-1",
                                        const StandaloneResponseService* service = nullptr) {
    return (service ? *service : service_)
        .poll_device(signed_request("GET", "/v1/agent/actions", now, credential), device, now);
  }

  // The status, summary and evidence go to the service as arguments, while the signed body stays
  // "{}". No evidence value stands for a list the device left out, which is not the same input as
  // an empty list.
  ResponseResult report(const std::string& action_id, const Timestamp& now,
                        std::string_view status = "succeeded",
                        std::string_view summary = "contained",
                        std::optional<std::vector<std::string>> evidence = std::nullopt,
                        const std::string& credential = "cred-1") {
    return service_.submit_device_result(
        signed_request("POST", "/v1/agent/actions/" + action_id + "/result", now, credential),
        action_id, status, summary, evidence, now);
  }

  // The proposer is always res, which leaves rod and adm free to approve or reject. With the
  // defaults the action expires 300 seconds after 09:00:00Z, at 09:05:00Z.
  ResponseAction propose(const std::string& device = "mac-1", const std::string& case_id = "c1",
                         const Timestamp& now = kT0, int64_t seconds = 300) {
    return service_.propose(res_, case_id, "isolate_endpoint", device, "contain it", now, seconds);
  }

  // Gives status and delivery count in one string, for example "dispatched/1", so one comparison
  // covers both.
  std::string status(const std::string& action_id) {
    return scalar(
        "SELECT status || '/' || dispatch_count FROM response_actions WHERE action_id = '" +
        action_id + "'");
  }
  // The sequence column gives the order in which entries were written, even when several carry the
  // same simulated time.
  std::vector<std::string> audit_actions() {
    return column("SELECT action FROM audit_log WHERE tenant_id = 't1' ORDER BY sequence");
  }

  int nonce_ = 0;
  appliance::testing::PlainSecretResolver resolver_;
  // Members are built in the order they are declared. The authenticator takes the resolver, and
  // the service takes the authority and the authenticator, so those must stay above it.
  appliance::DeviceHmacAuthenticator authenticator_{database_, resolver_, 300};
  RowAuthority authority_;
  StandaloneResponseService service_{database_, authority_, audit_, authenticator_};
  // User names and roles must agree with the rows RowAuthority reads. Two responders and an admin
  // can act on each other's proposals, while the analyst and the viewer are there for refusals and
  // for reading.
  identity::SessionPrincipal res_ = principal("res", "responder");
  identity::SessionPrincipal rod_ = principal("rod", "responder");
  identity::SessionPrincipal adm_ = principal("adm", "admin");
  identity::SessionPrincipal ana_ = principal("ana", "analyst");
  identity::SessionPrincipal vic_ = principal("vic", "viewer");
};

TEST_F(ResponseServiceTest, ProposalChecks) {
  // The values just outside the range 1 to 5; the constructor itself throws.
  for (int attempts : {0, 6}) {
    EXPECT_EQ(failure<ValueError>([&] {
                StandaloneResponseService s(database_, authority_, audit_, authenticator_,
                                            attempts);
              }),
              "max_dispatch_attempts must be between 1 and 5");
  }
  // The capability comes before the input.
  EXPECT_EQ(failure<HumanAuthorizationError>(
                [&] { service_.propose(ana_, "c1", "wipe", "mac-1", "", kT0); }),
            "principal is not authorized for this operation");
  struct Row {
    std::string type, rationale;
    int64_t seconds;
    std::string message;
  };
  // Each row breaks one rule and keeps the other fields valid, so its message can only come from
  // that rule. The sizes sit one step past the limits: 501 characters, 59 and 901 seconds. A
  // single space counts as empty because the rationale is trimmed.
  const Row rows[] = {
      {"wipe_endpoint", "r", 300, "response action type is not allowlisted"},
      {"isolate_endpoint", " ", 300,
       "response rationale must contain between 1 and 500 characters"},
      {"release_endpoint", std::string(501, 'r'), 300,
       "response rationale must contain between 1 and 500 characters"},
      {"isolate_endpoint", "r", 59, "response proposal expiry must be 60 to 900 seconds"},
      {"isolate_endpoint", "r", 901, "response proposal expiry must be 60 to 900 seconds"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failure<ResponseValidationError>([&] {
                service_.propose(res_, "c1", row.type, "mac-1", row.rationale, kT0, row.seconds);
              }),
              row.message);
  }
  // A closed case and a case that does not exist give the same answer.
  add_case("closed", "t1", "closed");
  EXPECT_EQ(failure<ResponseNotFoundError>([&] { propose("mac-1", "closed"); }),
            "response case is unavailable");
  EXPECT_EQ(failure<ResponseNotFoundError>([&] { propose("mac-1", "c9"); }),
            "response case is unavailable");
  EXPECT_EQ(failure<ResponseNotFoundError>([&] { propose("mac-9"); }),
            "response target device is unavailable");  // another tenant's device
  // A revoked device row is still there, yet is refused like a foreign one.
  run("UPDATE devices SET status = 'revoked' WHERE device_id = 'mac-2'");
  EXPECT_EQ(failure<ResponseNotFoundError>([&] { propose("mac-2"); }),
            "response target device is unavailable");
  // None of the refusals above left an audit entry.
  EXPECT_EQ(audit_count(), 0);

  // The time is given with an offset: 11:00 at +02:00 is 09:00Z, and 120 seconds later is 09:02Z.
  // The rationale is padded to show that the trimmed text is stored.
  ResponseAction action = service_.propose(res_, "c1", "isolate_endpoint", "mac-1", "  contain ",
                                           at("2024-05-01T11:00:00+02:00"), 120);
  EXPECT_EQ(action.status, "proposed");
  EXPECT_EQ(action.rationale, "contain");
  EXPECT_EQ(action.proposed_by, "res");
  EXPECT_EQ(action.expires_at, at("2024-05-01T09:02:00Z"));
  EXPECT_EQ(action.dispatch_count, 0);
  EXPECT_TRUE(action.result_evidence.empty());
  // The payload has sorted keys and normalised UTC times. The rationale is not part of it.
  EXPECT_EQ(scalar("SELECT payload_json FROM audit_log"),
            "{\"action_type\":\"isolate_endpoint\",\"case_id\":\"c1\",\"expires_at\":"
            "\"2024-05-01T09:02:00.000000Z\",\"target_id\":\"mac-1\"}");
  // One live action per device, whoever proposes and on whichever case.
  EXPECT_EQ(failure<ResponseConflictError>(
                [&] { service_.propose(adm_, "c2", "release_endpoint", "mac-1", "r", kT0); }),
            "target device already has a live response action");
  // Once it has expired (recorded by a list past its deadline) a new one goes in.
  const Timestamp later = at("2024-05-01T09:02:00Z");
  // Listing also records expiry, even when a viewer asks. The time equals the deadline, so an
  // action is expired at that instant and not one step after it.
  EXPECT_EQ(service_.list_actions(vic_, later).front().status, "expired");
  EXPECT_EQ(propose("mac-1", "c2", later).status, "proposed");
  // The refused second proposal left no entry between these three.
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"response.proposed", "response.expired",
                                                       "response.proposed"}));
}

TEST_F(ResponseServiceTest, TwoPeopleAndTheirCurrentAuthority) {
  // An admin proposes because adm also has the right to approve. The refusals below can then only
  // come from the rule that needs a second person.
  ResponseAction action = service_.propose(adm_, "c1", "isolate_endpoint", "mac-1", "r", kT0);
  EXPECT_EQ(
      failure<HumanAuthorizationError>([&] { service_.approve(adm_, action.action_id, kT0); }),
      "response proposer cannot approve the action");
  EXPECT_EQ(
      failure<HumanAuthorizationError>([&] { service_.reject(adm_, action.action_id, "no", kT0); }),
      "response proposer cannot reject the action");
  EXPECT_EQ(
      failure<HumanAuthorizationError>([&] { service_.approve(ana_, action.action_id, kT0); }),
      "principal is not authorized for this operation");
  EXPECT_EQ(failure<ResponseNotFoundError>([&] { service_.approve(rod_, "missing", kT0); }),
            "response action is unavailable");
  // An admin of t2 gets the same answer as for an unknown id, so the reply does not tell that the
  // action exists.
  EXPECT_EQ(failure<ResponseNotFoundError>(
                [&] { service_.get(principal("oth", "admin", "t2"), action.action_id); }),
            "response action is unavailable");

  // A role changed after sign-in, or a revoked session, takes effect at once.
  run("UPDATE users SET role = 'analyst' WHERE user_id = 'rod'");
  // The rod_ object still says responder, so the check on the principal passes and it is the user
  // row that refuses.
  EXPECT_EQ(
      failure<HumanAuthorizationError>([&] { service_.approve(rod_, action.action_id, kT0); }),
      "administrator authority changed; sign in again");
  // The role is put back first, so the next refusal is due to the revoked session alone.
  run("UPDATE users SET role = 'responder' WHERE user_id = 'rod'");
  run("UPDATE sessions SET revoked_at = '2024-05-01T08:00:00.000000Z' WHERE user_id = 'rod'");
  EXPECT_EQ(
      failure<HumanAuthorizationError>([&] { service_.approve(rod_, action.action_id, kT0); }),
      "administrator authority changed; sign in again");
  // After all these refusals the action is still proposed, with no deliveries.
  EXPECT_EQ(status(action.action_id), "proposed/0");

  // Rod's session stays revoked, so res approves. The five microseconds set the approval time
  // apart from the proposal time.
  ResponseAction approved = service_.approve(res_, action.action_id, kT0.plus_micros(5));
  EXPECT_EQ(approved.status, "approved");
  EXPECT_EQ(approved.approved_by, "res");
  EXPECT_EQ(approved.approved_at, kT0.plus_micros(5));
  // The status is checked even for the same approver: repeating an approval is a conflict, not a
  // silent success.
  EXPECT_EQ(failure<ResponseConflictError>([&] { service_.approve(res_, action.action_id, kT0); }),
            "response action is not awaiting approval");
  EXPECT_EQ(
      failure<ResponseConflictError>([&] { service_.reject(res_, action.action_id, "late", kT0); }),
      "response action is not awaiting review");
  EXPECT_EQ(scalar("SELECT payload_json FROM audit_log WHERE action = 'response.approved'"),
            "{\"proposed_by\":\"adm\"}");

  // The approved action still occupies mac-1, so the second proposal goes to the other device.
  ResponseAction second = propose("mac-2");
  EXPECT_EQ(
      failure<ResponseValidationError>([&] { service_.reject(adm_, second.action_id, " ", kT0); }),
      "rejection reason must contain between 1 and 500 characters");
  ResponseAction rejected = service_.reject(adm_, second.action_id, " not needed ", kT0);
  EXPECT_EQ(rejected.status, "rejected");
  EXPECT_EQ(rejected.rejection_reason, "not needed");
  EXPECT_EQ(rejected.rejected_by, "adm");
  EXPECT_TRUE(audit_.verify("t1").valid);
}

TEST_F(ResponseServiceTest, DeadlinesAndClosedCases) {
  ASSERT_EQ(run("INSERT INTO dispositions (tenant_id, disposition_id, case_id, status, rationale,"
                " rule_version, created_by, created_at) VALUES ('t1', 'd1', 'c1', 'benign', 'r',"
                " 'v', 'ana', '2024-05-01T08:00:00.000000Z')"),
            "");
  // Both proposals are made while the case is open, since a closed case refuses new ones.
  ResponseAction first = propose("mac-1", "c1");
  ResponseAction second = propose("mac-2", "c1");
  run("UPDATE cases SET status = 'closed', version = version + 1 WHERE case_id = 'c1'");
  // Approving after the case closed records the expiry and reports it.
  EXPECT_EQ(failure<ResponseExpiredError>([&] { service_.approve(rod_, first.action_id, kT0); }),
            "response proposal expired before approval");
  // The expiry is kept although the call threw, so the service has to commit it before it reports
  // the error.
  EXPECT_EQ(status(first.action_id), "expired/0");
  EXPECT_EQ(scalar("SELECT payload_json FROM audit_log WHERE action = 'response.expired'"),
            "{\"previous_status\":\"proposed\",\"reason\":\"case_closed\"}");
  // The entry names the service as the actor, not rod, whose approval merely brought the expiry to
  // light.
  EXPECT_EQ(scalar("SELECT actor_type || ' ' || actor_id FROM audit_log"
                   " WHERE action = 'response.expired'"),
            "system standalone-response-governor");
  // Rejection looks only at the deadline.
  EXPECT_EQ(service_.reject(rod_, second.action_id, "case closed", kT0).status, "rejected");

  // The expired first action no longer holds mac-1. Sixty seconds is the shortest life allowed and
  // ends at 09:01:00Z.
  ResponseAction third = propose("mac-1", "c2", kT0, 60);
  const Timestamp deadline = at("2024-05-01T09:01:00Z");
  EXPECT_EQ(service_.get(vic_, third.action_id).status, "proposed");  // lazy expiry
  EXPECT_EQ(
      failure<ResponseExpiredError>([&] { service_.reject(rod_, third.action_id, "r", deadline); }),
      "response proposal expired before review");
  EXPECT_EQ(status(third.action_id), "expired/0");
  // The action is already expired here. Approval reports that again but must not record it a
  // second time.
  EXPECT_EQ(
      failure<ResponseExpiredError>([&] { service_.approve(rod_, third.action_id, deadline); }),
      "response proposal expired before approval");
  // One entry for the closed case and one for the deadline; the repeated approval added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'response.expired'"), 2);
}

// A dispatched action outlives the closing of its case: approve neither
// expires it nor reports an expiry, polls skip it, and its result still counts.
TEST_F(ResponseServiceTest, DispatchedActionSurvivesItsCaseClosing) {
  ResponseAction action = propose();
  service_.approve(rod_, action.action_id, kT0);
  ASSERT_EQ(poll(kT0).size(), 1u);
  run("INSERT INTO dispositions (tenant_id, disposition_id, case_id, status, rationale,"
      " rule_version, created_by, created_at) VALUES ('t1', 'd1', 'c1', 'benign', 'r', 'v', 'ana',"
      " '2024-05-01T08:00:00.000000Z')");
  run("UPDATE cases SET status = 'closed', version = version + 1 WHERE case_id = 'c1'");
  // The status is dispatched, so this is a plain conflict and not an expiry, although the case is
  // closed.
  EXPECT_EQ(failure<ResponseConflictError>([&] { service_.approve(rod_, action.action_id, kT0); }),
            "response action is not awaiting approval");
  EXPECT_TRUE(poll(kT0).empty());
  EXPECT_EQ(service_.list_actions(vic_, kT0).front().status, "dispatched");
  // The skipped poll did not count as a delivery.
  EXPECT_EQ(status(action.action_id), "dispatched/1");
  EXPECT_TRUE(report(action.action_id, kT0).changed);
  EXPECT_EQ(status(action.action_id), "succeeded/1");
  // An omitted evidence list is stored as an empty one.
  EXPECT_EQ(scalar("SELECT result_json FROM response_actions"),
            "{\"evidence\":[],\"status\":\"succeeded\",\"summary\":\"contained\"}");
}

// The schema allows one live action per device, so the batch bound and the
// order only show with that index dropped: at most 20 actions, by approval
// time and then action id, each dispatched by this poll.
TEST_F(ResponseServiceTest, PollBatchIsBoundedAndOrdered) {
  ASSERT_EQ(run("DROP INDEX idx_response_one_live_device"), "");
  // Higher ids get earlier approval times, so sorting by id alone would give a different order.
  // For i = 24 and 23 the minute is 10, for 22 and 21 it is 11, and i = 0 stands alone at 22.
  for (int i = 0; i < 25; ++i) {
    // Approval times repeat in pairs so the action id decides between them.
    const std::string approved =
        "2024-05-01T08:" + std::to_string(10 + (24 - i) / 2) + ":00.000000Z";
    char id[40];
    // The result has the shape of a UUID: 24 fixed characters and 12 digits, which fit the buffer
    // with the final zero.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    // The rows go in directly as approved, because the service refuses a second live action for a
    // device. They expire at 09:10, after the poll at 09:00, so the deadline does not remove them
    // from the batch.
    ASSERT_EQ(run(std::string("INSERT INTO response_actions (tenant_id, action_id, case_id,"
                              " action_type, target_type, target_id, rationale, risk_level,"
                              " status, proposed_by, proposed_at, approved_by, approved_at,"
                              " expires_at) VALUES ('t1', '") +
                  id +
                  "', 'c1', 'isolate_endpoint', 'device', 'mac-1', 'r', 'active',"
                  " 'approved', 'res', '2024-05-01T08:00:00.000000Z', 'rod', '" +
                  approved + "', '2024-05-01T09:10:00.000000Z')"),
              "");
  }
  // Reads the expected order before the poll changes the rows. The five left out are i = 0 to 4,
  // approved from 08:20 to 08:22.
  std::vector<std::string> expected =
      column("SELECT action_id FROM response_actions ORDER BY approved_at, action_id LIMIT 20");
  std::vector<std::string> delivered;
  for (const AgentResponseAction& action : poll(kT0)) delivered.push_back(action.action_id);
  EXPECT_EQ(delivered, expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM response_actions WHERE status = 'dispatched'"), 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'response.dispatched'"), 20);
}

TEST_F(ResponseServiceTest, PollDeliversAndRedeliversUpToTheConfiguredLimit) {
  ResponseAction action = propose();
  EXPECT_TRUE(poll(kT0).empty());  // not approved yet
  service_.approve(rod_, action.action_id, kT0);

  // Another device's id in the query: refused before any sweep.
  const Timestamp late = at("2024-05-01T09:05:00Z");
  // The request is signed with mac-1's credential but asks for mac-2. The time is the action's
  // deadline, so a sweep would have expired it; the status below shows that none ran.
  EXPECT_EQ(failure<DeviceActionBindingError>([&] { poll(late, "mac-2"); }),
            "collector action poll target does not match credential");
  EXPECT_EQ(status(action.action_id), "approved/0");

  // Five is the limit of a service built without one. The first delivery moves the action from
  // approved to dispatched, and the next four only raise the count.
  for (int delivery = 1; delivery <= 5; ++delivery) {
    std::vector<AgentResponseAction> actions = poll(kT0.plus_micros(delivery));
    ASSERT_EQ(actions.size(), 1u) << delivery;
    EXPECT_EQ(actions[0].action_id, action.action_id);
    EXPECT_EQ(actions[0].action_type, "isolate_endpoint");
    EXPECT_EQ(actions[0].target_type, "device");
    EXPECT_EQ(actions[0].target_id, "mac-1");
    EXPECT_EQ(actions[0].risk_level, "active");
    EXPECT_EQ(actions[0].rationale, "contain it");
    EXPECT_EQ(actions[0].expires_at, action.expires_at);
    EXPECT_EQ(status(action.action_id), "dispatched/" + std::to_string(delivery));
  }
  // The sixth poll gets nothing, but the action stays dispatched and can still take a result until
  // its deadline.
  EXPECT_TRUE(poll(kT0.plus_micros(6)).empty());
  EXPECT_TRUE(poll(kT0, "mac-2", "cred-2").empty());
  // The pattern covers both audit names: the first delivery is "dispatched", the later ones are
  // "dispatch_retried". The device is the actor, and the payload holds the count after that
  // delivery.
  EXPECT_EQ(
      column("SELECT action || ' ' || actor_type || ' ' || actor_id || ' ' || payload_json"
             " FROM audit_log WHERE action LIKE 'response.dispatch%' ORDER BY sequence"),
      (std::vector<std::string>{"response.dispatched device mac-1 {\"dispatch_count\":1}",
                                "response.dispatch_retried device mac-1 {\"dispatch_count\":2}",
                                "response.dispatch_retried device mac-1 {\"dispatch_count\":3}",
                                "response.dispatch_retried device mac-1 {\"dispatch_count\":4}",
                                "response.dispatch_retried device mac-1 {\"dispatch_count\":5}"}));

  // A service built for two deliveries stops after two.
  StandaloneResponseService twice(database_, authority_, audit_, authenticator_, 2);
  ResponseAction other = propose("mac-2", "c2");
  service_.approve(rod_, other.action_id, kT0);
  EXPECT_EQ(poll(kT0, "mac-2", "cred-2", &twice).size(), 1u);
  EXPECT_EQ(poll(kT0, "mac-2", "cred-2", &twice).size(), 1u);
  EXPECT_TRUE(poll(kT0, "mac-2", "cred-2", &twice).empty());
  EXPECT_EQ(status(other.action_id), "dispatched/2");

  // At the deadline the poll's own sweep ends the dispatched action.
  EXPECT_TRUE(poll(action.expires_at).empty());
  // Using up its deliveries did not end the action earlier; the deadline does, and the count stays
  // as it was.
  EXPECT_EQ(status(action.action_id), "expired/5");
}

TEST_F(ResponseServiceTest, DeviceResults) {
  ResponseAction action = propose();
  // The action is only proposed here. A result is accepted after a delivery, not before.
  EXPECT_EQ(failure<ResponseConflictError>([&] { report(action.action_id, kT0); }),
            "response action was not dispatched");
  service_.approve(rod_, action.action_id, kT0);
  // This delivery moves the action to dispatched, which the input checks and the accepted result
  // below build on.
  poll(kT0);

  struct Row {
    std::string status, summary;
    std::optional<std::vector<std::string>> evidence;
    std::string message;
  };
  // One fault per row. A summary or evidence item of spaces is empty once trimmed. The sizes are
  // 501 characters for the summary, 21 evidence items, and 257 characters in a single item.
  const Row rows[] = {
      {"done", "s", std::nullopt, "response result status is invalid"},
      {"failed", "  ", std::nullopt,
       "response result summary must contain between 1 and 500 characters"},
      {"failed", std::string(501, 's'), std::nullopt,
       "response result summary must contain between 1 and 500 characters"},
      {"failed", "s", std::vector<std::string>(21, "e"),
       "response evidence is outside the bounded contract"},
      {"failed", "s", std::vector<std::string>{"ok", "   "},
       "response evidence is outside the bounded contract"},
      {"failed", "s", std::vector<std::string>{std::string(257, 'e')},
       "response evidence is outside the bounded contract"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failure<ResponseValidationError>(
                  [&] { report(action.action_id, kT0, row.status, row.summary, row.evidence); }),
              row.message);
  }
  // The signature is valid for cred-2, but that credential belongs to mac-2 and the action targets
  // mac-1.
  EXPECT_EQ(failure<DeviceActionBindingError>(
                [&] { report(action.action_id, kT0, "succeeded", "s", std::nullopt, "cred-2"); }),
            "collector result does not match the response target");
  EXPECT_EQ(
      failure<ResponseNotFoundError>([&] { report("00000000-0000-4000-8000-000000000000", kT0); }),
      "response action is unavailable");
  // A refused report does not use up the action, so the device can still send a correct one.
  EXPECT_EQ(status(action.action_id), "dispatched/1");

  // The padding shows that evidence items are trimmed before they are stored.
  const std::vector<std::string> evidence{" pf anchor loaded ", "rules: 3"};
  ResponseResult first = report(action.action_id, kT0, "succeeded", " isolated ", evidence);
  EXPECT_EQ(first.status, "succeeded");
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(scalar("SELECT result_json FROM response_actions"),
            "{\"evidence\":[\"pf anchor loaded\",\"rules: 3\"],\"status\":\"succeeded\","
            "\"summary\":\"isolated\"}");
  // A device may send its result twice. The padding differs, but after trimming the result equals
  // the stored one, so the call succeeds and reports no change.
  ResponseResult again = report(action.action_id, kT0, "succeeded", "isolated",
                                std::vector<std::string>{"pf anchor loaded", "rules: 3 "});
  EXPECT_FALSE(again.changed);
  // A finished action keeps its first result; a different one is a conflict.
  EXPECT_EQ(failure<ResponseConflictError>([&] { report(action.action_id, kT0, "failed", "x"); }),
            "response action already has a different result");
  ResponseAction done = service_.get(vic_, action.action_id);
  EXPECT_EQ(done.result_summary, "isolated");
  EXPECT_EQ(done.result_evidence, (std::vector<std::string>{"pf anchor loaded", "rules: 3"}));
  EXPECT_EQ(done.completed_at, kT0);
  // The status is left out of the payload because the audit action already names it.
  EXPECT_EQ(scalar("SELECT payload_json FROM audit_log WHERE action = 'response.succeeded'"),
            "{\"evidence\":[\"pf anchor loaded\",\"rules: 3\"],\"summary\":\"isolated\"}");

  // A result after the deadline expires the action instead; an omitted
  // evidence list is an empty one.
  ResponseAction late = propose("mac-1", "c2");
  service_.approve(rod_, late.action_id, kT0);
  poll(kT0);
  // The report arrives exactly at the deadline, which already counts as too late.
  EXPECT_EQ(failure<ResponseExpiredError>([&] { report(late.action_id, late.expires_at); }),
            "response action expired before its result arrived");
  EXPECT_EQ(status(late.action_id), "expired/1");
  EXPECT_TRUE(audit_.verify("t1").valid);
}

// Two responders approve one action at the same moment from two threads,
// each with its own connection to the one file: exactly one approval lands
// and the other is refused as a conflict, whichever order the write lock
// gives them.
TEST_F(ResponseServiceTest, ConcurrentApprovalsLeaveOneApproval) {
  // Several rounds, since a single one may happen to run the two approvals one after the other.
  for (int round = 0; round < 6; ++round) {
    const std::string device = round % 2 ? "mac-1" : "mac-2";
    // Rounds are 1000 seconds apart and a proposal lives 300, so their lifetimes never overlap.
    // The last round starts at 10:23:20Z, well inside the sessions' validity.
    const Timestamp now = kT0.plus_micros(round * 1'000'000'000LL);
    ResponseAction action = propose(device, "c1", now);
    std::atomic<int> ready{0};
    std::string outcome[2];
    std::thread threads[2];
    // Res proposed the action, so both approvers are allowed, and a refusal can only come from the
    // race.
    const identity::SessionPrincipal* approvers[2] = {&rod_, &adm_};
    for (int i = 0; i < 2; ++i) {
      // The index is copied because the loop goes on changing it. The other captures are
      // references, which stay valid because both threads are joined inside the round.
      threads[i] = std::thread([&, i] {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        // The text is "<no error>" when the approval went through. Each thread writes only its own
        // element, so the array needs no lock.
        outcome[i] = failure<ResponseConflictError>(
            [&] { service_.approve(*approvers[i], action.action_id, now); });
      });
    }
    // The outcomes may be read only after both threads have ended.
    for (auto& thread : threads) thread.join();
    const int approved = (outcome[0] == "<no error>") + (outcome[1] == "<no error>");
    EXPECT_EQ(approved, 1) << outcome[0] << " / " << outcome[1];
    // The loser either finds the action already approved or sees its conditional update match no
    // row; both are correct refusals.
    const std::string loser = outcome[0] == "<no error>" ? outcome[1] : outcome[0];
    EXPECT_TRUE(loser == "response action is not awaiting approval" ||
                loser == "response approval lost an atomic race")
        << loser;
    // The losing approval must not leave an audit entry either.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'response.approved'"
                    " AND resource_id = '" +
                    action.action_id + "'"),
              1);
    // The deadline clears the device for a later round.
    EXPECT_EQ(failure<ResponseExpiredError>(
                  [&] { service_.approve(rod_, action.action_id, action.expires_at); }),
              "response proposal expired before approval");
  }
  EXPECT_TRUE(audit_.verify("t1").valid);
}

// Under the write lock two reviewers cannot both see a proposed action, so a
// conditional update that matches nothing is a lost race only in principle.
// A trigger that silently skips the update stands in for the other writer:
// each path reports its race, and nothing of it is written.
TEST_F(ResponseServiceTest, ConditionalUpdatesThatMatchNothingAreLostRaces) {
  // RAISE(IGNORE) drops the update of the row without an error, so the service sees a statement
  // that ran but changed nothing. The trigger fires for the given target status, and for any rise
  // in the delivery count. An earlier trigger is dropped first, so calls can follow one another.
  auto skip = [&](const std::string& target) {
    ASSERT_EQ(run("DROP TRIGGER IF EXISTS lose_race"), "");
    ASSERT_EQ(run("CREATE TRIGGER lose_race BEFORE UPDATE ON response_actions WHEN NEW.status = '" +
                  target +
                  "' OR NEW.dispatch_count > OLD.dispatch_count BEGIN"
                  " SELECT RAISE(IGNORE); END"),
              "");
  };
  auto unskip = [&] { ASSERT_EQ(run("DROP TRIGGER lose_race"), ""); };
  ResponseAction first = propose();
  // Taken after the proposal, so it already includes that entry and only the lost races could add
  // to it.
  const int64_t entries = audit_count();
  skip("approved");
  EXPECT_EQ(failure<ResponseConflictError>([&] { service_.approve(rod_, first.action_id, kT0); }),
            "response approval lost an atomic race");
  skip("rejected");
  EXPECT_EQ(
      failure<ResponseConflictError>([&] { service_.reject(rod_, first.action_id, "no", kT0); }),
      "response rejection lost an atomic race");
  EXPECT_EQ(status(first.action_id), "proposed/0");
  EXPECT_EQ(audit_count(), entries);
  unskip();
  // With the trigger gone the same approval works, which brings the action to the state the
  // dispatch race needs.
  service_.approve(rod_, first.action_id, kT0);
  skip("dispatched");
  EXPECT_EQ(failure<ResponseConflictError>([&] { poll(kT0); }),
            "response dispatch lost an atomic race");
  // Neither the status nor the delivery count moved, so the approved action can still be
  // delivered.
  EXPECT_EQ(status(first.action_id), "approved/0");
  unskip();
  // A real delivery, because the result path accepts only a dispatched action.
  poll(kT0);
  skip("succeeded");
  EXPECT_EQ(failure<ResponseConflictError>([&] { report(first.action_id, kT0); }),
            "response result lost an atomic race");
  // The lost result leaves the action dispatched, with its one delivery still counted.
  EXPECT_EQ(status(first.action_id), "dispatched/1");
  unskip();
  EXPECT_TRUE(audit_.verify("t1").valid);
}

// Random work of three people and two devices over a simulated hour. After
// every operation, whatever it answered: each action moved only along the
// state table, deliveries never exceed the limit, approvers and rejecters
// were never the proposer, and every change (a new action, a new status, one
// more delivery) was audited exactly once. The chain verifies at the end.
TEST_F(ResponseServiceTest, RandomGovernanceKeepsTheStateTable) {
  // Pairs of old and new status. Rejected, expired, succeeded and failed never appear on the left,
  // so they are final. Once approved, an action cannot be rejected, and it must be dispatched
  // before it can succeed or fail.
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"proposed", "approved"},   {"proposed", "rejected"}, {"proposed", "expired"},
      {"approved", "dispatched"}, {"approved", "expired"},  {"dispatched", "succeeded"},
      {"dispatched", "failed"},   {"dispatched", "expired"}};
  std::map<std::string, std::pair<std::string, int64_t>> seen;  // action -> status, deliveries
  // Reads the state straight from the table and not through the service, whose list call could
  // itself expire actions. A row such as "x|approved|0" is cut at its first and last bar.
  auto snapshot = [&] {
    std::map<std::string, std::pair<std::string, int64_t>> now;
    for (const std::string& row : column(
             "SELECT action_id || '|' || status || '|' || dispatch_count FROM response_actions")) {
      const size_t a = row.find('|'), b = row.rfind('|');
      now[row.substr(0, a)] = {row.substr(a + 1, b - a - 1), std::stoll(row.substr(b + 1))};
    }
    return now;
  };
  const identity::SessionPrincipal* people[] = {&res_, &rod_, &adm_};
  const std::string devices[] = {"mac-1", "mac-2"};
  const std::string credentials[] = {"cred-1", "cred-2"};
  // A fixed seed keeps a failure repeatable; the messages name the step at which it happened.
  std::mt19937 random(7);
  Timestamp now = kT0;
  // Starts at zero because the fixture's set-up writes no audit entries. The loop below adds what
  // each observed change should have cost.
  int64_t expected_entries = 0;
  for (int step = 0; step < 300; ++step) {
    // Moves on by 1 to 40 seconds. Even 300 steps of 40 seconds end at 12:20Z, before the sessions
    // expire at midnight, so sessions never cause a refusal.
    now = now.plus_micros(int64_t{1 + static_cast<int>(random() % 40)} * 1'000'000);
    const auto& person = *people[random() % 3];
    const int d = random() % 2;
    const auto before = snapshot();
    // Mostly the newest action of the chosen device, so that whole lives
    // (proposal, approval, delivery, result) happen often.
    const std::vector<std::string> ids =
        column(random() % 4 ? "SELECT action_id FROM response_actions WHERE target_id = '" +
                                  devices[d] + "' ORDER BY proposed_at DESC LIMIT 1"
                            : std::string("SELECT action_id FROM response_actions"));
    // Before the first proposal there is no id to choose, so an unknown one is used and the calls
    // run into their not-found path.
    const std::string some =
        ids.empty() ? "00000000-0000-4000-8000-000000000000" : ids[random() % ids.size()];
    try {
      switch (random() % 6) {
        case 0:
          // The life is 60 to 259 seconds, inside the allowed range but short enough for actions
          // to expire during the run.
          service_.propose(person, random() % 4 ? "c1" : "c2", "isolate_endpoint", devices[d], "r",
                           now, 60 + random() % 200);
          break;
        case 1:
          service_.approve(person, some, now);
          break;
        case 2:
          service_.reject(person, some, "no", now);
          break;
        case 3:
          poll(now, devices[d], credentials[d]);
          break;
        case 4:
          // The chosen action may belong to the other device, in which case the report is refused
          // for its credential.
          report(some, now, random() % 2 ? "succeeded" : "failed", "done", std::nullopt,
                 credentials[d]);
          break;
        default:
          service_.list_actions(vic_, now, 50);
      }
    } catch (const ResponseGovernanceError&) {
    } catch (const HumanAuthorizationError&) {
    }
    const auto after = snapshot();
    // Several actions can change in one step, for instance when a sweep expires them, so the whole
    // table is compared and not just the chosen action.
    for (const auto& [id, state] : after) {
      auto old = before.find(id);
      if (old == before.end()) {
        // Whatever else happened in the step, an action that was not there before must start as
        // proposed.
        ASSERT_EQ(state.first, "proposed") << "step " << step;
        ++expected_entries;
        continue;
      }
      // A first delivery changes both status and count but writes one entry, so the count is
      // looked at only when the status stayed the same. For example, approved/0 to dispatched/1
      // adds one, and dispatched/1 to dispatched/2 adds one.
      if (old->second.first != state.first) {
        ASSERT_TRUE(allowed.count({old->second.first, state.first}))
            << old->second.first << " -> " << state.first << " at step " << step;
        ++expected_entries;
      } else if (state.second != old->second.second) {
        ASSERT_EQ(state.second, old->second.second + 1) << "step " << step;
        ++expected_entries;
      }
      // Five is the default delivery limit of the fixture's service.
      ASSERT_LE(state.second, 5);
    }
    // Compared at each step, so a missing or doubled entry shows up at the operation that caused
    // it.
    ASSERT_EQ(audit_count(), expected_entries) << "step " << step;
  }
  // Where nobody approved or rejected, the column is NULL and the comparison is not true, so such
  // rows are not counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM response_actions WHERE approved_by = proposed_by"
                  " OR rejected_by = proposed_by"),
            0);
  // Guards against an empty success: the run must really have reached these final states, or the
  // checks above would have had little to look at.
  for (const char* status : {"rejected", "expired"}) {
    EXPECT_GT(
        count(std::string("SELECT COUNT(*) FROM response_actions WHERE status = '") + status + "'"),
        0)
        << status;
  }
  EXPECT_GT(count("SELECT COUNT(*) FROM response_actions WHERE status IN ('succeeded', 'failed')"),
            0);
  EXPECT_TRUE(audit_.verify("t1").valid);
}

}  // namespace
}  // namespace varnholt::investigation
