// Designating the platform owner of an appliance whose first administrator
// predates ownership: a local, offline command, never reachable over HTTP.
//
// It refuses to run beside the appliance (exclusive operation lock), on a
// database reachable through another hard link, in a directory that others
// could write, or on a schema that is not current; and it changes nothing
// unless every check passes: the projections in every other network, the
// owner row, the revoked sessions and the audit entries are one transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "appliance/data/audit_log.h"
#include "appliance/data/database.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"

namespace varnholt::appliance {

inline constexpr const char* kOwnerConfirmation = "MRNOPXQPW-VHZKMTVX-IJHPG";
inline constexpr int kOwnerCandidateLimit = 200;

class OwnerSetupError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The directory and each of its ancestors must be a directory owned by root
// or by this process's effective user and writable by neither group nor
// others, unless root owns it with the sticky bit. The path is resolved
// first (on macOS /var, /tmp and /etc are links owned by root), each
// component of the result is then examined without following links, and
// every link met on the way must be owned by root or by this user and sit
// in a directory that passes the same test. Throws OwnerSetupError("owner
// setup requires a trusted operator-owned directory").
void require_operator_directory(const std::string& path);

struct OwnerCandidate {
  std::string tenant_id;
  std::string user_id;
  std::string email;
  std::string display_name;
  std::string network_slug;
};

struct OwnerStatus {
  std::optional<std::pair<std::string, std::string>> owner;  // home tenant id, user id
  std::vector<OwnerCandidate> candidates;

  Json to_json() const;
};

class PlatformOwnerSetup {
 public:
  // Both must outlive the setup.
  PlatformOwnerSetup(const StandaloneDatabase& database, const StandaloneAuditLog& audit);

  OwnerStatus status() const;
  // `status` "designated" (with `sign_in_again` and `networks`) or
  // "already_designated"; OwnerSetupError with the console text otherwise.
  Json designate(const std::string& tenant_id, const std::string& user_id,
                 const std::string& confirmation, const Timestamp& now) const;

 private:
  void preflight() const;

  const StandaloneDatabase& database_;
  const StandaloneAuditLog& audit_;
};

}  // namespace varnholt::appliance
