/*
 * Signs the collector's requests, sends them over HTTPS and turns the answers into typed records.
 * A call such as ingest or pending_actions becomes a method, a path and a body; request_with_body
 * stamps and signs these, passes them to the transport and parses a 2xx answer as JSON, and the
 * two polls then run a strict parser over it. A status outside 2xx surfaces as
 * CollectorRefusalError, a transport failure or malformed JSON as CollectorError, and a refused
 * path or an answer of the wrong shape as ValueError. Clients made by with_credentials share the
 * transport, and with it the cached HTTPS clients behind its mutex.
 */
#include "collector/client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>

#include "base/crypto.h"
#include "base/digest.h"
#include "base/unicode.h"
#include "base/validation.h"
#include "collector/spool.h"
#include "net/client.h"
#include "protocol/signed_request.h"

namespace varnholt::collector {

CollectorRefusalError::CollectorRefusalError(int status, bool permanent)
    : CollectorError("control-plane request failed with HTTP " + std::to_string(status)),
      status_(status),
      permanent_(permanent) {}

namespace {

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Empty text passes, so both callers compare the length before they rely on this.
bool all_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

// The full length is 39: 32 hex digits and the 7 characters of the suffix. The size test comes
// first because substr(32) would throw on a shorter string.
bool valid_access_client_id(std::string_view id) {
  constexpr std::string_view suffix = ".access";
  return id.size() == 32 + suffix.size() && id.substr(32) == suffix &&
         all_lower_hex(id.substr(0, 32));
}

bool valid_access_client_secret(std::string_view secret) {
  return secret.size() == 64 && all_lower_hex(secret);
}

// Checks only the 8-4-4-4-12 layout. Upper-case digits pass, and the version and variant digits
// are not looked at.
bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because isxdigit is undefined for a negative char, which a non-ASCII byte
    // can be.
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// The conversion to UTC comes first, so a clock that returns another offset still yields the same
// text for the same instant.
std::string request_timestamp_text(const Timestamp& now) {
  return now.to_utc().record_text();
}

// --- Transport ---------------------------------------------------------------

// One HTTPS client per time limit the caller uses (one in practice): its TLS
// context and trust store load once per run, not once per request.
struct FixedHostHttpsTransport::Clients {
  // Guards by_timeout, both the search and the insertion.
  std::mutex mutex;
  // The clients sit behind unique_ptr so that a raw pointer taken in request stays valid when a
  // later insertion makes the vector reallocate.
  std::vector<std::pair<int64_t, std::unique_ptr<net::HttpsClient>>> by_timeout;
};

FixedHostHttpsTransport::FixedHostHttpsTransport(std::string host, int port)
    : host_(std::move(host)), port_(port), clients_(std::make_unique<Clients>()) {}

// Defined here because Clients is incomplete in the header, and unique_ptr needs the complete type
// to delete it.
FixedHostHttpsTransport::~FixedHostHttpsTransport() = default;

TransportResponse FixedHostHttpsTransport::request(const std::string& method,
                                                   const std::string& path,
                                                   const TransportHeaders& headers,
                                                   const std::string& body,
                                                   double timeout_seconds) {
  // Rounds up so that a fraction of a millisecond does not become a limit of zero: 0.0004 s gives
  // 0.4 and then 1 ms, while 15.0 s gives 15000 ms. Zero and negative limits are raised to 1 ms
  // below.
  auto timeout_ms = static_cast<int64_t>(std::ceil(timeout_seconds * 1000.0));
  if (timeout_ms < 1) timeout_ms = 1;
  net::HttpsClient* client = nullptr;
  {
    // The lock covers finding or creating the client and is released before the request goes out,
    // so a slow answer does not hold up another caller's lookup.
    std::lock_guard lock(clients_->mutex);
    for (auto& [limit, existing] : clients_->by_timeout) {
      if (limit == timeout_ms) client = existing.get();
    }
    if (!client) {
      net::HttpsClient::Options options;
      options.host = host_;
      options.port = static_cast<uint16_t>(port_);
      options.timeout = std::chrono::milliseconds(timeout_ms);
      options.max_response_body = kMaxResponseBytes;
      // A redirect comes back as an ordinary response, so request_with_body sees the 3xx status
      // and refuses it like other statuses outside 2xx.
      options.return_redirects = true;
      clients_->by_timeout.emplace_back(timeout_ms, std::make_unique<net::HttpsClient>(options));
      client = clients_->by_timeout.back().second.get();
    }
  }
  net::ClientRequest message;
  message.method = method;
  message.target = path;
  for (const auto& [name, value] : headers) message.headers.add(name, value);
  message.body = body;
  try {
    net::ClientResponse response = client->request(message);
    return TransportResponse{response.status, std::move(response.body)};
  } catch (const net::NetError& error) {
    // Only the size limit is translated here, which lets its message reach the caller; other
    // network errors leave unchanged.
    if (error.kind() == net::NetError::Kind::kTooLarge) {
      throw CollectorError("control-plane response exceeds 2 MB");
    }
    throw;
  }
}

// --- Wire records ------------------------------------------------------------

AgentAction AgentAction::from_json(const Json& value) {
  // Field problems are gathered and thrown together by throw_if_any, so one exception can name
  // several bad fields. The two checks after that call throw on their own because they need fields
  // already known to be valid.
  FieldProblems problems("AgentAction");
  JsonFieldReader reader(value, problems);
  // This list has to match the fields read below: a field that is read but not listed here would
  // be refused as an extra key.
  static const char* kKeys[] = {"action_id", "action_type", "target_type", "target_id",
                                "rationale", "risk_level",  "expires_at"};
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (std::find_if(std::begin(kKeys), std::end(kKeys),
                       [&](const char* known) { return key == known; }) == std::end(kKeys)) {
        problems.add(key, "extra fields not permitted");
      }
    }
  }
  AgentAction action;
  action.action_id = reader.text("action_id");
  action.action_type = reader.text("action_type");
  action.target_type = reader.text("target_type");
  action.target_id = reader.text("target_id");
  action.rationale = reader.text("rationale");
  action.risk_level = reader.text("risk_level");
  std::optional<Timestamp> expires;
  // A value that is not a string and a string that does not parse both leave expires empty and end
  // in the same message, which is why the ValueError from parse is dropped.
  if (const Json* v = reader.member("expires_at", true)) {
    if (v->is_string()) {
      try {
        expires = Timestamp::parse(v->get_ref<const std::string&>());
      } catch (const ValueError&) {
      }
    }
    if (!expires) problems.add("expires_at", "must be an ISO 8601 timestamp");
  }
  // The contains tests here and below limit the value checks to keys that are present, so an
  // absent key draws no complaint about its format.
  if (value.is_object() && value.contains("action_id") && !is_canonical_uuid(action.action_id)) {
    problems.add("action_id", "must be a UUID");
  }
  if (value.is_object() && value.contains("action_type") &&
      action.action_type != "collect_diagnostics" && action.action_type != "isolate_endpoint" &&
      action.action_type != "release_endpoint") {
    problems.add("action_type", "must be one of the permitted values");
  }
  if (value.is_object() && value.contains("target_type") && action.target_type != "device") {
    problems.add("target_type", "must be 'device'");
  }
  if (value.is_object() && value.contains("target_id") && !is_valid_device_id(action.target_id)) {
    problems.add("target_id", "must be 1 to 128 characters of [A-Za-z0-9._:-]");
  }
  if (value.is_object() && value.contains("rationale")) {
    // The limit counts code points, not bytes: 2000 two-byte letters pass although they take 4000
    // bytes.
    size_t length = code_point_length(action.rationale);
    if (length < 1 || length > 2000) problems.add("rationale", "must be 1 to 2000 characters");
  }
  if (value.is_object() && value.contains("risk_level") && action.risk_level != "read_only" &&
      action.risk_level != "active") {
    problems.add("risk_level", "must be one of the permitted values");
  }
  // Has to come before expires is dereferenced, since a missing or unreadable expiry is recorded
  // as a problem and leaves the optional empty.
  problems.throw_if_any();
  // Without an offset the text does not name one instant, so it cannot be turned into UTC. The
  // expiry is not compared with the current time here.
  if (!expires->has_offset()) throw ValueError("action expiry must be timezone-aware");
  action.expires_at = expires->to_utc();
  // The type is one of three by now, so anything other than collect_diagnostics is an isolate or a
  // release and must be "active". For example, isolate_endpoint with "read_only" is refused.
  bool read_only = action.action_type == "collect_diagnostics";
  if ((read_only && action.risk_level != "read_only") ||
      (!read_only && action.risk_level != "active")) {
    throw ValueError("action type and risk level do not match");
  }
  return action;
}

