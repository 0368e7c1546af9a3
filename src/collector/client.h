// The collector's signed client: six calls to the one appliance named by the
// definition, each signed with the device credential the way the appliance
// verifies it (HMAC-SHA256 over method, path, timestamp, nonce and the
// body's digest).
//
// A client holds no mutable state; a rotation replaces the whole client
// (with_credentials). One request is in flight at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/timestamp.h"
#include "collector/definition.h"
#include "model/records.h"
#include "protocol/rotation.h"

namespace varnholt::collector {

struct TransportResponse {
  int status = 0;
  std::string body;
};

using TransportHeaders = std::vector<std::pair<std::string, std::string>>;

// Sends one request and returns the status and body. May throw OsError or
// net::NetError (connection, TLS, time-out, protocol) or CollectorError.
class CollectorTransport {
 public:
  virtual ~CollectorTransport() = default;
  virtual TransportResponse request(const std::string& method, const std::string& path,
                                    const TransportHeaders& headers, const std::string& body,
                                    double timeout_seconds) = 0;
};

// A new HTTPS connection to one fixed host and port per request, verified
// against the default trust store (SSL_CERT_FILE honoured), no redirects
// followed, no proxy, the answer's body bounded at 2,000,000 bytes
// (CollectorError "control-plane response exceeds 2 MB" beyond).
class FixedHostHttpsTransport : public CollectorTransport {
 public:
  static constexpr size_t kMaxResponseBytes = 2'000'000;

  FixedHostHttpsTransport(std::string host, int port = 443);
  ~FixedHostHttpsTransport() override;

  TransportResponse request(const std::string& method, const std::string& path,
                            const TransportHeaders& headers, const std::string& body,
                            double timeout_seconds) override;

 private:
  std::string host_;
  int port_;
  struct Clients;
  std::unique_ptr<Clients> clients_;
};

// The appliance answered with a status outside 2xx; the message is
// "control-plane request failed with HTTP {status}". `permanent` when the
// same request would be refused the same way however often it is sent: a
// malformed or invalid body (400, 422), a device binding refused (403), a
// conflict (409) other than a replayed nonce. A replay, an authentication
// failure and every 5xx may pass on a later attempt.
class CollectorRefusalError : public CollectorError {
 public:
  CollectorRefusalError(int status, bool permanent);
  int status() const { return status_; }
  bool permanent() const { return permanent_; }

 private:
  int status_;
  bool permanent_;
};

// A response action as the collector accepts it.
struct AgentAction {
  std::string action_id;
  std::string action_type;  // collect_diagnostics, isolate_endpoint, release_endpoint
  std::string target_type;  // device
  std::string target_id;
  std::string rationale;
  std::string risk_level;  // read_only, active
  Timestamp expires_at;    // UTC

  // Extra keys refused. Throws ValueError.
  static AgentAction from_json(const Json& value);
};

// The body of an action poll: {"actions": [...]} with at most 20 actions;
// one invalid action makes the whole answer invalid. Throws ValueError.
std::vector<AgentAction> parse_action_batch(const Json& value);
// {"rotation": envelope or null}. Throws ValueError.
std::optional<protocol::CredentialRotationEnvelope> parse_rotation_poll(const Json& value);

class SignedVarnholtClient {
 public:
  static constexpr double kDefaultTimeoutSeconds = 15.0;
  static constexpr std::string_view kUserAgent = "Varnholt-Endpoint-Agent/0.3";

  // Refuses, in this order: an ID that is not 36 hex digits and hyphens, a
  // secret under 32 characters, exactly one Access value, an invalid Access
  // client ID, an invalid Access client secret (ValueError).
  SignedVarnholtClient(CollectorDefinition definition, std::string credential_id,
                       std::string credential_secret,
                       std::optional<std::string> access_client_id = std::nullopt,
                       std::optional<std::string> access_client_secret = std::nullopt,
                       std::shared_ptr<CollectorTransport> transport = nullptr,
                       double timeout_seconds = kDefaultTimeoutSeconds);
  ~SignedVarnholtClient();
  SignedVarnholtClient(const SignedVarnholtClient&) = default;
  SignedVarnholtClient& operator=(const SignedVarnholtClient&) = default;
  SignedVarnholtClient(SignedVarnholtClient&&) = default;
  SignedVarnholtClient& operator=(SignedVarnholtClient&&) = default;

  const std::string& credential_id() const { return credential_id_; }
  const CollectorDefinition& definition() const { return definition_; }

  // The clock that stamps signed requests; the system clock unless set.
  // Clients made by with_credentials keep it.
  void use_clock(std::function<Timestamp()> clock) { clock_ = std::move(clock); }

  void ingest(const std::vector<model::SecurityEvent>& events) const;
  // The same with the body already written (see ingest_body).
  void ingest_body(const std::string& body) const;
  std::vector<AgentAction> pending_actions() const;
  std::optional<protocol::CredentialRotationEnvelope> pending_credential_rotation() const;
  protocol::CredentialRotationMaterial decrypt_credential_rotation(
      const protocol::CredentialRotationEnvelope& envelope, const Timestamp& now) const;
  void acknowledge_credential_rotation() const;
  void submit_action_result(const std::string& action_id, bool succeeded,
                            const std::string& summary,
                            const std::vector<std::string>& evidence) const;
  SignedVarnholtClient with_credentials(std::string credential_id,
                                        std::string credential_secret) const;

  // Signs and sends one request; the parsed JSON answer of a 2xx status.
  // `payload` is ignored for GET. Throws ValueError ("collector request path
  // is not allowlisted") and CollectorError.
  Json request(const std::string& method, const std::string& path, const Json& payload) const;
  // The same with the body's bytes already written as compact, key-sorted,
  // ASCII-only JSON.
  Json request_with_body(const std::string& method, const std::string& path,
                         const std::string& body) const;

  // The bytes `ingest` sends for `events`.
  static std::string ingest_body_for(const std::vector<model::SecurityEvent>& events);

 private:
  CollectorDefinition definition_;
  std::string credential_id_;
  std::string credential_secret_;
  std::optional<std::string> access_client_id_;
  std::optional<std::string> access_client_secret_;
  std::shared_ptr<CollectorTransport> transport_;
  double timeout_seconds_;
  std::function<Timestamp()> clock_ = &Timestamp::now_utc;
};

// The request timestamp form: ISO 8601 UTC with "T", six fraction digits
// only when not zero, and "Z".
std::string request_timestamp_text(const Timestamp& now);

}  // namespace varnholt::collector
