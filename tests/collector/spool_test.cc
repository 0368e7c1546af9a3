/*
 * Drives the collector's SQLite spool through its public calls, then looks at the stored rows
 * through a second connection to the same file. Events are enqueued as batches, read back with
 * pending, and leave the queue by acknowledgement, by repeated refusal or by a change of
 * enrollment. Control snapshots, retry circuits, source cursors and credential rotations keep
 * their state in tables of the same database. Each test gets its own scratch directory and a clock
 * it sets by hand, so stored times and due times can be compared exactly. The retry arithmetic is
 * tested on its own, without a spool, against fixed numbers.
 */
#include "collector/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.h"
#include "collector_test_support.h"
#include "protocol/rotation.h"

namespace varnholt::collector {
namespace {

using testing::ScratchDirectory;

Timestamp at(const char* text) { return Timestamp::parse(text); }

// Only the id and the type vary between events. source_ip is left unset, which the ordering test
// relies on when it looks for a null in the stored payload.
model::SecurityEvent event(const std::string& id, const std::string& type = "santa_execution") {
  model::SecurityEvent e;
  e.event_id = id;
  e.event_type = type;
  e.timestamp = at("2025-01-02T03:04:05.123456+02:00");
  e.actor = "user:alice";
  e.device_id = "mac-7";
  e.attributes = Json{{"process_path", "/bin/ls"}, {"flag", true}};
  return e;
}

std::vector<std::string> ids(const std::vector<model::SecurityEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event_id);
  return out;
}

// The spool lives in a real file rather than in memory, because the tests open further connections
// to it, both to inspect rows and to damage them on purpose. The clock is passed as a lambda that
// reads clock_ at the time of each call, so assigning clock_ between two calls changes the time
// the next one records.
class SpoolTest : public ::testing::Test {
 protected:
  SpoolTest() : spool_(dir_.file("spool.db"), [this] { return clock_; }) {}

  // A connection separate from the spool's own sees only what the spool has committed, so a check
  // through it also shows that the write was finished.
  sqlite::Connection connect() { return sqlite::Connection(dir_.file("spool.db")); }

  // Gives the first column of the first row, with SQL NULL turned into "(null)" so that it can be
  // compared as text. A query with no row records a test failure but does not stop the test.
  std::string single_text(const std::string& sql) {
    sqlite::Connection c = connect();
    auto s = c.prepare(sql);
    EXPECT_TRUE(s.step()) << sql;
    return s.is_null(0) ? "(null)" : s.text(0);
  }

  int64_t batch_count() { return std::stoll(single_text("SELECT count(*) FROM outbound_batches")); }

  // Only ValueError is caught; another exception, such as an SqliteError, passes through and fails
  // the test. "(no error)" lets a table of cases or a single comparison also assert that a call
  // was accepted.
  std::string message_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const ValueError& error) {
      return error.what();
    }
    return "(no error)";
  }

  // The declaration order matters: members are built from top to bottom, and spool_ needs the
  // directory for its path and may read clock_ through the lambda. Destruction runs the other way,
  // so the spool goes before its directory does.
  ScratchDirectory dir_;
  Timestamp clock_ = at("2025-01-02T03:04:05Z");
  AgentSpool spool_;
};

TEST_F(SpoolTest, CreatesTheFiveTablesWithTheirExactColumns) {
  sqlite::Connection c = connect();
  // Flattens a table's definition into one string, so a missing, added, reordered or retyped
  // column shows up as a single mismatch. The row for attempts becomes "attempts INTEGER NOT NULL
  // DEFAULT 0; ". The pk value is a column's place in the primary key, with 0 for columns outside
  // it.
  auto columns = [&](const std::string& table) {
    std::string out;
    auto s = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
    s.bind(1, table);
    while (s.step()) {
      out += s.text(0) + " " + s.text(1) + (s.integer(2) ? " NOT NULL" : "") +
             (s.is_null(3) ? "" : " DEFAULT " + s.text(3)) + (s.integer(4) ? " PK" : "") + "; ";
    }
    return out;
  };
  EXPECT_EQ(columns("outbound_batches"),
            "batch_id TEXT PK; payload_json TEXT NOT NULL; created_at TEXT NOT NULL; "
            "attempts INTEGER NOT NULL DEFAULT 0; last_error TEXT; ");
  EXPECT_EQ(columns("pending_credential_rotation"),
            "singleton INTEGER PK; rotation_id TEXT NOT NULL; predecessor_credential_id TEXT NOT NULL; "
            "replacement_credential_id TEXT NOT NULL; recorded_at TEXT NOT NULL; ");
  EXPECT_EQ(columns("source_cursors"),
            "source_id TEXT PK; device INTEGER NOT NULL; inode INTEGER NOT NULL; "
            "byte_offset INTEGER NOT NULL; updated_at TEXT NOT NULL; ");
  EXPECT_EQ(columns("operation_retry_state"),
            "operation TEXT PK; consecutive_failures INTEGER NOT NULL; retry_after TEXT NOT NULL; "
            "updated_at TEXT NOT NULL; ");
  EXPECT_EQ(columns("control_snapshot_state"),
            "singleton INTEGER PK; fingerprint TEXT NOT NULL; pending_batch_id TEXT; "
            "last_enqueued_at TEXT NOT NULL; ");
  // The singletons really are single.
  EXPECT_THROW(c.execute("INSERT INTO control_snapshot_state VALUES (2, 'f', NULL, 't')"), sqlite::SqliteError);
  // Opening an existing spool again changes nothing.
  AgentSpool again(dir_.file("spool.db"));
  EXPECT_EQ(again.pending_summary().count, 0);
}

