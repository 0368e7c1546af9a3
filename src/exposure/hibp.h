// Breach and infostealer exposure of a verified domain, from the HIBP
// breach-data service.
//
// Account aliases never leave this module in the clear: records keep only
// the SHA-256 of the full address, and alerts name an identity by the first
// twelve hex digits of that digest.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/timestamp.h"
#include "model/event_store.h"
#include "model/records.h"

namespace varnholt::exposure {

// A failed exchange with the service: status, malformed or oversized answer.
class HibpError : public Error {
 public:
  using Error::Error;
};

enum class ExposureKind { BREACH, INFOSTEALER };
std::string_view to_text(ExposureKind kind);

struct ExposureRecord {
  std::string exposure_id;
  std::string identity_sha256;
  std::string monitored_domain;
  std::string source_name;
  ExposureKind kind = ExposureKind::BREACH;
  Timestamp observed_at = Timestamp::now_utc();
  std::string provider = "Have I Been Pwned";

  // Throws ValueError naming each failing field.
  void validate() const;
};

struct ExposureScanResult {
  int64_t exposures_processed = 0;
  std::vector<model::DetectionAlert> alerts;
  Timestamp generated_at = Timestamp::now_utc();

  Json to_json() const;
};

struct HibpResponse {
  int status = 0;
  std::string body;
};

class HibpTransport {
 public:
  virtual ~HibpTransport() = default;
  // One GET of `path` with exactly `headers`. Transport failures
  // (connection, TLS, timeout) are OsError.
  virtual HibpResponse get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
                           double timeout_seconds) = 0;
};

// One HTTPS connection per request to the fixed HIBP API host on port 443,
// with certificate and host-name verification against the system trust
// store. No other host can be reached through it.
class HttpsHibpTransport : public HibpTransport {
 public:
  static constexpr const char* kHost = "haveibeenpwned.com";

  HibpResponse get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
                   double timeout_seconds) override;
};

class HibpClient {
 public:
  static constexpr size_t kMaxRecordsPerRequest = 10000;

  // Throws ValueError unless the key is 32 hexadecimal digits.
  HibpClient(SecretBuffer api_key, std::shared_ptr<HibpTransport> transport,
             std::string user_agent = "Varnholt-Security/0.2", double timeout_seconds = 10.0);

  // Sorted by kind, identity digest and source name. Throws ValueError for a
  // bad domain, HibpError for a bad answer, OsError for transport failures.
  std::vector<ExposureRecord> scan_verified_domain(const std::string& domain, bool include_stealer_logs) const;

 private:
  std::vector<ExposureRecord> request(const std::string& path_prefix, const std::string& domain,
                                      ExposureKind kind) const;

  SecretBuffer api_key_;
  std::shared_ptr<HibpTransport> transport_;
  std::string user_agent_;
  double timeout_seconds_;
};

// The normalised domain (trimmed, case-folded, trailing dots removed), or
// ValueError("domain must be a valid DNS name").
std::string normalize_monitored_domain(const std::string& domain);

class ExposureMonitor {
 public:
  model::DetectionAlert evaluate(const ExposureRecord& record) const;
};

class ExposureService {
 public:
  explicit ExposureService(const model::EventAlertStore& store, ExposureMonitor monitor = {})
      : store_(store), monitor_(monitor) {}
  // Stores each record as an event, then its alert; these events do not pass
  // through the detection pipeline.
  ExposureScanResult process(const std::vector<ExposureRecord>& records) const;

 private:
  const model::EventAlertStore& store_;
  ExposureMonitor monitor_;
};

}  // namespace varnholt::exposure
