/*
 * Queries the HIBP service for the leaked accounts of a domain and turns each finding into a
 * stored event and alert. HibpClient checks the domain, sends one or two requests through an
 * HibpTransport and builds records in which the account alias survives only inside a SHA-256
 * digest. ExposureService then takes such records, has ExposureMonitor derive an alert from each,
 * and saves event and alert. Ids are hashes of the finding's content and not of the time, so
 * scanning again gives the same ids for the same finding.
 */
#include "exposure/hibp.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <openssl/crypto.h>

#include "base/digest.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/validation.h"
#include "net/client.h"
#include "platform/test_seams.h"

namespace varnholt::exposure {

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One or more labels each followed by a dot, then a top-level label of 2 to
// 63 letters; 3 to 253 characters in all.
bool is_dns_name(std::string_view name) {
  // Upper case fails here, so callers fold the name first; normalize_monitored_domain does that
  // and also strips trailing dots.
  if (name.size() < 3 || name.size() > 253) return false;
  size_t last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  std::string_view top = name.substr(last_dot + 1);
  if (top.size() < 2 || top.size() > 63 || !std::all_of(top.begin(), top.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return false;
  }
  // Walks the labels before the top-level one. For "a.b.com" last_dot is 3: start goes 0, 2, 4 and
  // the loop ends at 4, having checked "a" and "b". Two dots in a row give an empty label, which
  // is refused.
  size_t start = 0;
  while (start < last_dot + 1) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || !is_lower_alnum(label.front()) || !is_lower_alnum(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_lower_alnum(c) || c == '-'; })) return false;
    start = dot + 1;
  }
  return true;
}

// Percent-encodes everything but the unreserved characters.
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte above 0x7F would shift to a negative
  // index into `hex`. A slash, 0x2F, becomes "%2F".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// True for an empty text, so a caller that needs a fixed length must check the size as well.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The rule id is hashed into each alert id, so changing one of these texts changes the ids of all
// later alerts of that kind.
const char* rule_id_for(ExposureKind kind) { return kind == ExposureKind::BREACH ? "VH-EXPOSURE-001" : "VH-EXPOSURE-002"; }

// Twelve digits of the identity digest label the account in events and alerts without showing its
// alias.
std::string actor_for(const ExposureRecord& record) { return "identity:" + record.identity_sha256.substr(0, 12); }

}  // namespace

// These words are more than display text: they go into the exposure id hash, the event type and
// the sort key, so changing one changes stored identifiers.
std::string_view to_text(ExposureKind kind) { return kind == ExposureKind::BREACH ? "breach" : "infostealer"; }

// Problems are gathered in `p` and raised together at the end, so one exception can name several
// bad fields.
void ExposureRecord::validate() const {
  FieldProblems p("ExposureRecord");
  if (code_point_length(exposure_id) < 20) p.add("exposure_id", "must be at least 20 characters");
  if (identity_sha256.size() != 64 || !is_lower_hex(identity_sha256)) {
    p.add("identity_sha256", "must be 64 characters of 0-9 and a-f");
  }
  if (code_point_length(monitored_domain) < 3) p.add("monitored_domain", "must be at least 3 characters");
  p.require_text("source_name", source_name);
  p.throw_if_any();
}

Json ExposureScanResult::to_json() const {
  Json list = Json::array();
  for (const auto& alert : alerts) list.push_back(alert.to_json());
  return Json{{"exposures_processed", exposures_processed}, {"alerts", list}, {"generated_at", generated_at.record_text()}};
}

// ---------------------------------------------------------------------------
// Transport

namespace {

// The request's copy of the API key must not linger in freed memory.
void wipe_values(net::HttpHeaders& headers) {
  // Overwrites each value in place, not just the key, and leaves the lengths as they were; the
  // headers are useless for sending afterwards. OPENSSL_cleanse is used because a plain memset
  // before a free may be optimized away.
  for (const auto& field : headers.fields()) {
    auto& value = const_cast<std::string&>(field.second);  // the headers object itself is not const
    OPENSSL_cleanse(value.data(), value.size());
  }
}

}  // namespace

