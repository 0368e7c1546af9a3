/*
 * Performs one collection run of an endpoint: rotate credentials, reconcile containment, check
 * controls, read Santa telemetry, queue the events, deliver them and carry out requested actions.
 * run_once drives these stages in that order and notes its progress in a Run, from which
 * write_snapshot builds the local status file on success and on failure. The spool carries state
 * between runs: queued batches, the log cursor, retry times and a half-finished credential
 * rotation. Failures the agent can live with are kept as a soft stage and the run goes on; others
 * are recorded in the status and rethrown.
 */
#include "collector/agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/digest.h"
#include "base/files.h"
#include "platform/host.h"
#include "platform/test_seams.h"

namespace varnholt::collector {

namespace {

// The rotation poll did not reach the appliance or it answered 5xx.
struct RotationPollUnavailable {};

// The appliance takes at most this many evidence texts in one result.
constexpr size_t kMaxResultEvidence = 20;

// Held-back batches are counted over the whole spool, not a run.
constexpr int64_t kMaxHeldBackCount = 1'000'000'000;

// Both bounds are inclusive. For "total" with 10001 and a high of 10000 the message ends in
// "total: must be between 0 and 10000".
void check_count(const char* field, int64_t value, int64_t high) {
  if (value < 0 || value > high) {
    throw ValueError(std::string("invalid AgentStatusSnapshot: ") + field +
                     ": must be between 0 and " + std::to_string(high));
  }
}

Json timestamp_json(const std::optional<Timestamp>& t) {
  return t ? Json(t->to_utc().record_text()) : Json(nullptr);
}

// "/a/b.json" gives "/a", "/b.json" gives "/" and "b.json" gives ".", so the result can be joined
// with a file name in each case.
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Parents come first: if only /a exists, /a/b/c recurses up to /a, then makes /a/b and /a/b/c. The
// mode is still narrowed by the process umask.
void create_directories(const std::string& directory, mode_t mode) {
  if (directory.empty() || directory == "/" || directory == ".") return;
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0) return;
  create_directories(directory_of(directory), mode);
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(directory.c_str(), mode) != 0 && errno != EEXIST) {
    throw FileSystemError(errno, directory);
  }
}

// Maps an adapter error code to what the appliance is told: a fixed summary, and a suffix that
// handle_action appends to "macos-pf-adapter:" as evidence.
struct ResponseFailureText {
  const char* code;
  const char* summary;
  const char* suffix;
};

// Each code appears once, which matters because the lookup in handle_action does not stop at a
// match. A code absent from this table gets the generic "failed-closed" text there.
constexpr ResponseFailureText kResponseFailures[] = {
    {"action_expired", "Active response authorization expired; no change was performed.",
     "expired"},
    {"adapter_disabled", "Endpoint response adapter is disabled; no change was performed.",
     "disabled"},
    {"management_resolution_failed",
     "Management host resolution failed; no containment was applied.", "management-unreachable"},
    {"release_failed", "Endpoint containment release did not complete; local state was retained.",
     "release-failed"},
    {"root_required", "Endpoint response requires the root launch daemon.", "root-required"},
    {"state_malformed", "Endpoint response state is malformed; no change was performed.",
     "state-invalid"},
    {"state_unsafe", "Endpoint response state permissions are unsafe; no change was performed.",
     "state-invalid"},
    {"state_unavailable", "Endpoint response state is unavailable; no change was performed.",
     "state-unavailable"},
    {"target_mismatch", "Active response targeted another endpoint; no change was performed.",
     "target-mismatch"},
    {"unsupported_platform", "Endpoint response is supported only on macOS.", "platform-rejected"},
};

}  // namespace

// --- Snapshot -----------------------------------------------------------------

