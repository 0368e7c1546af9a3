/*
 * Drives the case service through its public calls and compares the returned records and errors
 * with the rows left in the database. Every test starts with case c1 added to the base set-up, and
 * acts as two analysts, who may change cases, or a viewer, who may only read. The rule tests pin
 * single messages and stored values. The last two run random work, first against a model that
 * predicts each outcome, then from two threads where only totals can be compared. Throughout, an
 * accepted change raises the case version by one and adds one activity and one audit entry, and a
 * refused one changes nothing.
 */
#include "appliance/investigation/case_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/digest.h"
#include "investigation_test_support.h"

namespace varnholt::investigation {
namespace {

using appliance::AuditVerification;
using identity::HumanAuthorizationError;
using testing::at;
using testing::failure;
using testing::kT0;

class CaseServiceTest : public testing::InvestigationTest {
 protected:
  void SetUp() override {
    InvestigationTest::SetUp();
    add_case("c1");
  }

  std::string version(const std::string& case_id = "c1") {
    // Packs the state that a refused call must not touch into one string, "1/open/-/1" for a new
    // case: version, status, assignee, cycle. IFNULL is needed because joining a NULL assignee
    // would make the whole result NULL.
    return scalar(
        "SELECT version || '/' || status || '/' || IFNULL(assignee_user_id, '-') || '/'"
        " || investigation_cycle FROM cases WHERE case_id = '" +
        case_id + "'");
  }

  // Distinct, rising times, so activity reads back in the order it was made.
  Timestamp tick() { return clock_ = clock_.plus_micros(1000); }

