/*
 * Exercises appending to and verifying a chain of HMAC-linked audit entries per tenant, together
 * with the checkpoint stored beside each entry. The fixture prepares a database with two tenants,
 * and its append helper commits one entry per call on a connection of its own; tests then read the
 * rows back through SQL or call verify. Expected sequence numbers rest on the order of the
 * appends, because both tenants draw from one counter. The tampering test edits stored rows
 * directly and checks where verification stops and what it reports.
 */
#include "appliance/data/audit_log.h"

#include <gtest/gtest.h>

#include <cmath>

#include "appliance/data/store.h"
#include "base/crypto.h"
#include "data_test_support.h"

namespace varnholt::appliance {
namespace {

// Exactly 32 bytes, the shortest length accepted; ShortKeyIsRefused uses 31.
const std::string kKey(32, 'k');

Timestamp at(const char* text) { return Timestamp::parse(text); }

class AuditLogTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    database_.initialize();
    store_.create_tenant("t1", "t1", "One", at("2024-05-01T00:00:00Z"));
    store_.create_tenant("t2", "t2", "Two", at("2024-05-01T00:00:00Z"));
  }

  AuditEntry append(const std::string& tenant, Json payload = Json::object(),
                    const std::string& actor_id = "u1", const StandaloneAuditLog* log = nullptr) {
    sqlite::Connection connection = database_.connect();
    sqlite::Transaction transaction(connection);
    // A null log selects the fixture's own. The time 09:00:00.5 at +02:00 is 07:00:00.500000Z, so
    // the tests that read created_at also cover the conversion to UTC and the padding to six
    // fraction digits.
    AuditEntry entry = (log ? *log : log_).append(connection, tenant, "case.note_added", "user",
                                                  actor_id, "case", "c1", payload,
                                                  at("2024-05-01T09:00:00.5+02:00"));
    // Without the commit the entry would be rolled back when the transaction leaves scope, and the
    // caller would hold an entry that is not in the table.
    transaction.commit();
    return entry;
  }

  // While these triggers exist, updates and deletes on both tables are refused, so they must go
  // before a test can edit rows. A failing ASSERT returns from this helper only; the calling test
  // carries on.
  void drop_triggers() {
    for (const char* name : {"audit_log_no_update", "audit_log_no_delete",
                             "audit_checkpoints_no_update", "audit_checkpoints_no_delete"}) {
      ASSERT_EQ(run(std::string("DROP TRIGGER ") + name), "");
    }
  }

  // Both members are constructed before SetUp calls initialize(), so neither constructor can count
  // on the tenants created there.
  StandaloneStore store_{database_};
  StandaloneAuditLog log_{database_, kKey};
};

TEST_F(AuditLogTest, ShortKeyIsRefused) {
  try {
    StandaloneAuditLog log(database_, std::string(31, 'k'));
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "audit key must contain at least 32 bytes");
  }
}

TEST_F(AuditLogTest, EmptyChainIsValid) {
  // A tenant without entries has an intact chain, not a failed one: the counts are zero and there
  // is no last HMAC to report.
  AuditVerification result = log_.verify("t1");
  EXPECT_TRUE(result.valid);
  EXPECT_EQ(result.entries_checked, 0);
  EXPECT_EQ(result.checkpoints_checked, 0);
  EXPECT_FALSE(result.terminal_hmac);
  EXPECT_FALSE(result.failure_sequence);
  EXPECT_FALSE(result.reason);
}

TEST_F(AuditLogTest, ChainsLinkPerTenantAndVerify) {
  AuditEntry first = append("t1", {{"activity_id", "a1"}});
  // Placed between the two t1 entries, so t1 holds sequences 1 and 3. The second t1 entry must
  // link to 1 and pass over 2.
  AuditEntry other = append("t2");
  AuditEntry second = append("t1", {{"activity_id", "a2"}});
  EXPECT_FALSE(first.previous_hmac);
  EXPECT_FALSE(other.previous_hmac);  // sequence numbers are shared, chains are not
  EXPECT_EQ(second.previous_hmac, first.integrity_hmac);
  EXPECT_LT(first.sequence, other.sequence);
  EXPECT_LT(other.sequence, second.sequence);
  EXPECT_EQ(first.created_at.utc_text(), "2024-05-01T07:00:00.500000Z");
  EXPECT_EQ(scalar("SELECT created_at FROM audit_log WHERE sequence = 1"),
            "2024-05-01T07:00:00.500000Z");
  // Three appends give three checkpoints, one for each entry. Verifying t1 below counts only its
  // own two.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_checkpoints"), "3");
  EXPECT_EQ(scalar("SELECT terminal_hmac FROM audit_checkpoints WHERE through_sequence = " +
                   std::to_string(second.sequence)),
            second.integrity_hmac);

  AuditVerification result = log_.verify("t1");
  EXPECT_TRUE(result.valid);
  EXPECT_EQ(result.entries_checked, 2);
  EXPECT_EQ(result.checkpoints_checked, 2);
  EXPECT_EQ(result.terminal_hmac, second.integrity_hmac);
  EXPECT_TRUE(log_.verify("t2").valid);
}