void AgentStatusSnapshot::validate() const {
  // Rules are tested in order and the first broken one throws. The store calls this before it
  // touches the disk, so a snapshot that breaks a rule leaves the previous status file in place.
  if (schema_version != kStatusSchemaVersion) {
    throw ValueError(
        "invalid AgentStatusSnapshot: schema_version: must be varnholt-agent-status-v3");
  }
  if (!generated_at.has_offset()) throw ValueError("status generation time must be timezone-aware");
  if (!is_valid_device_id(device_id)) {
    throw ValueError(
        "invalid AgentStatusSnapshot: device_id: must be 1 to 128 characters of [A-Za-z0-9._:-]");
  }
  if (agent_version.empty() || agent_version.size() > 64) {
    throw ValueError("invalid AgentStatusSnapshot: agent_version: must be 1 to 64 characters");
  }
  if (run_status != "completed" && run_status != "failed") {
    throw ValueError("invalid AgentStatusSnapshot: run_status: must be completed or failed");
  }
  static const char* kStages[] = {"credential_rotation", "control_collection",
                                  "telemetry_collection", "delivery", "action_polling"};
  if (failure_stage && std::none_of(std::begin(kStages), std::end(kStages),
                                    [&](const char* s) { return *failure_stage == s; })) {
    throw ValueError(
        "invalid AgentStatusSnapshot: failure_stage: must be one of the permitted values");
  }
  // Works in both directions: a failed run must name its stage, and a completed run must not carry
  // one.
  if (failure_stage.has_value() != (run_status == "failed")) {
    throw ValueError("failure_stage must be present exactly when the run failed");
  }

  const auto& c = controls;
  for (auto [name, value] : {std::pair{"total", c.total},
                             {"failed", c.failed},
                             {"degraded", c.degraded},
                             {"missing", c.missing},
                             {"not_running", c.not_running}}) {
    check_count(name, value, 10000);
  }
  if (c.failed > c.total)
    throw ValueError("failed control count cannot exceed total control count");
  // A control is either failed or degraded, so the two add up: 6 failed and 5 degraded out of 10
  // makes 11 and is refused.
  if (c.failed + c.degraded > c.total) {
    throw ValueError("failed and degraded counts cannot exceed total control count");
  }
  // Missing and stopped controls are separate parts of the failed ones. write_snapshot counts a
  // failed control in at most one of them.
  if (c.missing + c.not_running > c.failed) {
    throw ValueError("missing and stopped counts cannot exceed failed control count");
  }
  if (!c.evaluated && (c.total || c.failed || c.degraded || c.missing || c.not_running)) {
    throw ValueError("unevaluated control status must not contain counts");
  }

  const auto& d = delivery;
  if (d.status != "not_attempted" && d.status != "succeeded" && d.status != "backlogged" &&
      d.status != "failed") {
    throw ValueError(
        "invalid AgentStatusSnapshot: delivery.status: must be one of the permitted values");
  }
  // The limit of 100 for pending batches matches the cap that flush and run_once pass to
  // pending_summary. Raising the cap there means raising it here and in the lower bound rule
  // below.
  check_count("batches_delivered", d.batches_delivered, 100);
  check_count("batches_pending", d.batches_pending, 100);
  check_count("batches_dead_lettered", d.batches_dead_lettered, kMaxHeldBackCount);
  check_count("batches_set_aside", d.batches_set_aside, kMaxHeldBackCount);
  // The flag turns 100 into "100 or more"; below the cap the count is exact, so the flag would
  // contradict it.
  if (d.batches_pending_is_lower_bound && d.batches_pending != 100) {
    throw ValueError("pending lower bound is valid only at the reporting cap");
  }
  // These three rules tie the status word to the counts. run_once adjusts the status after an
  // error so that a fresh recount still meets them.
  if (d.status == "succeeded" && d.batches_pending != 0) {
    throw ValueError("succeeded delivery cannot retain pending batches");
  }
  if (d.status == "backlogged" && d.batches_pending == 0) {
    throw ValueError("backlogged delivery requires a pending batch");
  }
  if (d.status == "not_attempted" && d.batches_delivered != 0) {
    throw ValueError("unattempted delivery cannot report delivered batches");
  }

  const auto& t = telemetry;
  check_count("events_collected", t.events_collected, 10000);
  check_count("santa_events_collected", t.santa_events_collected, 10000);
  check_count("santa_lines_rejected", t.santa_lines_rejected, 10000);
  if (t.santa_events_collected > t.events_collected) {
    throw ValueError("Santa event count cannot exceed total collected events");
  }

  const auto& k = containment;
  if (k.state != "not_configured" && k.state != "released" && k.state != "isolated" &&
      k.state != "needs_attention") {
    throw ValueError(
        "invalid AgentStatusSnapshot: containment.state: must be one of the permitted values");
  }
  if (k.expires_at && !k.expires_at->has_offset()) {
    throw ValueError("containment expiry must be timezone-aware");
  }
  // An expiry belongs to the isolated state alone, and that state must have one.
  if (k.expires_at.has_value() != (k.state == "isolated")) {
    throw ValueError("only isolated containment must include an expiry");
  }
  check_count("actions_processed", actions_processed, 20);
}

