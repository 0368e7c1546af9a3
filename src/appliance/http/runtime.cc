/*
 * Puts together one appliance process from its parts and takes it down again.
 * build_standalone_runtime checks the settings, takes the operation lock and then creates the
 * parts one after another, handing earlier ones by reference to later ones, so the statement order
 * is a dependency order. The detection rules are loaded once and feed the worker's provenance
 * maps, the replay service and the pipeline. The application comes last and gets plain pointers
 * into the runtime, which stays the owner. close() stops the application before it gives the lock
 * back, and the destructor runs it while the parts still exist.
 */
#include "appliance/http/runtime.h"

#include "appliance/data/audit_log.h"
#include "appliance/data/database.h"
#include "appliance/data/operation_lock.h"
#include "appliance/data/secrets.h"
#include "appliance/data/store.h"
#include "appliance/data/worker.h"
#include "appliance/enrollment/credential_cipher.h"
#include "appliance/enrollment/credential_rotation.h"
#include "appliance/enrollment/enrollment_service.h"
#include "appliance/identity/endpoint_accounts.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/network_service.h"
#include "appliance/identity/passkey.h"
#include "appliance/investigation/case_service.h"
#include "appliance/investigation/current_authority.h"
#include "appliance/investigation/projections.h"
#include "appliance/investigation/replay_service.h"
#include "appliance/investigation/response_service.h"
#include "appliance/investigation/retention_service.h"
#include "detection/compiled_detections.h"
#include "detection/pipeline.h"
#include "detection/sigma.h"