TEST_F(SpoolTest, BatchesComeBackOldestFirstInTheirFullJsonForm) {
  // The batch enqueued first gets the later time, so insertion order and age disagree and only
  // created_at can give the expected result. The half second is chosen with care too: "05+00:00"
  // and "05.500000+00:00" differ in length, yet also sort correctly as text because '+' comes
  // before '.'.
  clock_ = at("2025-01-02T03:04:05.5Z");
  const std::string second = spool_.enqueue({event("b1"), event("b2")});
  clock_ = at("2025-01-02T03:04:05Z");
  const std::string first = spool_.enqueue({event("a1")});
  clock_ = at("2025-01-02T03:04:06Z");
  const std::string third = spool_.enqueue({event("c1")});

  std::vector<PendingBatch> batches = spool_.pending();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].batch_id, first);
  EXPECT_EQ(batches[1].batch_id, second);
  EXPECT_EQ(batches[2].batch_id, third);
  EXPECT_EQ(ids(batches[1].events), (std::vector<std::string>{"b1", "b2"}));
  // Comparing the whole JSON form checks every member after the trip through payload_json, not
  // just the ids.
  EXPECT_EQ(batches[1].events[0].to_json(), event("b1").to_json());
  EXPECT_EQ(spool_.pending(2).size(), 2u);

  EXPECT_EQ(single_text("SELECT created_at FROM outbound_batches WHERE batch_id = '" + second + "'"),
            "2025-01-02T03:04:05.500000+00:00");
  EXPECT_EQ(single_text("SELECT created_at FROM outbound_batches WHERE batch_id = '" + first + "'"),
            "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(single_text("SELECT attempts FROM outbound_batches WHERE batch_id = '" + first + "'"), "0");
  // Absent optional fields are written as null.
  EXPECT_THAT(single_text("SELECT payload_json FROM outbound_batches WHERE batch_id = '" + first + "'"),
              ::testing::HasSubstr("\"source_ip\":null"));
  // A UUID in text form has 36 characters, and index 14, just after the second dash, holds its
  // version digit.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(first[14], '4');
}

// Both ends of the range are tried just outside, 0 and 101, and 100 is tried as the largest
// accepted limit. The two calls name their argument differently in the message, so each is checked
// separately.
TEST_F(SpoolTest, LimitsAndCapsAreChecked) {
  EXPECT_EQ(message_of([&] { spool_.pending(0); }), "spool limit must be between 1 and 100");
  EXPECT_EQ(message_of([&] { spool_.pending(101); }), "spool limit must be between 1 and 100");
  EXPECT_EQ(message_of([&] { spool_.pending_summary(0); }), "spool count cap must be between 1 and 100");
  EXPECT_EQ(message_of([&] { spool_.pending_summary(101); }), "spool count cap must be between 1 and 100");
  EXPECT_EQ(message_of([&] { spool_.pending(100); }), "(no error)");
}

// lower_bound tells "exactly the cap" from "at least the cap". With 1 + 99 = 100 rows the count is
// complete and the flag stays false; with 150 rows the count is still 100 but the flag is true.
// The spool therefore has to notice a row beyond the cap, not just stop at it.
TEST_F(SpoolTest, SummaryCountsAtMostItsCap) {
  // Bulk rows in one transaction; each enqueue would flush to disk on its own.
  auto add = [&](int count, const std::string& prefix) {
    sqlite::Connection c = connect();
    sqlite::Transaction t(c);
    auto insert = c.prepare(
        "INSERT INTO outbound_batches (batch_id, payload_json, created_at) VALUES (?, '[]', ?)");
    for (int i = 0; i < count; ++i) {
      // SQLite does not accept new bindings on a statement that has been stepped and not reset.
      insert.reset();
      insert.bind(1, prefix + std::to_string(i)).bind(2, "2025-01-02T03:04:05+00:00");
      insert.step();
    }
    insert.reset();
    t.commit();
  };
  spool_.enqueue({event("first")});
  add(99, "e");
  PendingSummary exactly = spool_.pending_summary();
  EXPECT_EQ(exactly.count, 100);
  EXPECT_FALSE(exactly.lower_bound);
  add(50, "f");
  PendingSummary more = spool_.pending_summary();
  EXPECT_EQ(more.count, 100);
  EXPECT_TRUE(more.lower_bound);
  PendingSummary small = spool_.pending_summary(7);
  EXPECT_EQ(small.count, 7);
  EXPECT_TRUE(small.lower_bound);
}

