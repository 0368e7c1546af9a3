/*
 * Keeps a tamper-evident audit log per tenant in SQLite. append links a new entry to the tenant's
 * latest one by HMAC, inserts it, and signs a checkpoint for the sequence number the insert
 * received. verify recomputes the same HMACs from stored rows and reports the first mismatch as a
 * result instead of throwing. Both paths go through entry_hmac and checkpoint_signature with one
 * key, so a change to either function makes existing rows fail. append works inside the caller's
 * transaction and leaves the commit to it, while verify opens its own connection.
 */
#include "appliance/data/audit_log.h"

#include <sqlite3.h>

#include <cmath>

#include "appliance/data/store.h"
#include "base/unicode.h"

namespace varnholt::appliance {
namespace {

// JSON has no text for NaN or infinity, nor for binary and discarded values, so a payload holding
// one at any depth is refused. Empty arrays and objects pass.
bool all_finite(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : value) {
        if (!all_finite(item)) return false;
      }
      return true;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    default:
      return true;
  }
}

void check_identity(const char* name, const std::string& value) {
  // The limit counts code points, not bytes: 256 letters "é" take 512 bytes in UTF-8 and still
  // pass, while 257 plain letters do not.
  if (value.empty() || code_point_length(value) > 256) {
    throw AuditError(std::string("audit ") + name + " is invalid");
  }
}

// Builds a failed result. The counts and `terminal` describe what was confirmed before the
// failure; `sequence` is empty when the problem does not belong to one row.
AuditVerification failure(int64_t entries, int64_t checkpoints,
                          std::optional<std::string> terminal, std::optional<int64_t> sequence,
                          const char* reason) {
  AuditVerification result;
  result.valid = false;
  result.entries_checked = entries;
  result.checkpoints_checked = checkpoints;
  result.terminal_hmac = std::move(terminal);
  result.failure_sequence = sequence;
  result.reason = reason;
  return result;
}

}  // namespace

// Absent optional values are written as null instead of being left out, so a reader finds the same
// six keys for valid and failed results.
Json AuditVerification::to_json() const {
  Json out = Json::object();
  out["valid"] = valid;
  out["entries_checked"] = entries_checked;
  out["checkpoints_checked"] = checkpoints_checked;
  out["terminal_hmac"] = terminal_hmac ? Json(*terminal_hmac) : Json(nullptr);
  out["failure_sequence"] = failure_sequence ? Json(*failure_sequence) : Json(nullptr);
  out["reason"] = reason ? Json(*reason) : Json(nullptr);
  return out;
}

StandaloneAuditLog::StandaloneAuditLog(const StandaloneDatabase& database,
                                       std::string_view audit_key)
    : database_(database), key_(audit_key) {
  // Checked at construction, so a key that is too short stops the log before it signs or verifies
  // anything.
  if (key_.size() < 32) throw ValueError("audit key must contain at least 32 bytes");
}

std::string StandaloneAuditLog::canonical_payload(const Json& payload) {
  // Null is the empty map (`{}` in a C++ call builds a JSON null). Any other
  // non-object could be written but never verified: verification refuses an
  // entry whose payload is not an object.
  if (payload.is_null()) return "{}";
  if (!payload.is_object() || !all_finite(payload)) {
    throw AuditError("audit payload is not canonical JSON");
  }
  std::string text;
  // Whatever canonical_json throws leaves here as AuditError, so callers of append meet one error
  // type for a payload that cannot be written.
  try {
    text = canonical_json(payload);
  } catch (const std::exception&) {
    throw AuditError("audit payload is not canonical JSON");
  }
  // Measured in bytes on the final text, the form that is stored. A payload of exactly the limit
  // is accepted.
  if (text.size() > kAuditPayloadMaxBytes) throw AuditError("audit payload exceeds the bounded size");
  return text;
}

// Parameters follow the alphabetical order of the keys, so actor_id comes before actor_type,
// unlike in append. They are nearly all strings, and the compiler will not notice a swap.
std::string StandaloneAuditLog::entry_hmac(
    const std::string& action, const std::string& actor_id, const std::string& actor_type,
    const std::string& audit_id, const std::string& created_at, const std::string& payload_json,
    const std::optional<std::string>& previous_hmac, const std::string& resource_id,
    const std::string& resource_type, const std::string& tenant_id) const {
  Json material = Json::object();
  material["action"] = action;
  material["actor_id"] = actor_id;
  material["actor_type"] = actor_type;
  material["audit_id"] = audit_id;
  material["chain_version"] = kAuditChainVersion;
  material["created_at"] = created_at;
  // The payload goes in as its stored text, not as a nested object, so the HMAC covers the exact
  // characters of the column and verify need not serialize it again.
  material["payload_json"] = payload_json;
  // The first entry of a tenant has null here, which differs from an empty string in the signed
  // text. The sequence is not part of the material, since the insert allocates it only after the
  // HMAC is computed.
  material["previous_hmac"] = previous_hmac ? Json(*previous_hmac) : Json(nullptr);
  material["resource_id"] = resource_id;
  material["resource_type"] = resource_type;
  material["tenant_id"] = tenant_id;
  return hmac_sha256_hex(key_.view(), canonical_ascii_json(material));
}