// Every key is written on every call, and an absent optional value becomes null, so a reader can
// rely on a fixed set of fields.
Json AgentStatusSnapshot::to_json() const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["generated_at"] = generated_at.to_utc().record_text();
  out["device_id"] = device_id;
  out["agent_version"] = agent_version;
  out["run_status"] = run_status;
  out["failure_stage"] = failure_stage ? Json(*failure_stage) : Json(nullptr);
  Json c = Json::object();
  c["evaluated"] = controls.evaluated;
  c["total"] = controls.total;
  c["failed"] = controls.failed;
  c["degraded"] = controls.degraded;
  c["missing"] = controls.missing;
  c["not_running"] = controls.not_running;
  out["controls"] = std::move(c);
  Json d = Json::object();
  d["status"] = delivery.status;
  d["batches_delivered"] = delivery.batches_delivered;
  d["batches_pending"] = delivery.batches_pending;
  d["batches_pending_is_lower_bound"] = delivery.batches_pending_is_lower_bound;
  d["batches_dead_lettered"] = delivery.batches_dead_lettered;
  d["batches_set_aside"] = delivery.batches_set_aside;
  out["delivery"] = std::move(d);
  Json t = Json::object();
  t["events_collected"] = telemetry.events_collected;
  t["santa_events_collected"] = telemetry.santa_events_collected;
  t["santa_lines_rejected"] = telemetry.santa_lines_rejected;
  out["telemetry"] = std::move(t);
  Json k = Json::object();
  k["state"] = containment.state;
  k["expires_at"] = timestamp_json(containment.expires_at);
  out["containment"] = std::move(k);
  out["actions_processed"] = actions_processed;
  out["stale_credential_rotation_cleared"] =
      stale_credential_rotation_cleared ? Json(*stale_credential_rotation_cleared) : Json(nullptr);
  return out;
}

// Replaces the status file in one step: the text goes to a temporary file which is then renamed
// over the old one, so a reader sees either the old document or the new one, not a partial one.
void AgentStatusSnapshotStore::write(const AgentStatusSnapshot& snapshot) const {
  snapshot.validate();
  const std::string text = indented_json(snapshot.to_json()) + "\n";
  const std::string directory = directory_of(path_);
  create_directories(directory, 0755);
  size_t slash = path_.rfind('/');
  std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  // The temporary file sits in the same directory because rename cannot cross file systems. Nine
  // random bytes become 12 base64url characters, an alphabet without "/", so the name stays a
  // single path component.
  std::string temporary = directory + "/." + name + "." + base64url_encode(random_bytes(9));
  // O_EXCL makes the open fail if the name already exists, even as a symbolic link. The file stays
  // private to its owner until its content is complete.
  int raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) throw FileSystemError(errno, temporary);
  try {
    FileDescriptor fd(raw);
    // write may take fewer bytes than asked, so the loop continues from the count done so far.
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError(errno, temporary);
      }
      done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that after a crash the final name does not point at content
    // that had not reached the disk.
    if (::fsync(fd.get()) != 0) throw FileSystemError(errno, temporary);
    // fchmod is not subject to the umask, so the file ends up with exactly 0644 and other local
    // users can read it.
    if (::fchmod(fd.get(), 0644) != 0) throw FileSystemError(errno, temporary);
    if (::rename(temporary.c_str(), path_.c_str()) != 0) throw FileSystemError(errno, path_);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

Json AgentRunResult::to_json() const {
  Json out = Json::object();
  out["events_collected"] = events_collected;
  out["batches_delivered"] = batches_delivered;
  out["batches_pending"] = batches_pending;
  out["batches_pending_is_lower_bound"] = batches_pending_is_lower_bound;
  out["actions_processed"] = actions_processed;
  out["santa_events_collected"] = santa_events_collected;
  out["santa_lines_rejected"] = santa_lines_rejected;
  return out;
}

// --- Control events -------------------------------------------------------------

std::string control_snapshot_fingerprint(const model::ControlReport& report) {
  // Hashes what matters about a report so that two runs with the same control state give the same
  // value. The findings are sorted through pointers, without copying them, so their order in the
  // report does not count.
  std::vector<const model::ControlFinding*> sorted;
  for (const auto& finding : report.findings) sorted.push_back(&finding);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->agent_id < b->agent_id; });
  Json findings = Json::array();
  for (const auto* f : sorted) {
    std::vector<std::string> stable;
    for (const auto& text : f->evidence) {
      // An age changes from run to run and would make each fingerprint new. For the same reason
      // only the presence of a heartbeat goes in below, and checked_at is left out.
      if (!text.starts_with("heartbeat age:")) stable.push_back(text);
    }
    // Sorted so that the same evidence listed in another order gives the same hash.
    std::sort(stable.begin(), stable.end());
    Json item = Json::object();
    item["agent_id"] = f->agent_id;
    item["status"] = std::string(model::to_text(f->status));
    item["installed"] = f->installed;
    item["running"] = f->running;
    item["heartbeat_observed"] = f->heartbeat_age_seconds.has_value();
    item["stable_evidence"] = stable;
    item["recommended_action"] = f->recommended_action;
    findings.push_back(std::move(item));
  }
  Json document = Json::object();
  document["hostname"] = report.hostname;
  document["platform"] = report.platform;
  document["findings"] = std::move(findings);
  return sha256_hex(canonical_ascii_json(document));
}

