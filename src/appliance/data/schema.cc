/*
 * Holds the standalone SQLite schema as SQL scripts and hands them out in version order as one
 * list of migrations. Later scripts build on the tables of earlier ones: they add columns, indexes
 * and triggers, fill new columns or tables from existing rows, and in one case replace a trigger.
 * Many rules are kept by the database itself, through tenant-scoped composite keys, CHECK lists,
 * partial unique indexes and triggers. RAISE(ABORT) undoes the statement that fired the trigger
 * and returns an error, but leaves the surrounding transaction open for the caller to roll back.
 * SQLite enforces the REFERENCES clauses only on connections that have foreign_keys switched on.
 */
#include "appliance/data/schema.h"

namespace varnholt::appliance {

namespace {

// Timestamps are canonical UTC text (six fraction digits, "Z"), so the
// triggers below compare them as text.

const char* const kInitialSchema = R"sql(
CREATE TABLE tenants (
  tenant_id TEXT PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('active', 'suspended')),
  created_at TEXT NOT NULL
);
CREATE TABLE users (
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  user_id TEXT NOT NULL,
  email TEXT NOT NULL,
  display_name TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('viewer', 'analyst', 'responder', 'admin')),
  status TEXT NOT NULL CHECK (status IN ('invited', 'active', 'disabled')),
  created_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, user_id),
  UNIQUE (tenant_id, email)
);
CREATE TABLE sessions (
  tenant_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  secret_hash TEXT NOT NULL,
  csrf_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  revoked_at TEXT,
  PRIMARY KEY (tenant_id, session_id),
  UNIQUE (session_id),
  FOREIGN KEY (tenant_id, user_id) REFERENCES users(tenant_id, user_id)
);
CREATE INDEX idx_sessions_expiry ON sessions(tenant_id, expires_at);
CREATE TABLE passkey_credentials (
  tenant_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  credential_id TEXT NOT NULL,
  public_key BLOB NOT NULL,
  sign_count INTEGER NOT NULL CHECK (sign_count >= 0),
  label TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_used_at TEXT,
  revoked_at TEXT,
  PRIMARY KEY (tenant_id, credential_id),
  FOREIGN KEY (tenant_id, user_id) REFERENCES users(tenant_id, user_id)
);
CREATE INDEX idx_passkeys_user ON passkey_credentials(tenant_id, user_id, revoked_at);
CREATE TABLE bootstrap_tokens (
  token_hash TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  used_at TEXT,
  revoked_at TEXT
);
CREATE TABLE auth_challenges (
  challenge_id TEXT PRIMARY KEY,
  tenant_id TEXT,
  user_id TEXT,
  purpose TEXT NOT NULL CHECK (purpose IN ('bootstrap', 'registration', 'authentication')),
  challenge_b64 TEXT NOT NULL,
  context_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  consumed_at TEXT,
  FOREIGN KEY (tenant_id, user_id) REFERENCES users(tenant_id, user_id)
);
CREATE INDEX idx_auth_challenges_expiry ON auth_challenges(expires_at, consumed_at);
CREATE TABLE recovery_codes (
  tenant_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  used_at TEXT,
  PRIMARY KEY (tenant_id, code_hash),
  FOREIGN KEY (tenant_id, user_id) REFERENCES users(tenant_id, user_id)
);
CREATE TABLE devices (
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  device_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  platform TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('enrolling', 'active', 'revoked')),
  enrolled_at TEXT,
  last_seen_at TEXT,
  revoked_at TEXT,
  PRIMARY KEY (tenant_id, device_id)
);
CREATE INDEX idx_devices_status ON devices(tenant_id, status, last_seen_at);
CREATE TABLE device_credentials (
  credential_id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  name TEXT NOT NULL,
  secret_ciphertext TEXT NOT NULL,
  secret_iv TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  last_used_at TEXT,
  revoked_at TEXT,
  FOREIGN KEY (tenant_id, device_id) REFERENCES devices(tenant_id, device_id)
);
CREATE INDEX idx_device_credentials_device ON device_credentials(tenant_id, device_id, expires_at);
CREATE TABLE device_auth_nonces (
  credential_id TEXT NOT NULL REFERENCES device_credentials(credential_id),
  nonce TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  PRIMARY KEY (credential_id, nonce)
);
CREATE INDEX idx_device_auth_nonces_expiry ON device_auth_nonces(expires_at);
CREATE TABLE enrollment_tokens (
  token_id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  token_hash TEXT NOT NULL UNIQUE,
  expected_device_id TEXT,
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  used_at TEXT,
  revoked_at TEXT
);
CREATE INDEX idx_enrollment_tokens_expiry ON enrollment_tokens(tenant_id, expires_at);
CREATE TABLE events (
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  event_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  received_at TEXT NOT NULL,
  actor TEXT NOT NULL,
  source_ip TEXT,
  target TEXT,
  device_id TEXT,
  payload_json TEXT NOT NULL,
  payload_sha256 TEXT NOT NULL,
  PRIMARY KEY (tenant_id, event_id),
  FOREIGN KEY (tenant_id, device_id) REFERENCES devices(tenant_id, device_id)
);
CREATE INDEX idx_events_time ON events(tenant_id, occurred_at DESC);
CREATE INDEX idx_events_actor_time ON events(tenant_id, actor, occurred_at DESC);
CREATE INDEX idx_events_device_time ON events(tenant_id, device_id, occurred_at DESC);
CREATE TABLE detection_jobs (
  tenant_id TEXT NOT NULL,
  job_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'leased', 'retry', 'succeeded', 'dead')),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  available_at TEXT NOT NULL,
  lease_owner TEXT,
  lease_expires_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, job_id),
  UNIQUE (tenant_id, event_id),
  FOREIGN KEY (tenant_id, event_id) REFERENCES events(tenant_id, event_id)
);
CREATE INDEX idx_detection_jobs_ready ON detection_jobs(tenant_id, status, available_at, lease_expires_at);
CREATE TABLE alerts (
  tenant_id TEXT NOT NULL,
  alert_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  rule_id TEXT NOT NULL,
  rule_version TEXT NOT NULL,
  rule_digest TEXT NOT NULL,
  rule_snapshot_json TEXT NOT NULL,
  fingerprint_version TEXT NOT NULL,
  detector_version TEXT NOT NULL,
  title TEXT NOT NULL,
  severity TEXT NOT NULL CHECK (severity IN ('informational', 'low', 'medium', 'high', 'critical')),
  actor TEXT NOT NULL,
  reasons_json TEXT NOT NULL,
  tags_json TEXT NOT NULL,
  evidence_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, alert_id),
  FOREIGN KEY (tenant_id, event_id) REFERENCES events(tenant_id, event_id)
);
CREATE INDEX idx_alerts_time ON alerts(tenant_id, created_at DESC);
CREATE INDEX idx_alerts_severity ON alerts(tenant_id, severity, created_at DESC);
CREATE TABLE detection_replays (
  tenant_id TEXT NOT NULL,
  replay_id TEXT NOT NULL,
  alert_id TEXT NOT NULL,
  requested_by TEXT NOT NULL,
  replay_mode TEXT NOT NULL CHECK (replay_mode IN ('original', 'current')),
  rule_id TEXT NOT NULL,
  rule_version TEXT NOT NULL,
  rule_digest TEXT NOT NULL,
  detector_version TEXT NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ('same', 'changed', 'unavailable')),
  result_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, replay_id),
  FOREIGN KEY (tenant_id, alert_id) REFERENCES alerts(tenant_id, alert_id)
);
CREATE INDEX idx_detection_replays_alert ON detection_replays(tenant_id, alert_id, created_at DESC);
CREATE TABLE cases (
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  case_id TEXT NOT NULL,
  title TEXT NOT NULL,
  priority TEXT NOT NULL CHECK (priority IN ('low', 'medium', 'high', 'critical')),
  status TEXT NOT NULL CHECK (status IN ('open', 'investigating', 'contained', 'closed')),
  assignee_user_id TEXT,
  opened_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  closed_at TEXT,
  PRIMARY KEY (tenant_id, case_id),
  FOREIGN KEY (tenant_id, assignee_user_id) REFERENCES users(tenant_id, user_id)
);
CREATE INDEX idx_cases_status ON cases(tenant_id, status, updated_at DESC);
CREATE TABLE case_alerts (
  tenant_id TEXT NOT NULL,
  case_id TEXT NOT NULL,
  alert_id TEXT NOT NULL,
  linked_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, case_id, alert_id),
  FOREIGN KEY (tenant_id, case_id) REFERENCES cases(tenant_id, case_id),
  FOREIGN KEY (tenant_id, alert_id) REFERENCES alerts(tenant_id, alert_id)
);
CREATE TABLE case_activity (
  tenant_id TEXT NOT NULL,
  activity_id TEXT NOT NULL,
  case_id TEXT NOT NULL,
  activity_type TEXT NOT NULL,
  actor_id TEXT NOT NULL,
  body_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, activity_id),
  FOREIGN KEY (tenant_id, case_id) REFERENCES cases(tenant_id, case_id)
);
CREATE INDEX idx_case_activity_time ON case_activity(tenant_id, case_id, created_at);
CREATE TABLE dispositions (
  tenant_id TEXT NOT NULL,
  disposition_id TEXT NOT NULL,
  case_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('true_positive', 'false_positive', 'benign', 'inconclusive')),
  rationale TEXT NOT NULL,
  rule_version TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, disposition_id),
  FOREIGN KEY (tenant_id, case_id) REFERENCES cases(tenant_id, case_id)
);
CREATE TABLE response_actions (
  tenant_id TEXT NOT NULL,
  action_id TEXT NOT NULL,
  case_id TEXT NOT NULL,
  action_type TEXT NOT NULL,
  target_type TEXT NOT NULL CHECK (target_type IN ('device', 'identity', 'indicator')),
  target_id TEXT NOT NULL,
  rationale TEXT NOT NULL,
  risk_level TEXT NOT NULL CHECK (risk_level IN ('read_only', 'active', 'high_impact')),
  status TEXT NOT NULL CHECK (status IN ('proposed', 'approved', 'rejected', 'dispatched', 'succeeded', 'failed', 'expired')),
  proposed_by TEXT NOT NULL,
  proposed_at TEXT NOT NULL,
  approved_by TEXT,
  approved_at TEXT,
  expires_at TEXT NOT NULL,
  result_json TEXT,
  completed_at TEXT,
  PRIMARY KEY (tenant_id, action_id),
  FOREIGN KEY (tenant_id, case_id) REFERENCES cases(tenant_id, case_id)
);
CREATE INDEX idx_response_dispatch ON response_actions(tenant_id, target_type, target_id, status, expires_at);
CREATE TABLE audit_log (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  audit_id TEXT NOT NULL UNIQUE,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  action TEXT NOT NULL,
  actor_type TEXT NOT NULL,
  actor_id TEXT NOT NULL,
  resource_type TEXT NOT NULL,
  resource_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  previous_hmac TEXT,
  integrity_hmac TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX idx_audit_time ON audit_log(tenant_id, sequence);
CREATE TRIGGER audit_log_no_update BEFORE UPDATE ON audit_log
BEGIN
  SELECT RAISE(ABORT, 'audit_log is append-only');
END;
CREATE TRIGGER audit_log_no_delete BEFORE DELETE ON audit_log
BEGIN
  SELECT RAISE(ABORT, 'audit_log is append-only');
END;
CREATE TABLE audit_checkpoints (
  checkpoint_id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  through_sequence INTEGER NOT NULL,
  terminal_hmac TEXT NOT NULL,
  signature TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (tenant_id, through_sequence)
);
CREATE TABLE backup_history (
  backup_id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  status TEXT NOT NULL CHECK (status IN ('started', 'succeeded', 'failed', 'restored')),
  destination TEXT NOT NULL,
  sha256 TEXT,
  size_bytes INTEGER CHECK (size_bytes IS NULL OR size_bytes >= 0),
  error_summary TEXT,
  started_at TEXT NOT NULL,
  completed_at TEXT
);
CREATE INDEX idx_backup_history_time ON backup_history(tenant_id, started_at DESC);
CREATE TABLE appliance_state (
  state_key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// A status change on a case has to pass all three guards in one UPDATE: the step is listed,
// version grows by exactly one, and closing finds a disposition already inserted. For example, a
// case that is open at version 3 moves on with status 'investigating' and version 4 together. An
// UPDATE that names status without changing it also fires the guards, and since open to open is
// not listed, it aborts; edits of other columns must leave status out. Only a false_positive
// disposition carries a reason, which may not be blank, and any other status must leave it NULL.
// Existing cases start at version 1.
const char* const kCaseWorkflow = R"sql(
ALTER TABLE cases ADD COLUMN version INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1);
ALTER TABLE dispositions ADD COLUMN false_positive_reason TEXT;
CREATE INDEX idx_dispositions_case_time ON dispositions(tenant_id, case_id, created_at DESC);
CREATE INDEX idx_audit_resource ON audit_log(tenant_id, resource_type, resource_id, sequence);
CREATE TRIGGER cases_status_transition_guard BEFORE UPDATE OF status ON cases
WHEN NOT (
  (OLD.status = 'open' AND NEW.status = 'investigating')
  OR (OLD.status = 'open' AND NEW.status = 'closed')
  OR (OLD.status = 'investigating' AND NEW.status = 'contained')
  OR (OLD.status = 'investigating' AND NEW.status = 'closed')
  OR (OLD.status = 'contained' AND NEW.status = 'investigating')
  OR (OLD.status = 'contained' AND NEW.status = 'closed')
  OR (OLD.status = 'closed' AND NEW.status = 'open')
)
BEGIN
  SELECT RAISE(ABORT, 'invalid case status transition');
END;
CREATE TRIGGER cases_status_version_guard BEFORE UPDATE OF status ON cases
WHEN NEW.version IS NOT OLD.version + 1
BEGIN
  SELECT RAISE(ABORT, 'case status transition must increment version');
END;
CREATE TRIGGER cases_close_requires_disposition BEFORE UPDATE OF status ON cases
WHEN NEW.status = 'closed' AND NOT EXISTS (
  SELECT 1 FROM dispositions WHERE tenant_id = OLD.tenant_id AND case_id = OLD.case_id
)
BEGIN
  SELECT RAISE(ABORT, 'case cannot close without a disposition');
END;
CREATE TRIGGER dispositions_false_positive_reason_guard BEFORE INSERT ON dispositions
WHEN (NEW.status = 'false_positive' AND (NEW.false_positive_reason IS NULL OR trim(NEW.false_positive_reason, ' ') = ''))
  OR (NEW.status <> 'false_positive' AND NEW.false_positive_reason IS NOT NULL)
BEGIN
  SELECT RAISE(ABORT, 'false-positive reason does not match disposition');
END;
CREATE TRIGGER case_activity_no_update BEFORE UPDATE ON case_activity
BEGIN
  SELECT RAISE(ABORT, 'case_activity is append-only');
END;
CREATE TRIGGER case_activity_no_delete BEFORE DELETE ON case_activity
BEGIN
  SELECT RAISE(ABORT, 'case_activity is append-only');
END;
CREATE TRIGGER dispositions_no_update BEFORE UPDATE ON dispositions
BEGIN
  SELECT RAISE(ABORT, 'dispositions is append-only');
END;
CREATE TRIGGER dispositions_no_delete BEFORE DELETE ON dispositions
BEGIN
  SELECT RAISE(ABORT, 'dispositions is append-only');
END;
CREATE TRIGGER audit_checkpoints_no_update BEFORE UPDATE ON audit_checkpoints
BEGIN
  SELECT RAISE(ABORT, 'audit_checkpoints is append-only');
END;
CREATE TRIGGER audit_checkpoints_no_delete BEFORE DELETE ON audit_checkpoints
BEGIN
  SELECT RAISE(ABORT, 'audit_checkpoints is append-only');
END;
)sql";