// Ties an entry's HMAC to its sequence number, which the entry's own HMAC does not cover.
std::string StandaloneAuditLog::checkpoint_signature(const std::string& checkpoint_id,
                                                     const std::string& created_at,
                                                     const std::string& tenant_id,
                                                     const std::string& terminal_hmac,
                                                     int64_t through_sequence) const {
  Json material = Json::object();
  material["chain_version"] = kAuditChainVersion;
  material["checkpoint_id"] = checkpoint_id;
  material["created_at"] = created_at;
  material["tenant_id"] = tenant_id;
  material["terminal_hmac"] = terminal_hmac;
  material["through_sequence"] = through_sequence;
  return hmac_sha256_hex(key_.view(), canonical_ascii_json(material));
}

AuditEntry StandaloneAuditLog::append(sqlite::Connection& connection, const std::string& tenant_id,
                                      const std::string& action, const std::string& actor_type,
                                      const std::string& actor_id,
                                      const std::string& resource_type,
                                      const std::string& resource_id, const Json& payload,
                                      const Timestamp& now) const {
  // Autocommit mode means no transaction is open: an entry written there
  // would commit on its own, apart from the change it records.
  if (sqlite3_get_autocommit(connection.handle()) != 0) {
    throw AuditError("audit append requires an active database transaction");
  }
  check_identity("tenant_id", tenant_id);
  check_identity("action", action);
  check_identity("actor_type", actor_type);
  check_identity("actor_id", actor_id);
  check_identity("resource_type", resource_type);
  check_identity("resource_id", resource_id);
  std::string payload_json = canonical_payload(payload);

  // Chains are separate per tenant: the link is the HMAC of this tenant's highest sequence, and
  // stays empty for its first entry.
  std::optional<std::string> previous_hmac;
  {
    sqlite::Statement last = connection.prepare(
        "SELECT integrity_hmac FROM audit_log WHERE tenant_id = ?1 ORDER BY sequence DESC LIMIT 1");
    last.bind(1, tenant_id);
    if (last.step()) previous_hmac = last.text(0);
  }

  AuditEntry entry;
  entry.audit_id = random_uuid4();
  entry.tenant_id = tenant_id;
  entry.action = action;
  entry.actor_type = actor_type;
  entry.actor_id = actor_id;
  entry.resource_type = resource_type;
  entry.resource_id = resource_id;
  // Matches the "{}" that canonical_payload stores for null, so the returned entry agrees with the
  // row.
  entry.payload = payload.is_null() ? Json::object() : payload;
  entry.previous_hmac = previous_hmac;
  // Formatted once, and this text goes into the HMAC, the row and the checkpoint. verify
  // recomputes from the stored text, so a second formatting that differed by one character would
  // break the entry.
  const std::string created_at = utc_text(now);
  entry.integrity_hmac = entry_hmac(action, actor_id, actor_type, entry.audit_id, created_at,
                                    payload_json, previous_hmac, resource_id, resource_type,
                                    tenant_id);

  sqlite::Statement insert = connection.prepare(
      "INSERT INTO audit_log (audit_id, tenant_id, action, actor_type, actor_id, resource_type,"
      " resource_id, payload_json, previous_hmac, integrity_hmac, created_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) RETURNING sequence");
  insert.bind(1, entry.audit_id)
      .bind(2, tenant_id)
      .bind(3, action)
      .bind(4, actor_type)
      .bind(5, actor_id)
      .bind(6, resource_type)
      .bind(7, resource_id)
      .bind(8, payload_json)
      .bind(9, previous_hmac)
      .bind(10, entry.integrity_hmac)
      .bind(11, created_at);
  if (!insert.step() || insert.is_null(0)) throw AuditError("audit sequence was not allocated");
  entry.sequence = insert.integer(0);
  // Steps the INSERT to completion after its RETURNING row, so that it is not left active when the
  // checkpoint is written and the caller commits.
  while (insert.step()) {
  }

  // Each append writes one checkpoint for its one entry. verify relies on this when it compares
  // the two counts.
  const std::string checkpoint_id = random_uuid4();
  sqlite::Statement checkpoint = connection.prepare(
      "INSERT INTO audit_checkpoints (checkpoint_id, tenant_id, through_sequence, terminal_hmac,"
      " signature, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  checkpoint.bind(1, checkpoint_id)
      .bind(2, tenant_id)
      .bind(3, entry.sequence)
      .bind(4, entry.integrity_hmac)
      .bind(5, checkpoint_signature(checkpoint_id, created_at, tenant_id, entry.integrity_hmac,
                                    entry.sequence))
      .bind(6, created_at);
  checkpoint.run();

  // Parsed back from the text, so the caller gets the time as stored, with any precision lost in
  // formatting already gone.
  entry.created_at = parse_utc(created_at);
  return entry;
}

// Walks the chain from the oldest entry, then compares the counts, then checks each checkpoint. It
// returns at the first failure. A tenant with no rows is valid, with zero counts and no terminal
// HMAC.
AuditVerification StandaloneAuditLog::verify(const std::string& tenant_id) const {
  sqlite::Connection connection = database_.connect();
  // A deferred transaction: every read below sees the same committed state,
  // so an append committing in between cannot make the counts disagree.
  sqlite::Transaction snapshot(connection, /*immediate=*/false);

  int64_t entries = 0;
  std::optional<std::string> previous;
  {
    sqlite::Statement rows = connection.prepare(
        "SELECT sequence, audit_id, action, actor_type, actor_id, resource_type, resource_id,"
        " payload_json, previous_hmac, integrity_hmac, created_at"
        " FROM audit_log WHERE tenant_id = ?1 ORDER BY sequence");
    rows.bind(1, tenant_id);
    while (rows.step()) {
      const int64_t sequence = rows.integer(0);
      const std::string payload_json = rows.text(7);
      // Validated without building a document: only its kind matters here.
      if (!Json::accept(payload_json)) {
        return failure(entries, 0, previous, sequence, "payload is not JSON");
      }
      // The text is known to be valid JSON by now, so its first character after whitespace tells
      // the kind: " [1]" gives '[' and fails.
      const size_t first = payload_json.find_first_not_of(" \t\n\r");
      if (first == std::string::npos || payload_json[first] != '{') {
        return failure(entries, 0, previous, sequence, "payload is not an object");
      }
      // Both sides are empty for the first entry. With entries A, B, C and B deleted, C still
      // stores B's HMAC while `previous` holds A's, so C fails here. Sequence numbers themselves
      // may have gaps.
      const std::optional<std::string> stored_previous = rows.optional_text(8);
      if (stored_previous != previous) {
        return failure(entries, 0, previous, sequence, "chain link mismatch");
      }
      const std::string stored_hmac = rows.text(9);
      // The column numbers follow entry_hmac's parameter order, not the SELECT order: actor_id is
      // column 4 and actor_type column 3, resource_id is 6 and resource_type 5.
      const std::string expected =
          entry_hmac(rows.text(2), rows.text(4), rows.text(3), rows.text(1), rows.text(10),
                     payload_json, previous, rows.text(6), rows.text(5), tenant_id);
      if (!constant_time_equal(expected, stored_hmac)) {
        return failure(entries, 0, previous, sequence, "entry HMAC mismatch");
      }
      previous = stored_hmac;
      ++entries;
    }
  }

  int64_t checkpoints = 0;
  {
    sqlite::Statement count =
        connection.prepare("SELECT COUNT(*) FROM audit_checkpoints WHERE tenant_id = ?1");
    count.bind(1, tenant_id);
    count.step();
    checkpoints = count.integer(0);
  }
  // The chain alone cannot show that its newest entries are gone, since what remains still links
  // up. Five checkpoints beside four entries reveal it here. No single row is at fault, so no
  // sequence is given.
  if (checkpoints != entries) {
    return failure(entries, 0, previous, std::nullopt, "checkpoint count does not match entry count");
  }

  // Each checkpoint beside the entry it names (if any), instead of a map of
  // every entry's HMAC held in memory.
  sqlite::Statement rows = connection.prepare(
      "SELECT c.checkpoint_id, c.through_sequence, c.terminal_hmac, c.signature, c.created_at,"
      " a.integrity_hmac FROM audit_checkpoints c"
      " LEFT JOIN audit_log a ON a.sequence = c.through_sequence AND a.tenant_id = c.tenant_id"
      " WHERE c.tenant_id = ?1 ORDER BY c.through_sequence");
  rows.bind(1, tenant_id);
  int64_t index = 0;
  while (rows.step()) {
    const int64_t through = rows.integer(1);
    const std::string terminal = rows.text(2);
    // Compares with the entry's stored HMAC, which the first pass has already recomputed.
    if (rows.is_null(5) || rows.text(5) != terminal) {
      return failure(entries, index, previous, through,
                     "checkpoint does not reference its audit entry");
    }
    const std::string expected =
        checkpoint_signature(rows.text(0), rows.text(4), tenant_id, terminal, through);
    if (!constant_time_equal(expected, rows.text(3))) {
      return failure(entries, index, previous, through, "checkpoint HMAC mismatch");
    }
    ++index;
  }

  AuditVerification result;
  result.valid = true;
  result.entries_checked = entries;
  // Equal to the number of checkpoints, as the count comparison above has passed.
  result.checkpoints_checked = entries;
  result.terminal_hmac = previous;
  return result;
}

}  // namespace varnholt::appliance
