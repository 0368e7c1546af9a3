#include "appliance/http/runtime.h"

#include "appliance/data/audit_log.h"
#include "appliance/data/database.h"
#include "appliance/data/operation_lock.h"
#include "appliance/data/secrets.h"
#include "appliance/data/store.h"
#include "appliance/data/worker.h"
#include "detection/compiled_detections.h"
#include "detection/pipeline.h"
#include "detection/sigma.h"

namespace varnholt::appliance {

namespace {

// Stands in for the device credential cipher until the enrollment subsystem
// is part of the build. Without it no credential can be issued, so refusing
// every one keeps collector authentication closed rather than open.
class UnavailableCredentialCipher : public CredentialSecretResolver {
 public:
  SecretBuffer resolve(const std::string&, const std::string&, const std::string&) const override {
    throw Error("device credential decryption failed");
  }
};

}  // namespace

RuleProvenanceMaps build_rule_provenance(const std::vector<detection::SigmaRule>& rules) {
  RuleProvenanceMaps maps;
  for (const auto& rule : rules) {
    maps.versions[rule.id] = std::to_string(rule.rule_version);
    maps.digests[rule.id] = detection::sigma_rule_digest(rule);
    maps.snapshots[rule.id] = detection::sigma_rule_snapshot(rule);
  }
  for (const auto& [rule_id, provenance] : detection::canonical_non_sigma_provenance()) {
    maps.versions[rule_id] = provenance.rule_version;
    maps.digests[rule_id] = provenance.digest;
    maps.snapshots[rule_id] = provenance.snapshot;
  }
  return maps;
}

StandaloneRuntime::StandaloneRuntime() = default;

StandaloneRuntime::~StandaloneRuntime() {
  close();
}

void StandaloneRuntime::close() {
  // The application first: it stops the supervisor after its cycle in
  // progress; only then may a restore take the lock.
  if (app_) app_->stop();
  if (lock_) lock_->release();
}

std::unique_ptr<StandaloneRuntime> build_standalone_runtime(const StandaloneRuntimeConfig& config) {
  config.settings.validate();
  std::unique_ptr<StandaloneRuntime> runtime(new StandaloneRuntime());
  StandaloneRuntime& r = *runtime;
  r.lock_ = std::make_unique<ApplianceOperationLock>(config.settings.database_path);
  r.lock_->acquire_shared();
  // From here a failure destroys the partial runtime, which releases the
  // lock before the error reaches the caller.
  r.database_ = std::make_unique<StandaloneDatabase>(
      config.settings.database_path, static_cast<int>(config.settings.busy_timeout_ms));
  r.database_->initialize();
  r.secrets_ = std::make_unique<StandaloneSecretBundle>(
      StandaloneSecretBundle::load_or_create(config.secret_directory.string()));

  std::vector<detection::SigmaRule> rules = detection::load_rules(config.rules_directory);
  RuleProvenanceMaps provenance = build_rule_provenance(rules);

  r.store_ = std::make_unique<StandaloneStore>(*r.database_);
  r.resolver_ = config.credential_resolver ? config.credential_resolver(*r.secrets_)
                                           : std::make_unique<UnavailableCredentialCipher>();
  r.audit_ = std::make_unique<StandaloneAuditLog>(*r.database_, r.secrets_->audit_key().view());

  // The human identity service, then enrollment, networks, accounts and
  // cases are built here, in that order, as their subsystems join the build.
  r.authenticator_ = std::make_unique<DeviceHmacAuthenticator>(*r.database_, *r.resolver_);
  // Credential rotation and response governance follow the authenticator.

  WorkerConfig worker_config;
  worker_config.lease_seconds = config.settings.worker_lease_seconds;
  worker_config.max_attempts = config.settings.worker_max_attempts;
  worker_config.rule_versions = std::move(provenance.versions);
  worker_config.rule_digests = std::move(provenance.digests);
  worker_config.rule_snapshots = std::move(provenance.snapshots);
  worker_config.detector_version = kDetectorVersion;
  r.pipeline_ = std::make_unique<detection::DetectionPipeline>(std::move(rules));
  r.detector_ = std::make_unique<PipelineDetector>(*r.pipeline_);
  r.worker_ = std::make_unique<StandaloneDetectionWorker>(*r.store_, *r.detector_, worker_config);
  r.supervisor_ = std::make_unique<StandaloneWorkerSupervisor>(
      *r.store_, *r.worker_, config.worker_interval_seconds, config.worker_jobs_per_pass);

  r.ingestion_ = std::make_unique<CollectorIngestionService>(*r.authenticator_, *r.store_);
  r.rate_limiter_ = std::make_unique<SlidingWindowRateLimiter>();
  StandaloneApiServices services;
  services.ingestion = r.ingestion_.get();
  services.worker = r.supervisor_.get();
  services.rate_limiter = r.rate_limiter_.get();
  r.app_ = create_standalone_app(services, config.admin_origin, &Timestamp::now_utc,
                                 config.settings.ingress_mode);
  return runtime;
}

}  // namespace varnholt::appliance