// The new column has no default, so tokens issued before this script read NULL, meaning that no
// claim is recorded. It also has no REFERENCES clause, so the database accepts a device id that
// has no row in devices, and code that claims a token must not expect a foreign key error. The
// index puts tenant and claimed device before expires_at: the tokens one device has claimed then
// form one range ordered by expiry, and a condition such as expires_at later than now narrows that
// range instead of scanning the tenant's tokens.
const char* const kResumableEnrollment = R"sql(
ALTER TABLE enrollment_tokens ADD COLUMN claimed_device_id TEXT;
CREATE INDEX idx_enrollment_tokens_claimed_device ON enrollment_tokens(tenant_id, claimed_device_id, expires_at);
)sql";

// A response action goes from proposed to approved, then dispatched, then succeeded or failed; it
// can be rejected while proposed and can expire from any of these three live states. The guards
// read NEW, so approver, times, result and device must be written in the same UPDATE as the
// status, and the terminal trigger refuses later additions. Times must lie before expires_at: with
// expiry at 12:00:00.000000Z, an approval stamped exactly then aborts. Dispatch sets
// dispatch_count to 1; raising it later, up to 5, must leave status out of the UPDATE, since
// dispatched to dispatched is not listed. A device can be the target of one live action at a time.
const char* const kResponseGovernance = R"sql(
CREATE TABLE human_invites (
  invite_id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  token_hash TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  display_name TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('responder', 'admin')),
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  consumed_at TEXT,
  revoked_at TEXT,
  FOREIGN KEY (tenant_id, created_by) REFERENCES users(tenant_id, user_id)
);
CREATE INDEX idx_human_invites_active ON human_invites(tenant_id, email, expires_at, consumed_at, revoked_at);
CREATE TABLE human_invite_challenges (
  challenge_id TEXT PRIMARY KEY,
  invite_id TEXT NOT NULL REFERENCES human_invites(invite_id),
  user_id TEXT NOT NULL,
  challenge_b64 TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  consumed_at TEXT
);
CREATE INDEX idx_human_invite_challenges_expiry ON human_invite_challenges(invite_id, expires_at, consumed_at);
CREATE TRIGGER human_invite_identity_immutable BEFORE UPDATE ON human_invites
WHEN OLD.invite_id IS NOT NEW.invite_id
  OR OLD.tenant_id IS NOT NEW.tenant_id
  OR OLD.token_hash IS NOT NEW.token_hash
  OR OLD.email IS NOT NEW.email
  OR OLD.display_name IS NOT NEW.display_name
  OR OLD.role IS NOT NEW.role
  OR OLD.created_by IS NOT NEW.created_by
  OR OLD.created_at IS NOT NEW.created_at
  OR OLD.expires_at IS NOT NEW.expires_at