// The damaged row is dated 2000, so it is the oldest and is met before the good batch. The call
// throws instead of skipping it, and both rows remain in the table.
TEST_F(SpoolTest, APayloadThatNoLongerValidatesStopsPendingAndIsKept) {
  spool_.enqueue({event("ok")});
  connect().execute(
      "INSERT INTO outbound_batches (batch_id, payload_json, created_at) VALUES "
      "('broken', '[{\"event_id\":\"\"}]', '2000-01-01T00:00:00+00:00')");
  EXPECT_THROW(spool_.pending(), ValueError);
  EXPECT_EQ(batch_count(), 2);
}

// The limit counts characters, not bytes: cutting the 1200-byte text at 500 bytes would keep only
// 250 characters. The second failure replaces the first message while attempts goes on counting.
// Failing an unknown id neither throws nor creates a row.
TEST_F(SpoolTest, FailCountsAttemptsAndKeepsTheFirst500Characters) {
  const std::string id = spool_.enqueue({event("x")});
  std::string message;
  for (int i = 0; i < 600; ++i) message += "\xc3\xa9";  // 600 characters, 1200 bytes
  spool_.fail(id, "first");
  spool_.fail(id, message);
  EXPECT_EQ(single_text("SELECT attempts FROM outbound_batches"), "2");
  std::string stored = single_text("SELECT last_error FROM outbound_batches");
  EXPECT_EQ(stored.size(), 1000u);  // 500 two-byte characters
  spool_.fail("no-such-batch", "ignored");
  EXPECT_EQ(batch_count(), 1);
}

// --- Control snapshots -------------------------------------------------------

class SnapshotTest : public SpoolTest {
 protected:
  // Offers the same two control events every time, with a one-hour interval, so that only the
  // fingerprint, the time and the telemetry decide what is enqueued. The time is the argument and
  // not clock_.
  CollectedBatch collect(const std::string& fingerprint, const char* now,
                         std::vector<model::SecurityEvent> telemetry = {event("t")}) {
    return spool_.enqueue_collected({event("c1", "control_status"), event("c2", "control_status")},
                                    telemetry, fingerprint, 3600, at(now));
  }
  // "(null)" means that no snapshot is outstanding. The state row itself has to exist, so this is
  // of use only after a first collection.
  std::string pending_snapshot() {
    return single_text("SELECT pending_batch_id FROM control_snapshot_state");
  }
};

// Control events come before telemetry in the batch. The time is given at +01:00 and stored in
// UTC, 03:00 becoming 02:00, and the batch's created_at takes that same argument although clock_
// stands at 03:04:05.
TEST_F(SnapshotTest, FirstSnapshotIsSentWithTelemetryAndRemembered) {
  CollectedBatch first = collect("f1", "2025-01-02T03:00:00+01:00");
  ASSERT_TRUE(first.batch_id);
  EXPECT_TRUE(first.control_events_included);
  EXPECT_EQ(ids(spool_.pending()[0].events), (std::vector<std::string>{"c1", "c2", "t"}));
  EXPECT_EQ(pending_snapshot(), *first.batch_id);
  EXPECT_EQ(single_text("SELECT fingerprint FROM control_snapshot_state"), "f1");
  EXPECT_EQ(single_text("SELECT last_enqueued_at FROM control_snapshot_state"), "2025-01-02T02:00:00+00:00");
  EXPECT_EQ(single_text("SELECT created_at FROM outbound_batches"), "2025-01-02T02:00:00+00:00");
}