std::vector<AgentAction> parse_action_batch(const Json& value) {
  // One key in total, together with the presence of "actions", rules out extra keys without
  // listing them.
  if (!value.is_object() || value.size() != 1 || !value.contains("actions")) {
    throw ValueError("invalid ActionBatch: actions: field required and no other fields");
  }
  const Json& list = value["actions"];
  if (!list.is_array()) throw ValueError("invalid ActionBatch: actions: must be a list");
  // A list of 20 passes and 21 is refused; an empty list gives an empty vector, meaning nothing is
  // pending.
  if (list.size() > 20) throw ValueError("invalid ActionBatch: actions: at most 20 actions");
  std::vector<AgentAction> actions;
  actions.reserve(list.size());
  for (const Json& item : list) actions.push_back(AgentAction::from_json(item));
  return actions;
}

std::optional<protocol::CredentialRotationEnvelope> parse_rotation_poll(const Json& value) {
  if (!value.is_object() || value.size() != 1 || !value.contains("rotation")) {
    throw ValueError(
        "invalid CredentialRotationPoll: rotation: field required and no other fields");
  }
  const Json& rotation = value["rotation"];
  // An explicit null means that no rotation is waiting. A missing key is an error instead, so a
  // malformed answer is not mistaken for "nothing to do".
  if (rotation.is_null()) return std::nullopt;
  return protocol::CredentialRotationEnvelope::from_json(rotation);
}

