/*
 * Exercises the standalone store against a real SQLite database: canonical event text, idempotent
 * ingest, correlation history, job leasing, and the turning of alerts into cases. Most tests
 * follow the path of the data, where ingest_events writes an event and its detection job,
 * lease_jobs hands the job to a worker, and persist_alerts_and_complete_job or fail_job ends that
 * attempt. Times are passed in as arguments, so the tests move the clock freely and never wait.
 * Results are checked through the store's return values and also by direct SQL, which shows what a
 * failed call left behind.
 */
#include "appliance/data/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/digest.h"
#include "data_test_support.h"

namespace varnholt::appliance {
namespace {

using model::DetectionAlert;
using model::SecurityEvent;
using model::Severity;

// An offset is optional at this point: text without one still parses, and it is utc_text or the
// store that refuses it later.
Timestamp at(const char* text) {
  return Timestamp::parse(text);
}

// The optional fields source_ip, target and device_id stay unset, so a test that needs one sets it
// on the returned event.
SecurityEvent event(const std::string& id, const std::string& type, const char* time,
                    const std::string& actor = "alice", Json attributes = Json::object()) {
  SecurityEvent e;
  e.event_id = id;
  e.event_type = type;
  e.timestamp = at(time);
  e.actor = actor;
  e.attributes = std::move(attributes);
  return e;
}

// Gives each test an initialized database with one tenant, "t1", which the helpers below assume.
class StoreTest : public testing::DatabaseTest {
 protected:
  // The order matters: the tables must exist before the tenant row can be written.
  void SetUp() override {
    database_.initialize();
    store_.create_tenant("t1", "t1", "Tenant", at("2024-05-01T00:00:00Z"));
  }

  // Keeps the order in which the store returns the events, so comparing with a vector checks the
  // sorting as well as the selection. The default limit is the largest one the store accepts.
  std::vector<std::string> history_ids(const SecurityEvent& e, int64_t limit = 10000) {
    std::vector<std::string> ids;
    for (const auto& prior : store_.load_detection_history("t1", e, limit))
      ids.push_back(prior.event_id);
    return ids;
  }

  std::string lease_one(const std::string& worker, const char* now) {
    auto leases = store_.lease_jobs("t1", worker, 1, at(now), 60);
    return leases.empty() ? "" : leases.front().job_id;
  }

  // The title is built from the rule id, so a long rule id is the way to get a long title. The
  // reason holds a non-ASCII letter to show how the stored JSON escapes it.
  DetectionAlert alert(const std::string& alert_id, const std::string& rule,
                       const std::string& event_id, Severity severity,
                       const std::string& actor = "alice") {
    DetectionAlert a;
    a.alert_id = alert_id;
    a.rule_id = rule;
    a.title = "Title " + rule;
    a.severity = severity;
    a.event_id = event_id;
    a.actor = actor;
    a.reasons = {"r\u00e9ason"};
    a.tags = {"tag"};
    a.created_at = at("2024-05-01T09:00:01Z");
    return a;
  }

