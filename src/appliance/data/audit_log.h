// The per-tenant HMAC-chained audit log.
//
// Each tenant (network) has its own chain: every entry carries the HMAC of the
// tenant's previous entry and its own HMAC over a canonical form of all its
// fields, and every append also writes a checkpoint that signs the new end of
// the chain. The log never opens or commits a write transaction: it appends
// inside the caller's BEGIN IMMEDIATE transaction, so an entry exists exactly
// when the change it records was committed, and the write lock held from the
// previous-entry read to the commit keeps two appends from linking to the same
// predecessor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "appliance/data/database.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"

namespace varnholt::appliance {

// An entry that cannot be written safely; the caller rolls back its change.
class AuditError : public Error {
 public:
  using Error::Error;
};

struct AuditEntry {
  int64_t sequence = 0;
  std::string audit_id;
  std::string tenant_id;
  std::string action;
  std::string actor_type;
  std::string actor_id;
  std::string resource_type;
  std::string resource_id;
  Json payload;
  std::optional<std::string> previous_hmac;
  std::string integrity_hmac;
  Timestamp created_at;  // the stored text read back: UTC, microseconds
};

struct AuditVerification {
  bool valid = false;
  int64_t entries_checked = 0;
  int64_t checkpoints_checked = 0;
  std::optional<std::string> terminal_hmac;
  std::optional<int64_t> failure_sequence;
  std::optional<std::string> reason;

  // The six fields under the same names, as the verification route answers.
  Json to_json() const;
};

// The label mixed into every entry and checkpoint material. It names this
// chain format; changing it would invalidate every stored chain.
inline constexpr const char* kAuditChainVersion = "varnholt-audit-chain-v1";

// Entries larger than this (canonical payload, UTF-8 bytes) are refused.
inline constexpr size_t kAuditPayloadMaxBytes = 65536;

class StandaloneAuditLog {
 public:
  // The database must outlive the log. Throws ValueError("audit key must
  // contain at least 32 bytes") for a shorter key; the key is copied into a
  // buffer that wipes itself.
  StandaloneAuditLog(const StandaloneDatabase& database, std::string_view audit_key);

  // Appends one entry and its checkpoint on `connection`, which must be inside
  // a write transaction the caller opened and will commit or roll back.
  // `payload` must be a JSON object of finite values (null stands for the
  // empty object); `now` must carry an
  // offset. Throws AuditError with a fixed text for anything unsafe to write.
  AuditEntry append(sqlite::Connection& connection, const std::string& tenant_id,
                    const std::string& action, const std::string& actor_type,
                    const std::string& actor_id, const std::string& resource_type,
                    const std::string& resource_id, const Json& payload,
                    const Timestamp& now) const;

  // Walks the tenant's whole chain and its checkpoints in one read
  // transaction and reports the first break. Streams the rows, so memory does
  // not grow with the chain. Never throws for a broken chain; database errors
  // pass through. Writes nothing.
  AuditVerification verify(const std::string& tenant_id) const;

  // The stored payload text: sorted keys, compact, non-ASCII as UTF-8.
  // Throws AuditError for a non-finite number or an oversized result.
  static std::string canonical_payload(const Json& payload);

 private:
  std::string entry_hmac(const std::string& action, const std::string& actor_id,
                         const std::string& actor_type, const std::string& audit_id,
                         const std::string& created_at, const std::string& payload_json,
                         const std::optional<std::string>& previous_hmac,
                         const std::string& resource_id, const std::string& resource_type,
                         const std::string& tenant_id) const;
  std::string checkpoint_signature(const std::string& checkpoint_id, const std::string& created_at,
                                   const std::string& tenant_id, const std::string& terminal_hmac,
                                   int64_t through_sequence) const;

  const StandaloneDatabase& database_;
  SecretBuffer key_;
};

}  // namespace varnholt::appliance