// An unchanged snapshot has two gates: the batch that last carried it must be gone from the queue,
// and the interval must have passed since it was enqueued. At 05:00 the hour is long over, so only
// the first gate holds it back there.
TEST_F(SnapshotTest, UnchangedSnapshotWaitsWhileOutstandingAndUntilDue) {
  CollectedBatch first = collect("f1", "2025-01-02T03:00:00Z");
  // Outstanding: only telemetry goes, and with no telemetry nothing is written.
  CollectedBatch telemetry_only = collect("f1", "2025-01-02T05:00:00Z");
  ASSERT_TRUE(telemetry_only.batch_id);
  EXPECT_FALSE(telemetry_only.control_events_included);
  CollectedBatch nothing = collect("f1", "2025-01-02T05:00:00Z", {});
  EXPECT_FALSE(nothing.batch_id);
  EXPECT_FALSE(nothing.control_events_included);
  EXPECT_EQ(batch_count(), 2);

  // Acknowledging the telemetry-only batch leaves the snapshot outstanding.
  spool_.acknowledge(*telemetry_only.batch_id);
  // An acknowledgement ends the wait only when its batch id is the one stored in pending_batch_id.
  EXPECT_EQ(pending_snapshot(), *first.batch_id);
  spool_.acknowledge(*first.batch_id);
  EXPECT_EQ(pending_snapshot(), "(null)");
  spool_.acknowledge(*first.batch_id);  // gone already: not an error

  // The hour counts from the 03:00 snapshot; the telemetry batch of 05:00 did not move
  // last_enqueued_at. One microsecond before 04:00 is too early, and with no telemetry either
  // there is nothing to write, hence no batch id.
  EXPECT_FALSE(collect("f1", "2025-01-02T03:59:59.999999Z", {}).batch_id);
  CollectedBatch due = collect("f1", "2025-01-02T04:00:00Z", {});  // exactly last + interval
  ASSERT_TRUE(due.batch_id);
  EXPECT_TRUE(due.control_events_included);
  EXPECT_EQ(pending_snapshot(), *due.batch_id);
}

// pending_batch_id still names a batch here, but its row is gone. If the stored id alone counted
// as outstanding, no unchanged snapshot could ever be sent again after such a deletion.
TEST_F(SnapshotTest, DeletedSnapshotBatchCountsAsDelivered) {
  CollectedBatch first = collect("f1", "2025-01-02T03:00:00Z");
  connect().execute("DELETE FROM outbound_batches");
  EXPECT_TRUE(collect("f1", "2025-01-02T04:00:00Z").control_events_included);
  EXPECT_NE(pending_snapshot(), *first.batch_id);
}

// The second call comes one minute into the hour and with the first batch unacknowledged, so a new
// fingerprint passes both gates that hold an unchanged one. From then on only the newer batch id
// counts.
TEST_F(SnapshotTest, ChangedFingerprintIsSentAtOnceAndBecomesOutstanding) {
  CollectedBatch first = collect("f1", "2025-01-02T03:00:00Z");
  CollectedBatch changed = collect("f2", "2025-01-02T03:01:00Z", {});
  ASSERT_TRUE(changed.batch_id);
  EXPECT_TRUE(changed.control_events_included);
  EXPECT_EQ(pending_snapshot(), *changed.batch_id);
  // The old snapshot's acknowledgement no longer touches the state.
  spool_.acknowledge(*first.batch_id);
  EXPECT_EQ(pending_snapshot(), *changed.batch_id);
}

TEST_F(SnapshotTest, RefusalsAndACorruptStoredTimeLeaveTheSpoolUnchanged) {
  // A timestamp without a UTC offset, which the spool refuses since it cannot be placed in
  // absolute time.
  const Timestamp naive = Timestamp::from_local_micros(0, std::nullopt);
  EXPECT_EQ(message_of([&] { spool_.enqueue_collected({}, {event("t")}, "f", 3600, naive); }),
            "collector spool time must be timezone-aware");
  for (int64_t interval : {59, 86401}) {
    EXPECT_EQ(message_of([&] { spool_.enqueue_collected({}, {event("t")}, "f", interval, clock_); }),
              "control snapshot interval must be between 60 and 86400 seconds");
  }
  // Besides testing the smallest accepted interval, this call creates the state row that the
  // UPDATE below alters. Its batch is then acknowledged, so the final count of 0 shows that the
  // failing collection wrote nothing.
  EXPECT_EQ(message_of([&] { spool_.enqueue_collected({}, {event("t")}, "f", 60, clock_); }), "(no error)");
  spool_.acknowledge(spool_.pending()[0].batch_id);

  connect().execute("UPDATE control_snapshot_state SET last_enqueued_at = '2025-01-02T03:04:05'");
  EXPECT_EQ(message_of([&] { collect("f", "2025-01-03T00:00:00Z"); }),
            "stored control snapshot time must be timezone-aware");
  EXPECT_EQ(batch_count(), 0);
}

// BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write. The
// collection must then block until the other connection commits, rather than fail as busy. The
// lock is held for 300 ms but only 250 are demanded, because the helper thread may start its sleep
// slightly before the measurement begins.
TEST_F(SnapshotTest, WaitsForAnotherProcessHoldingTheWriteLock) {
  sqlite::Connection other = connect();
  other.execute("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.execute("COMMIT");
  });
  const auto start = std::chrono::steady_clock::now();
  CollectedBatch batch = collect("f1", "2025-01-02T03:00:00Z");
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_TRUE(batch.batch_id);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
}

// --- Retry circuit -------------------------------------------------------------

TEST(RetryArithmetic, UnitFractionIsCorrectlyRounded) {
  // Quotients by 2^64 - 1 where converting both operands to double first
  // gives a different (wrong) last bit, and the ends of the range.
  const std::vector<std::pair<uint64_t, double>> cases = {
      {0, 0.0},
      {1, 0x1p-64},
      {9007199254740993ULL, 0x1.0000000000001p-11},
      {4611686018427388416ULL, 0x1.0000000000001p-2},
      {340045398547478816ULL, 0x1.2e055f40fb6e5p-6},
      {13040775156007977984ULL, 0x1.69f447d2a3309p-1},
      {9223372036854775808ULL, 0x1p-1},
      {18446744073709549568ULL, 0x1.fffffffffffffp-1},
      {18446744073709551614ULL, 1.0},
      {18446744073709551615ULL, 1.0},
  };
  // The comparison is exact because the last bit is the point. For 2^53 + 1 the true quotient lies
  // just above the midpoint between 2^-11 and the next double, so it rounds up; converting the
  // numerator to double first would lose the 1 and give 2^-11. At the top, 2^64 - 2 over 2^64 - 1
  // is closer to 1.0 than to the double below it.
  for (const auto& [numerator, expected] : cases) {
    EXPECT_EQ(digest_unit_fraction(numerator), expected) << numerator;
  }
  // SHA-256("device-1:delivery:1") starts with 0x68AB7FC896F6BD17.
  EXPECT_EQ(retry_jitter_unit("device-1", "delivery", 1), 0.4088668694230035);
}

