// The schema's triggers, checks and partial indexes, exercised with plain SQL
// as any writer of the database would.
#include <gtest/gtest.h>

#include "data_test_support.h"

namespace varnholt::appliance {
namespace {

// Fixed-width UTC text sorts in time order even as a plain string. The tests below use it as the
// moment of creation and place later times around it.
constexpr const char* kT0 = "2024-05-01T09:00:00.000000Z";

// Seeds tenant t1, case c1 and two users. Two are needed because alice proposes each response
// action, and approving or rejecting one takes somebody else, here bob. Statements go through
// run(), which gives back the error text, or an empty string on success.
class SchemaTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    database_.initialize();
    ok("INSERT INTO tenants VALUES ('t1', 't1', 'T', 'active', '2024-05-01T09:00:00.000000Z')");
    for (const char* user : {"alice", "bob"}) {
      ok(std::string("INSERT INTO users VALUES ('t1', '") + user + "', '" + user +
         "@x', 'A', 'responder', 'active', '2024-05-01T09:00:00.000000Z')");
    }
    ok("INSERT INTO cases (tenant_id, case_id, title, priority, status, opened_at, updated_at) "
       "VALUES ('t1', 'c1', 'Case', 'low', 'open', '2024-05-01T09:00:00.000000Z', "
       "'2024-05-01T09:00:00.000000Z')");
  }

  // For setup statements that must succeed. A failed ASSERT returns from this helper only, so the
  // calling test carries on, and later failures may just follow from the first one.
  void ok(const std::string& sql) { ASSERT_EQ(run(sql), "") << sql; }

  // Moves case c1 to `status` with the version raised by one.
  std::string move_case(const std::string& status) {
    // Status and version change in one statement, because a status change that does not raise the
    // version by exactly one is refused.
    return run("UPDATE cases SET status = '" + status +
               "', version = version + 1 WHERE case_id = 'c1'");
  }

  // Adds a verdict for the given investigation cycle. It is benign and leaves the false-positive
  // reason NULL, the combination the schema accepts for that status.
  void add_disposition(const std::string& id, int cycle) {
    ok("INSERT INTO dispositions (tenant_id, disposition_id, case_id, status, rationale, "
       "rule_version, created_by, "
       "created_at, investigation_cycle) VALUES ('t1', '" +
       id + "', 'c1', 'benign', 'r', '1', 'alice', '" + kT0 + "', " + std::to_string(cycle) + ")");
  }

  // The action is proposed by alice at 09:00 and expires at 10:00, so tests choose approval times
  // against that one-hour window. Passing another status inserts the row directly in that state.
  void add_action(const std::string& id, const std::string& target,
                  const std::string& status = "proposed") {
    ok("INSERT INTO response_actions (tenant_id, action_id, case_id, action_type, target_type, "
       "target_id, rationale, "
       "risk_level, status, proposed_by, proposed_at, expires_at) VALUES ('t1', '" +
       id +
       "', 'c1', 'contain', "
       "'device', '" +
       target + "', 'why', 'active', '" + status + "', 'alice', '" + kT0 +
       "', '2024-05-01T10:00:00.000000Z')");
  }
};

TEST_F(SchemaTest, CaseStatusFollowsItsStateMachine) {
  // Writing the status the case already has is refused too, although the version is raised
  // correctly.
  EXPECT_EQ(move_case("open"), "invalid case status transition");
  EXPECT_EQ(move_case("contained"), "invalid case status transition");
  // Here the transition itself is allowed, so the version is the only fault: first it is not
  // raised, then it is raised by two.
  EXPECT_EQ(run("UPDATE cases SET status = 'investigating' WHERE case_id = 'c1'"),
            "case status transition must increment version");
  EXPECT_EQ(
      run("UPDATE cases SET status = 'investigating', version = version + 2 WHERE case_id = 'c1'"),
      "case status transition must increment version");
  EXPECT_EQ(move_case("investigating"), "");
  EXPECT_EQ(move_case("contained"), "");
  EXPECT_EQ(move_case("closed"), "case cannot close without a current-cycle disposition");
  add_disposition("d1", 1);
  EXPECT_EQ(move_case("closed"), "");
  // A closed case cannot go straight back to investigating; it has to be opened again first.
  EXPECT_EQ(move_case("investigating"), "invalid case status transition");
  EXPECT_EQ(move_case("open"), "");
  // Reopened for a second cycle: the first cycle's verdict no longer closes it.
  ok("UPDATE cases SET investigation_cycle = 2 WHERE case_id = 'c1'");
  // An open case may close directly. The complaint is about the missing verdict, not the
  // transition, and the same move succeeds once d2 exists for cycle 2.
  EXPECT_EQ(move_case("closed"), "case cannot close without a current-cycle disposition");
  add_disposition("d2", 2);
  EXPECT_EQ(move_case("closed"), "");
  // Five accepted moves (investigating, contained, closed, open, closed) take the version from 1
  // to 6. Refused updates leave it alone, and so does raising the investigation cycle.
  EXPECT_EQ(scalar("SELECT version FROM cases WHERE case_id = 'c1'"), "6");
}