std::vector<model::SecurityEvent> control_status_events(const model::ControlReport& report,
                                                        const std::string& device_id) {
  // Makes one event per finding, each with a fresh id. Unlike the fingerprint, the events carry
  // the real heartbeat age and all the evidence.
  std::vector<model::SecurityEvent> events;
  for (const auto& f : report.findings) {
    model::SecurityEvent e;
    e.event_id = random_uuid4();
    e.event_type = "endpoint_control_status";
    e.timestamp = f.checked_at;
    e.actor = "device:" + device_id;
    e.target = f.agent_id;
    e.device_id = device_id;
    Json attributes = Json::object();
    attributes["status"] = std::string(model::to_text(f.status));
    attributes["installed"] = f.installed;
    attributes["running"] = f.running;
    attributes["heartbeat_age_seconds"] =
        f.heartbeat_age_seconds ? Json(*f.heartbeat_age_seconds) : Json(nullptr);
    attributes["evidence"] = f.evidence;
    attributes["recommended_action"] = f.recommended_action;
    attributes["hostname"] = report.hostname;
    attributes["platform"] = report.platform;
    e.attributes = std::move(attributes);
    events.push_back(std::move(e));
  }
  return events;
}

// --- Agent ------------------------------------------------------------------------

struct EndpointCollectorAgent::Run {
  // Names the stage reported if an exception ends the run, so run_once must set it before the work
  // of each stage begins. A failure to bind the enrollment also falls under this first value.
  std::string stage = "credential_rotation";
  // Set by a failure that does not stop the run. A later stage overwrites an earlier one, so after
  // both a missed rotation poll and a failed delivery the status names "delivery".
  std::optional<std::string> soft_stage;
  // Empty until the control engine has run; until then write_snapshot leaves the controls marked
  // as not evaluated.
  std::optional<model::ControlReport> report;
  int64_t collected = 0;
  int64_t reconciliation_events = 0;
  int64_t santa_events = 0;
  int64_t santa_rejected = 0;
  DeliveryAttempt delivery;
  std::string delivery_status = "not_attempted";
  int64_t actions_processed = 0;
};

std::shared_ptr<MacOSResponseAdapter> EndpointCollectorAgent::default_response_adapter(
    const CollectorDefinition& definition) {
  struct stat info {};
  bool present = ::lstat(definition.response_state_path.c_str(), &info) == 0;
  // An existing state file is reason enough for an adapter even when responses are disabled:
  // without one, run_once could neither reconcile nor report containment left from earlier. The
  // enabled flag is still passed on.
  if (!definition.response_adapter_enabled && !present) return nullptr;
  MacOSPfResponseAdapter::Options options;
#ifdef VARNHOLT_TEST_SEAMS
  // End-to-end tests run unprivileged against a stand-in root: the state
  // they write belongs to the user running them.
  if (platform::test_seam("VARNHOLT_TEST_PF_STATE_OWNER"))
    options.expected_state_owner = ::geteuid();
#endif
  return std::make_shared<MacOSPfResponseAdapter>(
      definition.response_adapter_enabled, definition.device_id, definition.api_host,
      definition.api_port, definition.response_state_path, options);
}

EndpointCollectorAgent::EndpointCollectorAgent(CollectorDefinition definition,
                                               SignedVarnholtClient client, Parts parts)
    : definition_(std::move(definition)), client_(std::move(client)) {
  // A part that is set wins over the default built from the definition, even if it holds a null
  // pointer: that switches off the status store, Santa reader or response adapter. The spool must
  // not be null, as it is used unchecked. From here on definition_ is read, because the parameter
  // has been moved from.
  spool_ = parts.spool ? *parts.spool : std::make_shared<AgentSpool>(definition_.spool_path);
  if (parts.status_store) {
    status_store_ = *parts.status_store;
  } else if (definition_.status_snapshot_path) {
    status_store_ = std::make_shared<AgentStatusSnapshotStore>(*definition_.status_snapshot_path);
  }
  if (parts.santa_reader) {
    santa_reader_ = *parts.santa_reader;
  } else if (definition_.santa.enabled) {
    santa_reader_ = std::make_shared<SantaJsonLogReader>(definition_.santa, definition_.device_id);
  }
  response_adapter_ =
      parts.response_adapter ? *parts.response_adapter : default_response_adapter(definition_);
  credential_store_ = std::move(parts.credential_store);
  clock_ = parts.clock ? std::move(parts.clock) : Clock(Timestamp::now_utc);
  if (parts.probe) {
    probe_ = std::move(parts.probe);
  } else {
    // /bin/ps is a fixed tool of the platform: under the host's root, which
    // is "/" on a Mac, so that a simulated Mac lists processes of its own.
    LocalSystemProbe::Options options;
    options.ps_path = platform::host().path("/bin/ps");
    probe_ = std::make_shared<LocalSystemProbe>(options);
  }
}

