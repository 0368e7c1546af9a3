// Claiming a one-use enrollment code at the appliance, and the collector
// definition an enrolled Mac runs with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"
#include "collector/credentials.h"
#include "collector/definition.h"

namespace varnholt::collector {

// A one-time enrollment that cannot be trusted or completed.
class EndpointEnrollmentError : public Error {
 public:
  using Error::Error;
};

// A successful claim's answer; with account context it also names the
// account and network (`account_id`, `network_name` present).
struct EndpointEnrollmentResult {
  std::string tenant_id;
  std::string device_id;
  std::string credential_id;
  std::string credential_secret;
  Timestamp expires_at;
  std::optional<std::string> account_id;
  std::optional<std::string> network_name;

  // Extra keys refused. Throws ValueError.
  static EndpointEnrollmentResult from_json(const Json& value, bool account_context);
};

class EnrollmentTransport {
 public:
  virtual ~EnrollmentTransport() = default;
  // POSTs `body` to the appliance's claim route; the status and body.
  virtual std::pair<int, std::string> claim(const std::string& host, int port,
                                            const std::string& body, double timeout_seconds) = 0;
};

// One HTTPS connection per claim with certificate and host-name
// verification; no redirect is followed; bodies over 16 KB are refused with
// EndpointEnrollmentError("enrollment response exceeds 16 KB").
class FixedHostEnrollmentTransport : public EnrollmentTransport {
 public:
  std::pair<int, std::string> claim(const std::string& host, int port, const std::string& body,
                                    double timeout_seconds) override;
};

class StandaloneEndpointEnrollmentClient {
 public:
  // Throws the definition's ValueError for a bad host or port, and
  // ValueError("enrollment timeout must be between 1 and 60 seconds").
  StandaloneEndpointEnrollmentClient(std::string api_host, int64_t api_port = 8443,
                                     std::shared_ptr<EnrollmentTransport> transport = nullptr,
                                     double timeout_seconds = 15.0, bool account_context = false);

  EndpointEnrollmentResult claim(const std::string& token, const std::string& device_id,
                                 const std::string& display_name);

 private:
  std::string api_host_;
  int64_t api_port_;
  std::shared_ptr<EnrollmentTransport> transport_;
  double timeout_seconds_;
  bool account_context_;
};

// `current` with the appliance, the device and the enrolled Mac's settings
// (keychain credentials, no Access proxy, action polling and rotation on).
// Fully validated; throws ValueError.
CollectorDefinition standalone_collector_definition(const CollectorDefinition& current,
                                                    const std::string& api_host, int64_t api_port,
                                                    const std::string& device_id);

// Writes the definition atomically as block YAML with sorted keys, mode
// 0600. Throws EndpointEnrollmentError ("collector configuration path is not
// a regular file", "collector configuration could not be installed").
void install_collector_definition(const std::string& path, const CollectorDefinition& definition);

CollectorSecrets credentials_from_enrollment(const EndpointEnrollmentResult& result);

}  // namespace varnholt::collector