// The reason and the status must agree both ways: a false positive needs a reason that is more
// than spaces, and a benign verdict must have none.
TEST_F(SchemaTest, FalsePositiveDispositionsNeedExactlyAReason) {
  struct Case {
    const char* status;
    const char* reason;
    bool accepted;
  };
  for (const Case& c :
       {Case{"false_positive", "NULL", false}, Case{"false_positive", "'   '", false},
        Case{"false_positive", "'known scanner'", true}, Case{"benign", "'why'", false},
        Case{"benign", "NULL", true}}) {
    SCOPED_TRACE(std::string(c.status) + " " + c.reason);
    // The reason is pasted in as raw SQL, which is why the table above carries its own quotes and
    // can say NULL. A random id keeps the accepted rows from colliding.
    std::string error =
        run(std::string("INSERT INTO dispositions (tenant_id, disposition_id, case_id, status, "
                        "rationale, rule_version, created_by, created_at, false_positive_reason) "
                        "VALUES ('t1', hex(randomblob(8)), 'c1', '") +
            c.status + "', 'r', '1', 'alice', '" + kT0 + "', " + c.reason + ")");
    EXPECT_EQ(error, c.accepted ? "" : "false-positive reason does not match disposition");
  }
}

// SQLite triggers fire once per affected row, so every table needs a row first. On an empty table
// the UPDATE and DELETE would succeed without reaching the trigger.
TEST_F(SchemaTest, AppendOnlyTablesRefuseUpdateAndDelete) {
  ok(std::string(
         "INSERT INTO audit_log (audit_id, tenant_id, action, actor_type, actor_id, resource_type, "
         "resource_id, payload_json, integrity_hmac, created_at) VALUES ('a1', 't1', 'x', 'user', "
         "'alice', "
         "'case', 'c1', '{}', 'h', '") +
     kT0 + "')");
  ok(std::string("INSERT INTO audit_checkpoints VALUES ('k1', 't1', 1, 'h', 's', '") + kT0 + "')");
  ok(std::string("INSERT INTO case_activity VALUES ('t1', 'act1', 'c1', 'note', 'alice', '{}', '") +
     kT0 + "')");
  add_disposition("d1", 1);
  ok(std::string("INSERT INTO retention_runs VALUES ('t1', 'r1', '") + kT0 + "', 0, 0, 'alice', '" +
     kT0 + "')");
  struct Case {
    const char* table;
    const char* message;
  };
  for (const Case& c : {Case{"audit_log", "audit_log is append-only"},
                        Case{"audit_checkpoints", "audit_checkpoints is append-only"},
                        Case{"case_activity", "case_activity is append-only"},
                        Case{"dispositions", "dispositions is append-only"},
                        Case{"retention_runs", "retention runs are append-only"}}) {
    SCOPED_TRACE(c.table);
    // Assigning the column to itself changes no value, so the refusal is for the update as such
    // and no other constraint can be the cause.
    EXPECT_EQ(run(std::string("UPDATE ") + c.table + " SET tenant_id = tenant_id"), c.message);
    EXPECT_EQ(run(std::string("DELETE FROM ") + c.table), c.message);
  }
}