Timestamp EndpointCollectorAgent::now() const {
  // Each call reads the clock again, so the stages of one run see different times. A clock without
  // an offset is refused here, before its time reaches the spool or an expiry check.
  Timestamp t = clock_();
  if (!t.has_offset()) throw ValueError("collector clock must be timezone-aware");
  return t;
}

void EndpointCollectorAgent::rotate_credentials() {
  // Without a credential store there is nowhere to keep a new pair, so rotation is skipped
  // altogether.
  if (!definition_.credential_rotation_enabled || !credential_store_) return;
  std::optional<PendingCredentialRotation> pending = spool_->pending_credential_rotation();
  // An earlier run stored the replacement pair but stopped before the rotation was cleared, and
  // this run was started with the new pair. What remains is to acknowledge it and drop the record.
  if (pending && client_.credential_id() == pending->replacement_credential_id) {
    client_.acknowledge_credential_rotation();
    reached_appliance_ = true;
    spool_->clear_credential_rotation(pending->rotation_id);
    return;
  }
  std::optional<protocol::CredentialRotationEnvelope> envelope;
  try {
    envelope = client_.pending_credential_rotation();
  } catch (const CollectorError& error) {
    // The error is recognised by its text, so these strings must stay in step with the client's
    // messages. An HTTP 503 counts as unavailable and the run goes on; an HTTP 403 is rethrown and
    // stops it.
    std::string_view message = error.what();
    if (message == "control-plane request could not be completed" ||
        message.starts_with("control-plane request failed with HTTP 5")) {
      throw RotationPollUnavailable();
    }
    throw;
  }
  reached_appliance_ = true;
  std::optional<protocol::CredentialRotationMaterial> material;
  if (envelope) material = client_.decrypt_credential_rotation(*envelope, now());
  // This device still signs with the pending rotation's predecessor (step
  // two above did not match), so its keychain never took the replacement. A
  // rotation the appliance no longer offers (it cancelled it at its
  // deadline or delivery limit, or the replacement was revoked) can never
  // complete: left in the spool it would refuse every later rotation.
  if (pending && (!material || material->rotation_id != pending->rotation_id)) {
    spool_->clear_credential_rotation(pending->rotation_id);
    // Kept for the status file, which reports the id of the rotation that was dropped.
    stale_rotation_cleared_ = pending->rotation_id;
    pending.reset();
  }
  if (!material) return;
  // The ids of the rotations match here, so a different credential pair under the same id is a
  // contradiction, and the run stops before the keychain is touched.
  if (pending && (pending->predecessor_credential_id != material->predecessor_credential_id ||
                  pending->replacement_credential_id != material->replacement_credential_id)) {
    throw CollectorError("credential rotation state conflicts with control plane");
  }
  // The order lets a broken-off run recover. Recorded but not yet stored: the next run signs with
  // the old pair and takes the offer again. Stored but not acknowledged: the next run loads the
  // new pair and finishes in the first branch above. Storing the pair before recording it would
  // lose that second path.
  spool_->record_credential_rotation(*material);
  credential_store_->replace_pair(material->predecessor_credential_id,
                                  material->replacement_credential_id,
                                  material->replacement_secret);
  SignedVarnholtClient replacement =
      client_.with_credentials(material->replacement_credential_id, material->replacement_secret);
  // Signed with the new pair, not the old one. If it throws, client_ keeps the old pair and the
  // spool record stays for the next run.
  replacement.acknowledge_credential_rotation();
  client_ = std::move(replacement);
  spool_->clear_credential_rotation(material->rotation_id);
}

DeliveryAttempt EndpointCollectorAgent::flush(const Timestamp& now) {
  // Sends queued batches until the queue or the batch limit is used up, or a failure that may pass
  // stops it. The count stops at 100, and lower_bound tells when there may be more.
  PendingSummary summary = spool_->pending_summary(100);
  if (summary.count == 0) {
    // With nothing queued, an old backoff must not delay the next batch.
    spool_->clear_retry_state("delivery");
    return {};
  }
  if (!spool_->retry_ready("delivery", now)) {
    // The fields are positional: delivered, pending, lower bound, failed, deferred, refused. Here
    // nothing was sent because the backoff is still running, which is deferred and not failed.
    return {0, summary.count, summary.lower_bound, false, true};
  }
  int64_t delivered = 0;
  int64_t refused = 0;
  for (const PendingBatch& batch : spool_->pending(definition_.delivery_flush_batch_limit)) {
    try {
      client_.ingest(batch.events);
    } catch (const CollectorError& error) {
      auto* refusal = dynamic_cast<const CollectorRefusalError*>(&error);
      if (refusal && refusal->permanent()) {
        // Sending it again gets the same answer, and waiting on it would
        // hold every batch behind it: it counts toward the dead-letter
        // table and the flush goes on with the next one.
        spool_->refuse(batch.batch_id, error.what());
        ++refused;
        continue;
      }
      // Any other error is taken to be temporary: the flush stops at this batch, the backoff is
      // recorded, and the batches behind it wait for a later run.
      spool_->fail(batch.batch_id, error.what());
      spool_->record_retry_failure("delivery", now, definition_.retry_backoff_initial_seconds,
                                   definition_.retry_backoff_max_seconds,
                                   definition_.retry_backoff_jitter_ratio, definition_.device_id);
      PendingSummary after = spool_->pending_summary(100);
      return {delivered, after.count, after.lower_bound, true, false, refused};
    }
    reached_appliance_ = true;
    // Acknowledged after the appliance has taken the batch. A crash between the two leaves it in
    // the spool to be sent again, where the reverse order could lose it.
    spool_->acknowledge(batch.batch_id);
    ++delivered;
  }
  // Refused batches do not start a backoff. With 5 batches of which 2 are refused, the result is 3
  // delivered and failed is true, yet the next run may send at once.
  spool_->clear_retry_state("delivery");
  PendingSummary after = spool_->pending_summary(100);
  return {delivered, after.count, after.lower_bound, refused > 0, false, refused};
}