BEGIN
  SELECT RAISE(ABORT, 'human invite identity is immutable');
END;
CREATE TRIGGER human_invite_no_delete BEFORE DELETE ON human_invites
BEGIN
  SELECT RAISE(ABORT, 'human invites are append-only');
END;
CREATE TRIGGER human_invite_challenge_identity_immutable BEFORE UPDATE ON human_invite_challenges
WHEN OLD.challenge_id IS NOT NEW.challenge_id
  OR OLD.invite_id IS NOT NEW.invite_id
  OR OLD.user_id IS NOT NEW.user_id
  OR OLD.challenge_b64 IS NOT NEW.challenge_b64
  OR OLD.created_at IS NOT NEW.created_at
  OR OLD.expires_at IS NOT NEW.expires_at
BEGIN
  SELECT RAISE(ABORT, 'human invite challenge identity is immutable');
END;
CREATE TRIGGER human_invite_challenge_no_delete BEFORE DELETE ON human_invite_challenges
BEGIN
  SELECT RAISE(ABORT, 'human invite challenges are append-only');
END;
ALTER TABLE response_actions ADD COLUMN rejected_by TEXT;
ALTER TABLE response_actions ADD COLUMN rejected_at TEXT;
ALTER TABLE response_actions ADD COLUMN rejection_reason TEXT;
ALTER TABLE response_actions ADD COLUMN dispatch_count INTEGER NOT NULL DEFAULT 0 CHECK (dispatch_count >= 0 AND dispatch_count <= 5);
ALTER TABLE response_actions ADD COLUMN dispatched_at TEXT;
ALTER TABLE response_actions ADD COLUMN result_device_id TEXT;
CREATE UNIQUE INDEX idx_response_one_live_device ON response_actions(tenant_id, target_id)
WHERE target_type = 'device' AND status IN ('proposed', 'approved', 'dispatched');
CREATE TRIGGER response_action_identity_immutable BEFORE UPDATE ON response_actions
WHEN OLD.tenant_id IS NOT NEW.tenant_id
  OR OLD.action_id IS NOT NEW.action_id
  OR OLD.case_id IS NOT NEW.case_id
  OR OLD.action_type IS NOT NEW.action_type
  OR OLD.target_type IS NOT NEW.target_type
  OR OLD.target_id IS NOT NEW.target_id
  OR OLD.rationale IS NOT NEW.rationale
  OR OLD.risk_level IS NOT NEW.risk_level
  OR OLD.proposed_by IS NOT NEW.proposed_by
  OR OLD.proposed_at IS NOT NEW.proposed_at
  OR OLD.expires_at IS NOT NEW.expires_at