// Ties go to the even neighbour, so 57.5 and 58.5 both give 58. The doubles right beside 2.5 are
// included to show that only an exact half counts as a tie.
TEST(RetryArithmetic, RoundsHalfToEven) {
  const std::vector<std::pair<double, int64_t>> cases = {
      {0.5, 0}, {1.5, 2}, {2.5, 2}, {3.5, 4}, {2.4999999999999996, 2}, {2.5000000000000004, 3},
      {57.5, 58}, {58.5, 58}, {3599.5, 3600}, {0.0, 0}, {1.0, 1}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(round_half_even(value), expected) << value;
}

TEST(RetryArithmetic, DelaysArePinned) {
  // Computed independently: base * (1 - r + 2 r unit), unit from the digest,
  // round half to even, clamped to [1, maximum].
  const RetryPolicy delivery{60, 3600, 0.2, "device-1"};
  // For the first failure the base is 60 and the unit 0.40887, so 60 * (0.8 + 0.4 * 0.40887) =
  // 57.81, which rounds to 58. The base doubles with each failure: the seventh would have 60 * 64
  // = 3840 and is held to 3600 before jitter. Jitter can push the result above the maximum again,
  // so the eighth is clamped to 3600 a second time.
  const std::vector<std::pair<int64_t, int64_t>> delivery_cases = {
      {1, 58}, {2, 136}, {3, 254}, {4, 516}, {5, 1060}, {6, 2174}, {7, 3491}, {8, 3600}};
  for (const auto& [failures, delay] : delivery_cases) {
    EXPECT_EQ(retry_delay_seconds("delivery", failures, delivery), delay) << failures;
  }
  const RetryPolicy polling{1, 86400, 0.5, "mac-7"};
  // With a base of 1 and jitter of 0.5 the raw value lies between 0.5 and 1.5; the lower clamp
  // keeps the delay from reaching zero. The third failure has base 4 and a range of 2 to 6, and
  // the 31st has its base held to 86400.
  EXPECT_EQ(retry_delay_seconds("action_polling", 1, polling), 1);
  EXPECT_EQ(retry_delay_seconds("action_polling", 3, polling), 2);
  EXPECT_EQ(retry_delay_seconds("action_polling", 31, polling), 52965);
  // Without jitter the unit drops out and the plain doubling remains: 60 * 4 = 240.
  EXPECT_EQ(retry_delay_seconds("delivery", 3, RetryPolicy{60, 3600, 0.0, "device-1"}), 240);
}

TEST_F(SpoolTest, RetryCircuitOpensExtendsCapsAndClears) {
  const Timestamp now = at("2025-01-02T03:00:00+01:00");
  // An operation with no stored failure has no state and is ready at once.
  EXPECT_FALSE(spool_.retry_state("delivery"));
  EXPECT_TRUE(spool_.retry_ready("delivery", now));

  // The 58 seconds are the first pinned delay, counted from 02:00 UTC. The state is returned and
  // stored alike, and the circuit opens again at exactly retry_after, not one microsecond earlier.
  OperationRetryState first = spool_.record_retry_failure("delivery", now, 60, 3600, 0.2, "device-1");
  EXPECT_EQ(first.consecutive_failures, 1);
  EXPECT_EQ(first.retry_after.record_text(), "2025-01-02T02:00:58Z");
  EXPECT_EQ(single_text("SELECT retry_after FROM operation_retry_state"), "2025-01-02T02:00:58+00:00");
  EXPECT_EQ(single_text("SELECT updated_at FROM operation_retry_state"), "2025-01-02T02:00:00+00:00");
  EXPECT_FALSE(spool_.retry_ready("delivery", at("2025-01-02T02:00:57.999999Z")));
  EXPECT_TRUE(spool_.retry_ready("delivery", at("2025-01-02T02:00:58Z")));
  EXPECT_TRUE(spool_.retry_ready("action_polling", now));  // circuits are per operation

  std::vector<int64_t> delays;
  for (int i = 2; i <= 40; ++i) {
    OperationRetryState s = spool_.record_retry_failure("delivery", now, 60, 3600, 0.2, "device-1");
    // The stored count stops at 31, although 40 failures are recorded. This bounds the exponent of
    // the doubling.
    EXPECT_EQ(s.consecutive_failures, std::min(i, 31));
    delays.push_back((s.retry_after.utc_micros() - now.utc_micros()) / 1'000'000);
  }
  EXPECT_EQ(delays[0], 136);
  // delays[0] belongs to the second failure, so index 5 is the seventh. The lower bound is 3600 *
  // 0.8 = 2880; the upper would be 4320 with jitter but is clamped to 3600.
  for (size_t i = 5; i < delays.size(); ++i) {  // seventh failure on: base capped at 3600
    EXPECT_GE(delays[i], 2880);
    EXPECT_LE(delays[i], 3600);
  }
  // At the cap every further failure hashes the same key: the same delay.
  EXPECT_EQ(delays.back(), delays[delays.size() - 2]);

  spool_.clear_retry_state("delivery");
  EXPECT_FALSE(spool_.retry_state("delivery"));
}

TEST_F(SpoolTest, RetryRefusalsInTheirOrder) {
  const Timestamp naive = Timestamp::from_local_micros(0, std::nullopt);
  const Timestamp now = clock_;
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // Most of the recording cases that test order carry further bad arguments, so the message shows
  // which check comes first: operation, then time, then delay bounds, then jitter. NaN has a case
  // of its own because every ordered comparison with it is false, so a test for "below 0 or above
  // 0.5" would let it through. "Delivery" shows that operation names are matched with their case.
  const std::vector<Case> cases = {
      {"operation before time", [&] { spool_.record_retry_failure("ingest", naive, 0, 0, 9, "k"); },
       "invalid collector retry operation"},
      {"time before bounds", [&] { spool_.record_retry_failure("delivery", naive, 0, 0, 9, "k"); },
       "collector retry time must be timezone-aware"},
      {"bounds before jitter", [&] { spool_.record_retry_failure("delivery", now, 0, 10, 9, "k"); },
       "invalid collector retry delay bounds"},
      {"maximum below initial", [&] { spool_.record_retry_failure("delivery", now, 10, 9, 0.1, "k"); },
       "invalid collector retry delay bounds"},
      {"jitter above", [&] { spool_.record_retry_failure("delivery", now, 1, 1, 0.51, "k"); },
       "collector retry jitter must be between 0 and 0.5"},
      {"jitter below", [&] { spool_.record_retry_failure("delivery", now, 1, 1, -0.01, "k"); },
       "collector retry jitter must be between 0 and 0.5"},
      {"jitter NaN", [&] { spool_.record_retry_failure("delivery", now, 1, 1, std::nan(""), "k"); },
       "collector retry jitter must be between 0 and 0.5"},
      {"state operation", [&] { spool_.retry_state("Delivery"); }, "invalid collector retry operation"},
      {"ready operation", [&] { spool_.retry_ready("x", now); }, "invalid collector retry operation"},
      {"ready time", [&] { spool_.retry_ready("delivery", naive); }, "collector retry time must be timezone-aware"},
      {"clear operation", [&] { spool_.clear_retry_state(""); }, "invalid collector retry operation"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.call), c.message) << c.name;
  // None of the refused calls may leave a failure behind.
  EXPECT_FALSE(spool_.retry_state("delivery"));

  // With both bounds at 1 the clamp gives one second whatever the jitter, so the expected time
  // needs no digest.
  spool_.record_retry_failure("action_polling", now, 1, 1, 0.5, "k");
  EXPECT_EQ(spool_.retry_state("action_polling")->retry_after, now.plus_micros(1'000'000));
  connect().execute("UPDATE operation_retry_state SET retry_after = '2025-01-02T03:04:05'");
  EXPECT_EQ(message_of([&] { spool_.retry_state("action_polling"); }), "stored retry time must be timezone-aware");
}

// --- Cursors and rotations -------------------------------------------------------

TEST_F(SpoolTest, SourceCursorsAreKeptPerSourceAndReplaced) {
  EXPECT_FALSE(spool_.source_cursor("santa-json:/var/db/santa/santa.log"));
  spool_.save_source_cursor("santa-json:/a", SourceCursor{1, 2, 3});
  spool_.save_source_cursor("santa-json:/b", SourceCursor{4, 5, 6});
  clock_ = at("2025-01-02T03:04:06.25Z");
  // The second number changes and the offset falls back to 0, as when reading starts over in
  // another file. A save replaces the whole cursor and does not require the offset to grow.
  spool_.save_source_cursor("santa-json:/a", SourceCursor{1, 9, 0});
  EXPECT_EQ(spool_.source_cursor("santa-json:/a"), (SourceCursor{1, 9, 0}));
  EXPECT_EQ(spool_.source_cursor("santa-json:/b"), (SourceCursor{4, 5, 6}));
  EXPECT_EQ(single_text("SELECT updated_at FROM source_cursors WHERE source_id = 'santa-json:/a'"),
            "2025-01-02T03:04:06.250000+00:00");
  // Inode numbers beyond 2^63 survive the round trip as their bit pattern.
  spool_.save_source_cursor("big", SourceCursor{-1, INT64_MIN, 7});
  EXPECT_EQ(spool_.source_cursor("big"), (SourceCursor{-1, INT64_MIN, 7}));
  // Inside an oversized line, and out of it again.
  spool_.save_source_cursor("santa-json:/a", SourceCursor{1, 9, 4096, true});
  EXPECT_EQ(spool_.source_cursor("santa-json:/a"), (SourceCursor{1, 9, 4096, true}));
  // Leaving out the fourth value saves it as false, so an ordinary save has to clear a flag stored
  // earlier for the same source.
  spool_.save_source_cursor("santa-json:/a", SourceCursor{1, 9, 5000});
  EXPECT_EQ(spool_.source_cursor("santa-json:/a"), (SourceCursor{1, 9, 5000}));
}

// The material carries a secret, but only the three identifiers are kept. Clearing takes a
// rotation id and removes the record only if it matches, so a late clear for another rotation
// cannot drop the current one.
TEST_F(SpoolTest, PendingRotationKeepsIdentifiersOnlyAndClearsByItsOwnId) {
  protocol::CredentialRotationMaterial material;
  material.rotation_id = "11111111-2222-4333-8444-555555555555";
  material.device_id = "mac-7";
  material.predecessor_credential_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  material.replacement_credential_id = "99999999-8888-4777-8666-555555555555";
  material.replacement_secret = "a-replacement-secret-that-must-never-be-stored";
  material.replacement_expires_at = at("2025-02-01T00:00:00Z");

  EXPECT_FALSE(spool_.pending_credential_rotation());
  spool_.record_credential_rotation(material);
  EXPECT_EQ(spool_.pending_credential_rotation(),
            (PendingCredentialRotation{material.rotation_id, material.predecessor_credential_id,
                                       material.replacement_credential_id}));
  spool_.clear_credential_rotation("00000000-0000-4000-8000-000000000000");
  EXPECT_TRUE(spool_.pending_credential_rotation());
  spool_.clear_credential_rotation(material.rotation_id);
  EXPECT_FALSE(spool_.pending_credential_rotation());

  spool_.record_credential_rotation(material);
  // In write-ahead mode recent changes can sit in the -wal file before they reach the main
  // database, so both are searched. The rotation is recorded again first so that there is a fresh
  // write to find.
  const std::string file = testing::read_file(dir_.file("spool.db")) + testing::read_file(dir_.file("spool.db-wal"));
  EXPECT_EQ(file.find("must-never-be-stored"), std::string::npos);
}

}  // namespace
}  // namespace varnholt::collector