// Takes one action from proposed through approved and dispatched to succeeded, trying the
// forbidden variants at each stage before the valid step. The order matters, since each accepted
// update is the starting state for the next checks.
TEST_F(SchemaTest, ResponseActionsNeedAnIndependentHumanAndStayFinal) {
  add_action("a1", "mac-1");
  const std::string approve = "UPDATE response_actions SET status = 'approved', ";
  // The time is within the window, so the only fault is that alice approves her own proposal.
  EXPECT_EQ(run(approve + "approved_by = 'alice', approved_at = '2024-05-01T09:10:00.000000Z' "
                          "WHERE action_id = 'a1'"),
            "response approval requires an independent human");
  // The approver is now independent, but the approval falls exactly on the expiry time. The limit
  // is exclusive: 10:00:00.000000 is refused here, while 09:59:59.999999 is accepted further down.
  EXPECT_EQ(run(approve + "approved_by = 'bob', approved_at = '2024-05-01T10:00:00.000000Z' WHERE "
                          "action_id = 'a1'"),
            "response approval requires an independent human");
  // An approver without an approval time is refused with the same message.
  EXPECT_EQ(run(approve + "approved_by = 'bob' WHERE action_id = 'a1'"),
            "response approval requires an independent human");
  // A proposed action cannot skip approval. The check asks only for some error, so it does not
  // depend on which rule objects first.
  EXPECT_NE(run("UPDATE response_actions SET status = 'dispatched', dispatched_at = "
                "'2024-05-01T09:10:00.000000Z', "
                "dispatch_count = 1 WHERE action_id = 'a1'"),
            "");
  EXPECT_EQ(run("UPDATE response_actions SET rationale = 'other' WHERE action_id = 'a1'"),
            "response action identity is immutable");
  EXPECT_EQ(run(approve + "approved_by = 'bob', approved_at = '2024-05-01T09:59:59.999999Z' WHERE "
                          "action_id = 'a1'"),
            "");
  EXPECT_EQ(run("UPDATE response_actions SET status = 'approved' WHERE action_id = 'a1'"),
            "invalid response action transition");
  // The first dispatch must set the count to one; jumping to two is refused even though approved
  // to dispatched is a valid transition.
  EXPECT_EQ(run("UPDATE response_actions SET status = 'dispatched', dispatched_at = "
                "'2024-05-01T09:20:00.000000Z', "
                "dispatch_count = 2 WHERE action_id = 'a1'"),
            "response dispatch is invalid");
  EXPECT_EQ(run("UPDATE response_actions SET status = 'dispatched', dispatched_at = "
                "'2024-05-01T09:20:00.000000Z', "
                "dispatch_count = 1 WHERE action_id = 'a1'"),
            "");
  // Ends just before the device value, so the two attempts below differ only in the device that
  // reports the result. The action targets mac-1, so a result from mac-2 is refused.
  const std::string finish =
      "UPDATE response_actions SET status = 'succeeded', result_json = '{}', completed_at = "
      "'2024-05-01T09:30:00.000000Z', result_device_id = ";
  EXPECT_EQ(run(finish + "'mac-2' WHERE action_id = 'a1'"),
            "response result is not bound to the target device");
  EXPECT_EQ(run(finish + "'mac-1' WHERE action_id = 'a1'"), "");
  // Once the action has succeeded, even its result can no longer be replaced.
  EXPECT_EQ(run("UPDATE response_actions SET result_json = '[]' WHERE action_id = 'a1'"),
            "terminal response action is immutable");
  EXPECT_EQ(run("DELETE FROM response_actions"), "response actions are append-only");
}

TEST_F(SchemaTest, RejectionNeedsAnotherPersonAndAReason) {
  add_action("a1", "mac-1");
  const std::string reject =
      "UPDATE response_actions SET status = 'rejected', rejected_at = "
      "'2024-05-01T09:10:00.000000Z', ";
  // One message covers both faults: alice rejecting her own proposal with a reason, and bob
  // rejecting with a reason made of spaces.
  const char* message = "response rejection requires an independent human and reason";
  EXPECT_EQ(run(reject + "rejected_by = 'alice', rejection_reason = 'no' WHERE action_id = 'a1'"),
            message);
  EXPECT_EQ(run(reject + "rejected_by = 'bob', rejection_reason = '  ' WHERE action_id = 'a1'"),
            message);
  EXPECT_EQ(run(reject + "rejected_by = 'bob', rejection_reason = 'no' WHERE action_id = 'a1'"),
            "");
}