  // The last time handed out; the first tick() returns kT0 plus 1000 microseconds. A test that
  // uses a time of its own must store it here if later ticks are to follow it.
  Timestamp clock_ = kT0;
  StandaloneCaseService service_{database_, audit_};
  identity::SessionPrincipal ana_ = principal("ana", "analyst");
  identity::SessionPrincipal ben_ = principal("ben", "analyst");
  identity::SessionPrincipal vic_ = principal("vic", "viewer");
};

TEST_F(CaseServiceTest, CapabilityIsCheckedBeforeAnyInput) {
  // Invalid inputs and a missing case: the authorization error still wins.
  EXPECT_EQ(failure<HumanAuthorizationError>([&] { service_.add_note(vic_, "nope", "", kT0); }),
            "principal is not authorized for this operation");
  EXPECT_EQ(
      failure<HumanAuthorizationError>([&] { service_.transition(vic_, "c1", "bogus", kT0); }),
      "principal is not authorized for this operation");
  EXPECT_EQ(failure<HumanAuthorizationError>(
                [&] { service_.record_disposition(vic_, "c1", "x", "", std::nullopt, kT0); }),
            "principal is not authorized for this operation");
  // A viewer reads; a principal of another tenant cannot read t1's case and
  // its own tenant has no such case.
  EXPECT_EQ(service_.get_case(vic_, "c1").case_id, "c1");
  // A case of another tenant gives the same message as a case that does not exist, so the error
  // does not reveal which it was.
  EXPECT_EQ(
      failure<CaseNotFoundError>([&] { service_.get_case(principal("oth", "admin", "t2"), "c1"); }),
      "case is unavailable");
  EXPECT_EQ(failure<CaseNotFoundError>([&] { service_.add_note(ana_, "c9", "x", kT0); }),
            "case is unavailable");
  // Neither the refused calls nor the successful read leaves an audit entry.
  EXPECT_EQ(audit_count(), 0);
}

TEST_F(CaseServiceTest, NoteIsTrimmedStoredAndAuditedByDigestOnly) {
  // The blanks at both ends and the newline go, while the space between the words stays. The
  // umlauts check that the text is stored as plain UTF-8 and not as escapes.
  CaseActivityRecord record = service_.add_note(ana_, "c1", "  Läuft über \n", kT0);
  EXPECT_EQ(record.activity_type, "note");
  EXPECT_EQ(record.actor_id, "ana");
  EXPECT_EQ(record.body, (Json{{"note", "Läuft über"}}));
  EXPECT_EQ(record.created_at, kT0);
  EXPECT_EQ(scalar("SELECT body_json FROM case_activity"), "{\"note\":\"Läuft über\"}");
  EXPECT_EQ(version(), "2/open/-/1");
  EXPECT_EQ(scalar("SELECT action || ' ' || actor_type || ' ' || actor_id || ' ' ||"
                   " resource_type || ' ' || resource_id FROM audit_log"),
            "case.note_added user ana case c1");
  // The digest is taken over the trimmed note, and the text itself does not appear in the audit
  // payload.
  EXPECT_EQ(scalar("SELECT payload_json FROM audit_log"),
            "{\"activity_id\":\"" + record.activity_id + "\",\"note_sha256\":\"" +
                sha256_hex("Läuft über") + "\"}");

  const std::string bounds = "case note must contain between 1 and 4000 characters";
  // Blank input is trimmed to nothing before the length check, so it fails the lower bound.
  EXPECT_EQ(failure<CaseValidationError>([&] { service_.add_note(ana_, "c1", " \t ", kT0); }),
            bounds);
  EXPECT_EQ(failure<CaseValidationError>(
                [&] { service_.add_note(ana_, "c1", std::string(4001, 'x'), kT0); }),
            bounds);
  // 4000 characters of two bytes each are still 4000 characters.
  std::string wide;
  // This makes 8000 bytes, which a limit counted in bytes would refuse.
  for (int i = 0; i < 4000; ++i) wide += "é";
  EXPECT_NO_THROW(service_.add_note(ana_, "c1", wide, kT0));
  // The two refused notes left no mark: only the first note and the wide one moved the version
  // from 1 to 3, and the audit log likewise holds two entries.
  EXPECT_EQ(version(), "3/open/-/1");
  EXPECT_EQ(audit_count(), 2);
}

TEST_F(CaseServiceTest, AssignmentRules) {
  struct Step {
    std::optional<std::string> assignee;
    std::string expected;  // "" for success
  };
  // The rows run in order on the same case, so each expected message depends on the assignee left
  // by the rows above. The second "ben" is refused only because " ben " was trimmed and accepted
  // just before.
  const Step steps[] = {
      {std::nullopt, "case is already assigned to that user"},
      {"   ", "case is already assigned to that user"},  // blank means unassign
      {"vic", "case assignee is unavailable"},           // viewer
      {"dis", "case assignee is unavailable"},           // disabled
      {"oth", "case assignee is unavailable"},           // another tenant's user
      {"nobody", "case assignee is unavailable"},
      {std::string(129, 'u'), "case assignee identifier is invalid"},
      {" ben ", ""},
      {"ben", "case is already assigned to that user"},
      {"res", ""},
      {"adm", ""},
      {" ", ""},
      {std::nullopt, "case is already assigned to that user"},
  };
  int changes = 0;
  for (const Step& step : steps) {
    const std::string before = version();
    const std::string got =
        failure<CaseValidationError>([&] { service_.assign(ana_, "c1", step.assignee, tick()); });
    if (step.expected.empty()) {
      EXPECT_EQ(got, "<no error>") << step.assignee.value_or("null");
      ++changes;
    } else {
      EXPECT_EQ(got, step.expected) << step.assignee.value_or("null");
      EXPECT_EQ(version(), before);
    }
  }
  EXPECT_EQ(audit_count(), changes);
  // Four rows are accepted, to ben, res, adm and back to nobody, which takes the version from 1 to
  // 5.
  EXPECT_EQ(version(), "5/open/-/1");
  CaseDetail detail = service_.get_case(vic_, "c1");
  ASSERT_EQ(detail.activity.size(), 4u);
  EXPECT_EQ(detail.activity[0].body, (Json{{"from_user_id", nullptr}, {"to_user_id", "ben"}}));
  EXPECT_EQ(detail.activity[3].body, (Json{{"from_user_id", "adm"}, {"to_user_id", nullptr}}));
  // The lowest sequence is the first accepted assignment. A missing user is written as an explicit
  // null, not left out.
  EXPECT_EQ(scalar("SELECT payload_json FROM audit_log ORDER BY sequence LIMIT 1"),
            "{\"activity_id\":\"" + detail.activity[0].activity_id +
                "\",\"from_user_id\":null,\"to_user_id\":\"ben\"}");
}

TEST_F(CaseServiceTest, TransitionsFollowTheTable) {
  // Status names are case-sensitive, so "Open" is unknown and fails before the transition table is
  // consulted.
  EXPECT_EQ(failure<CaseTransitionError>([&] { service_.transition(ana_, "c1", "Open", tick()); }),
            "case target status is invalid");
  EXPECT_EQ(
      failure<CaseTransitionError>([&] { service_.transition(ana_, "c1", "contained", tick()); }),
      "case cannot transition from open to contained");
  EXPECT_EQ(failure<CaseTransitionError>([&] { service_.transition(ana_, "c1", "open", tick()); }),
            "case cannot transition from open to open");
  CaseDetail detail = service_.transition(ana_, "c1", "investigating", tick());
  EXPECT_EQ(detail.status, "investigating");
  // The three refusals above did not count, so the first accepted transition gives version 2.
  EXPECT_EQ(detail.version, 2);
  EXPECT_FALSE(detail.closed_at);
  EXPECT_EQ(service_.transition(ana_, "c1", "contained", tick()).status, "contained");
  EXPECT_EQ(service_.transition(ana_, "c1", "investigating", tick()).status, "investigating");
  // The table allows investigating to closed; what is missing is the disposition, and the message
  // says so.
  EXPECT_EQ(
      failure<CaseTransitionError>([&] { service_.transition(ana_, "c1", "closed", tick()); }),
      "case cannot close without a current-cycle disposition");

  service_.record_disposition(ben_, "c1", "benign", "expected admin work", std::nullopt, tick());
  // The offset and the short fraction test the conversion: 10:00:00.25 at +01:00 is stored as
  // 09:00:00.250000Z.
  const Timestamp close_time = at("2024-05-01T10:00:00.25+01:00");
  detail = service_.transition(ana_, "c1", "closed", close_time);
  // Later ticks now continue from the closing time.
  clock_ = close_time;
  EXPECT_EQ(detail.closed_at, close_time);
  EXPECT_EQ(scalar("SELECT closed_at FROM cases WHERE case_id = 'c1'"),
            "2024-05-01T09:00:00.250000Z");
  // From closed the only way on is back to open.
  for (const char* target : {"investigating", "contained", "closed"}) {
    EXPECT_EQ(
        failure<CaseTransitionError>([&] { service_.transition(ana_, "c1", target, tick()); }),
        std::string("case cannot transition from closed to ") + target);
  }
  // Reopening starts a new cycle: the earlier disposition no longer closes.
  detail = service_.transition(ana_, "c1", "open", tick());
  EXPECT_FALSE(detail.closed_at);
  // Six accepted changes, five transitions and one disposition, take the version from 1 to 7.
  // Reopening also clears closed_at and raises the cycle to 2.
  EXPECT_EQ(version(), "7/open/-/2");
  EXPECT_EQ(
      failure<CaseTransitionError>([&] { service_.transition(ana_, "c1", "closed", tick()); }),
      "case cannot close without a current-cycle disposition");
  DispositionRecord second =
      service_.record_disposition(ben_, "c1", "true_positive", "confirmed", std::nullopt, tick());
  EXPECT_EQ(service_.transition(ana_, "c1", "closed", tick()).status, "closed");
  EXPECT_EQ(scalar("SELECT investigation_cycle FROM dispositions WHERE disposition_id = '" +
                   second.disposition_id + "'"),
            "2");
  // The newest status entry must point to the newest activity of the case, which ties the two
  // records of one change together.
  EXPECT_EQ(scalar("SELECT payload_json FROM audit_log WHERE action = 'case.status_changed'"
                   " ORDER BY sequence DESC LIMIT 1"),
            "{\"activity_id\":\"" + service_.get_case(vic_, "c1").activity.back().activity_id +
                "\",\"from\":\"open\",\"to\":\"closed\"}");
  AuditVerification verification = service_.verify_audit(vic_);
  EXPECT_TRUE(verification.valid);
  EXPECT_EQ(verification.entries_checked, audit_count());
}

TEST_F(CaseServiceTest, ReopenWaitsForTheSuccessorCase) {
  // The two t1 cases share a key, so while "new" is active it counts as the successor of "old" and
  // blocks its reopening.
  add_case("old", "t1", "closed", "key-1");
  add_case("new", "t1", "open", "key-1");
  add_case("other", "t2", "open", "key-1");  // another tenant's case does not count
  EXPECT_EQ(failure<CaseTransitionError>([&] { service_.transition(ana_, "old", "open", kT0); }),
            "case cannot reopen while a successor case is active");
  EXPECT_EQ(version("old"), "1/closed/-/1");
  // The successor needs a disposition of its own before it can close, and closing it is what frees
  // "old" to reopen.
  service_.record_disposition(ana_, "new", "inconclusive", "done", std::nullopt, kT0);
  service_.transition(ana_, "new", "closed", kT0);
  // This succeeds although the t2 case with the same key is still open.
  EXPECT_EQ(service_.transition(ana_, "old", "open", kT0).status, "open");
  EXPECT_EQ(version("old"), "2/open/-/2");
}

TEST_F(CaseServiceTest, DispositionRules) {
  const std::string fp_reason = "false-positive dispositions require a bounded reason";
  const std::string only_fp =
      "false-positive reason is only valid for a false-positive disposition";
  struct Row {
    std::string status, rationale;
    std::optional<std::string> reason;
    std::string expected;
  };
  // Each row breaks one rule and is otherwise valid, so the message shows which check refused it.
  // An empty reason still counts as given: "benign" with "" is refused, while std::nullopt is
  // accepted further down.
  const Row rows[] = {
      {"malicious", "r", std::nullopt, "case disposition is invalid"},
      {"benign", "  ", std::nullopt,
       "disposition rationale must contain between 1 and 4000 characters"},
      {"benign", std::string(4001, 'r'), std::nullopt,
       "disposition rationale must contain between 1 and 4000 characters"},
      {"benign", "r", "", only_fp},
      {"true_positive", "r", "why", only_fp},
      {"false_positive", "r", std::nullopt, fp_reason},
      {"false_positive", "r", "   ", fp_reason},
      {"false_positive", "r", std::string(1001, 'x'), fp_reason},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failure<CaseValidationError>([&] {
                service_.record_disposition(ana_, "c1", row.status, row.rationale, row.reason, kT0);
              }),
              row.expected)
        << row.status;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM dispositions"), 0);
  EXPECT_EQ(audit_count(), 0);

  // The reason is 1002 characters long as passed and 1000 after trimming. It is accepted, so the
  // limit applies to the trimmed text.
  DispositionRecord first = service_.record_disposition(ana_, "c1", "false_positive", " ok ",
                                                        " " + std::string(1000, 'x') + " ", kT0);
  EXPECT_EQ(first.rationale, "ok");
  EXPECT_EQ(first.false_positive_reason, std::string(1000, 'x'));
  // With no alert linked to the case there is no rule version to copy, so this fixed text is
  // recorded instead.
  EXPECT_EQ(first.rule_version, "no-linked-alert");
  EXPECT_EQ(first.created_by, "ana");
  EXPECT_EQ(version(), "2/open/-/1");  // recorded, state unchanged

  add_alerts("c1", 3);
  DispositionRecord second =
      service_.record_disposition(ana_, "c1", "benign", "fine", std::nullopt, kT0);
  // The version is taken when the disposition is recorded, so the alerts linked just before now
  // decide it.
  EXPECT_EQ(second.rule_version, "v3");
  Json payload =
      parse_json(scalar("SELECT payload_json FROM audit_log ORDER BY sequence DESC LIMIT 1"));
  EXPECT_EQ(payload["disposition_id"], second.disposition_id);
  EXPECT_EQ(payload["false_positive_reason"], nullptr);
  EXPECT_EQ(payload["investigation_cycle"], 1);
  EXPECT_EQ(payload["rule_version"], "v3");
  EXPECT_EQ(payload["status"], "benign");
  EXPECT_EQ(payload["rationale"], "fine");
  EXPECT_TRUE(payload.contains("activity_id"));
  // The six values compared above and activity_id make seven, so a field added to the payload
  // fails here.
  EXPECT_EQ(payload.size(), 7u);
}

TEST_F(CaseServiceTest, ReadBoundsAndTruncation) {
  add_alerts("c1", 250);
  for (int i = 0; i < 3; ++i) service_.add_note(ana_, "c1", "n" + std::to_string(i), kT0);
  CaseDetail detail = service_.get_case(vic_, "c1");
  EXPECT_EQ(detail.alert_count, 250);
  // At most 200 ids come back while alert_count keeps the full number. Of 250 alerts the oldest 50
  // are dropped, so the list starts at 0051.
  ASSERT_EQ(detail.alert_ids.size(), 200u);
  EXPECT_TRUE(detail.alerts_truncated);
  EXPECT_EQ(detail.alert_ids.front(), "c1-a0051");  // the newest 200, oldest first
  EXPECT_EQ(detail.alert_ids.back(), "c1-a0250");
  EXPECT_EQ(detail.activity_count, 3);
  EXPECT_FALSE(detail.activity_truncated);
  EXPECT_EQ(detail.disposition_count, 0);
  EXPECT_EQ(detail.title, "Case c1");
  EXPECT_EQ(detail.priority, "high");

  // This trigger keeps activity rows from being changed, so it must go before the test can damage
  // one.
  ASSERT_EQ(run("DROP TRIGGER case_activity_no_update"), "");
  // The new body is valid JSON but an array, not an object. The pattern matches only the note
  // "n1", and that one bad row is enough to make the whole read fail.
  ASSERT_EQ(run("UPDATE case_activity SET body_json = '[1]' WHERE body_json LIKE '%n1%'"), "");
  EXPECT_EQ(failure<CaseValidationError>([&] { service_.get_case(vic_, "c1"); }),
            "stored case activity is invalid");
}

// Two analysts work a pair of cases with random operations. Each outcome is
// predicted by a small model of the case; a refused operation must leave the
// case and the audit chain untouched, an accepted one must add exactly one
// audit entry, and the chain must verify at the end.
TEST_F(CaseServiceTest, RandomWorkOfTwoAnalystsMatchesTheModel) {
  // A key of its own keeps the two cases from being successors of each other, a rule the model
  // does not cover.
  add_case("c2", "t1", "open", "key-2");
  struct Model {
    std::string status = "open";
    std::optional<std::string> assignee;
    int cycle = 1;
    // Every cycle that has a disposition. Closing looks only for the current cycle, so entries
    // from before a reopening stay here without effect.
    std::set<int> disposed_cycles;
    int version = 1;
  };
  std::map<std::string, Model> models{{"c1", {}}, {"c2", {}}};
  // "archived" is not a status and covers the invalid target. Among the assignees below, "vic" is
  // a viewer who may not be assigned, and " " means unassign.
  const std::string states[] = {"open", "investigating", "contained", "closed", "archived"};
  const std::optional<std::string> assignees[] = {std::nullopt, "ana", "ben", "vic", " "};
  // A fixed seed repeats the same sequence on every run. Adding or removing a draw anywhere in the
  // loop shifts all the steps after it.
  std::mt19937 random(20240501);
  Timestamp now = kT0;
  int64_t accepted = 0;
  for (int step = 0; step < 400; ++step) {
    now = now.plus_micros(1000);
    const auto& actor = random() % 2 ? ana_ : ben_;
    const std::string case_id = random() % 2 ? "c1" : "c2";
    Model& model = models[case_id];
    std::string expected;  // "" when the model accepts
    std::function<void()> operation;
    switch (random() % 4) {
      case 0:
        operation = [&] { service_.add_note(actor, case_id, "note", now); };
        break;
      case 1: {
        const auto target = assignees[random() % 5];
        std::optional<std::string> effective = target;
        if (effective && *effective == " ") effective.reset();
        // The model's checks stand in the service's order, since only the first failure is
        // reported. A refused branch leaves the model as it was.
        if (effective == model.assignee) {
          expected = "case is already assigned to that user";
        } else if (effective == "vic") {
          expected = "case assignee is unavailable";
        } else {
          model.assignee = effective;
        }
        // The target is captured by value because it goes out of scope with this block, before the
        // operation is run below.
        operation = [&, target] { service_.assign(actor, case_id, target, now); };
        break;
      }
      case 2: {
        const std::string target = states[random() % 5];
        // The model only ever holds valid status names, so this result can be dereferenced; the
        // target has to be checked first.
        auto from = parse_case_status(model.status);
        auto to = parse_case_status(target);
        if (!to) {
          expected = "case target status is invalid";
        } else if (!case_transition_allowed(*from, *to)) {
          expected = "case cannot transition from " + model.status + " to " + target;
        } else if (target == "closed" && !model.disposed_cycles.count(model.cycle)) {
          expected = "case cannot close without a current-cycle disposition";
        } else {
          // The old status must be read before it is overwritten, as only leaving closed starts a
          // new cycle.
          if (model.status == "closed") ++model.cycle;
          model.status = target;
        }
        operation = [&, target] { service_.transition(actor, case_id, target, now); };
        break;
      }
      default:
        // The model accepts a disposition in every status, closed included. A second one in the
        // same cycle leaves the set unchanged but still counts as a change of the case.
        model.disposed_cycles.insert(model.cycle);
        operation = [&] {
          service_.record_disposition(actor, case_id, "inconclusive", "r", std::nullopt, now);
        };
    }
    // Both snapshots are taken before the call, so that a refusal can be compared with the exact
    // state it met.
    const std::string before = version(case_id);
    const int64_t entries = audit_count();
    const std::string got = failure<CaseError>(operation);
    if (expected.empty()) {
      ASSERT_EQ(got, "<no error>") << "step " << step;
      ++model.version;
      ++accepted;
      ASSERT_EQ(audit_count(), entries + 1);
    } else {
      ASSERT_EQ(got, expected) << "step " << step;
      ASSERT_EQ(version(case_id), before);
      ASSERT_EQ(audit_count(), entries);
    }
    ASSERT_EQ(version(case_id), std::to_string(model.version) + "/" + model.status + "/" +
                                    model.assignee.value_or("-") + "/" +
                                    std::to_string(model.cycle));
  }
  // Guards against a run made up mostly of refusals, which would prove little about accepted
  // changes.
  EXPECT_GT(accepted, 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM case_activity"), accepted);
  AuditVerification verification = service_.verify_audit(vic_);
  EXPECT_TRUE(verification.valid) << verification.reason.value_or("");
  EXPECT_EQ(verification.entries_checked, accepted);
}

// The same work from two threads at once, whose writes may share one
// transaction of the database's writer: every accepted change still counts
// exactly once in the version, the activity and the audit chain, and a
// refused one leaves no trace.
TEST_F(CaseServiceTest, ConcurrentWorkCountsEveryAcceptedChangeOnce) {
  std::atomic<int64_t> accepted{0};
  auto work = [&](const identity::SessionPrincipal& actor, unsigned seed) {
    std::mt19937 random(seed);
    const char* states[] = {"open", "investigating", "contained", "closed"};
    const char* users[] = {"ana", "ben"};
    for (int step = 0; step < 60; ++step) {
      // The seeds 1 and 2 give offsets of one and zero microseconds, so the two threads never use
      // the same timestamp.
      const Timestamp now = kT0.plus_micros(step * 1000 + (seed % 2));
      try {
        switch (random() % 4) {
          case 0:
            service_.add_note(actor, "c1", "note", now);
            break;
          case 1:
            service_.assign(actor, "c1", std::string(users[random() % 2]), now);
            break;
          case 2:
            service_.transition(actor, "c1", states[random() % 4], now);
            break;
          default:
            service_.record_disposition(actor, "c1", "benign", "r", std::nullopt, now);
        }
        // Reached only when the call did not throw. Which calls are refused depends on how the
        // threads interleave, so refusals are swallowed and not predicted; an exception of another
        // kind would end the program.
        ++accepted;
      } catch (const CaseError&) {
      }
    }
  };
  // std::thread copies its arguments, so std::cref passes the fixture's own principal by
  // reference.
  std::thread first(work, std::cref(ana_), 1u);
  std::thread second(work, std::cref(ben_), 2u);
  first.join();
  second.join();
  // The case starts at version 1. A lost update would leave the version below this sum, and a
  // change applied twice would push it above.
  EXPECT_EQ(count("SELECT version FROM cases WHERE case_id = 'c1'"), 1 + accepted);
  EXPECT_EQ(count("SELECT COUNT(*) FROM case_activity"), accepted.load());
  AuditVerification verification = service_.verify_audit(vic_);
  EXPECT_TRUE(verification.valid) << verification.reason.value_or("");
  EXPECT_EQ(verification.entries_checked, accepted.load());
}

}  // namespace
}  // namespace varnholt::investigation