BEGIN
  SELECT RAISE(ABORT, 'response action identity is immutable');
END;
CREATE TRIGGER response_action_transition_guard BEFORE UPDATE OF status ON response_actions
WHEN NOT (
  (OLD.status = 'proposed' AND NEW.status = 'approved')
  OR (OLD.status = 'proposed' AND NEW.status = 'rejected')
  OR (OLD.status = 'proposed' AND NEW.status = 'expired')
  OR (OLD.status = 'approved' AND NEW.status = 'dispatched')
  OR (OLD.status = 'approved' AND NEW.status = 'expired')
  OR (OLD.status = 'dispatched' AND NEW.status = 'succeeded')
  OR (OLD.status = 'dispatched' AND NEW.status = 'failed')
  OR (OLD.status = 'dispatched' AND NEW.status = 'expired')
)
BEGIN
  SELECT RAISE(ABORT, 'invalid response action transition');
END;
CREATE TRIGGER response_action_approval_guard BEFORE UPDATE OF status ON response_actions
WHEN NEW.status = 'approved' AND (
  NEW.approved_by IS NULL
  OR NEW.approved_at IS NULL
  OR NEW.approved_by = OLD.proposed_by
  OR NEW.approved_at >= OLD.expires_at
)
BEGIN
  SELECT RAISE(ABORT, 'response approval requires an independent human');