TEST_F(SchemaTest, OneLiveResponseActionPerDevice) {
  add_action("a1", "mac-1");
  // The existing action is only proposed and the new one is approved, so the limit holds across
  // different live statuses, not just between equal ones. Written out because add_action expects
  // success.
  EXPECT_NE(run("INSERT INTO response_actions (tenant_id, action_id, case_id, action_type, "
                "target_type, target_id, "
                "rationale, risk_level, status, proposed_by, proposed_at, expires_at) VALUES "
                "('t1', 'a2', 'c1', "
                "'contain', 'device', 'mac-1', 'why', 'active', 'approved', 'alice', "
                "'2024-05-01T09:00:00.000000Z', "
                "'2024-05-01T10:00:00.000000Z')"),
            "");
  add_action("a3", "mac-2");
  // Expiry ends the claim on mac-1, so a4 can be added for the same device while a1 stays in the
  // table.
  ok("UPDATE response_actions SET status = 'expired' WHERE action_id = 'a1'");
  add_action("a4", "mac-1");
}

TEST_F(SchemaTest, CredentialRotationsKeepIdentityAndForwardStatus) {
  ok("INSERT INTO devices (tenant_id, device_id, display_name, platform, status) VALUES ('t1', "
     "'d1', 'M', 'macos', "
     "'active')");
  // The rotation below names both credentials, one as predecessor and one as replacement, so they
  // are inserted first.
  for (const char* id : {"old", "new"}) {
    ok(std::string("INSERT INTO device_credentials (credential_id, tenant_id, device_id, name, "
                   "secret_ciphertext, "
                   "secret_iv, created_at, expires_at) VALUES ('") +
       id + "', 't1', 'd1', 'n', 'x', 'y', '" + kT0 + "', '" + kT0 + "')");
  }
  ok(std::string(
         "INSERT INTO device_credential_rotations (rotation_id, tenant_id, device_id, "
         "predecessor_credential_id, replacement_credential_id, status, created_by, created_at, "
         "delivery_expires_at) VALUES ('r1', 't1', 'd1', 'old', 'new', 'pending', 'alice', '") +
     kT0 + "', '" + kT0 + "')");
  EXPECT_NE(
      run("UPDATE device_credential_rotations SET status = 'delivered' WHERE rotation_id = 'r1'"),
      "")
      << "a delivered rotation needs its envelope";
  // Acknowledgement cannot come straight from pending; the rotation must have been delivered
  // before.
  EXPECT_EQ(run("UPDATE device_credential_rotations SET status = 'acknowledged' WHERE rotation_id "
                "= 'r1'"),
            "invalid device credential rotation transition");
  EXPECT_EQ(
      run("UPDATE device_credential_rotations SET status = 'delivered', envelope_ciphertext = 'c', "
          "envelope_iv = 'i', delivery_count = 1 WHERE rotation_id = 'r1'"),
      "");
  // Delivering again is allowed: the status stays the same, the envelope is kept and the count
  // goes from 1 to 2.
  EXPECT_EQ(run("UPDATE device_credential_rotations SET status = 'delivered', delivery_count = 2 "
                "WHERE rotation_id = 'r1'"),
            "");
  EXPECT_EQ(
      run("UPDATE device_credential_rotations SET created_by = 'bob' WHERE rotation_id = 'r1'"),
      "device credential rotation identity is immutable");
  // The envelope is cleared along with the status, so the row would be a proper pending one and
  // only the backward step is at fault.
  EXPECT_EQ(
      run("UPDATE device_credential_rotations SET status = 'pending', envelope_ciphertext = NULL, "
          "envelope_iv = NULL WHERE rotation_id = 'r1'"),
      "invalid device credential rotation transition");
  EXPECT_EQ(run("DELETE FROM device_credential_rotations"),
            "device credential rotations are append-only");
}