void EndpointCollectorAgent::handle_action(const AgentAction& action, const Timestamp& now,
                                           Run& run) {
  // An action whose expiry equals the current time already counts as expired. The target is
  // checked here too, so an action for another device is answered but not carried out.
  if (action.target_id != definition_.device_id || action.expires_at <= now) {
    client_.submit_action_result(
        action.action_id, false,
        "Action was expired or targeted another endpoint; no active change was performed.",
        {"endpoint-action:rejected"});
    return;
  }
  if (action.action_type == "collect_diagnostics") {
    std::vector<std::string> evidence;
    if (run.report) {
      for (const auto& f : run.report->findings) {
        // Evidence past the appliance's limit is dropped, so with 25 findings the first 20 are
        // reported.
        if (evidence.size() == kMaxResultEvidence) break;
        evidence.push_back(f.agent_id + ":" + std::string(model::to_text(f.status)) +
                           ":running=" + (f.running ? "True" : "False"));
      }
    }
    client_.submit_action_result(action.action_id, true,
                                 "Read-only endpoint control diagnostics collected.", evidence);
    return;
  }
  if (!response_adapter_) {
    client_.submit_action_result(
        action.action_id, false,
        "Endpoint response adapter is disabled; no active change was performed.",
        {"macos-pf-adapter:disabled"});
    return;
  }
  MacOSResponseAction active;
  active.action_id = action.action_id;
  active.action_type = action.action_type;
  active.target_type = action.target_type;
  active.target_id = action.target_id;
  active.rationale = action.rationale;
  active.risk_level = action.risk_level;
  active.expires_at = action.expires_at;
  // A ValueError from here goes up to run_once, which ends the poll and records a retry; the
  // adapter has not been called by then.
  active.validate();
  MacOSResponseResult result;
  try {
    result = response_adapter_->execute(active);
  } catch (const MacOSResponseError& error) {
    // These defaults stand for codes missing from the table. The appliance gets fixed texts and
    // not the error's own message.
    const char* summary = "Endpoint response failed closed; no successful change was reported.";
    const char* suffix = "failed-closed";
    for (const auto& entry : kResponseFailures) {
      if (error.code() == entry.code) {
        summary = entry.summary;
        suffix = entry.suffix;
      }
    }
    client_.submit_action_result(action.action_id, false, summary,
                                 {std::string("macos-pf-adapter:") + suffix});
    return;
  }
  // The adapter can also report an unsuccessful result without throwing, so its own flag is passed
  // on.
  client_.submit_action_result(action.action_id, result.succeeded, result.summary, result.evidence);
}