END;
CREATE TRIGGER response_action_rejection_guard BEFORE UPDATE OF status ON response_actions
WHEN NEW.status = 'rejected' AND (
  NEW.rejected_by IS NULL
  OR NEW.rejected_at IS NULL
  OR NEW.rejected_by = OLD.proposed_by
  OR NEW.rejected_at >= OLD.expires_at
  OR NEW.rejection_reason IS NULL
  OR trim(NEW.rejection_reason, ' ') = ''
)
BEGIN
  SELECT RAISE(ABORT, 'response rejection requires an independent human and reason');
END;
CREATE TRIGGER response_action_dispatch_guard BEFORE UPDATE OF status ON response_actions
WHEN NEW.status = 'dispatched' AND (
  OLD.status <> 'approved'
  OR NEW.dispatched_at IS NULL
  OR NEW.dispatch_count <> 1
  OR NEW.dispatched_at >= OLD.expires_at
)
BEGIN
  SELECT RAISE(ABORT, 'response dispatch is invalid');
END;
CREATE TRIGGER response_action_result_guard BEFORE UPDATE OF status ON response_actions
WHEN NEW.status IN ('succeeded', 'failed') AND (
  OLD.status <> 'dispatched'
  OR NEW.result_json IS NULL
  OR NEW.result_device_id IS NULL
  OR NEW.result_device_id <> OLD.target_id
  OR NEW.completed_at IS NULL
  OR NEW.completed_at >= OLD.expires_at
)
BEGIN
  SELECT RAISE(ABORT, 'response result is not bound to the target device');
END;
CREATE TRIGGER response_action_terminal_immutable BEFORE UPDATE ON response_actions
WHEN OLD.status IN ('rejected', 'succeeded', 'failed', 'expired')
BEGIN
  SELECT RAISE(ABORT, 'terminal response action is immutable');
END;
CREATE TRIGGER response_action_no_delete BEFORE DELETE ON response_actions
BEGIN
  SELECT RAISE(ABORT, 'response actions are append-only');
END;
)sql";

// The tenant id alone is the key of retention_policies, so a tenant has at most one policy,
// changed in place; no row is created here for existing tenants, and readers must cope with its
// absence. BETWEEN includes both ends: 30 and 3650 days pass, 29 and 3651 fail. A retention_runs
// row can be neither updated nor deleted, so it has to be inserted with its final counts, after
// the deletions or in their transaction. With foreign keys enforced, an event can be deleted only
// after its detection job and only while no alert refers to it, which sets the order of a run.
const char* const kTelemetryRetention = R"sql(
CREATE TABLE retention_policies (
  tenant_id TEXT PRIMARY KEY REFERENCES tenants(tenant_id),
  telemetry_days INTEGER NOT NULL CHECK (telemetry_days BETWEEN 30 AND 3650),
  updated_by TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (tenant_id, updated_by) REFERENCES users(tenant_id, user_id)
);
CREATE TABLE retention_runs (
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  run_id TEXT NOT NULL,
  cutoff_at TEXT NOT NULL,
  terminal_jobs_deleted INTEGER NOT NULL CHECK (terminal_jobs_deleted >= 0),
  unreferenced_events_deleted INTEGER NOT NULL CHECK (unreferenced_events_deleted >= 0),
  executed_by TEXT NOT NULL,
  executed_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, run_id),
  FOREIGN KEY (tenant_id, executed_by) REFERENCES users(tenant_id, user_id)
);
CREATE INDEX idx_retention_runs_time ON retention_runs(tenant_id, executed_at DESC);
CREATE TRIGGER retention_runs_no_update BEFORE UPDATE ON retention_runs
BEGIN
  SELECT RAISE(ABORT, 'retention runs are append-only');
END;
CREATE TRIGGER retention_runs_no_delete BEFORE DELETE ON retention_runs
BEGIN
  SELECT RAISE(ABORT, 'retention runs are append-only');
END;
)sql";

// Closing now needs a disposition of the case's current cycle, not just any earlier one. Old cases
// and dispositions all receive cycle 1, so existing pairs still match. Nothing here raises the
// number on reopening; the UPDATE that reopens a case has to do it. Once a case stands at cycle 2,
// its cycle 1 disposition no longer counts, and a new one must be inserted with
// investigation_cycle 2 given explicitly, because the column default is 1. The trigger compares
// with OLD, so the cycle stored before the closing UPDATE decides. The DROP must come first, as
// the second script already created a trigger of this name.
const char* const kDispositionPerCycle = R"sql(
ALTER TABLE cases ADD COLUMN investigation_cycle INTEGER NOT NULL DEFAULT 1 CHECK (investigation_cycle >= 1);
ALTER TABLE dispositions ADD COLUMN investigation_cycle INTEGER NOT NULL DEFAULT 1 CHECK (investigation_cycle >= 1);
DROP TRIGGER cases_close_requires_disposition;
CREATE TRIGGER cases_close_requires_disposition BEFORE UPDATE OF status ON cases
WHEN NEW.status = 'closed' AND NOT EXISTS (
  SELECT 1 FROM dispositions
  WHERE tenant_id = OLD.tenant_id AND case_id = OLD.case_id AND investigation_cycle = OLD.investigation_cycle
)
BEGIN
  SELECT RAISE(ABORT, 'case cannot close without a current-cycle disposition');
END;
)sql";