// Returns any HTTP status as it came; judging it is left to HibpClient::request. Only a network
// failure becomes an exception here, as OsError.
HibpResponse HttpsHibpTransport::get(const std::string& path,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     double timeout_seconds) {
  net::HttpsClient::Options options;
  options.host = kHost;
  options.port = 443;
  // Tests reach a TLS peer of their own on loopback; release builds have no seam.
  if (auto endpoint = platform::test_seam("VARNHOLT_TEST_HIBP_ENDPOINT")) {
    // Splits at the last colon: "localhost:8443" gives that host and port 8443. Without a colon
    // the whole text is the host and the port stays 443.
    size_t colon = endpoint->rfind(':');
    options.host = endpoint->substr(0, colon);
    if (colon != std::string::npos) {
      int port = 0;
      std::from_chars(endpoint->data() + colon + 1, endpoint->data() + endpoint->size(), port);
      options.port = static_cast<uint16_t>(port);
    }
  }
  // Fractions of a millisecond are cut off: 2.5 seconds becomes 2500, and anything under 0.001
  // becomes 0.
  options.timeout = std::chrono::milliseconds(static_cast<int64_t>(timeout_seconds * 1000));
  // 10,000 records of long source names stay far below this.
  options.max_response_body = 32 * 1024 * 1024;
  net::ClientRequest request;
  request.method = "GET";
  request.target = path;
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  try {
    net::HttpsClient client(options);
    net::ClientResponse response = client.request(request);
    wipe_values(request.headers);
    return {response.status, std::move(response.body)};
  } catch (const net::NetError& error) {
    wipe_values(request.headers);
    throw OsError(std::string("HIBP transport failed: ") + error.what());
  }
}

// ---------------------------------------------------------------------------
// Client

HibpClient::HibpClient(SecretBuffer api_key, std::shared_ptr<HibpTransport> transport, std::string user_agent,
                       double timeout_seconds)
    : api_key_(std::move(api_key)),
      transport_(std::move(transport)),
      user_agent_(std::move(user_agent)),
      timeout_seconds_(timeout_seconds) {
  // Reads the member, because the parameter `api_key` has already been moved from. The error text
  // leaves the key out.
  std::string_view key = api_key_.view();
  bool hex = key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
             });
  if (!hex) throw ValueError("HIBP API key must be a 32-character hexadecimal value");
}

std::string normalize_monitored_domain(const std::string& domain) {
  std::string normalized = case_fold(trim(domain));
  while (!normalized.empty() && normalized.back() == '.') normalized.pop_back();
  if (!is_dns_name(normalized)) throw ValueError("domain must be a valid DNS name");
  return normalized;
}

std::vector<ExposureRecord> HibpClient::scan_verified_domain(const std::string& domain, bool include_stealer_logs) const {
  // Refuses malformed UTF-8 before trimming and case folding have to deal with it, with the same
  // message as any other bad domain.
  if (!is_valid_utf8(domain)) throw ValueError("domain must be a valid DNS name");
  const std::string normalized = normalize_monitored_domain(domain);
  // Both requests finish before anything is returned, so a failed second
  // request leaves nothing half-reported.
  std::vector<ExposureRecord> records = request("/api/v3/breacheddomain/", normalized, ExposureKind::BREACH);
  if (include_stealer_logs) {
    auto stealer = request("/api/v3/stealerlogsbyemaildomain/", normalized, ExposureKind::INFOSTEALER);
    records.insert(records.end(), std::make_move_iterator(stealer.begin()), std::make_move_iterator(stealer.end()));
  }
  // Orders by kind, then identity, then source, so the result does not depend on the order in the
  // response. Kinds compare as text, which puts "breach" before "infostealer".
  std::sort(records.begin(), records.end(), [](const ExposureRecord& a, const ExposureRecord& b) {
    auto key = [](const ExposureRecord& r) { return std::make_tuple(to_text(r.kind), std::string_view(r.identity_sha256), std::string_view(r.source_name)); };
    return key(a) < key(b);
  });
  return records;
}

