/*
 * Runs the event stored with an alert through a detection rule again and records whether the
 * decision comes out the same. replay reads the alert and its event in one joined query, then
 * takes the rule from the alert's snapshot or from the map the constructor fills. Without a rule
 * it reports the stored rule identity as unavailable. With one it compares title, severity,
 * reasons, tags and rule digest against the stored values. Both paths meet in a single INSERT, so
 * an exception thrown before it leaves no replay row.
 */
#include "appliance/investigation/replay_service.h"

#include <algorithm>

#include "appliance/data/store.h"
#include "base/crypto.h"
#include "base/sqlite.h"
#include "model/records.h"

namespace varnholt::investigation {

namespace {

// A stored JSON list of texts, or nullopt.
std::optional<std::vector<std::string>> text_list(const std::string& stored) {
  Json value;
  try {
    value = parse_json(stored);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : value) {
    // One item that is not a text rejects the whole list: ["a", 1] gives nullopt, not ["a"]. An
    // empty array is valid and gives an empty list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The rule recorded with the alert, when it is a Sigma-subset rule.
std::optional<detection::SigmaRule> snapshot_rule(const std::string& stored) {
  try {
    Json snapshot = parse_json(stored);
    // An empty object counts as no rule, just like malformed JSON or content that from_json
    // refuses with a ValueError. replay then reports unavailable instead of failing.
    if (!snapshot.is_object() || snapshot.empty()) return std::nullopt;
    return detection::SigmaRule::from_json(snapshot);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

Json text_array(const std::vector<std::string>& items) {
  // Starting from an array makes an empty input come out as [].
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

}  // namespace

std::string_view to_text(ReplayMode mode) {
  return mode == ReplayMode::kOriginal ? "original" : "current";
}
std::string_view to_text(ReplayOutcome outcome) {
  switch (outcome) {
    case ReplayOutcome::kSame:
      return "same";
    case ReplayOutcome::kChanged:
      return "changed";
    case ReplayOutcome::kUnavailable:
      return "unavailable";
  }
  return "";
}

DecisionReplayService::DecisionReplayService(const appliance::StandaloneDatabase& database,
                                             const std::vector<detection::SigmaRule>& current_rules,
                                             std::string detector_version)
    : database_(database), detector_version_(std::move(detector_version)) {
  // The rules are copied into the map, so the caller's vector need not outlive the service.
  for (const detection::SigmaRule& rule : current_rules) rules_.insert_or_assign(rule.id, rule);
}

ReplayResult DecisionReplayService::replay(const std::string& tenant_id,
                                           const std::string& alert_id,
                                           const std::string& requested_by, std::string_view mode,
                                           const Timestamp& now) const {
  ReplayMode replay_mode;
  // The mode is settled before a connection is opened, so an unknown mode costs no database work.
  if (mode == "original") {
    replay_mode = ReplayMode::kOriginal;
  } else if (mode == "current") {
    replay_mode = ReplayMode::kCurrent;
  } else {
    throw ValueError("replay mode must be original or current");
  }
  const std::string now_text = appliance::utc_text(now);

  sqlite::Connection connection = database_.connect();
  std::string rule_id, stored_version, stored_digest, snapshot, stored_detector, title, severity,
      reasons_json, tags_json, evidence_json, payload_json, payload_sha256;
  {
    // The row's texts are copied into the strings above because the statement lives only in this
    // block and is gone before the INSERT is prepared.
    sqlite::Statement query = connection.prepare(
        "SELECT a.rule_id, a.rule_version, a.rule_digest, a.rule_snapshot_json,"
        " a.detector_version, a.title, a.severity, a.reasons_json, a.tags_json, a.evidence_json,"
        " e.payload_json, e.payload_sha256 FROM alerts a"
        " JOIN events e ON e.tenant_id = a.tenant_id AND e.event_id = a.event_id"
        " WHERE a.tenant_id = ?1 AND a.alert_id = ?2");
    query.bind(1, tenant_id).bind(2, alert_id);
    // The inner join gives no row when either the alert or its event is missing, so both cases end
    // in this one error.
    if (!query.step()) throw ReplayError("alert evidence is unavailable");
    rule_id = query.text(0);
    stored_version = query.text(1);
    stored_digest = query.text(2);
    snapshot = query.text(3);
    stored_detector = query.text(4);
    title = query.text(5);
    severity = query.text(6);
    reasons_json = query.text(7);
    tags_json = query.text(8);
    evidence_json = query.text(9);
    payload_json = query.text(10);
    payload_sha256 = query.text(11);
  }
  // Parsed before the rule is chosen, so an unreadable payload fails the replay even when no rule
  // would be found.
  model::SecurityEvent event;
  try {
    event = model::SecurityEvent::from_json_text(payload_json);
  } catch (const ValueError&) {
    throw ReplayError("stored alert evidence is invalid");
  }

  std::optional<detection::SigmaRule> rule;
  if (replay_mode == ReplayMode::kCurrent) {
    // The lookup goes by id alone, so the rule found may have another version or content than the
    // one that raised the alert; the digest comparison below detects that.
    if (auto found = rules_.find(rule_id); found != rules_.end()) rule = found->second;
  } else {
    rule = snapshot_rule(snapshot);
  }

  ReplayResult result;
  result.replay_id = random_uuid4();
  result.alert_id = alert_id;
  result.mode = to_text(replay_mode);
  result.detector_version =
      replay_mode == ReplayMode::kOriginal ? stored_detector : detector_version_;
  // matched stays empty here because nothing was evaluated, and the rule fields repeat what the
  // alert recorded.
  if (!rule) {
    result.outcome = to_text(ReplayOutcome::kUnavailable);
    result.rule_id = rule_id;
    result.rule_version = stored_version;
    result.rule_digest = stored_digest;
    result.evidence = Json{{"reason", kReplayRuleUnavailable}};
  } else {
    std::optional<model::DetectionAlert> replayed;
    try {
      replayed = detection::SigmaSubsetEvaluator().evaluate(*rule, event);
    } catch (const Error&) {
      throw ReplayError("replayed rule cannot be evaluated");
    }
    const std::string digest = detection::sigma_rule_digest(*rule);
    const auto stored_reasons = text_list(reasons_json);
    const auto stored_tags = text_list(tags_json);
    // Checked only once a rule exists, so malformed reasons or tags do not stop an unavailable
    // replay from being recorded.
    if (!stored_reasons || !stored_tags) throw ReplayError("stored alert evidence is invalid");
    Json stored_evidence;
    try {
      stored_evidence = parse_json(evidence_json);
    } catch (const ValueError&) {
      throw ReplayError("stored alert evidence is invalid");
    }
    // Reasons follow the order of the rule's criteria, and the stored
    // snapshot keeps its maps in sorted key order: a rule written in another
    // order gives the same reasons in another order when replayed from its
    // snapshot. That is the same decision, so reasons compare as a multiset.
    auto same_reasons = [](std::vector<std::string> replayed_reasons,
                           std::vector<std::string> stored) {
      // The lists are parameters by value, so sorting leaves the order kept in the evidence alone.
      // For example b, a equals a, b, but a, a does not equal a, because duplicates count.
      std::sort(replayed_reasons.begin(), replayed_reasons.end());
      std::sort(stored.begin(), stored.end());
      return replayed_reasons == stored;
    };
    // The test of replayed comes first because the later terms dereference it; no match at all
    // therefore means changed. Tags must agree in order too, and a rule with a different digest
    // gives changed even if its alert looks identical.
    const bool same = replayed && replayed->title == title &&
                      model::to_text(replayed->severity) == severity &&
                      same_reasons(replayed->reasons, *stored_reasons) &&
                      replayed->tags == *stored_tags && digest == stored_digest;
    result.outcome = to_text(same ? ReplayOutcome::kSame : ReplayOutcome::kChanged);
    result.matched = replayed.has_value();
    result.rule_id = rule->id;
    result.rule_version = std::to_string(rule->rule_version);
    result.rule_digest = digest;
    result.evidence = Json{
        {"source_event_sha256", payload_sha256},
        {"stored_alert_evidence", stored_evidence},
        {"replayed_reasons", text_array(replayed ? replayed->reasons : std::vector<std::string>{})},
        {"replayed_tags", text_array(replayed ? replayed->tags : std::vector<std::string>{})}};
  }

  // A null matched means that no rule was run, while false means that the rule ran and did not
  // match the event.
  const Json stored = Json{{"matched", result.matched ? Json(*result.matched) : Json(nullptr)},
                           {"outcome", result.outcome},
                           {"evidence", result.evidence}};
  connection
      .prepare(
          "INSERT INTO detection_replays (tenant_id, replay_id, alert_id, requested_by,"
          " replay_mode, rule_id, rule_version, rule_digest, detector_version, outcome,"
          " result_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
      .bind(1, tenant_id)
      .bind(2, result.replay_id)
      .bind(3, alert_id)
      .bind(4, requested_by)
      .bind(5, result.mode)
      .bind(6, result.rule_id)
      .bind(7, result.rule_version)
      .bind(8, result.rule_digest)
      .bind(9, result.detector_version)
      .bind(10, result.outcome)
      .bind(11, canonical_ascii_json(stored))
      .bind(12, now_text)
      .run();
  return result;
}

}  // namespace varnholt::investigation
