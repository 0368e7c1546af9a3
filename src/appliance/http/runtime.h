// The composition of one running appliance.
//
// It sits above the HTTP application (the data plane below may not know the
// application it is served by), and is the one place that knows the order
// in which the appliance's parts are built and which part holds which.
//
// build_standalone_runtime takes the appliance operation lock of the
// database in shared mode and keeps it for the runtime's life: a restore
// (which takes it exclusively) cannot begin while any runtime is built or
// serving, and building waits while a restore runs. Then, in this order: the
// database is opened and migrated, the secret bundle loaded or created, the
// rules loaded and their provenance derived, the store, credential cipher and
// audit log built, then the services, the detection worker and its
// supervisor, and last the HTTP application. A failed build releases the
// lock before the error passes on.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appliance/data/authenticator.h"
#include "appliance/data/settings.h"
#include "appliance/http/application.h"
#include "base/version.h"

namespace varnholt::detection {
class DetectionPipeline;
struct SigmaRule;
}  // namespace varnholt::detection

namespace varnholt::enrollment {
class AesGcmDeviceCredentialCipher;
}
namespace varnholt::investigation {
class IdentityServiceAuthority;
}

namespace varnholt::appliance {

class ApplianceOperationLock;
class StandaloneAuditLog;
class StandaloneDatabase;
class StandaloneSecretBundle;
class StandaloneStore;

inline constexpr const char* kDetectorVersion = kDetectorRelease;

struct StandaloneRuntimeConfig {
  StandaloneSettings settings;
  std::filesystem::path rules_directory;
  std::filesystem::path secret_directory;
  std::string admin_origin;
  std::string rp_id;
  std::string rp_name = "Varnholt Standalone";
  double worker_interval_seconds = 2.0;
  // Jobs the supervisor leases per tenant and pass: the lease's maximum.
  // Each pass costs two commits whatever its size, and with passes of 25 a
  // fleet of 1,000 Macs reporting once a minute outruns detection on a
  // small machine (alerts tens of seconds late instead of about two).
  int64_t worker_jobs_per_pass = 100;
  // The collector authenticator's secret resolver. Empty in production,
  // where it is the device credential cipher over the bundle's credential
  // key; tests that seed credential rows directly give their own (enrollment
  // still seals with the cipher).
  std::function<std::unique_ptr<CredentialSecretResolver>(const StandaloneSecretBundle&)>
      credential_resolver;
};

// Rule id to version text, digest and canonical snapshot: every Sigma rule,
// then every built-in decision and correlation, which replaces a Sigma rule
// of the same id.
struct RuleProvenanceMaps {
  std::map<std::string, std::string> versions;
  std::map<std::string, std::string> digests;
  std::map<std::string, std::string> snapshots;
};
RuleProvenanceMaps build_rule_provenance(const std::vector<detection::SigmaRule>& rules);

// One composed appliance. Owns every part; the application is handed the
// parts by pointer. close() (and the destructor) stops the application's
// background work and releases the operation lock.
class StandaloneRuntime {
 public:
  ~StandaloneRuntime();
  StandaloneRuntime(const StandaloneRuntime&) = delete;
  StandaloneRuntime& operator=(const StandaloneRuntime&) = delete;

  StandaloneApplication& app() const { return *app_; }
  StandaloneDatabase& database() const { return *database_; }
  StandaloneStore& store() const { return *store_; }
  StandaloneWorkerSupervisor& supervisor() const { return *supervisor_; }
  ApplianceOperationLock& operation_lock() const { return *lock_; }
  const StandaloneSecretBundle& secrets() const { return *secrets_; }
  // The human identity service (bootstrap tokens, sessions).
  identity::HumanIdentityService* identity() const { return identity_.get(); }
  // The device enrollment service.
  enrollment::DeviceEnrollmentService* enrollment() const { return enrollment_.get(); }
  investigation::StandaloneCaseService* cases() const { return cases_.get(); }
  investigation::StandaloneResponseService* responses() const { return responses_.get(); }

  // Idempotent.
  void close();

 private:
  friend std::unique_ptr<StandaloneRuntime> build_standalone_runtime(
      const StandaloneRuntimeConfig& config);
  StandaloneRuntime();

  // Declaration order is build order; members are destroyed in reverse, the
  // lock last.
  std::unique_ptr<ApplianceOperationLock> lock_;
  std::unique_ptr<StandaloneDatabase> database_;
  std::unique_ptr<StandaloneSecretBundle> secrets_;
  std::unique_ptr<detection::DetectionPipeline> pipeline_;
  std::unique_ptr<StandaloneStore> store_;
  std::unique_ptr<enrollment::AesGcmDeviceCredentialCipher> cipher_;
  std::unique_ptr<CredentialSecretResolver> resolver_;  // only when a test gives its own
  std::unique_ptr<StandaloneAuditLog> audit_;
  std::unique_ptr<identity::HumanIdentityService> identity_;
  std::unique_ptr<identity::NetworkService> networks_;
  std::unique_ptr<identity::EndpointAccountService> accounts_;
  std::unique_ptr<enrollment::DeviceEnrollmentService> enrollment_;
  std::unique_ptr<enrollment::DeviceCredentialRotationService> credential_rotation_;
  std::unique_ptr<investigation::StandaloneCaseService> cases_;
  std::unique_ptr<DeviceHmacAuthenticator> authenticator_;
  std::unique_ptr<investigation::IdentityServiceAuthority> authority_;
  std::unique_ptr<investigation::StandaloneResponseService> responses_;
  std::unique_ptr<investigation::DecisionReplayService> replay_;
  std::unique_ptr<CollectorIngestionService> ingestion_;
  std::unique_ptr<EventDetector> detector_;
  std::unique_ptr<StandaloneDetectionWorker> worker_;
  std::unique_ptr<StandaloneWorkerSupervisor> supervisor_;
  std::unique_ptr<SlidingWindowRateLimiter> rate_limiter_;
  std::unique_ptr<investigation::StandaloneOperationsRepository> operations_;
  std::unique_ptr<investigation::StandalonePresentationRepository> presentation_;
  std::unique_ptr<investigation::StandaloneRetentionService> retention_;
  std::unique_ptr<StandaloneApplication> app_;
};

std::unique_ptr<StandaloneRuntime> build_standalone_runtime(const StandaloneRuntimeConfig& config);

}  // namespace varnholt::appliance
