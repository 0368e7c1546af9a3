// Replacing a device's collector credential without ever leaving the device
// without a working one.
//
// An administrator starts a rotation: an inactive replacement credential and
// a `pending` rotation row. The device's next poll, signed with the
// credential being replaced, receives the replacement sealed to that
// credential (the rotation envelope); every later poll gets the identical
// envelope, at most ten deliveries in all. The acknowledgement, signed with
// the replacement, activates it and revokes the predecessor in one
// transaction. A poll after the delivery deadline cancels the rotation.
//
// Every state change runs under BEGIN IMMEDIATE with updates conditional on
// the expected status; failures are EnrollmentError (HTTP 409 "device
// enrollment failed"), malformed arguments ValueError.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "appliance/data/authenticator.h"
#include "appliance/data/database.h"
#include "appliance/enrollment/credential_cipher.h"
#include "base/json.h"
#include "base/timestamp.h"

namespace varnholt::enrollment {

struct CredentialRotationState {
  std::string rotation_id;
  std::string device_id;
  std::string predecessor_credential_id;
  std::string replacement_credential_id;
  std::string status;
  Timestamp created_at;
  Timestamp delivery_expires_at;
  bool changed = true;
};

class DeviceCredentialRotationService {
 public:
  DeviceCredentialRotationService(const appliance::StandaloneDatabase& database,
                                  const AesGcmDeviceCredentialCipher& cipher,
                                  const appliance::DeviceHmacAuthenticator& authenticator)
      : database_(database), cipher_(cipher), authenticator_(authenticator) {}

  CredentialRotationState initiate(
      const std::string& tenant_id, const std::string& device_id, const std::string& created_by,
      const Timestamp& now, std::chrono::seconds credential_lifetime = std::chrono::hours(24 * 90),
      std::chrono::seconds delivery_window = std::chrono::hours(24)) const;

  // The envelope's wire form for the device, or nothing.
  std::optional<Json> poll(const appliance::SignedCollectorRequest& request,
                           const std::string& device_id, const Timestamp& now) const;

  std::optional<CredentialRotationState> acknowledge(
      const appliance::SignedCollectorRequest& request, const Timestamp& now) const;

  bool cancel(const std::string& tenant_id, const std::string& rotation_id,
              const Timestamp& now) const;

 private:
  const appliance::StandaloneDatabase& database_;
  const AesGcmDeviceCredentialCipher& cipher_;
  const appliance::DeviceHmacAuthenticator& authenticator_;
};

}  // namespace varnholt::enrollment