std::vector<ExposureRecord> HibpClient::request(const std::string& path_prefix, const std::string& domain,
                                                ExposureKind kind) const {
  // The key must stay the second entry: both wipes below address it as headers[1].
  std::vector<std::pair<std::string, std::string>> headers = {
      {"accept", "application/json"},
      {"hibp-api-key", std::string(api_key_.view())},
      {"user-agent", user_agent_},
  };
  HibpResponse response;
  try {
    response = transport_->get(path_prefix + percent_encode(domain), headers, timeout_seconds_);
  } catch (...) {
    // The key copy is wiped on the failure path too, before the exception travels on unchanged.
    OPENSSL_cleanse(headers[1].second.data(), headers[1].second.size());
    throw;
  }
  OPENSSL_cleanse(headers[1].second.data(), headers[1].second.size());

  // HIBP answers 404 when it has nothing for the domain, so this is an empty result and not an
  // error.
  if (response.status == 404) return {};
  if (response.status != 200) throw HibpError("HIBP request failed with HTTP " + std::to_string(response.status));
  Json document;
  try {
    document = parse_json(response.body);
  } catch (const ValueError&) {
    throw HibpError("HIBP returned malformed JSON");
  }
  if (!document.is_object()) throw HibpError("HIBP alias response must be an object");

  std::vector<ExposureRecord> records;
  // Taken once, so all records of one request carry the same time.
  const Timestamp now = Timestamp::now_utc();
  for (const auto& [alias, sources] : document.items()) {
    if (!sources.is_array()) throw HibpError("HIBP alias response has an invalid shape");
    // Folding the alias makes "Bob" and "bob" one identity. The domain is already normalized,
    // which keeps the digest the same however the caller typed it.
    const std::string identity = sha256_hex(case_fold(alias) + "@" + domain);
    for (const Json& source : sources) {
      if (!source.is_string() || trim(source.get_ref<const std::string&>()).empty()) {
        throw HibpError("HIBP exposure source must be a non-empty string");
      }
      const std::string& name = source.get_ref<const std::string&>();
      ExposureRecord record;
      // Built from kind, identity and folded source name, without the time, so a later scan finds
      // the same id. The 24 hex digits kept satisfy the minimum of 20 in validate().
      record.exposure_id = sha256_hex(std::string(to_text(kind)) + ":" + identity + ":" + case_fold(name)).substr(0, 24);
      record.identity_sha256 = identity;
      record.monitored_domain = domain;
      record.source_name = std::string(trim(name));
      record.kind = kind;
      record.observed_at = now;
      record.validate();
      records.push_back(std::move(record));
      // Checked after each addition, so the first record past the limit ends the request with an
      // exception; the list is never cut short silently. The limit applies to each request
      // separately, not to a whole scan.
      if (records.size() > kMaxRecordsPerRequest) {
        throw HibpError("HIBP response exceeds the 10,000-record safety limit");
      }
    }
  }
  return records;
}

// ---------------------------------------------------------------------------
// Alerts and storage

model::DetectionAlert ExposureMonitor::evaluate(const ExposureRecord& record) const {
  model::DetectionAlert alert;
  const bool breach = record.kind == ExposureKind::BREACH;
  alert.rule_id = rule_id_for(record.kind);
  // Depends only on the rule and the exposure, so evaluating the same record again yields the same
  // alert id.
  alert.alert_id = sha256_hex(alert.rule_id + ":" + record.exposure_id).substr(0, 20);
  alert.title = breach ? "Breach exposure associated with a monitored domain"
                       : "Infostealer exposure associated with a monitored domain";
  alert.severity = breach ? model::Severity::MEDIUM : model::Severity::HIGH;
  // The same id that ExposureService::process gives the event, which is what links the two.
  alert.event_id = record.exposure_id;
  alert.actor = actor_for(record);
  alert.reasons = {std::string(to_text(record.kind)) + " exposure reported by " + record.provider,
                   record.source_name + " includes an account on " + record.monitored_domain,
                   "account alias retained only as a SHA-256 digest"};
  alert.tags = {"exposure-intelligence", std::string(to_text(record.kind)), "credential-risk"};
  // The time of the observation, not of this evaluation.
  alert.created_at = record.observed_at;
  return alert;
}

// Works record by record with no rollback: if a save throws, the records before it have already
// been handed to the store and no result is returned.
ExposureScanResult ExposureService::process(const std::vector<ExposureRecord>& records) const {
  ExposureScanResult result;
  for (const auto& record : records) {
    model::SecurityEvent event;
    event.event_id = record.exposure_id;
    // Gives "external_breach_exposure" or "external_infostealer_exposure".
    event.event_type = "external_" + std::string(to_text(record.kind)) + "_exposure";
    event.timestamp = record.observed_at;
    event.actor = actor_for(record);
    event.target = record.monitored_domain;
    event.attributes = Json{{"provider", record.provider},
                            {"source_name", record.source_name},
                            {"identity_sha256", record.identity_sha256}};
    model::DetectionAlert alert = monitor_.evaluate(record);
    // The event goes first, so the alert that refers to it by id is not saved ahead of it.
    store_.save_event(event);
    store_.save_alerts({alert});
    result.alerts.push_back(std::move(alert));
  }
  result.exposures_processed = static_cast<int64_t>(records.size());
  result.generated_at = Timestamp::now_utc();
  return result;
}

}  // namespace varnholt::exposure