namespace varnholt::appliance {

// Fills three maps under the same keys. Writing through operator[] lets a later entry replace an
// earlier one, and because a built-in writes version, digest and snapshot together, an id found in
// both sources does not end up with values mixed from the two. Sigma versions are numbers turned
// into text: 3 becomes "3".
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

// Either pointer may be null: a build that throws halfway destroys a runtime whose app_ was not
// yet set. The pointers are kept, not reset, so an explicit close() followed by the destructor
// calls stop() and release() a second time, and both must tolerate that.
void StandaloneRuntime::close() {
  // The application first: it stops the supervisor after its cycle in
  // progress; only then may a restore take the lock.
  if (app_) app_->stop();
  if (lock_) lock_->release();
}

std::unique_ptr<StandaloneRuntime> build_standalone_runtime(const StandaloneRuntimeConfig& config) {
  // Checked before the lock, the database or the secret directory is touched, so settings refused
  // here leave nothing to undo.
  config.settings.validate();
  // Plain new, because the constructor is private: this function is a friend, while
  // std::make_unique is not.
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
  // Must be derived before the rules are moved into the pipeline further down.
  RuleProvenanceMaps provenance = build_rule_provenance(rules);

  r.store_ = std::make_unique<StandaloneStore>(*r.database_);
  r.cipher_ = std::make_unique<enrollment::AesGcmDeviceCredentialCipher>(
      enrollment::AesGcmDeviceCredentialCipher::from_secret_bundle(*r.secrets_));
  if (config.credential_resolver) r.resolver_ = config.credential_resolver(*r.secrets_);
  r.audit_ = std::make_unique<StandaloneAuditLog>(*r.database_, r.secrets_->audit_key().view());

  // The application refuses such an origin too, but the passkey adapter is
  // built first and would report it as a relying-party fault.
  if (!config.admin_origin.starts_with("https://") &&
      !config.admin_origin.starts_with("HTTPS://")) {
    throw ValueError("standalone admin origin must use HTTPS");
  }
  // One form for every comparison with what a browser sends: "LocalHost" or
  // an explicit ":443" would otherwise fail every mutation and ceremony.
  const std::string admin_origin = canonical_https_origin(config.admin_origin);
  auto passkeys = std::make_shared<identity::WebAuthnPasskeyAdapter>(config.rp_id, config.rp_name,
                                                                     admin_origin);
  r.identity_ = std::make_unique<identity::HumanIdentityService>(
      *r.database_, std::move(passkeys), r.secrets_->session_pepper().view(),
      r.secrets_->recovery_pepper().view(), r.audit_.get());
  r.enrollment_ = std::make_unique<enrollment::DeviceEnrollmentService>(*r.database_, *r.cipher_);
  r.networks_ = std::make_unique<identity::NetworkService>(*r.database_, *r.identity_, *r.audit_,
                                                           config.settings.network_base_domain);
  r.accounts_ = std::make_unique<identity::EndpointAccountService>(
      *r.networks_, r.secrets_->session_pepper().view());
  r.cases_ = std::make_unique<investigation::StandaloneCaseService>(*r.database_, *r.audit_);
  // A resolver from the configuration wins, else the cipher serves. Either object belongs to the
  // runtime, so the reference stays good for the authenticator. Rotation below is given the cipher
  // itself, whichever was chosen here.
  const CredentialSecretResolver& resolver =
      r.resolver_ ? *r.resolver_ : static_cast<const CredentialSecretResolver&>(*r.cipher_);
  r.authenticator_ = std::make_unique<DeviceHmacAuthenticator>(*r.database_, resolver);
  r.credential_rotation_ = std::make_unique<enrollment::DeviceCredentialRotationService>(
      *r.database_, *r.cipher_, *r.authenticator_);
  r.authority_ = std::make_unique<investigation::IdentityServiceAuthority>(*r.identity_);
  r.responses_ = std::make_unique<investigation::StandaloneResponseService>(
      *r.database_, *r.authority_, *r.audit_, *r.authenticator_);

  WorkerConfig worker_config;
  worker_config.lease_seconds = config.settings.worker_lease_seconds;
  worker_config.max_attempts = config.settings.worker_max_attempts;
  worker_config.rule_versions = std::move(provenance.versions);
  worker_config.rule_digests = std::move(provenance.digests);
  worker_config.rule_snapshots = std::move(provenance.snapshots);
  worker_config.detector_version = kDetectorVersion;
  // Has to be given the rules before the next statement moves them away. It gets the same detector
  // version as the worker.
  r.replay_ =
      std::make_unique<investigation::DecisionReplayService>(*r.database_, rules, kDetectorVersion);
  r.pipeline_ = std::make_unique<detection::DetectionPipeline>(std::move(rules));
  r.detector_ = std::make_unique<PipelineDetector>(*r.pipeline_);
  r.worker_ = std::make_unique<StandaloneDetectionWorker>(*r.store_, *r.detector_, worker_config);
  r.supervisor_ = std::make_unique<StandaloneWorkerSupervisor>(
      *r.store_, *r.worker_, config.worker_interval_seconds, config.worker_jobs_per_pass);

  // Ingestion and the detection worker are joined through store_ alone; neither is handed a
  // pointer to the other.
  r.ingestion_ = std::make_unique<CollectorIngestionService>(*r.authenticator_, *r.store_);
  r.rate_limiter_ = std::make_unique<SlidingWindowRateLimiter>();
  // The dashboard's read-only projections hold nothing but the database.
  r.operations_ = std::make_unique<investigation::StandaloneOperationsRepository>(*r.database_);
  r.presentation_ = std::make_unique<investigation::StandalonePresentationRepository>(*r.database_);
  r.retention_ =
      std::make_unique<investigation::StandaloneRetentionService>(*r.database_, *r.audit_);
  // Non-owning pointers. app_ is the last member declared and so the first destroyed, which keeps
  // these targets alive longer than the application that uses them.
  StandaloneApiServices services;
  services.identity = r.identity_.get();
  services.ingestion = r.ingestion_.get();
  services.enrollment = r.enrollment_.get();
  services.credential_rotation = r.credential_rotation_.get();
  services.operations = r.operations_.get();
  services.replay = r.replay_.get();
  services.cases = r.cases_.get();
  services.worker = r.supervisor_.get();
  services.rate_limiter = r.rate_limiter_.get();
  services.responses = r.responses_.get();
  services.presentation = r.presentation_.get();
  services.retention = r.retention_.get();
  services.networks = r.networks_.get();
  services.accounts = r.accounts_.get();
  // Receives the same canonical origin as the passkey adapter, so both work from one string. As
  // this is the last step, a failure above leaves app_ null and close() has no application to
  // stop.
  r.app_ = create_standalone_app(services, admin_origin, &Timestamp::now_utc,
                                 config.settings.ingress_mode);
  return runtime;
}

}  // namespace varnholt::appliance