  // Built after the base class's database_ and destroyed before it, so the database outlives the
  // store that uses it.
  StandaloneStore store_{database_};
};

TEST(CanonicalForms, EventFormSortsKeysEscapesAndDropsAbsentFields) {
  SecurityEvent e = event("e1", "login", "2024-05-01T09:00:00.5+02:00", "b\u00f6b",
                          Json::parse(R"({"z": null, "a": {"y": 1, "x": "\u2603"}})"));
  EXPECT_EQ(
      canonical_event_json(e),
      R"({"actor":"b\u00f6b","attributes":{"a":{"x":"\u2603","y":1},"z":null},"event_id":"e1",)"
      R"("event_type":"login","timestamp":"2024-05-01T09:00:00.500000+02:00"})");
  // The same attributes with their keys written in another order must give identical text, so key
  // order alone cannot make two events look different.
  SecurityEvent reordered = e;
  reordered.attributes = Json::parse(R"({"a": {"x": "\u2603", "y": 1}, "z": null})");
  EXPECT_EQ(canonical_event_json(reordered), canonical_event_json(e));
  e.device_id = "mac-1";
  EXPECT_NE(canonical_event_json(e).find(R"("device_id":"mac-1")"), std::string::npos);
  // The job id is a hash of tenant and event id only, so ingesting the same event again leads to
  // the same id.
  EXPECT_EQ(detection_job_id("t1", "e1"), sha256_hex("t1:detect:e1:v1"));

  // The same text as the record's document with its absent fields dropped,
  // whichever optional fields are present.
  e.source_ip = "10.0.0.1";
  e.target = "t\u00e4rget \U0001F600";
  // The three low bits choose the fields to keep, covering all eight combinations. For example 5,
  // binary 101, keeps device_id and target and drops source_ip.
  for (int present = 0; present < 8; ++present) {
    SecurityEvent variant = e;
    if (!(present & 1)) variant.device_id.reset();
    if (!(present & 2)) variant.source_ip.reset();
    if (!(present & 4)) variant.target.reset();
    Json form = variant.to_json();
    // to_json writes an unset field as null, so those keys are removed before comparing. Only
    // these three names are touched, which leaves the null inside attributes in place.
    for (const char* optional : {"source_ip", "target", "device_id"}) {
      if (form[optional].is_null()) form.erase(optional);
    }
    EXPECT_EQ(canonical_event_json(variant), canonical_ascii_json(form)) << present;
  }
}

TEST(CanonicalForms, UtcTextNeedsAnOffsetAndReadsBack) {
  // 11:00 at +02:00 is 09:00 UTC, and the single microsecond must survive the conversion.
  EXPECT_EQ(utc_text(at("2024-05-01T11:00:00.000001+02:00")), "2024-05-01T09:00:00.000001Z");
  try {
    utc_text(at("2024-05-01T09:00:00"));
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "timestamps must be timezone-aware");
  }
  Timestamp read = parse_utc("2024-05-01T09:00:00.000001Z");
  EXPECT_TRUE(read.is_utc());
  EXPECT_EQ(utc_text(read), "2024-05-01T09:00:00.000001Z");
}

TEST_F(StoreTest, IngestIsIdempotentAndRefusesChangedContent) {
  std::vector<SecurityEvent> batch = {event("e1", "login", "2024-05-01T09:00:00Z"),
                                      event("e2", "login", "2024-05-01T09:01:00Z")};
  // The second call differs only in its receive time, one minute later, so a later query can tell
  // which call wrote the row.
  auto first = store_.ingest_events("t1", batch, at("2024-05-01T09:05:00Z"));
  auto again = store_.ingest_events("t1", batch, at("2024-05-01T09:06:00Z"));
  ASSERT_EQ(first.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(first[i].accepted);
    EXPECT_FALSE(again[i].accepted);
    EXPECT_EQ(first[i].job_id, again[i].job_id);
    EXPECT_EQ(first[i].event_id, batch[i].event_id);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM detection_jobs"), "2");
  // 09:05 is the receive time of the first call, which shows that the resend at 09:06 did not
  // update the row.
  EXPECT_EQ(scalar("SELECT received_at || ' ' || occurred_at FROM events WHERE event_id = 'e1'"),
            "2024-05-01T09:05:00.000000Z 2024-05-01T09:00:00.000000Z");
  // The columns are joined without separators: status "pending", then the receive time as
  // available_at, then 0 attempts. Ingest does not count as an attempt; leasing does.
  EXPECT_EQ(
      scalar("SELECT status || available_at || attempts FROM detection_jobs WHERE event_id = 'e1'"),
      "pending2024-05-01T09:05:00.000000Z0");

  // The new e3 comes before the conflicting e2, so the failure must also undo an event that was
  // acceptable by itself.
  std::vector<SecurityEvent> changed = {event("e3", "login", "2024-05-01T09:02:00Z"), batch[1]};
  changed[1].attributes["extra"] = true;
  try {
    store_.ingest_events("t1", changed, at("2024-05-01T09:07:00Z"));
    FAIL();
  } catch (const EventIdentityConflict& error) {
    EXPECT_STREQ(error.what(), "event identity already exists with different content");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), "2") << "the whole batch rolls back";
  EXPECT_EQ(store_.load_event("t1", "e2")->attributes, Json::object());
  EXPECT_FALSE(store_.load_event("t1", "e3"));

  // The same event twice in one batch: the first is new, the second a resend.
  std::vector<SecurityEvent> twice = {event("e4", "login", "2024-05-01T09:03:00Z"),
                                      event("e4", "login", "2024-05-01T09:03:00Z")};
  auto results = store_.ingest_events("t1", twice, at("2024-05-01T09:08:00Z"));
  EXPECT_TRUE(results[0].accepted);
  EXPECT_FALSE(results[1].accepted);
  EXPECT_EQ(scalar("SELECT count(*) FROM detection_jobs WHERE event_id = 'e4'"), "1");
}

// Each batch is refused as a whole, either by a check on its size or contents or by the schema.
TEST_F(StoreTest, BatchFailuresStoreNothing) {
  struct Case {
    std::vector<SecurityEvent> batch;
    const char* message;
  };
  // The bad events are placed after a good one in their batches, so the count of 0 at the end
  // shows that the good one was not kept either.
  SecurityEvent naive = event("n", "login", "2024-05-01T09:00:00");
  SecurityEvent ghost = event("g", "login", "2024-05-01T09:00:00Z");
  ghost.device_id = "unregistered";
  // One event over the limit of 1000. The copies share one id, but the expected message is about
  // the size of the batch.
  std::vector<SecurityEvent> too_many(1001, event("x", "login", "2024-05-01T09:00:00Z"));
  for (auto& c : std::vector<Case>{{{}, "event batch must not be empty"},
                                   {too_many, "event batch must contain at most 1000 events"},
                                   {{event("ok", "login", "2024-05-01T09:00:00Z"), naive},
                                    "timestamps must be timezone-aware"},
                                   {{event("ok", "login", "2024-05-01T09:00:00Z"), ghost},
                                    "FOREIGN KEY constraint failed"}}) {
    SCOPED_TRACE(c.message);
    try {
      store_.ingest_events("t1", c.batch, at("2024-05-01T09:05:00Z"));
      FAIL();
    } catch (const Error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), "0");
  // Once the device exists the very same event is accepted, so the missing device was the only
  // reason for the foreign key failure.
  store_.register_device("t1", "unregistered", "Mac", "macos", at("2024-05-01T09:00:00Z"));
  EXPECT_TRUE(store_.ingest_event("t1", ghost, at("2024-05-01T09:05:00Z")).accepted);
}

TEST_F(StoreTest, LoginHistoryIsTheLatestStrictlyEarlierLoginToTheMicrosecond) {
  std::vector<SecurityEvent> batch = {
      event("old", "authentication_success", "2024-05-01T08:00:00Z"),
      // 300 microseconds before the login in question: julianday() would see
      // the two as simultaneous.
      event("just-before", "authentication_success", "2024-05-01T09:00:00.000100Z"),
      event("same-time", "authentication_success", "2024-05-01T09:00:00.000400Z"),
      event("other-type", "sensitive_data_access", "2024-05-01T09:00:00.000300Z"),
      event("other-actor", "authentication_success", "2024-05-01T09:00:00.000350Z", "bob"),
      event("later", "authentication_success", "2024-05-01T10:00:00Z"),
  };
  store_.ingest_events("t1", batch, at("2024-05-01T11:00:00Z"));
  SecurityEvent login = event("now", "authentication_success", "2024-05-01T09:00:00.000400Z");
  // "old" also qualifies but only the latest match is returned. "same-time" is excluded because
  // the match must be strictly earlier, and the others differ in type or actor or come later.
  EXPECT_EQ(history_ids(login), std::vector<std::string>{"just-before"});
  EXPECT_EQ(history_ids(batch[0]), std::vector<std::string>{});
  // An event with an offset is compared by its instant.
  SecurityEvent shifted =
      event("shifted", "authentication_success", "2024-05-01T11:00:00.000400+02:00");
  // 11:00:00.000400 at +02:00 is the same instant as the login above, so the answer must be the
  // same.
  EXPECT_EQ(history_ids(shifted), std::vector<std::string>{"just-before"});
}

// Each event type has its own window and its own key: 15 minutes by actor for data access, 5
// minutes by source address for failed logins at the edge, and 10 minutes by session hash for
// session use. The rows sit on the bounds or one microsecond outside them.
TEST_F(StoreTest, WindowedHistoriesIncludeBothBoundsAndExcludeTheEventItself) {
  Json session = {{"session_id_hash", "abcdef0123456789"}};
  Json other_session = {{"session_id_hash", "ffffffffffffffff"}};
  // Every event gets a different actor, so these can only be found together through their source
  // address.
  auto edge = [](const std::string& id, const char* time, const std::string& ip) {
    SecurityEvent e = event(id, "edge_auth_failure", time, "user-" + id);
    e.source_ip = ip;
    return e;
  };
  std::vector<SecurityEvent> batch = {
      event("b-before", "sensitive_data_access", "2024-05-01T08:44:59.999999Z"),
      event("b-start", "sensitive_data_access", "2024-05-01T08:45:00Z"),
      event("b-mid2", "sensitive_data_access", "2024-05-01T08:50:00Z"),
      event("b-mid1", "sensitive_data_access", "2024-05-01T08:50:00Z"),
      event("b-end", "sensitive_data_access", "2024-05-01T09:00:00Z"),
      event("b-after", "sensitive_data_access", "2024-05-01T09:00:00.000001Z"),
      event("b-bob", "sensitive_data_access", "2024-05-01T08:55:00Z", "bob"),
      edge("s-before", "2024-05-01T08:54:59.999999Z", "198.51.100.7"),
      edge("s-start", "2024-05-01T08:55:00Z", "198.51.100.7"),
      edge("s-end", "2024-05-01T09:00:00Z", "198.51.100.7"),
      edge("s-other-ip", "2024-05-01T08:58:00Z", "198.51.100.8"),
      event("r-before", "edge_session_use", "2024-05-01T08:49:59.999999Z", "alice", session),
      event("r-start", "edge_session_use", "2024-05-01T08:50:00Z", "alice", session),
      event("r-latest", "edge_session_use", "2024-05-01T08:59:00Z", "alice", session),
      event("r-same-time", "edge_session_use", "2024-05-01T09:00:00Z", "alice", session),
      event("r-other", "edge_session_use", "2024-05-01T08:59:30Z", "alice", other_session),
  };
  store_.ingest_events("t1", batch, at("2024-05-01T11:00:00Z"));

  SecurityEvent bulk = event("b-end", "sensitive_data_access", "2024-05-01T09:00:00Z");
  // The window runs from 08:45 to 09:00. b-end lies inside it but is the event being asked about.
  // b-mid1 and b-mid2 share a time and come back in id order, although b-mid2 was ingested first.
  EXPECT_EQ(history_ids(bulk), (std::vector<std::string>{"b-start", "b-mid1", "b-mid2"}));

  SecurityEvent stuffing = edge("s-now", "2024-05-01T09:00:00Z", "198.51.100.7");
  // s-now has an id of its own, so s-end at the very same instant counts as history. With a 5
  // minute window, s-start lies exactly on the lower bound.
  EXPECT_EQ(history_ids(stuffing), (std::vector<std::string>{"s-start", "s-end"}));
  // An empty address must yield no history at all; it must not act as a key that groups unrelated
  // events.
  stuffing.source_ip = "";
  EXPECT_TRUE(history_ids(stuffing).empty());

  SecurityEvent replay =
      event("r-now", "edge_session_use", "2024-05-01T09:00:00Z", "alice", session);
  // Only the latest earlier use of the same session is returned, so r-start is left out though it
  // has the same hash, and r-same-time is left out because it is not earlier.
  EXPECT_EQ(history_ids(replay), std::vector<std::string>{"r-latest"});
  // A hash of 11 characters, a number in place of a string, and a missing key each give an empty
  // history and no exception.
  for (Json attributes : {Json{{"session_id_hash", "abcdef01234"}},
                          Json{{"session_id_hash", 12345678901234}}, Json::object()}) {
    replay.attributes = attributes;
    EXPECT_TRUE(history_ids(replay).empty()) << attributes.dump();
  }
  // A type without a correlation rule has no history, which is not an error.
  EXPECT_TRUE(history_ids(event("x", "process_start", "2024-05-01T09:00:00Z")).empty());
}

TEST_F(StoreTest, BoundedHistoryRefusesMoreThanItsLimit) {
  std::vector<SecurityEvent> batch;
  for (int i = 0; i < 4; ++i) {
    batch.push_back(
        event("b" + std::to_string(i), "sensitive_data_access", "2024-05-01T08:59:00Z"));
  }
  store_.ingest_events("t1", batch, at("2024-05-01T11:00:00Z"));
  SecurityEvent bulk = event("now", "sensitive_data_access", "2024-05-01T09:00:00Z");
  // Exactly as many matches as the limit is still fine. With a limit of 3 the same four matches
  // must raise an error, because a silently shortened history would look complete to the caller.
  EXPECT_EQ(history_ids(bulk, 4).size(), 4u);
  try {
    history_ids(bulk, 3);
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "correlation history exceeds the safe 10000-event bound");
  }
  // These lie just outside the accepted range, so the argument itself is refused however many
  // events match.
  for (int64_t limit : {0, 10001}) {
    EXPECT_THROW(history_ids(bulk, limit), ValueError);
  }
}