void EndpointCollectorAgent::write_snapshot(const Run& run, bool failed,
                                            const std::optional<std::string>& stage) {
  // Builds the status from whatever the run had reached, so fields of stages that did not run keep
  // their initial values. It is called from both the normal and the error path of run_once.
  if (!status_store_) return;
  AgentStatusSnapshot snapshot;
  snapshot.generated_at = now().to_utc();
  snapshot.device_id = definition_.device_id;
  snapshot.run_status = failed ? "failed" : "completed";
  // A stage given for a run that did not fail is dropped, as validate demands.
  snapshot.failure_stage = failed ? stage : std::nullopt;
  if (run.report) {
    auto& c = snapshot.controls;
    c.evaluated = true;
    c.total = static_cast<int64_t>(run.report->findings.size());
    for (const auto& f : run.report->findings) {
      if (f.status == model::ControlStatus::FAILED) {
        ++c.failed;
        // Missing is tested first, so a control that is neither installed nor running counts once,
        // as missing. Two failed controls, one absent and one stopped, give failed 2, missing 1
        // and not_running 1.
        if (!f.installed) {
          ++c.missing;
        } else if (!f.running) {
          ++c.not_running;
        }
      } else if (f.status == model::ControlStatus::DEGRADED) {
        ++c.degraded;
      }
    }
  }
  snapshot.stale_credential_rotation_cleared = stale_rotation_cleared_;
  snapshot.delivery.status = run.delivery_status;
  snapshot.delivery.batches_delivered = run.delivery.delivered;
  snapshot.delivery.batches_pending = run.delivery.pending;
  snapshot.delivery.batches_pending_is_lower_bound = run.delivery.pending_is_lower_bound;
  try {
    HeldBackBatches held = spool_->held_back();
    snapshot.delivery.batches_dead_lettered = held.dead_lettered;
    snapshot.delivery.batches_set_aside = held.set_aside;
  } catch (const std::exception&) {
    // The counts only inform; a spool that cannot be read has already
    // failed the run, whose own error is the one to report.
  }
  // Includes the containment event, which was queued apart from the collected batch.
  snapshot.telemetry.events_collected = run.collected + run.reconciliation_events;
  snapshot.telemetry.santa_events_collected = run.santa_events;
  snapshot.telemetry.santa_lines_rejected = run.santa_rejected;
  if (response_adapter_) {
    // Asked for at the time of writing, after the actions of this run, so a containment applied or
    // released a moment ago is already visible.
    MacOSContainmentStatus status = response_adapter_->containment_status();
    snapshot.containment.state = status.state;
    if (status.expires_at) snapshot.containment.expires_at = status.expires_at->to_utc();
  }
  snapshot.actions_processed = run.actions_processed;
  status_store_->write(snapshot);
}