TEST_F(SchemaTest, InvitesKeepTheirIdentity) {
  ok(std::string(
         "INSERT INTO human_invites (invite_id, tenant_id, token_hash, email, display_name, role, "
         "created_by, created_at, expires_at) VALUES ('i1', 't1', 'h', 'c@x', 'C', 'admin', "
         "'alice', '") +
     kT0 + "', '" + kT0 + "')");
  // Consuming an invite is an ordinary update and must stay possible; what is frozen is what the
  // invite grants, such as the role tried next.
  EXPECT_EQ(run("UPDATE human_invites SET consumed_at = '2024-05-01T09:01:00.000000Z' WHERE "
                "invite_id = 'i1'"),
            "");
  EXPECT_EQ(run("UPDATE human_invites SET role = 'responder' WHERE invite_id = 'i1'"),
            "human invite identity is immutable");
  EXPECT_EQ(run("DELETE FROM human_invites"), "human invites are append-only");
}

TEST_F(SchemaTest, OwnerProjectionsCannotSignIn) {
  ok("INSERT INTO tenants VALUES ('t2', 't2', 'T2', 'active', '2024-05-01T09:00:00.000000Z')");
  ok("INSERT INTO users VALUES ('t2', 'alice', 'alice@x', 'A', 'admin', 'active', "
     "'2024-05-01T09:00:00.000000Z')");
  // Marks alice in t2 as a projection of her membership in t1. From here on that t2 user can
  // receive neither a recovery code nor a passkey.
  ok("INSERT INTO owner_memberships VALUES ('t2', 'alice', 't1')");
  EXPECT_EQ(run(std::string("INSERT INTO recovery_codes VALUES ('t2', 'alice', 'h', '") + kT0 +
                "', NULL)"),
            "owner projections cannot become login identities");
  EXPECT_EQ(
      run(std::string(
              "INSERT INTO passkey_credentials (tenant_id, user_id, credential_id, public_key, "
              "sign_count, label, created_at) VALUES ('t2', 'alice', 'k', x'00', 0, 'l', '") +
          kT0 + "')"),
      "owner projections cannot become login identities");
  // The same user id in t1 still gets a recovery code, so the rule must look at the tenant and not
  // at the user id alone.
  EXPECT_EQ(run(std::string("INSERT INTO recovery_codes VALUES ('t1', 'alice', 'h', '") + kT0 +
                "', NULL)"),
            "");
}

TEST_F(SchemaTest, EventsMayOnlyNameDevicesOfTheirTenant) {
  const std::string insert =
      "INSERT INTO events (tenant_id, event_id, event_type, occurred_at, received_at, actor, "
      "device_id, "
      "payload_json, payload_sha256) VALUES ('t1', ";
  // A NULL device satisfies the foreign key, so events without a device are accepted.
  EXPECT_EQ(run(insert + "'e1', 'x', '" + kT0 + "', '" + kT0 + "', 'a', NULL, '{}', 'h')"), "");
  // No device called ghost exists. The text is SQLite's own and appears only when foreign key
  // enforcement is on for the connection, so this also guards that setting.
  EXPECT_EQ(run(insert + "'e2', 'x', '" + kT0 + "', '" + kT0 + "', 'a', 'ghost', '{}', 'h')"),
            "FOREIGN KEY constraint failed");
}

TEST_F(SchemaTest, IndexesAndTriggersExistUnderTheirNames) {
  // Leaves out the indexes SQLite creates by itself for primary keys and unique constraints, since
  // their number follows the table definitions.
  auto names = column(
      "SELECT name FROM sqlite_master WHERE type IN ('index', 'trigger') AND name NOT LIKE "
      "'sqlite_autoindex%' ORDER BY name");
  // Adding or dropping an index or trigger means changing this number. A rename would keep the
  // total at 70, which is why selected names are also looked up below.
  EXPECT_EQ(names.size(), 70u);  // 36 indexes and 34 triggers
  for (const char* name :
       {"idx_events_actor_time", "idx_events_device_received", "idx_alerts_event",
        "idx_case_alerts_alert", "case_search_terms_link", "idx_cases_open_semantic",
        "idx_response_one_live_device", "idx_device_rotation_live", "idx_password_reset_open",
        "idx_endpoint_sessions_expiry", "idx_account_grants_account",
        "cases_close_requires_disposition", "owner_projection_no_recovery",
        "response_action_terminal_immutable"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

}  // namespace
}  // namespace varnholt::appliance