// The material format is part of every stored chain; pin it byte for byte.
TEST_F(AuditLogTest, NonAsciiPayloadIsStoredUnescapedAndEscapedInTheMaterial) {
  AuditEntry entry = append("t1", {{"z", 1}, {"note", "caf\u00e9 \U0001F600"}});
  // Keys are sorted, so "note" comes before "z" although the payload was given the other way
  // round.
  const std::string stored = scalar("SELECT payload_json FROM audit_log");
  EXPECT_EQ(stored, "{\"note\":\"caf\u00e9 \U0001F600\",\"z\":1}");
  const std::string material =
      R"({"action":"case.note_added","actor_id":"u1","actor_type":"user","audit_id":")" +
      entry.audit_id +
      R"(","chain_version":"varnholt-audit-chain-v1","created_at":"2024-05-01T07:00:00.500000Z",)"
      R"("payload_json":"{\"note\":\"caf\u00e9 \ud83d\ude00\",\"z\":1}","previous_hmac":null,)"
      R"("resource_id":"c1","resource_type":"case","tenant_id":"t1"})";
  EXPECT_EQ(entry.integrity_hmac, hmac_sha256_hex(kKey, material));
  EXPECT_TRUE(log_.verify("t1").valid);
}

TEST_F(AuditLogTest, PayloadBounds) {
  // {"k":"..."} has 8 bytes around the text.
  EXPECT_NO_THROW(append("t1", {{"k", std::string(65536 - 8, 'x')}}));
  try {
    // One more character makes 65537 bytes, so the limit of 65536 is inclusive.
    append("t1", {{"k", std::string(65536 - 7, 'x')}});
    FAIL();
  } catch (const AuditError& error) {
    EXPECT_STREQ(error.what(), "audit payload exceeds the bounded size");
  }
  // NaN and infinity have no JSON form, nested or not. The empty array is valid JSON but is
  // refused because the payload must be an object.
  for (const Json& bad : {Json{{"x", std::nan("")}}, Json{{"x", {1.0, INFINITY}}}, Json::array()}) {
    try {
      append("t1", bad);
      FAIL() << bad.dump();
    } catch (const AuditError& error) {
      EXPECT_STREQ(error.what(), "audit payload is not canonical JSON");
    }
  }
  // Only the payload of exactly 65536 bytes was stored; the refused appends left no row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), "1");
}