namespace varnholt::collector {
namespace {

// --- Batches held back from delivery ----------------------------------------

TEST_F(SnapshotTest, TheFifthPermanentRefusalMovesABatchToTheDeadLetterTable) {
  // Dated 03:00, the snapshot batch is older than the one enqueued at the clock's 03:04:05 and so
  // stands at the front of the queue.
  CollectedBatch snapshot = collect("f1", "2025-01-02T03:00:00Z");
  std::string behind = spool_.enqueue({event("later")});
  // Stops one short of the threshold: these refusals return false and leave the batch at the
  // front. Only the call that moves the batch returns true.
  for (int refusal = 1; refusal < kRefusalsBeforeDeadLetter; ++refusal) {
    EXPECT_FALSE(spool_.refuse(*snapshot.batch_id, "control-plane request failed with HTTP 403"));
  }
  EXPECT_EQ(spool_.pending().front().batch_id, *snapshot.batch_id);
  EXPECT_EQ(spool_.held_back().dead_lettered, 0);

  EXPECT_TRUE(spool_.refuse(*snapshot.batch_id, "control-plane request failed with HTTP 403"));
  ASSERT_EQ(spool_.pending().size(), 1u);
  EXPECT_EQ(spool_.pending().front().batch_id, behind);
  EXPECT_EQ(spool_.held_back().dead_lettered, 1);
  // Refusals count as attempts, and the count and last error move along with the batch.
  EXPECT_EQ(single_text("SELECT attempts || ' ' || last_error FROM dead_letter_batches"),
            "5 control-plane request failed with HTTP 403");
  EXPECT_EQ(pending_snapshot(), "(null)") << "a snapshot that will never arrive is not outstanding";
  EXPECT_FALSE(spool_.refuse(*snapshot.batch_id, "again")) << "gone from the queue";

  // Delivered after a refusal, a batch leaves no count behind.
  spool_.refuse(behind, "control-plane request failed with HTTP 409");
  spool_.acknowledge(behind);
  // Refusals are counted in a table of their own. It is empty now, so both ways out of the queue,
  // the dead letter table and the acknowledgement, removed their counts.
  EXPECT_EQ(single_text("SELECT count(*) FROM batch_refusals"), "0");
}

TEST_F(SnapshotTest, ANewEnrollmentSetsTheOldQueueAside) {
  const SpoolEnrollment first{"mac-7", "appliance.example.com", 8443};
  collect("f1", "2025-01-02T03:00:00Z");
  // A spool from before enrollments were recorded is the running one's.
  EXPECT_FALSE(spool_.bind_enrollment(first));
  EXPECT_FALSE(spool_.bind_enrollment(first));
  EXPECT_EQ(batch_count(), 1);

  // Each case differs from the enrollment before it in one field only: the device, then the host,
  // then the port. Any single difference is therefore enough to count as a new enrollment.
  struct Case {
    std::string name;
    SpoolEnrollment next;
  } cases[] = {
      {"new device identity", {"mac-8", "appliance.example.com", 8443}},
      {"same device at another appliance", {"mac-8", "other.example.com", 8443}},
      {"another port", {"mac-8", "other.example.com", 443}},
  };
  int64_t aside = 0;
  for (const auto& c : cases) {
    spool_.enqueue({event("x")});
    spool_.record_retry_failure("delivery", clock_, 60, 3600, 0.2, "k");
    // Rows set aside are kept and add up: the first round moves the snapshot batch and "x", the
    // later ones one batch each, giving 2, 3 and 4.
    aside += batch_count();
    EXPECT_TRUE(spool_.bind_enrollment(c.next)) << c.name;
    EXPECT_EQ(batch_count(), 0) << c.name;
    EXPECT_EQ(spool_.held_back().set_aside, aside) << c.name;
    EXPECT_FALSE(spool_.retry_state("delivery")) << c.name;
  }
  EXPECT_EQ(single_text("SELECT count(*) FROM control_snapshot_state"), "0");
  // Batches keep the device they were queued under. The first round's belong to mac-7, and those
  // set aside by the host and port changes belong to mac-8.
  EXPECT_EQ(single_text("SELECT group_concat(DISTINCT device_id) FROM set_aside_batches"),
            "mac-7,mac-8");
  // The new enrollment's first collection carries the control snapshot.
  EXPECT_TRUE(collect("f1", "2025-01-02T03:10:00Z").control_events_included);
}

// No contact recorded yet is an empty result, not a default time. The recorded time is then read
// back as the same instant in UTC, with its half second intact.
TEST_F(SpoolTest, KeepsTheLastApplianceContact) {
  EXPECT_FALSE(spool_.last_appliance_contact());
  spool_.record_appliance_contact(at("2025-01-02T03:04:05.5+01:00"));
  EXPECT_EQ(spool_.last_appliance_contact(), at("2025-01-02T02:04:05.5Z"));
}

}  // namespace
}  // namespace varnholt::collector