TEST_F(StoreTest, LeaseArgumentsAreValidated) {
  struct Case {
    std::string worker;
    int64_t limit;
    int64_t seconds;
    const char* message;
  };
  // Each row breaks one argument and keeps the other two valid, so the message must name that
  // argument.
  for (const Case& c :
       {Case{"", 1, 60, "worker_id must contain between 1 and 128 characters"},
        Case{std::string(129, 'w'), 1, 60, "worker_id must contain between 1 and 128 characters"},
        Case{"w", 0, 60, "lease limit must be between 1 and 100"},
        Case{"w", 101, 60, "lease limit must be between 1 and 100"},
        Case{"w", 1, 4, "lease_seconds must be between 5 and 3600"},
        Case{"w", 1, 3601, "lease_seconds must be between 5 and 3600"}}) {
    SCOPED_TRACE(c.message);
    try {
      store_.lease_jobs("t1", c.worker, c.limit, at("2024-05-01T09:00:00Z"), c.seconds);
      FAIL();
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // The largest accepted value of all three arguments at once. There are no jobs, so only the
  // absence of an exception matters.
  EXPECT_NO_THROW(
      store_.lease_jobs("t1", std::string(128, 'w'), 100, at("2024-05-01T09:00:00Z"), 3600));
}

TEST_F(StoreTest, LeasesFollowEventTimeAndExpiredLeasesAreTakenOver) {
  // The events are listed out of time order but received together at 09:00:10, which becomes the
  // time from which their jobs are available. Ordering by event time is therefore distinct from
  // ordering by arrival.
  store_.ingest_events(
      "t1",
      {event("late", "x", "2024-05-01T09:00:02Z"), event("early", "x", "2024-05-01T09:00:01Z"),
       event("future", "x", "2024-05-01T09:00:03Z")},
      at("2024-05-01T09:00:10Z"));
  EXPECT_TRUE(store_.lease_jobs("t1", "w1", 10, at("2024-05-01T09:00:09Z"), 60).empty())
      << "not yet available";
  auto leases = store_.lease_jobs("t1", "w1", 2, at("2024-05-01T09:00:10Z"), 30);
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[0].event_id, "early");
  EXPECT_EQ(leases[1].event_id, "late");
  EXPECT_EQ(leases[0].attempts, 1);
  EXPECT_EQ(leases[0].lease_owner, "w1");
  // Leased at second 10 for 30 seconds, so the lease ends at second 40.
  EXPECT_EQ(utc_text(leases[0].lease_expires_at), "2024-05-01T09:00:40.000000Z");

  // Only the unleased job is ready until the lease runs out.
  auto second = store_.lease_jobs("t1", "w2", 10, at("2024-05-01T09:00:39.999999Z"), 30);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].event_id, "future");
  // At exactly second 40 the two leases of w1 have run out and can be taken. The job for "future"
  // was leased a microsecond before this for 30 seconds, so it is not among them.
  auto takeover = store_.lease_jobs("t1", "w2", 10, at("2024-05-01T09:00:40Z"), 30);
  ASSERT_EQ(takeover.size(), 2u);
  EXPECT_EQ(takeover[0].attempts, 2);

  // The first worker lost its lease: it can neither persist nor transition.
  const std::string job = leases[0].job_id;
  EXPECT_THROW(store_.persist_alerts_and_complete_job("t1", job, "w1", {},
                                                      at("2024-05-01T09:00:41Z"), {}, "d"),
               LeaseOwnershipError);
  // Unlike the persist call, which throws, a transition by a worker without the lease returns
  // changed = false and the job's current state: leased, with the 2 attempts that include the
  // takeover by w2.
  JobTransition lost = store_.fail_job("t1", job, "w1", at("2024-05-01T09:00:41Z"), "boom", 5, 5);
  EXPECT_FALSE(lost.changed);
  EXPECT_EQ(lost.status, JobStatus::kLeased);
  EXPECT_EQ(lost.attempts, 2);
  // An unknown job is reported the same way, unchanged and with status kDead, so callers must look
  // at changed before trusting the status.
  EXPECT_FALSE(store_.complete_job("t1", "missing", "w2", at("2024-05-01T09:00:41Z")).changed);
  EXPECT_EQ(store_.complete_job("t1", "missing", "w2", at("2024-05-01T09:00:41Z")).status,
            JobStatus::kDead);
  JobTransition done = store_.complete_job("t1", job, "w2", at("2024-05-01T09:00:41Z"));
  EXPECT_TRUE(done.changed);
  EXPECT_EQ(done.status, JobStatus::kSucceeded);
}