// --- Signed client -----------------------------------------------------------

SignedVarnholtClient::SignedVarnholtClient(CollectorDefinition definition,
                                           std::string credential_id, std::string credential_secret,
                                           std::optional<std::string> access_client_id,
                                           std::optional<std::string> access_client_secret,
                                           std::shared_ptr<CollectorTransport> transport,
                                           double timeout_seconds)
    : definition_(std::move(definition)),
      credential_id_(std::move(credential_id)),
      credential_secret_(std::move(credential_secret)),
      access_client_id_(std::move(access_client_id)),
      access_client_secret_(std::move(access_client_secret)),
      transport_(std::move(transport)),
      timeout_seconds_(timeout_seconds) {
  // The checks read the members because the parameters have already been moved from.
  if (!is_valid_credential_id(credential_id_)) {
    throw ValueError("collector credential ID must be a UUID");
  }
  if (code_point_length(credential_secret_) < 32) {
    throw ValueError("collector credential secret is too short");
  }
  // Both or neither must be set. request_with_body depends on this: when a secret exists, its
  // header is the last one added.
  if (access_client_id_.has_value() != access_client_secret_.has_value()) {
    throw ValueError("Cloudflare Access client ID and secret must be provided together");
  }
  if (access_client_id_ && !valid_access_client_id(*access_client_id_)) {
    throw ValueError("Cloudflare Access client ID is invalid");
  }
  if (access_client_secret_ && !valid_access_client_secret(*access_client_secret_)) {
    throw ValueError("Cloudflare Access client secret is invalid");
  }
  // A null transport selects the real HTTPS one for the definition's host and port; passing one in
  // replaces the network.
  if (!transport_) {
    transport_ = std::make_shared<FixedHostHttpsTransport>(definition_.api_host,
                                                           static_cast<int>(definition_.api_port));
  }
}

// Wipes the secrets held by this object. Copies of the client own separate strings, so destroying
// one leaves the others usable.
SignedVarnholtClient::~SignedVarnholtClient() {
  secure_wipe(credential_secret_);
  if (access_client_secret_) secure_wipe(*access_client_secret_);
}

Json SignedVarnholtClient::request(const std::string& method, const std::string& path,
                                   const Json& payload) const {
  // The body is serialised once, and that same string is then signed and sent, so the signature
  // matches the bytes on the wire.
  return request_with_body(method, path,
                           method == "GET" ? std::string() : canonical_ascii_json(payload));
}

