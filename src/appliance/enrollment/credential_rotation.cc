/*
 * Moves a credential rotation through its stored states: pending, delivered and acknowledged, with
 * cancelled reachable from the first two. initiate() writes the replacement and the rotation row,
 * poll() hands out the envelope, acknowledge() swaps the credentials, and cancel() ends a rotation
 * not yet delivered. Each of them turns its time into text once, opens its own connection and
 * transaction, checks the rows it depends on, and makes its updates conditional on the expected
 * status. An exception leaves before the commit, so a half-finished step is not committed.
 */
#include "appliance/enrollment/credential_rotation.h"

#include "appliance/data/store.h"
#include "appliance/enrollment/enrollment_service.h"
#include "base/crypto.h"
#include "base/sqlite.h"
#include "protocol/rotation.h"

namespace varnholt::enrollment {

using appliance::parse_utc;
using appliance::utc_text;

namespace {

// The first delivery sets the count to 1 and each later one adds 1, so the tenth leaves it at 10
// and the eleventh poll cancels the rotation.
constexpr int64_t kMaxDeliveries = 10;

struct RotationRow {
  CredentialRotationState state;
  std::string tenant_id;
  // Null while pending and again once the rotation has ended; the first delivery fills both
  // envelope columns together.
  std::optional<std::string> envelope_ciphertext;
  std::optional<std::string> envelope_iv;
  int64_t delivery_count = 0;
  Timestamp replacement_expires_at;
};

// The column order is the contract with read_row(), which reads by position. Each caller appends
// its own WHERE clause, for which the text ends in a space. The inner join means a rotation whose
// replacement row is absent is not found at all.
constexpr const char* kRotationColumns =
    "SELECT r.rotation_id, r.tenant_id, r.device_id, r.predecessor_credential_id,"
    " r.replacement_credential_id, r.status, r.created_at, r.delivery_expires_at,"
    " r.envelope_ciphertext, r.envelope_iv, r.delivery_count, c.expires_at"
    " FROM device_credential_rotations r JOIN device_credentials c"
    " ON c.credential_id = r.replacement_credential_id ";

// Copies everything out of the current row, so the caller can reset the statement before it
// writes. Only the two envelope columns are checked for null.
RotationRow read_row(sqlite::Statement& row) {
  RotationRow out;
  out.state.rotation_id = row.text(0);
  out.tenant_id = row.text(1);
  out.state.device_id = row.text(2);
  out.state.predecessor_credential_id = row.text(3);
  out.state.replacement_credential_id = row.text(4);
  out.state.status = row.text(5);
  out.state.created_at = parse_utc(row.text(6));
  out.state.delivery_expires_at = parse_utc(row.text(7));
  if (!row.is_null(8)) out.envelope_ciphertext = row.text(8);
  if (!row.is_null(9)) out.envelope_iv = row.text(9);
  out.delivery_count = row.integer(10);
  out.replacement_expires_at = parse_utc(row.text(11));
  return out;
}

// Inside the caller's transaction: the replacement is revoked when it was
// never activated, and the rotation ends with its envelope cleared.
void cancel_row(sqlite::Connection& connection, const RotationRow& rotation,
                const std::string& now_text) {
  // An activated replacement is left alone, since revoking it would take away a credential in use.
  // Matching no row is accepted here, unlike in acknowledge().
  connection
      .prepare(
          "UPDATE device_credentials SET revoked_at = ?1 WHERE credential_id = ?2"
          " AND activated_at IS NULL AND revoked_at IS NULL")
      .bind(1, now_text)
      .bind(2, rotation.state.replacement_credential_id)
      .run();
  connection
      .prepare(
          "UPDATE device_credential_rotations SET status = 'cancelled', cancelled_at = ?1,"
          " envelope_ciphertext = NULL, envelope_iv = NULL WHERE rotation_id = ?2"
          " AND status IN ('pending', 'delivered')")
      .bind(1, now_text)
      .bind(2, rotation.state.rotation_id)
      .run();
}

// Rebuilds the envelope of a delivered rotation from its row, so a repeat poll needs no decryption
// and no new sealing. The replacement's id and expiry are not set here because they are part of
// the sealed material.
protocol::CredentialRotationEnvelope stored_envelope(const RotationRow& rotation) {
  protocol::CredentialRotationEnvelope envelope;
  envelope.rotation_id = rotation.state.rotation_id;
  envelope.device_id = rotation.state.device_id;
  envelope.predecessor_credential_id = rotation.state.predecessor_credential_id;
  envelope.delivery_expires_at = rotation.state.delivery_expires_at;
  envelope.ciphertext = rotation.envelope_ciphertext.value_or("");
  envelope.iv = rotation.envelope_iv.value_or("");
  return envelope;
}

}  // namespace

CredentialRotationState DeviceCredentialRotationService::initiate(
    const std::string& tenant_id, const std::string& device_id, const std::string& created_by,
    const Timestamp& now, std::chrono::seconds credential_lifetime,
    std::chrono::seconds delivery_window) const {
  require_identifier(tenant_id, "tenant identity");
  require_identifier(device_id, "device identity");
  require_identifier(created_by, "rotation creator");
  if (credential_lifetime < std::chrono::hours(24) ||
      credential_lifetime > std::chrono::hours(24 * 365)) {
    throw ValueError("device credential lifetime must be between 1 and 365 days");
  }
  if (delivery_window < std::chrono::minutes(5) || delivery_window > std::chrono::hours(24)) {
    throw ValueError("credential delivery window must be between 5 minutes and 24 hours");
  }
  const std::string now_text = utc_text(now);
  CredentialRotationState state;
  state.rotation_id = random_uuid4();
  state.replacement_credential_id = random_uuid4();
  state.device_id = device_id;
  state.status = "pending";
  // Parsed back from the text that is stored, so the returned state and the deadlines derived from
  // it agree with the row.
  state.created_at = parse_utc(now_text);
  state.delivery_expires_at = state.created_at.plus_micros(
      std::chrono::duration_cast<std::chrono::microseconds>(delivery_window).count());
  // The secret is the base64url text itself, not the raw bytes: 32 bytes give 43 characters
  // without padding, which meets the 32-byte minimum of encrypt().
  SecretBuffer secret(base64url_encode(random_bytes(32)));
  // The id goes into the associated data, so it has to be drawn before sealing, and the row must
  // be inserted under that same id.
  const EncryptedCredential sealed =
      cipher_.encrypt(state.replacement_credential_id, secret.view());
  const Timestamp replacement_expires_at = state.created_at.plus_micros(
      std::chrono::duration_cast<std::chrono::microseconds>(credential_lifetime).count());

  sqlite::Connection connection = database_.connect();
  sqlite::Transaction transaction(connection);
  sqlite::Statement device = connection.prepare(
      "SELECT 1 FROM devices WHERE tenant_id = ?1 AND device_id = ?2 AND status = 'active'");
  device.bind(1, tenant_id).bind(2, device_id);
  if (!device.step()) throw EnrollmentError("active device not found");
  sqlite::Statement active = connection.prepare(
      "SELECT credential_id FROM device_credentials WHERE tenant_id = ?1 AND device_id = ?2"
      " AND activated_at IS NOT NULL AND revoked_at IS NULL AND expires_at > ?3");
  active.bind(1, tenant_id).bind(2, device_id).bind(3, now_text);
  // The predecessor is whichever row was read last, which is unambiguous only for a count of 1.
  // With none there is no secret to seal the envelope to, and with two the choice would be
  // arbitrary. A replacement awaiting acknowledgement does not count, as its activated_at is null.
  int count = 0;
  while (active.step()) {
    state.predecessor_credential_id = active.text(0);
    ++count;
  }
  if (count != 1) {
    throw EnrollmentError("device must have exactly one active credential before rotation");
  }
  sqlite::Statement live = connection.prepare(
      std::string(kRotationColumns) +
      "WHERE r.tenant_id = ?1 AND r.device_id = ?2 AND r.status IN ('pending', 'delivered')");
  live.bind(1, tenant_id).bind(2, device_id);
  if (live.step()) {
    // A device that never polled before the deadline (offline, or its
    // collector no longer rotating) would leave its rotation live for good
    // and block every later one. Undelivered, its replacement cannot be on
    // the device, so it ends here. A delivered one stays: the device may
    // already hold only the replacement, and cancelling would revoke it.
    // That device settles it itself on its next run, by acknowledging with
    // the replacement or by polling with the predecessor past the deadline.
    const RotationRow stale = read_row(live);
    live.reset();
    // A deadline equal to the present counts as passed, as in poll(). With a window of 5 minutes
    // opened at 12:00:00, a call at 12:05:00 replaces the undelivered rotation and one at 12:04:59
    // is refused.
    if (stale.state.status != "pending" || stale.state.delivery_expires_at > state.created_at) {
      throw EnrollmentError("device already has a pending credential rotation");
    }
    cancel_row(connection, stale, now_text);
  }
  // activated_at stays null until acknowledge() sets it, which keeps the predecessor the device's
  // one active credential in the meantime.
  connection
      .prepare(
          "INSERT INTO device_credentials (credential_id, tenant_id, device_id, name,"
          " secret_ciphertext, secret_iv, created_at, expires_at, activated_at)"
          " VALUES (?1, ?2, ?3, 'credential rotation', ?4, ?5, ?6, ?7, NULL)")
      .bind(1, state.replacement_credential_id)
      .bind(2, tenant_id)
      .bind(3, device_id)
      .bind(4, sealed.ciphertext)
      .bind(5, sealed.iv)
      .bind(6, now_text)
      .bind(7, utc_text(replacement_expires_at))
      .run();
  connection
      .prepare(
          "INSERT INTO device_credential_rotations (rotation_id, tenant_id, device_id,"
          " predecessor_credential_id, replacement_credential_id, status, created_by, created_at,"
          " delivery_expires_at, delivery_count) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, ?7,"
          " ?8, 0)")
      .bind(1, state.rotation_id)
      .bind(2, tenant_id)
      .bind(3, device_id)
      .bind(4, state.predecessor_credential_id)
      .bind(5, state.replacement_credential_id)
      .bind(6, created_by)
      .bind(7, now_text)
      .bind(8, utc_text(state.delivery_expires_at))
      .run();
  transaction.commit();
  return state;
}

std::optional<Json> DeviceCredentialRotationService::poll(
    const appliance::SignedCollectorRequest& request, const std::string& device_id,
    const Timestamp& now) const {
  const appliance::AuthenticatedDevice device = authenticator_.authenticate(request, now);
  if (device.device_id != device_id) {
    throw EnrollmentError("credential rotation target does not match device");
  }
  const std::string now_text = utc_text(now);
  sqlite::Connection connection = database_.connect();
  sqlite::Transaction transaction(connection);
  sqlite::Statement found = connection.prepare(
      std::string(kRotationColumns) +
      "WHERE r.tenant_id = ?1 AND r.device_id = ?2 AND r.status IN ('pending', 'delivered')");
  found.bind(1, device.tenant_id).bind(2, device.device_id);
  if (!found.step()) {
    transaction.commit();
    return std::nullopt;
  }
  const RotationRow rotation = read_row(found);
  found.reset();
  // The envelope is sealed to the predecessor's secret, so it is handed only to a request signed
  // with that credential.
  if (rotation.state.predecessor_credential_id != device.credential_id) {
    throw EnrollmentError("credential rotation is bound to another credential");
  }
  // The commit before returning is what keeps the cancellation; returning without it would lose
  // the update with the transaction.
  if (rotation.state.delivery_expires_at <= parse_utc(now_text)) {
    cancel_row(connection, rotation, now_text);
    transaction.commit();
    return std::nullopt;
  }
  if (rotation.delivery_count >= kMaxDeliveries) {
    // A device that received the envelope ten times and never acknowledged
    // cannot use it; refusing every poll until the deadline would fail each
    // of its runs for up to a day. The rotation ends instead, the device
    // keeps its working credential, and a new rotation can start.
    cancel_row(connection, rotation, now_text);
    transaction.commit();
    return std::nullopt;
  }

  protocol::CredentialRotationEnvelope envelope;
  if (rotation.state.status == "pending") {
    sqlite::Statement secrets = connection.prepare(
        "SELECT credential_id, secret_ciphertext, secret_iv, activated_at IS NOT NULL"
        " AND revoked_at IS NULL FROM device_credentials WHERE credential_id IN (?1, ?2)");
    secrets.bind(1, rotation.state.predecessor_credential_id)
        .bind(2, rotation.state.replacement_credential_id);
    std::optional<SecretBuffer> predecessor;
    std::optional<SecretBuffer> replacement;
    while (secrets.step()) {
      const std::string id = secrets.text(0);
      if (id == rotation.state.predecessor_credential_id) {
        // Column 3 is 1 only for a credential that is activated and not revoked. A replacement is
        // expected to show 0 at this stage, so only the predecessor is tested.
        if (secrets.integer(3) == 0)
          throw EnrollmentError("rotation predecessor is no longer active");
        predecessor.emplace(cipher_.resolve(id, secrets.text(1), secrets.text(2)));
      } else {
        replacement.emplace(cipher_.resolve(id, secrets.text(1), secrets.text(2)));
      }
    }
    if (!predecessor) throw EnrollmentError("rotation predecessor is no longer active");
    if (!replacement) throw EnrollmentError("credential rotation replacement is missing");
    protocol::CredentialRotationMaterial material;
    material.rotation_id = rotation.state.rotation_id;
    material.device_id = rotation.state.device_id;
    material.predecessor_credential_id = rotation.state.predecessor_credential_id;
    material.replacement_credential_id = rotation.state.replacement_credential_id;
    material.replacement_secret = std::string(replacement->view());
    material.replacement_expires_at = rotation.replacement_expires_at;
    try {
      envelope = protocol::encrypt_rotation_material(material, predecessor->view(),
                                                     rotation.state.delivery_expires_at);
    } catch (const protocol::CredentialRotationEnvelopeError&) {
      throw EnrollmentError("credential rotation envelope could not be sealed");
    }
    // Status, count and envelope change in one statement, so a delivered row holds the very
    // envelope being returned, ready for the next poll.
    connection
        .prepare(
            "UPDATE device_credential_rotations SET status = 'delivered', delivered_at = ?1,"
            " delivery_count = 1, envelope_ciphertext = ?2, envelope_iv = ?3"
            " WHERE rotation_id = ?4 AND status = 'pending'")
        .bind(1, now_text)
        .bind(2, envelope.ciphertext)
        .bind(3, envelope.iv)
        .bind(4, rotation.state.rotation_id)
        .run();
  } else {
    // A repeat poll covers a device that lost an earlier answer. It gets the stored envelope, and
    // only the count moves.
    envelope = stored_envelope(rotation);
    connection
        .prepare(
            "UPDATE device_credential_rotations SET delivery_count = delivery_count + 1"
            " WHERE rotation_id = ?1 AND status = 'delivered'")
        .bind(1, rotation.state.rotation_id)
        .run();
  }
  // Checks whichever of the two updates ran last, so no other write may be placed between them and
  // this line. Zero rows means the status was no longer the expected one.
  if (connection.changes() != 1) throw EnrollmentError("credential rotation delivery conflicted");
  transaction.commit();
  return envelope.to_json();
}

std::optional<CredentialRotationState> DeviceCredentialRotationService::acknowledge(
    const appliance::SignedCollectorRequest& request, const Timestamp& now) const {
  const appliance::AuthenticatedDevice device = authenticator_.authenticate(request, now);
  const std::string now_text = utc_text(now);
  sqlite::Connection connection = database_.connect();
  sqlite::Transaction transaction(connection);
  // A request signed with the replacement shows that the device opened the envelope, so the
  // rotation is found through that credential and the caller names none.
  sqlite::Statement found =
      connection.prepare(std::string(kRotationColumns) + "WHERE r.replacement_credential_id = ?1");
  found.bind(1, device.credential_id);
  if (!found.step()) {
    transaction.commit();
    return std::nullopt;
  }
  RotationRow rotation = read_row(found);
  found.reset();
  if (rotation.tenant_id != device.tenant_id || rotation.state.device_id != device.device_id) {
    throw EnrollmentError("credential rotation acknowledgment is not device-bound");
  }
  // A device that missed the first answer may acknowledge again. It gets the stored state with
  // changed set to false, and no credential is touched.
  if (rotation.state.status == "acknowledged") {
    transaction.commit();
    rotation.state.changed = false;
    return rotation.state;
  }
  if (rotation.state.status != "delivered") {
    throw EnrollmentError("credential rotation is not awaiting acknowledgment");
  }
  // Each of the three updates must hit exactly one row. Another count throws before the commit, so
  // the replacement is not activated without the predecessor being revoked, nor the reverse.
  auto exactly_one = [&](sqlite::Statement& statement) {
    statement.run();
    if (connection.changes() != 1)
      throw EnrollmentError("credential rotation acknowledgment conflicted");
  };
  // ?1 serves both as the activation time and as the expiry bound: an expired replacement matches
  // no row, and the predecessor stays in force.
  exactly_one(
      connection
          .prepare("UPDATE device_credentials SET activated_at = ?1 WHERE credential_id = ?2"
                   " AND activated_at IS NULL AND revoked_at IS NULL AND expires_at > ?1")
          .bind(1, now_text)
          .bind(2, rotation.state.replacement_credential_id));
  exactly_one(connection
                  .prepare("UPDATE device_credentials SET revoked_at = ?1 WHERE credential_id = ?2"
                           " AND activated_at IS NOT NULL AND revoked_at IS NULL")
                  .bind(1, now_text)
                  .bind(2, rotation.state.predecessor_credential_id));
  // poll() no longer matches an acknowledged row, so the envelope has no further use and is
  // cleared.
  exactly_one(connection
                  .prepare("UPDATE device_credential_rotations SET status = 'acknowledged',"
                           " acknowledged_at = ?1, envelope_ciphertext = NULL, envelope_iv = NULL"
                           " WHERE rotation_id = ?2 AND status = 'delivered'")
                  .bind(1, now_text)
                  .bind(2, rotation.state.rotation_id));
  sqlite::Statement reread =
      connection.prepare(std::string(kRotationColumns) + "WHERE r.rotation_id = ?1");
  reread.bind(1, rotation.state.rotation_id);
  if (!reread.step()) throw EnrollmentError("credential rotation acknowledgment was not retained");
  CredentialRotationState state = read_row(reread).state;
  reread.reset();
  transaction.commit();
  return state;
}

// True means this call ended a pending rotation. False covers a rotation unknown to this tenant
// and one already cancelled, so a repeated cancel changes nothing. The tenant is part of the
// lookup, so another tenant's rotation looks like an unknown one.
bool DeviceCredentialRotationService::cancel(const std::string& tenant_id,
                                             const std::string& rotation_id,
                                             const Timestamp& now) const {
  require_identifier(tenant_id, "tenant identity");
  const std::string now_text = utc_text(now);
  sqlite::Connection connection = database_.connect();
  sqlite::Transaction transaction(connection);
  sqlite::Statement found = connection.prepare(std::string(kRotationColumns) +
                                               "WHERE r.tenant_id = ?1 AND r.rotation_id = ?2");
  found.bind(1, tenant_id).bind(2, rotation_id);
  if (!found.step()) return false;
  const RotationRow rotation = read_row(found);
  found.reset();
  if (rotation.state.status == "cancelled") return false;
  // Once delivered, the replacement may be the only credential the device still holds, and
  // cancel_row() would revoke it. An acknowledged rotation is refused here too.
  if (rotation.state.status != "pending") {
    throw EnrollmentError(
        "delivered credential rotation cannot be cancelled before device recovery");
  }
  cancel_row(connection, rotation, now_text);
  transaction.commit();
  return true;
}

}  // namespace varnholt::enrollment