TEST_F(StoreTest, FailuresRetryWithDelayThenDie) {
  store_.ingest_event("t1", event("e1", "x", "2024-05-01T09:00:00Z"), at("2024-05-01T09:00:00Z"));
  Timestamp now = at("2024-05-01T09:00:00Z");
  // With 5 attempts allowed, failures 1 to 4 lead to a retry and the fifth to a dead job. The
  // clock moves on by exactly the 10 second delay each round, so every lease happens at the first
  // moment it is possible.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto leases = store_.lease_jobs("t1", "w", 1, now, 60);
    ASSERT_EQ(leases.size(), 1u) << attempt;
    JobTransition t =
        store_.fail_job("t1", leases[0].job_id, "w", now, std::string(1500, 'e'), 5, 10);
    EXPECT_TRUE(t.changed);
    EXPECT_EQ(t.attempts, attempt);
    EXPECT_EQ(t.status, attempt < 5 ? JobStatus::kRetry : JobStatus::kDead);
    // The fourth failure happens at second 30, so the job is available again at second 40. The
    // delay stays at 10 seconds and does not grow, and one microsecond earlier nothing can be
    // leased.
    if (attempt == 4) {
      EXPECT_EQ(scalar("SELECT available_at FROM detection_jobs"), "2024-05-01T09:00:40.000000Z");
      EXPECT_TRUE(store_.lease_jobs("t1", "w", 1, now.plus_micros(9'999'999), 60).empty());
    }
    now = now.plus_micros(10'000'000);
  }
  // The 1500 character error is cut to 1000 when stored, and the lease owner is cleared, shown
  // here as "-".
  EXPECT_EQ(
      scalar("SELECT length(last_error) || ' ' || ifnull(lease_owner, '-') FROM detection_jobs"),
      "1000 -");
  // 1000 seconds later the job is still not offered: dead is final, not a long delay.
  EXPECT_TRUE(store_.lease_jobs("t1", "w", 1, now.plus_micros(1'000'000'000), 60).empty());
  auto counts = store_.job_counts("t1");
  // There is an entry for every status, including those with a count of zero.
  EXPECT_EQ(counts.size(), 5u);
  EXPECT_EQ(counts[JobStatus::kDead], 1);
  EXPECT_EQ(counts[JobStatus::kPending], 0);
  // Values just outside 1 to 100 attempts and 0 to 86400 seconds. No job "j" exists, so the
  // exception comes from the arguments and not from a lookup.
  for (auto [max_attempts, delay] :
       std::vector<std::pair<int, int>>{{0, 0}, {101, 0}, {5, -1}, {5, 86401}}) {
    EXPECT_THROW(store_.fail_job("t1", "j", "w", now, "e", max_attempts, delay), ValueError);
  }
}

TEST_F(StoreTest, AlertsOpenJoinAndRaiseCasesBySemanticKey) {
  store_.register_device("t1", "mac-1", "Mac", "macos", at("2024-05-01T09:00:00Z"));
  auto on_device = [](const std::string& id, const char* time) {
    SecurityEvent e = event(id, "x", time);
    e.device_id = "mac-1";
    return e;
  };
  // The event times are one second apart so that leasing one job at a time yields e1, e2 and e3 in
  // that order.
  store_.ingest_events(
      "t1",
      {on_device("e1", "2024-05-01T08:00:00Z"), on_device("e2", "2024-05-01T08:00:01Z"),
       on_device("e3", "2024-05-01T08:00:02Z")},
      at("2024-05-01T09:00:00Z"));
  // Each call leases the next job and completes it, so the alerts passed in must cite that job's
  // event. Version, digest and snapshot are supplied for R1 only, which leaves R2 to the store's
  // fallback values.
  auto persist = [&](const std::vector<DetectionAlert>& alerts) {
    auto leases = store_.lease_jobs("t1", "w", 1, at("2024-05-01T09:00:00Z"), 60);
    EXPECT_EQ(leases.size(), 1u);
    return store_.persist_alerts_and_complete_job(
        "t1", leases[0].job_id, "w", alerts, at("2024-05-01T09:00:05Z"), {{"R1", "3"}},
        "varnholt-0.5.0", {{"R1", "sha256:abc"}}, {{"R1", R"({"id":"R1"})"}});
  };
  AlertPersistenceResult first =
      persist({alert("a1", "R1", "e1", Severity::INFO), alert("a2", "R2", "e1", Severity::MEDIUM)});
  EXPECT_EQ(first.inserted_alerts, 2);
  EXPECT_EQ(first.job_status, JobStatus::kSucceeded);
  EXPECT_EQ(scalar("SELECT count(*) FROM cases"), "2") << "different rules, different cases";
  // A case id is the first 32 hex digits of a hash over the tenant and the alert that opened the
  // case. An INFO alert gives the priority "low", and a new case starts at version 1.
  EXPECT_EQ(scalar("SELECT priority || version FROM cases WHERE case_id = substr('" +
                   sha256_hex("t1:case:a1") + "', 1, 32)"),
            "low1");
  EXPECT_EQ(
      scalar("SELECT rule_version || ' ' || rule_digest || ' ' || rule_snapshot_json || ' ' || "
             "fingerprint_version FROM alerts WHERE alert_id = 'a1'"),
      R"(3 sha256:abc {"id":"R1"} legacy-local-v0)");
  // R2 is in none of the maps, so its version and digest are fallbacks, the digest built from the
  // rule id, and the snapshot is an empty object.
  EXPECT_EQ(
      scalar("SELECT rule_version || ' ' || rule_digest || ' ' || rule_snapshot_json FROM alerts "
             "WHERE alert_id = 'a2'"),
      "stateful-v1 builtin:R2:stateful-v1 {}");
  // Read from the event row because the alert's evidence must carry the same hash, tying the alert
  // to the exact content it was raised from.
  std::string sha = scalar("SELECT payload_sha256 FROM events WHERE event_id = 'e1'");
  EXPECT_EQ(
      scalar("SELECT reasons_json || tags_json || evidence_json FROM alerts WHERE alert_id = 'a1'"),
      R"(["r\u00e9ason"]["tag"]{"matched_evidence":["r\u00e9ason"],"source_event_id":"e1",)"
      R"("source_event_sha256":")" +
          sha + R"("})");

  // A high alert of the same rule on the same device joins and raises the case.
  EXPECT_EQ(persist({alert("a3", "R1", "e2", Severity::HIGH, "someone-else")}).inserted_alerts, 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM cases"), "2");
  // Looked up by the id derived from a1, since a3 joined that case and did not open one. The
  // priority rises from low to high and the version from 1 to 2. The actor of a3 differs, so the
  // actor does not separate cases on one device.
  EXPECT_EQ(
      scalar("SELECT priority || version || ' ' || updated_at FROM cases WHERE case_id = substr('" +
             sha256_hex("t1:case:a1") + "', 1, 32)"),
      "high2 2024-05-01T09:00:05.000000Z");
  EXPECT_EQ(scalar("SELECT count(*) FROM case_alerts"), "3");

  // Once that case is closed the next alert opens a new one.
  ASSERT_EQ(run("INSERT INTO dispositions (tenant_id, disposition_id, case_id, status, rationale, "
                "rule_version, "
                "created_by, created_at) SELECT tenant_id, 'd', case_id, 'benign', 'r', '1', 'u', "
                "updated_at "
                "FROM cases WHERE priority = 'high'"),
            "");
  ASSERT_EQ(
      run("UPDATE cases SET status = 'closed', version = version + 1 WHERE priority = 'high'"), "");
  persist({alert("a4", "R1", "e3", Severity::LOW)});
  EXPECT_EQ(scalar("SELECT count(*) FROM cases"), "3");
}

TEST_F(StoreTest, PersistChecksTheLeaseAndTheAlertSource) {
  store_.ingest_events(
      "t1", {event("e1", "x", "2024-05-01T09:00:00Z"), event("e2", "x", "2024-05-01T09:00:01Z")},
      at("2024-05-01T09:00:00Z"));
  auto leases = store_.lease_jobs("t1", "w", 2, at("2024-05-01T09:00:00Z"), 60);
  ASSERT_EQ(leases.size(), 2u);
  const std::string job = leases[0].job_id;
  try {
    // Jobs come in event time order, so this one belongs to e1 while the alert cites e2. The
    // refusal must leave the lease and the alert id unused, because both are needed for the
    // successful call below.
    store_.persist_alerts_and_complete_job("t1", job, "w", {alert("a1", "R1", "e2", Severity::LOW)},
                                           at("2024-05-01T09:00:05Z"), {}, "d");
    FAIL();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "alert source event does not match the leased job");
  }
  // At the lease's expiry instant the lease is no longer current.
  EXPECT_THROW(store_.persist_alerts_and_complete_job("t1", job, "w", {},
                                                      at("2024-05-01T09:01:00Z"), {}, "d"),
               LeaseOwnershipError);
  EXPECT_THROW(store_.persist_alerts_and_complete_job("t1", job, "other", {},
                                                      at("2024-05-01T09:00:05Z"), {}, "d"),
               LeaseOwnershipError);
  // The three refused calls changed nothing, so the owner can still complete the job within its 60
  // second lease.
  EXPECT_EQ(
      store_
          .persist_alerts_and_complete_job("t1", job, "w", {alert("a1", "R1", "e1", Severity::LOW)},
                                           at("2024-05-01T09:00:05Z"), {}, "d")
          .inserted_alerts,
      1);
  try {
    // The worker and the time would still fit the lease, but success has ended it, so a repeated
    // completion is refused.
    store_.persist_alerts_and_complete_job("t1", job, "w", {}, at("2024-05-01T09:00:06Z"), {}, "d");
    FAIL();
  } catch (const LeaseOwnershipError& error) {
    EXPECT_STREQ(error.what(), "worker does not own a current job lease");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM alerts"), "1");
  EXPECT_EQ(store_.job_status("t1", job), JobStatus::kSucceeded);
  EXPECT_EQ(store_.job_status("t1", leases[1].job_id), JobStatus::kLeased);
  EXPECT_FALSE(store_.job_status("t1", "nope"));
}

// A later constraint on alerts must fail the persist, not drop the alert
// while the job succeeds (what INSERT OR IGNORE would do).
TEST_F(StoreTest, AlertThatBreaksAConstraintFailsTheWholePersist) {
  std::vector<Migration> migrations = standalone_migrations();
  std::string& initial = migrations[0].sql;
  const std::string title = "  title TEXT NOT NULL,\n  severity TEXT NOT NULL CHECK (severity IN";
  size_t at_title = initial.find(title);
  // Without this check a reworded schema would go unedited, and the test would run without the
  // extra constraint.
  ASSERT_NE(at_title, std::string::npos);
  initial.replace(at_title, title.size(),
                  "  title TEXT NOT NULL CHECK (length(title) <= 10),\n  severity TEXT NOT NULL "
                  "CHECK (severity IN");
  // A separate file, so the stricter schema does not touch the fixture's database.
  StandaloneDatabase strict((dir_ / "strict.db").string(), 2000);
  strict.initialize(migrations);
  StandaloneStore store(strict);
  store.create_tenant("t1", "t1", "T", at("2024-05-01T00:00:00Z"));
  store.ingest_event("t1", event("e1", "x", "2024-05-01T09:00:00Z"), at("2024-05-01T09:00:00Z"));
  auto leases = store.lease_jobs("t1", "w", 1, at("2024-05-01T09:00:00Z"), 60);
  // The title becomes "Title RULE-WITH-LONG-ID", 23 characters against the limit of 10 added
  // above.
  DetectionAlert too_long = alert("a1", "RULE-WITH-LONG-ID", "e1", Severity::HIGH);
  EXPECT_THROW(store.persist_alerts_and_complete_job("t1", leases[0].job_id, "w", {too_long},
                                                     at("2024-05-01T09:00:05Z"), {}, "d"),
               sqlite::SqliteError);
  // Still leased, so the job's completion was undone together with the alert and the work can be
  // retried.
  EXPECT_EQ(store.job_status("t1", leases[0].job_id), JobStatus::kLeased);
}

// Two workers, each with its own connections, drain one queue on one file.
TEST_F(StoreTest, TwoWorkersNeverProcessAJobTwice) {
  constexpr int kEvents = 120;
  std::vector<SecurityEvent> batch;
  for (int i = 0; i < kEvents; ++i)
    batch.push_back(event("e" + std::to_string(i), "x", "2024-05-01T09:00:00Z"));
  store_.ingest_events("t1", batch, at("2024-05-01T09:00:00Z"));

  std::mutex mutex;
  std::multiset<std::string> processed;
  std::atomic<int> failures{0};
  auto worker = [&](const std::string& name) {
    // Each thread has its own database object on the shared file. The long busy timeout lets one
    // worker wait while the other holds the write lock.
    StandaloneDatabase database(path(), 10000);
    StandaloneStore store(database);
    for (;;) {
      // The clock stands still at 09:00:01, so no 60 second lease can expire and a job seen twice
      // would mean it was handed out twice. The limit of 7 does not divide 120, so at least one
      // batch is short.
      auto leases = store.lease_jobs("t1", name, 7, at("2024-05-01T09:00:01Z"), 60);
      if (leases.empty()) return;
      for (const auto& lease : leases) {
        {
          // Both threads insert into the same multiset, so the lock is needed. It is released
          // before the database call, so the workers do not wait for each other's writes here.
          std::lock_guard lock(mutex);
          processed.insert(lease.event_id);
        }
        // An exception that leaves a thread function ends the whole process, so it is counted here
        // and checked after the joins.
        try {
          store.persist_alerts_and_complete_job("t1", lease.job_id, name, {},
                                                at("2024-05-01T09:00:02Z"), {}, "d");
        } catch (const std::exception&) {
          ++failures;
        }
      }
    }
  };
  std::thread first(worker, "w1");
  std::thread second(worker, "w2");
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  // The two sizes together show that each job was handled once. If e5 came twice and e6 never, the
  // multiset would still hold 120 entries, but the set only 119.
  EXPECT_EQ(processed.size(), static_cast<size_t>(kEvents));
  EXPECT_EQ(std::set<std::string>(processed.begin(), processed.end()).size(),
            static_cast<size_t>(kEvents));
  EXPECT_EQ(store_.job_counts("t1")[JobStatus::kSucceeded], kEvents);
}

TEST_F(StoreTest, TenantsAndCredentials) {
  // The suspended tenant's id sorts before the others, so its absence from the list below is due
  // to its status.
  store_.create_tenant("t0", "t0", "Zero", at("2024-05-01T00:00:00Z"));
  ASSERT_EQ(run("UPDATE tenants SET status = 'suspended' WHERE tenant_id = 't0'"), "");
  store_.create_tenant("t2", "t2", "Two", at("2024-05-01T00:00:00Z"));
  EXPECT_EQ(store_.active_tenant_ids(), (std::vector<std::string>{"t1", "t2"}));
  store_.register_device("t1", "mac-1", "Mac", "macos", at("2024-05-01T09:00:00Z"));
  store_.register_device_credential("c1", "t1", "mac-1", "primary", "ct", "iv",
                                    at("2024-05-01T09:00:00Z"), at("2025-05-01T09:00:00Z"));
  EXPECT_EQ(scalar("SELECT activated_at || ' ' || expires_at FROM device_credentials"),
            "2024-05-01T09:00:00.000000Z 2025-05-01T09:00:00.000000Z");
  // Registering a device makes it active at once and sets last_seen_at to the enrollment time.
  EXPECT_EQ(scalar("SELECT status || ' ' || enrolled_at || ' ' || last_seen_at FROM devices"),
            "active 2024-05-01T09:00:00.000000Z 2024-05-01T09:00:00.000000Z");
}

}  // namespace
}  // namespace varnholt::appliance