// Existing credentials take created_at as their activated_at; later ones stay NULL until code sets
// it. A rotation holds its envelope only while delivered: the UPDATE to 'delivered' must write
// ciphertext and iv together, and the one to 'acknowledged' or 'cancelled' must set both to NULL,
// or the CHECK fails. The guard lets a status be written again unchanged, so a repeated delivery
// may name 'delivered' while it raises delivery_count, from 0 up to 10; an eleventh fails. A
// device has at most one pending or delivered rotation. Both credential rows must exist before the
// rotation that refers to them, and a credential can be the replacement in only one rotation.
const char* const kCredentialRotation = R"sql(
ALTER TABLE device_credentials ADD COLUMN activated_at TEXT;
UPDATE device_credentials SET activated_at = created_at WHERE activated_at IS NULL;
CREATE TABLE device_credential_rotations (
  rotation_id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  predecessor_credential_id TEXT NOT NULL,
  replacement_credential_id TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL CHECK (status IN ('pending', 'delivered', 'acknowledged', 'cancelled')),
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  delivery_expires_at TEXT NOT NULL,
  delivered_at TEXT,
  acknowledged_at TEXT,
  cancelled_at TEXT,
  envelope_ciphertext TEXT,
  envelope_iv TEXT,
  delivery_count INTEGER NOT NULL DEFAULT 0 CHECK (delivery_count BETWEEN 0 AND 10),
  FOREIGN KEY (tenant_id, device_id) REFERENCES devices(tenant_id, device_id),
  FOREIGN KEY (predecessor_credential_id) REFERENCES device_credentials(credential_id),
  FOREIGN KEY (replacement_credential_id) REFERENCES device_credentials(credential_id),
  CHECK (
    (status = 'pending' AND envelope_ciphertext IS NULL AND envelope_iv IS NULL)
    OR (status = 'delivered' AND envelope_ciphertext IS NOT NULL AND envelope_iv IS NOT NULL)
    OR (status IN ('acknowledged', 'cancelled') AND envelope_ciphertext IS NULL AND envelope_iv IS NULL)
  )
);
CREATE UNIQUE INDEX idx_device_rotation_live ON device_credential_rotations(tenant_id, device_id)
WHERE status IN ('pending', 'delivered');
CREATE INDEX idx_device_rotation_replacement ON device_credential_rotations(replacement_credential_id, status);
CREATE TRIGGER device_rotation_identity_immutable BEFORE UPDATE ON device_credential_rotations
WHEN OLD.rotation_id IS NOT NEW.rotation_id
  OR OLD.tenant_id IS NOT NEW.tenant_id
  OR OLD.device_id IS NOT NEW.device_id
  OR OLD.predecessor_credential_id IS NOT NEW.predecessor_credential_id
  OR OLD.replacement_credential_id IS NOT NEW.replacement_credential_id
  OR OLD.created_by IS NOT NEW.created_by
  OR OLD.created_at IS NOT NEW.created_at
  OR OLD.delivery_expires_at IS NOT NEW.delivery_expires_at
BEGIN
  SELECT RAISE(ABORT, 'device credential rotation identity is immutable');
END;
CREATE TRIGGER device_rotation_transition_guard BEFORE UPDATE OF status ON device_credential_rotations
WHEN NOT (
  (OLD.status = 'pending' AND NEW.status = 'delivered')
  OR (OLD.status = 'pending' AND NEW.status = 'cancelled')
  OR (OLD.status = 'delivered' AND NEW.status = 'acknowledged')
  OR (OLD.status = 'delivered' AND NEW.status = 'cancelled')
  OR OLD.status = NEW.status
)
BEGIN
  SELECT RAISE(ABORT, 'invalid device credential rotation transition');
END;
CREATE TRIGGER device_rotation_no_delete BEFORE DELETE ON device_credential_rotations
BEGIN
  SELECT RAISE(ABORT, 'device credential rotations are append-only');
END;
)sql";

// At most one case per tenant and semantic_key may be in a state other than closed. Cases without
// a key stay out of the index, and since the new column is NULL in every existing row, the index
// builds without conflicts. The rule also applies on reopening: if case A with key k is closed and
// case B has since been opened with k, setting A back to open fails on the unique index until B is
// closed. Two writers that both try to open a case for k cannot both succeed either; the second
// gets a constraint error and has to use the case that exists.
const char* const kSemanticCases = R"sql(
ALTER TABLE cases ADD COLUMN semantic_key TEXT;
CREATE UNIQUE INDEX idx_cases_open_semantic ON cases(tenant_id, semantic_key)
WHERE semantic_key IS NOT NULL AND status <> 'closed';
)sql";

