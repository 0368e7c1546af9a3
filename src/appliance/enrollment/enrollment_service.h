// Device enrollment: grants issued by administrators, the device's one-time
// claim (with a bounded resume), the device list and revocation.
//
// A grant token is 32 random bytes in base64url (43 characters); only its
// SHA-256 is stored. A claim creates the device and its first collector
// credential, whose secret is stored only sealed by the credential cipher,
// and marks the grant used, all in one BEGIN IMMEDIATE transaction; the
// used-marking is conditional on the grant being neither used nor revoked,
// so two concurrent claims of one grant create one device. An enroller that
// lost the answer may claim again with the same details and gets the same
// credential back, but only until the grant expires and before the device's
// first authenticated collector request.
//
// Errors: EnrollmentError for every transition that must fail closed
// (HTTP 409 "device enrollment failed"); ValueError for malformed arguments
// (bad identifiers, a timestamp without offset, lifetimes out of range).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appliance/data/database.h"
#include "appliance/enrollment/credential_cipher.h"
#include "base/crypto.h"
#include "base/timestamp.h"

namespace varnholt::enrollment {

struct EnrollmentGrant {
  std::string token_id;
  std::string token;  // the only time the plain token exists
  Timestamp expires_at;
  std::optional<std::string> expected_device_id;
};

struct EnrolledDeviceCredential {
  std::string tenant_id;
  std::string device_id;
  std::string credential_id;
  SecretBuffer secret;  // the collector's HMAC key as text (43 characters)
  Timestamp expires_at;
};

struct DeviceSummary {
  std::string device_id;
  std::string display_name;
  std::string platform;
  std::string status;
  std::optional<Timestamp> enrolled_at;
  std::optional<Timestamp> last_seen_at;
  int64_t active_credentials = 0;
};

struct AccountEnrollmentContext {
  std::string account_id;
  std::string tenant_id;
  std::string network_name;  // the tenant's display name
};

// Name of the credential a claim creates.
inline constexpr const char* kInitialEnrollmentCredential = "initial enrollment";

// True for 1 to 128 characters of letters, digits, '.', '_', ':' and '-'.
bool is_enrollment_identifier(std::string_view text);
// Throws ValueError("<label> is invalid") unless `value` is such an identifier.
void require_identifier(const std::string& value, const char* label);

class DeviceEnrollmentService {
 public:
  // Both must outlive the service.
  DeviceEnrollmentService(const appliance::StandaloneDatabase& database,
                          const AesGcmDeviceCredentialCipher& cipher);

  // `expires_in` from 5 minutes to 24 hours. The tenant must be active
  // (EnrollmentError "active organization not found"). One statement.
  EnrollmentGrant issue_grant(
      const std::string& tenant_id, const std::string& created_by, const Timestamp& now,
      std::chrono::seconds expires_in = std::chrono::minutes(15),
      const std::optional<std::string>& expected_device_id = std::nullopt) const;

  // For an unexpired, unrevoked account grant whose account is active, set
  // up and still at the password version of issue, in an active tenant; else
  // EnrollmentError "account enrollment context is unavailable". Whether the
  // grant was used does not matter here. Reads only.
  AccountEnrollmentContext account_context_for_grant(const std::string& token,
                                                     const Timestamp& now) const;

  // The claim (see the file comment). `credential_lifetime` from 1 to 365
  // days. Failures roll back everything.
  EnrolledDeviceCredential claim_grant(
      const std::string& token, const std::string& device_id, const std::string& display_name,
      const std::string& platform, const Timestamp& now,
      std::chrono::seconds credential_lifetime = std::chrono::hours(24 * 90)) const;

  // The tenant's devices with their active credentials at `now`, by display
  // name without regard to case, then device id.
  std::vector<DeviceSummary> list_devices(const std::string& tenant_id, const Timestamp& now) const;

  // Each returns whether a row changed. revoke_grant touches only a grant of
  // the tenant that is neither used nor revoked. revoke_credential refuses
  // (EnrollmentError "credential cannot be retired without an active
  // replacement") unless the device keeps another active credential.
  // revoke_device also revokes the device's credentials, cancels its live
  // credential rotations and revokes unused grants that expect it.
  bool revoke_grant(const std::string& tenant_id, const std::string& token_id,
                    const Timestamp& now) const;
  bool revoke_credential(const std::string& tenant_id, const std::string& device_id,
                         const std::string& credential_id, const Timestamp& now) const;
  bool revoke_device(const std::string& tenant_id, const std::string& device_id,
                     const Timestamp& now) const;

 private:
  const appliance::StandaloneDatabase& database_;
  const AesGcmDeviceCredentialCipher& cipher_;
};

}  // namespace varnholt::enrollment