TEST_F(AuditLogTest, IdentityFieldsAreBoundedInOrder) {
  const std::string longest(256, 'a');
  const std::string too_long(257, 'a');
  sqlite::Connection connection = database_.connect();
  // One transaction serves all the calls, since append refuses to run without one. It is never
  // committed, so the accepted entry is not kept.
  sqlite::Transaction transaction(connection);
  const Timestamp now = at("2024-05-01T09:00:00Z");
  EXPECT_NO_THROW(
      log_.append(connection, "t1", longest, longest, longest, longest, longest, {}, now));
  struct Case {
    std::vector<std::string> fields;
    const char* message;
  };
  // Where a row has several bad fields, the first in argument order is reported: the second row
  // has an overlong action and an empty actor_type, and the message names the action.
  const std::vector<Case> cases = {
      {{"", "", "", "", "", ""}, "audit tenant_id is invalid"},
      {{"t1", too_long, "", "x", "x", "x"}, "audit action is invalid"},
      {{"t1", "a", "", "x", "x", "x"}, "audit actor_type is invalid"},
      {{"t1", "a", "user", "", "x", "x"}, "audit actor_id is invalid"},
      {{"t1", "a", "user", "u", too_long, "x"}, "audit resource_type is invalid"},
      {{"t1", "a", "user", "u", "case", ""}, "audit resource_id is invalid"},
  };
  for (const Case& c : cases) {
    try {
      log_.append(connection, c.fields[0], c.fields[1], c.fields[2], c.fields[3], c.fields[4],
                  c.fields[5], {}, now);
      // ADD_FAILURE records the miss and lets the remaining rows run, where FAIL would leave the
      // test.
      ADD_FAILURE() << c.message;
    } catch (const AuditError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST_F(AuditLogTest, AppendOutsideATransactionIsRefused) {
  sqlite::Connection connection = database_.connect();
  try {
    // The empty identity fields would be refused as well, so the message proves that the
    // transaction is checked before them.
    log_.append(connection, "", "", "", "", "", "", {}, at("2024-05-01T09:00:00Z"));
    FAIL();
  } catch (const AuditError& error) {
    EXPECT_STREQ(error.what(), "audit append requires an active database transaction");
  }
}

TEST_F(AuditLogTest, RolledBackAppendLeavesNothing) {
  {
    sqlite::Connection connection = database_.connect();
    sqlite::Transaction transaction(connection);
    // The scope ends without a commit. The entry and its checkpoint are written in the caller's
    // transaction, so both disappear together.
    log_.append(connection, "t1", "a", "user", "u", "case", "c", {}, at("2024-05-01T09:00:00Z"));
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_checkpoints"), "0");
}

TEST_F(AuditLogTest, TriggersKeepBothTablesAppendOnly) {
  // SQLite triggers fire per row: on empty tables the statements below would match nothing and
  // succeed.
  append("t1");
  EXPECT_NE(run("UPDATE audit_log SET actor_id = 'x'").find("audit_log is append-only"),
            std::string::npos);
  EXPECT_NE(run("DELETE FROM audit_checkpoints").find("audit_checkpoints is append-only"),
            std::string::npos);
}

TEST_F(AuditLogTest, AnotherKeyFailsAtTheFirstEntry) {
  AuditEntry first = append("t1");
  append("t1");
  // A different key of valid length is accepted by the constructor, and only verification shows
  // that it does not fit. It stops at the first entry, so nothing has passed and there is no
  // terminal HMAC.
  StandaloneAuditLog other(database_, std::string(32, 'o'));
  AuditVerification result = other.verify("t1");
  EXPECT_FALSE(result.valid);
  EXPECT_EQ(result.reason, "entry HMAC mismatch");
  EXPECT_EQ(result.failure_sequence, first.sequence);
  EXPECT_EQ(result.entries_checked, 0);
  EXPECT_FALSE(result.terminal_hmac);
}

// Tampering as an attacker with file access would: triggers dropped, rows
// edited. Entries 1, 3 and 4 belong to t1, entry 2 to t2.
TEST_F(AuditLogTest, TamperingIsFoundWithItsReason) {
  struct Case {
    std::string sql;
    const char* reason;
    // Empty for a count mismatch, which belongs to no single row. The two counts after it cover
    // only rows that passed before the failure.
    std::optional<int64_t> failure_sequence;
    int64_t entries_checked;
    int64_t checkpoints_checked;
  };
  const std::string at3 = " WHERE sequence = 3";
  const std::string cp3 = " WHERE through_sequence = 3";
  // Payload shape and chain link are checked before the entry's HMAC, so their messages win when
  // both would fail. Deleting entry 3 or moving it to t2 shows up at 4, which still names entry
  // 3's HMAC while the last one seen is entry 1's. The sequence is not in the HMAC material, so
  // swapping 3 and 4 is caught by the link. Checkpoints are examined after the entries, hence
  // three entries checked in those rows.
  const std::vector<Case> cases = {
      {"UPDATE audit_log SET payload_json = '{\"activity_id\":\"a9\"}'" + at3,
       "entry HMAC mismatch", 3, 1, 0},
      {"UPDATE audit_log SET payload_json = '{not json'" + at3, "payload is not JSON", 3, 1, 0},
      {"UPDATE audit_log SET payload_json = '[1]'" + at3, "payload is not an object", 3, 1, 0},
      {"UPDATE audit_log SET action = 'case.status_changed'" + at3, "entry HMAC mismatch", 3, 1, 0},
      {"UPDATE audit_log SET actor_type = 'device'" + at3, "entry HMAC mismatch", 3, 1, 0},
      {"UPDATE audit_log SET actor_id = 'u2'" + at3, "entry HMAC mismatch", 3, 1, 0},
      {"UPDATE audit_log SET resource_type = 'x'" + at3, "entry HMAC mismatch", 3, 1, 0},
      {"UPDATE audit_log SET resource_id = 'x'" + at3, "entry HMAC mismatch", 3, 1, 0},
      {"UPDATE audit_log SET audit_id = 'x'" + at3, "entry HMAC mismatch", 3, 1, 0},
      {"UPDATE audit_log SET created_at = '2024-05-01T07:00:00.500001Z'" + at3,
       "entry HMAC mismatch", 3, 1, 0},
      {"UPDATE audit_log SET integrity_hmac = upper(integrity_hmac)" + at3, "entry HMAC mismatch",
       3, 1, 0},
      {"UPDATE audit_log SET previous_hmac = NULL" + at3, "chain link mismatch", 3, 1, 0},
      {"UPDATE audit_log SET tenant_id = 't2'" + at3, "chain link mismatch", 4, 1, 0},
      {"DELETE FROM audit_log" + at3, "chain link mismatch", 4, 1, 0},
      {"UPDATE audit_log SET sequence = 9 WHERE sequence = 3;"
       "UPDATE audit_log SET sequence = 3 WHERE sequence = 4;"
       "UPDATE audit_log SET sequence = 4 WHERE sequence = 9",
       "chain link mismatch", 3, 1, 0},
      {"DELETE FROM audit_checkpoints" + cp3, "checkpoint count does not match entry count",
       std::nullopt, 3, 0},
      {"UPDATE audit_checkpoints SET through_sequence = 9 WHERE through_sequence = 3;"
       "UPDATE audit_checkpoints SET through_sequence = 3 WHERE through_sequence = 4;"
       "UPDATE audit_checkpoints SET through_sequence = 4 WHERE through_sequence = 9",
       "checkpoint does not reference its audit entry", 3, 3, 1},
      {"UPDATE audit_checkpoints SET through_sequence = 2" + cp3,
       "checkpoint does not reference its audit entry", 2, 3, 1},
      {"UPDATE audit_checkpoints SET signature = replace(signature, substr(signature, 1, 1), 'x')" +
           cp3,
       "checkpoint HMAC mismatch", 3, 3, 1},
      {"UPDATE audit_checkpoints SET created_at = 'x'" + cp3, "checkpoint HMAC mismatch", 3, 3, 1},
      {"UPDATE audit_checkpoints SET checkpoint_id = 'x'" + cp3, "checkpoint HMAC mismatch", 3, 3,
       1},
      {"INSERT INTO audit_checkpoints SELECT 'extra', 't1', 99, terminal_hmac, signature,"
       " created_at FROM audit_checkpoints" + cp3,
       "checkpoint count does not match entry count", std::nullopt, 3, 0},
  };
  // Must precede the loop, because the clean-up in each round also deletes from both tables.
  drop_triggers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Clearing the sqlite_sequence row restarts the AUTOINCREMENT counter, so each round numbers
    // its entries from 1 and the literal 3 and 4 in the cases stay right.
    ASSERT_EQ(run("DELETE FROM audit_checkpoints; DELETE FROM audit_log;"
                  " DELETE FROM sqlite_sequence WHERE name = 'audit_log'"),
              "");
    // A braced initialiser list is evaluated left to right, so the appends run in the order
    // written and receive sequences 1 to 4.
    std::vector<AuditEntry> entries = {append("t1", {{"activity_id", "a1"}}), append("t2"),
                                       append("t1", {{"activity_id", "a3"}}),
                                       append("t1", {{"activity_id", "a4"}})};
    ASSERT_EQ(entries[2].sequence, 3);
    // Shows that the chain was intact before the edit, so the failure below comes from c.sql
    // alone.
    ASSERT_TRUE(log_.verify("t1").valid);
    ASSERT_EQ(run(c.sql), "");
    AuditVerification result = log_.verify("t1");
    EXPECT_FALSE(result.valid);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.failure_sequence, c.failure_sequence);
    EXPECT_EQ(result.entries_checked, c.entries_checked);
    EXPECT_EQ(result.checkpoints_checked, c.checkpoints_checked);
    // The last HMAC that passed: the first entry's, or the end of the chain
    // once every entry passed.
    EXPECT_EQ(result.terminal_hmac,
              (c.entries_checked == 1 ? entries[0] : entries[3]).integrity_hmac);
  }
}

}  // namespace
}  // namespace varnholt::appliance