// The CHECK on singleton, which is also the primary key, limits platform_owners to one row.
// Usernames and login domains are unique across all tenants, so either finds its tenant without a
// tenant id. An owner has the same user_id in the home tenant and in each tenant of a membership,
// because both foreign keys share that column. The last two triggers refuse passkeys and recovery
// codes for a user with a membership row in that tenant; a row naming the home tenant as its own
// tenant_id would block the owner's login there too. An account has at most one unresolved reset
// request, and resolving it allows the next.
const char* const kNetworkOwnership = R"sql(
CREATE TABLE platform_owners (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  home_tenant_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (home_tenant_id, user_id) REFERENCES users(tenant_id, user_id)
);
CREATE TABLE network_namespaces (
  tenant_id TEXT PRIMARY KEY REFERENCES tenants(tenant_id),
  login_domain TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE owner_memberships (
  tenant_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  home_tenant_id TEXT NOT NULL,
  PRIMARY KEY (tenant_id, user_id),
  FOREIGN KEY (tenant_id, user_id) REFERENCES users(tenant_id, user_id),
  FOREIGN KEY (home_tenant_id, user_id) REFERENCES users(tenant_id, user_id)
);
CREATE TABLE endpoint_accounts (
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  account_id TEXT NOT NULL,
  username TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  password_version INTEGER NOT NULL DEFAULT 1,
  initial_password_expires_at TEXT,
  setup_completed_at TEXT,
  status TEXT NOT NULL CHECK (status IN ('active', 'disabled')),
  created_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, account_id)
);
CREATE TABLE endpoint_sessions (
  token_hash TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  password_version INTEGER NOT NULL,
  expires_at TEXT NOT NULL,
  FOREIGN KEY (tenant_id, account_id) REFERENCES endpoint_accounts(tenant_id, account_id)
);
CREATE INDEX idx_endpoint_sessions_account ON endpoint_sessions(tenant_id, account_id);
CREATE TABLE password_reset_requests (
  request_id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  requested_at TEXT NOT NULL,
  resolved_at TEXT,
  resolved_by TEXT,
  FOREIGN KEY (tenant_id, account_id) REFERENCES endpoint_accounts(tenant_id, account_id)
);
CREATE UNIQUE INDEX idx_password_reset_open ON password_reset_requests(tenant_id, account_id)
WHERE resolved_at IS NULL;
CREATE TABLE account_enrollment_grants (
  token_id TEXT PRIMARY KEY REFERENCES enrollment_tokens(token_id),
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  password_version INTEGER NOT NULL,
  FOREIGN KEY (tenant_id, account_id) REFERENCES endpoint_accounts(tenant_id, account_id)
);
CREATE TRIGGER owner_projection_no_passkeys BEFORE INSERT ON passkey_credentials
WHEN EXISTS (SELECT 1 FROM owner_memberships WHERE tenant_id = NEW.tenant_id AND user_id = NEW.user_id)
BEGIN
  SELECT RAISE(ABORT, 'owner projections cannot become login identities');
END;
CREATE TRIGGER owner_projection_no_recovery BEFORE INSERT ON recovery_codes
WHEN EXISTS (SELECT 1 FROM owner_memberships WHERE tenant_id = NEW.tenant_id AND user_id = NEW.user_id)
BEGIN
  SELECT RAISE(ABORT, 'owner projections cannot become login identities');
END;
)sql";

// The INSERT gives every tenant that exists at this point revision 1 through the column default.
// No trigger does the same for tenants created later, so the code that creates a tenant has to add
// its row. management_revisions starts empty and has no default, so an identity without a row has
// no recorded revision and its first row must state a number above 0. Because kind is part of the
// key, a user and an account with the same id keep separate revisions. identity_id can mean either
// of two tables, so it has no foreign key, and the database does not check that the identity
// exists.
const char* const kRevisionedNetworks = R"sql(
CREATE TABLE network_revisions (
  tenant_id TEXT PRIMARY KEY REFERENCES tenants(tenant_id),
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision > 0)
);
INSERT INTO network_revisions (tenant_id) SELECT tenant_id FROM tenants;
CREATE TABLE management_revisions (
  tenant_id TEXT NOT NULL REFERENCES tenants(tenant_id),
  kind TEXT NOT NULL CHECK (kind IN ('user', 'account')),
  identity_id TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision > 0),
  PRIMARY KEY (tenant_id, kind, identity_id)
);
)sql";

// The foreign key points to network_namespaces, not to tenants, so a tenant must have its
// namespace row before a route can be stored, and with foreign keys enforced that namespace cannot
// be deleted while the route remains. The tenant id is the whole key, so switching a route on or
// off rewrites one row and keeps no history beyond updated_at. enabled accepts only 0 and 1 and
// has no default. No rows are added for existing namespaces, so a reader has to decide what a
// missing row means; it is not the same as a stored 0.
const char* const kNetworkRoutes = R"sql(
CREATE TABLE network_routes (
  tenant_id TEXT PRIMARY KEY REFERENCES network_namespaces(tenant_id),
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
  updated_at TEXT NOT NULL
);
)sql";

// The dashboard asks, on every refresh, for each device's latest received
// event and for the tenant's events received in the last 24 hours; the
// event indexes above are ordered by occurred_at, so both read every event.
// One index by device and received time answers both: a device's latest
// event is its last entry, and the tenant-wide figures are one range per
// device plus one for the events without a device.
//
// The case queue's device filter goes from a device's events to their
// alerts and on to the cases that link them, which needs alerts by event
// and links by alert (both covering the id the next step needs).
//
// The case search matches the lower-cased titles, rule ids and actors of
// every alert a case links. Cases gather many alerts that share those
// values, so each case keeps its distinct values once, each between line
// feeds, maintained by triggers as links come and go; a search then reads
// one short text per case instead of every alert. Searches holding a line
// feed could match across two values, so they still read the alerts.
const char* const kDashboardIndexes = R"sql(
CREATE INDEX idx_events_device_received ON events(tenant_id, device_id, received_at);
CREATE INDEX idx_alerts_event ON alerts(tenant_id, event_id, alert_id);
CREATE INDEX idx_case_alerts_alert ON case_alerts(tenant_id, alert_id, case_id);
CREATE TABLE case_search_terms (
  tenant_id TEXT NOT NULL,
  case_id TEXT NOT NULL,
  terms TEXT NOT NULL,
  PRIMARY KEY (tenant_id, case_id)
);
INSERT INTO case_search_terms (tenant_id, case_id, terms)
SELECT tenant_id, case_id, char(10) || group_concat(term, char(10)) || char(10)
FROM (
  SELECT ca.tenant_id, ca.case_id, lower(a.title) AS term FROM case_alerts ca
    JOIN alerts a ON a.tenant_id = ca.tenant_id AND a.alert_id = ca.alert_id
  UNION SELECT ca.tenant_id, ca.case_id, lower(a.rule_id) FROM case_alerts ca
    JOIN alerts a ON a.tenant_id = ca.tenant_id AND a.alert_id = ca.alert_id
  UNION SELECT ca.tenant_id, ca.case_id, lower(a.actor) FROM case_alerts ca
    JOIN alerts a ON a.tenant_id = ca.tenant_id AND a.alert_id = ca.alert_id
)
GROUP BY tenant_id, case_id;
CREATE TRIGGER case_search_terms_link AFTER INSERT ON case_alerts
BEGIN
  INSERT OR IGNORE INTO case_search_terms (tenant_id, case_id, terms)
    VALUES (NEW.tenant_id, NEW.case_id, char(10));
  UPDATE case_search_terms SET terms = terms || COALESCE((
    SELECT group_concat(term || char(10), '') FROM (
      SELECT DISTINCT term FROM (
        SELECT lower(a.title) AS term FROM alerts a
          WHERE a.tenant_id = NEW.tenant_id AND a.alert_id = NEW.alert_id
        UNION ALL SELECT lower(a.rule_id) FROM alerts a
          WHERE a.tenant_id = NEW.tenant_id AND a.alert_id = NEW.alert_id
        UNION ALL SELECT lower(a.actor) FROM alerts a
          WHERE a.tenant_id = NEW.tenant_id AND a.alert_id = NEW.alert_id)
      WHERE instr((SELECT terms FROM case_search_terms
                   WHERE tenant_id = NEW.tenant_id AND case_id = NEW.case_id),
                  char(10) || term || char(10)) = 0)), '')
  WHERE tenant_id = NEW.tenant_id AND case_id = NEW.case_id
    AND EXISTS (SELECT 1 FROM alerts a WHERE a.tenant_id = NEW.tenant_id
                AND a.alert_id = NEW.alert_id
                AND instr(terms, char(10) || lower(a.title) || char(10)) *
                    instr(terms, char(10) || lower(a.rule_id) || char(10)) *
                    instr(terms, char(10) || lower(a.actor) || char(10)) = 0);