AgentRunResult EndpointCollectorAgent::run_once() {
  Run run;
  try {
    // Batches belong to the enrollment that collected them: after a
    // re-enrollment (a new device identity, another appliance) the old
    // queue would be refused forever or reach the wrong appliance, so it is
    // set aside before anything is sent.
    spool_->bind_enrollment({definition_.device_id, definition_.api_host, definition_.api_port});

    // Credential rotation. Only an unreachable or failing appliance is
    // survivable here: the run goes on collecting (Santa may rotate its log
    // away) and releasing expired containment with the pair it has, and the
    // next run polls again. A conflict, a keychain failure or an envelope
    // that does not open still stops the run.
    try {
      rotate_credentials();
    } catch (const RotationPollUnavailable&) {
      run.soft_stage = "credential_rotation";
    }

    run.stage = "control_collection";
    // Done on each run, before any delivery, so that expired containment is released even while
    // the appliance cannot be reached.
    if (response_adapter_) {
      if (auto transition = response_adapter_->reconcile()) {
        model::SecurityEvent e;
        e.event_id = random_uuid4();
        e.event_type = "endpoint_containment_state";
        e.timestamp = transition->occurred_at;
        e.actor = "device:" + definition_.device_id;
        e.device_id = definition_.device_id;
        Json attributes = Json::object();
        attributes["state"] = transition->state;
        attributes["reason"] = transition->reason;
        attributes["adapter"] = "macos_pf";
        e.attributes = std::move(attributes);
        // Queued at once as a batch of its own, so the transition is kept even if a later stage
        // ends the run.
        spool_->enqueue({e});
        run.reconciliation_events = 1;
      }
    }
    // Loaded anew on each run, so an edited control file takes effect on the next one.
    ControlConfig config = load_control_config(definition_.controls_path);
    EndpointAssuranceEngine engine(std::move(config.agents), *probe_);
    run.report = engine.run();
    std::vector<model::SecurityEvent> control_events =
        control_status_events(*run.report, definition_.device_id);

    run.stage = "telemetry_collection";
    std::vector<model::SecurityEvent> telemetry;
    std::optional<SourceCursor> new_cursor;
    if (santa_reader_) {
      // An unreadable Santa log does not stop the run. It shows as one rejected line, and since
      // new_cursor stays empty the next run reads from the same position.
      try {
        SantaReadBatch batch =
            santa_reader_->read(spool_->source_cursor(santa_reader_->source_id()));
        telemetry = std::move(batch.events);
        run.santa_events = static_cast<int64_t>(telemetry.size());
        run.santa_rejected = batch.rejected_lines;
        new_cursor = batch.cursor;
      } catch (const SantaLogError&) {
        run.santa_rejected = 1;
      }
    }
    CollectedBatch queued = spool_->enqueue_collected(
        control_events, telemetry, control_snapshot_fingerprint(*run.report),
        definition_.control_snapshot_interval_seconds, now());
    // Control events count only if the spool took them. With 6 control events and 40 from Santa,
    // the total is 46 when they were included and 40 when they were not.
    run.collected =
        (queued.control_events_included ? static_cast<int64_t>(control_events.size()) : 0) +
        static_cast<int64_t>(telemetry.size());
    // The cursor moves after the events are queued. A crash in between makes the next run read the
    // same lines again; the other order would skip them for good.
    if (new_cursor) spool_->save_source_cursor(santa_reader_->source_id(), *new_cursor);

    run.stage = "delivery";
    run.delivery = flush(now());
    // The order of these tests decides the status: a failure outranks a backlog. A backlog left by
    // the batch limit alone does not mark the run as failed, but one waiting out a backoff does.
    if (run.delivery.failed) {
      run.delivery_status = "failed";
      run.soft_stage = "delivery";
    } else if (run.delivery.pending > 0) {
      run.delivery_status = "backlogged";
      if (run.delivery.deferred) run.soft_stage = "delivery";
    } else if (run.delivery.delivered == 0) {
      // Nothing pending and nothing delivered means that the queue was empty, not that a delivery
      // went wrong.
      run.delivery_status = "not_attempted";
    } else {
      run.delivery_status = "succeeded";
    }

    if (definition_.action_polling_enabled) {
      run.stage = "action_polling";
      // One time serves the retry check, the expiry check of each action and the retry record.
      Timestamp current = now();
      if (spool_->retry_ready("action_polling", current)) {
        bool polled = false;
        try {
          std::vector<AgentAction> actions = client_.pending_actions();
          reached_appliance_ = true;
          for (const AgentAction& action : actions) {
            handle_action(action, current, run);
            ++run.actions_processed;
          }
          // Reached only if every action was handled. If the second of three throws, one is
          // counted as processed, the third is not tried in this run, and the poll backs off.
          polled = true;
        } catch (const CollectorError&) {
        } catch (const ValueError&) {
        }
        if (polled) {
          spool_->clear_retry_state("action_polling");
        } else {
          spool_->record_retry_failure(
              "action_polling", current, definition_.retry_backoff_initial_seconds,
              definition_.retry_backoff_max_seconds, definition_.retry_backoff_jitter_ratio,
              definition_.device_id);
          run.soft_stage = "action_polling";
        }
      } else {
        run.soft_stage = "action_polling";
      }
    }

    if (reached_appliance_) spool_->record_appliance_contact(now());
    // A soft failure makes the status file say "failed", although run_once returns a normal result
    // to its caller.
    write_snapshot(run, run.soft_stage.has_value(), run.soft_stage);
  } catch (...) {
    try {
      // Counted again because the error may have come before flush returned its own numbers. If
      // the spool cannot be read either, the old numbers stay.
      PendingSummary summary = spool_->pending_summary(100);
      run.delivery.pending = summary.count;
      run.delivery.pending_is_lower_bound = summary.lower_bound;
    } catch (const std::exception&) {
    }
    if (run.stage == "delivery") run.delivery_status = "failed";
    // The status must still satisfy its own rules with the recount.
    if (run.delivery_status == "succeeded" && run.delivery.pending > 0)
      run.delivery_status = "backlogged";
    // Covers the reverse case: a backlog that the recount finds empty becomes "succeeded" if
    // batches were delivered and "not_attempted" if none were, since validate requires a pending
    // batch for "backlogged".
    if (run.delivery_status == "backlogged" && run.delivery.pending == 0) {
      run.delivery_status = run.delivery.delivered ? "succeeded" : "not_attempted";
    }
    try {
      // An OsError from writing the status is dropped, so that the rethrow below reports what
      // actually ended the run.
      write_snapshot(run, true, run.stage);
    } catch (const OsError&) {
    }
    throw;
  }

  AgentRunResult result;
  result.events_collected = run.collected + run.reconciliation_events;
  result.batches_delivered = run.delivery.delivered;
  result.batches_pending = run.delivery.pending;
  result.batches_pending_is_lower_bound = run.delivery.pending_is_lower_bound;
  result.actions_processed = run.actions_processed;
  result.santa_events_collected = run.santa_events;
  result.santa_lines_rejected = run.santa_rejected;
  return result;
}

AgentRunResult run_collector_agent(const CollectorDefinition& definition,
                                   const CollectorSecrets& secrets,
                                   std::shared_ptr<CredentialPairStore> credential_store) {
  SignedVarnholtClient client(definition, secrets.credential_id, secrets.credential_secret,
                              secrets.access_client_id, secrets.access_client_secret);
  // Only the spool and the credential store are supplied; the constructor derives the other parts
  // from the definition. The agent lives for one run, so the next call must be given the secrets
  // as they are after any rotation.
  EndpointCollectorAgent::Parts parts;
  parts.spool = std::make_shared<AgentSpool>(definition.spool_path);
  parts.credential_store = std::move(credential_store);
  EndpointCollectorAgent agent(definition, std::move(client), std::move(parts));
  return agent.run_once();
}

}  // namespace varnholt::collector