Json SignedVarnholtClient::request_with_body(const std::string& method, const std::string& path,
                                             const std::string& payload_body) const {
  // The test runs over the whole path including the query, so ".." in a device or action ID is
  // refused as well.
  if (!path.starts_with("/v1/") || path.find("..") != std::string::npos) {
    throw ValueError("collector request path is not allowlisted");
  }
  // The conditional yields a temporary string, which the const reference keeps alive until the
  // function returns.
  const std::string& body = method == "GET" ? std::string() : payload_body;
  std::string timestamp = request_timestamp_text(clock_());
  // Drawn afresh on each call, so sending the same body twice gives two different signed requests.
  // Without its four hyphens the 36-character UUID becomes 32 hex digits.
  std::string nonce = random_uuid4();
  nonce.erase(std::remove(nonce.begin(), nonce.end(), '-'), nonce.end());
  // The method, path, timestamp, nonce and body signed here must be the ones sent below, or the
  // receiver cannot recompute the signature. The credential secret goes into the signature and not
  // into a header.
  std::string signature = protocol::request_signature(
      credential_secret_, protocol::canonical_request(method, path, timestamp, nonce, body));

  TransportHeaders headers = {
      {"accept", "application/json"},
      {"content-type", "application/json"},
      {"user-agent", std::string(kUserAgent)},
      {std::string(protocol::kCredentialIdHeader), credential_id_},
      {std::string(protocol::kTimestampHeader), timestamp},
      {std::string(protocol::kNonceHeader), nonce},
      {std::string(protocol::kSignatureHeader), signature},
  };
  if (access_client_id_ && access_client_secret_) {
    headers.emplace_back("cf-access-client-id", *access_client_id_);
    // Must stay the last header added, because the wipes below clear headers.back().
    headers.emplace_back("cf-access-client-secret", *access_client_secret_);
  }

  TransportResponse response;
  // CollectorError is caught first to keep its own message, such as the 2 MB one; other errors are
  // replaced by one general message. Both handlers wipe the header's copy of the Access secret
  // before throwing.
  try {
    response = transport_->request(method, path, headers, body, timeout_seconds_);
  } catch (const CollectorError&) {
    if (access_client_secret_) secure_wipe(headers.back().second);
    throw;
  } catch (const Error&) {
    if (access_client_secret_) secure_wipe(headers.back().second);
    throw CollectorError("control-plane request could not be completed");
  }
  // Clears only the copy in the headers; the member stays for the next request.
  if (access_client_secret_) secure_wipe(headers.back().second);
  if (response.status < 200 || response.status > 299) {
    // Statuses not listed, such as 401, 429 or 503, count as worth another attempt.
    bool permanent = response.status == 400 || response.status == 403 || response.status == 409 ||
                     response.status == 422;
    // A replayed nonce is the one conflict that a retry can cure, since the next attempt draws a
    // new nonce. A 409 whose body is not JSON, or has another error text, stays permanent.
    if (response.status == 409) {
      try {
        Json answer = parse_json(response.body);
        if (answer.is_object() && answer.value("error", Json()) == "collector request replayed") {
          permanent = false;
        }
      } catch (const ValueError&) {
      }
    }
    throw CollectorRefusalError(response.status, permanent);
  }
  // This also applies to calls that discard the result, so ingest fails if a 2xx answer is not
  // JSON.
  try {
    return parse_json(response.body);
  } catch (const ValueError&) {
    throw CollectorError("control-plane returned malformed JSON");
  }
}

// Keeps the order of the events; an empty vector gives an object with an empty "events" array. A
// caller can keep the text and resend it through ingest_body, where the body stays the same but
// the timestamp and nonce are new.
std::string SignedVarnholtClient::ingest_body_for(const std::vector<model::SecurityEvent>& events) {
  Json list = Json::array();
  for (const auto& event : events) list.push_back(ingest_event_json(event));
  return canonical_ascii_json(Json{{"events", std::move(list)}});
}

void SignedVarnholtClient::ingest(const std::vector<model::SecurityEvent>& events) const {
  ingest_body(ingest_body_for(events));
}

void SignedVarnholtClient::ingest_body(const std::string& body) const {
  request_with_body("POST", "/v1/ingest/events", body);
}

std::vector<AgentAction> SignedVarnholtClient::pending_actions() const {
  // The device ID travels in the query, which is part of the path handed to the signature.
  return parse_action_batch(
      request("GET", "/v1/agent/actions?device_id=" + definition_.device_id, Json::object()));
}

std::optional<protocol::CredentialRotationEnvelope>
SignedVarnholtClient::pending_credential_rotation() const {
  return parse_rotation_poll(request(
      "GET", "/v1/agent/credential-rotation?device_id=" + definition_.device_id, Json::object()));
}

// Opens the envelope with the credential this client holds now, so it must be called on the old
// client, not on the one with_credentials makes from the result.
protocol::CredentialRotationMaterial SignedVarnholtClient::decrypt_credential_rotation(
    const protocol::CredentialRotationEnvelope& envelope, const Timestamp& now) const {
  return protocol::decrypt_rotation_envelope(envelope, credential_secret_, definition_.device_id,
                                             credential_id_, now);
}

// The body is an empty object, so only the credential headers tell which credential is
// acknowledging; it matters which client this is called on.
void SignedVarnholtClient::acknowledge_credential_rotation() const {
  request("POST", "/v1/agent/credential-rotation/ack", Json::object());
}

void SignedVarnholtClient::submit_action_result(const std::string& action_id, bool succeeded,
                                                const std::string& summary,
                                                const std::vector<std::string>& evidence) const {
  Json payload = Json::object();
  payload["status"] = succeeded ? "succeeded" : "failed";
  payload["summary"] = summary;
  payload["evidence"] = evidence;
  request("POST", "/v1/agent/actions/" + action_id + "/result", payload);
}

// Goes through the constructor, so the new ID and secret get the same checks and a bad pair throws
// ValueError while this client stays as it was.
SignedVarnholtClient SignedVarnholtClient::with_credentials(std::string credential_id,
                                                            std::string credential_secret) const {
  SignedVarnholtClient client(definition_, std::move(credential_id), std::move(credential_secret),
                              access_client_id_, access_client_secret_, transport_,
                              timeout_seconds_);
  // The constructor starts with the system clock, so a clock set by use_clock would be lost
  // without this copy.
  client.clock_ = clock_;
  return client;
}

}  // namespace varnholt::collector