END;
CREATE TRIGGER case_search_terms_unlink AFTER DELETE ON case_alerts
BEGIN
  UPDATE case_search_terms SET terms = char(10) || COALESCE((
    SELECT group_concat(term || char(10), '') FROM (
      SELECT lower(a.title) AS term FROM case_alerts ca
        JOIN alerts a ON a.tenant_id = ca.tenant_id AND a.alert_id = ca.alert_id
        WHERE ca.tenant_id = OLD.tenant_id AND ca.case_id = OLD.case_id
      UNION SELECT lower(a.rule_id) FROM case_alerts ca
        JOIN alerts a ON a.tenant_id = ca.tenant_id AND a.alert_id = ca.alert_id
        WHERE ca.tenant_id = OLD.tenant_id AND ca.case_id = OLD.case_id
      UNION SELECT lower(a.actor) FROM case_alerts ca
        JOIN alerts a ON a.tenant_id = ca.tenant_id AND a.alert_id = ca.alert_id
        WHERE ca.tenant_id = OLD.tenant_id AND ca.case_id = OLD.case_id)), '')
  WHERE tenant_id = OLD.tenant_id AND case_id = OLD.case_id;
END;
CREATE TRIGGER case_search_terms_case_removed AFTER DELETE ON cases
BEGIN
  DELETE FROM case_search_terms WHERE tenant_id = OLD.tenant_id AND case_id = OLD.case_id;
END;
)sql";

// Sign-in sweeps every expired endpoint session and a new grant revokes the
// account's earlier ones; without these both read their whole table.
const char* const kEndpointAccountSweeps = R"sql(
CREATE INDEX idx_endpoint_sessions_expiry ON endpoint_sessions(expires_at);
CREATE INDEX idx_account_grants_account ON account_enrollment_grants(tenant_id, account_id);
)sql";

}  // namespace

// Gives the scripts in the order they have to run, numbered from 1 without gaps. The order
// matters: 6 drops a trigger that 2 creates, 10 copies from the tenants table of 1, and 11 refers
// to the network_namespaces table of 9. No script can run twice on one database, since each has a
// plain CREATE or ADD COLUMN that fails when the object is already there, so whoever applies them
// must record the versions done. A new script belongs at the end with the next number; a change to
// an earlier one would not reach databases that already have it.
const std::vector<Migration>& standalone_migrations() {
  // Script 12 keeps the search text of a case by trigger. Linking an alert titled "Login Burst"
  // with rule r7 and actor root stores those three values in lower case, each between line feeds.
  // A second alert that differs only in its actor, guest, adds just "guest" and a line feed; a
  // third with nothing new leaves the row alone, because the product of the three instr results is
  // then not 0. Removing a link rebuilds the text from the remaining links, as the text does not
  // show how many alerts share a value. The triggers do not watch UPDATEs of alerts, so a changed
  // title would leave the old term.
  static const std::vector<Migration> migrations = {
      {1, "initial standalone schema", kInitialSchema},
      {2, "case workflow and audit hardening", kCaseWorkflow},
      {3, "bounded resumable endpoint enrollment", kResumableEnrollment},
      {4, "active response governance", kResponseGovernance},
      {5, "audited telemetry retention", kTelemetryRetention},
      {6, "fresh disposition per investigation cycle", kDispositionPerCycle},
      {7, "endpoint-bound credential rotation", kCredentialRotation},
      {8, "semantic recurring-alert case aggregation", kSemanticCases},
      {9, "network ownership and endpoint accounts", kNetworkOwnership},
      {10, "revisioned network lifecycle", kRevisionedNetworks},
      {11, "owner controlled network entry routes", kNetworkRoutes},
      {12, "dashboard projection indexes", kDashboardIndexes},
      {13, "endpoint account sweep indexes", kEndpointAccountSweeps},
  };
  // The list is built on the first call, which C++ makes safe against concurrent first calls, and
  // it lives until the program ends, so callers may keep the reference.
  return migrations;
}

}  // namespace varnholt::appliance
