// The appliance launcher's logic: one appliance under one root directory.
//
//   root/                 0700, owned by the runtime user
//     data/varnholt.db    the database (0600), its -wal/-shm and operation lock
//     secrets/            the secret bundle
//     backups/            encrypted backup artifacts
//
// Before anything starts, preflight checks that the layout, the rules, the
// database, the secret bundle, the TLS material and the WebAuthn settings can
// be trusted, without migrating or writing the database. prepare_runtime then
// makes an encrypted pre-upgrade backup when migrations are pending, composes
// the runtime (which migrates), and restores that backup automatically when
// anything from composition on fails. The runtime composition itself lives
// above this library (it builds the HTTP application); it is handed in as a
// RuntimeComposer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appliance/data/settings.h"
#include "appliance/operations/backup_service.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"

namespace varnholt::appliance {

// A state that cannot be trusted before startup.
class AppliancePreflightError : public Error {
 public:
  using Error::Error;
};

struct AppliancePaths {
  std::string root;
  std::string data_directory;
  std::string database;
  std::string secrets_directory;
  std::string backup_directory;

  // The root made absolute, a leading "~" expanded.
  static AppliancePaths from_root(const std::string& root);
};

struct ApplianceLaunchConfig {
  std::string root;
  std::string rules_directory = "rules";
  std::string admin_origin = "https://localhost:8443";
  std::string rp_id = "localhost";
  std::string host = "127.0.0.1";
  int64_t port = 8443;
  std::string tls_certificate;
  std::string tls_private_key;
  double worker_interval_seconds = 2.0;
  int64_t backup_retention_count = 10;
  int64_t bootstrap_ttl_seconds = 900;
  std::optional<std::string> network_base_domain;
  std::string ingress_mode = "direct";

  // Applies the ingress listener rule (ValueError "unsupported standalone
  // ingress mode", "Cloudflare Tunnel ingress requires --host 127.0.0.1")
  // and normalises a given base domain (NetworkError).
  void validate();
};

struct TlsPreflight {
  std::string hostname;
  std::string certificate_subject;
  Timestamp not_before;
  Timestamp not_after;
  std::string key_algorithm;
  bool identity_valid = true;
  int64_t days_until_expiry = 0;
  std::string renewal_status;
  bool browser_trust_verified = false;

  Json to_json() const;
};

struct SchemaPreflight {
  std::string state;  // clean_install, current, upgrade_required
  std::vector<int64_t> applied_versions;
  std::vector<int64_t> supported_versions;
  int64_t tenant_count = 0;

  Json to_json() const;
};

struct ApplianceStartupReport {
  std::string application_version = kRuntimeVersion;
  std::string schema_state;
  std::vector<int64_t> schema_versions_before;
  std::vector<int64_t> schema_versions_after;
  std::optional<std::string> rollback_backup_filename;
  TlsPreflight tls;

  Json to_json() const;
};

// What the lifecycle asks of the runtime composition.
struct RuntimeCompositionRequest {
  StandaloneSettings settings;
  std::string rules_directory;
  std::string secret_directory;
  std::string admin_origin;
  std::string rp_id;
  double worker_interval_seconds = 2.0;
};

// A composed runtime as the lifecycle sees it: it holds the shared operation
// lock until closed.
class ComposedRuntime {
 public:
  virtual ~ComposedRuntime() = default;
  virtual void close() = 0;
};

using RuntimeComposer =
    std::function<std::unique_ptr<ComposedRuntime>(const RuntimeCompositionRequest&)>;

struct PreparedAppliance {
  std::unique_ptr<ComposedRuntime> runtime;
  AppliancePaths paths;
  ApplianceStartupReport report;
  std::optional<std::string> bootstrap_token;
};

// File checks with a label ("TLS certificate is unavailable", ...).
void require_regular_file(const std::string& path, const std::string& label);
void require_private_file(const std::string& path, const std::string& label);

// Checks the administrator origin, RP ID and TLS material at `now`.
// Throws AppliancePreflightError.
TlsPreflight validate_tls(const ApplianceLaunchConfig& config, const Timestamp& now);

// The schema state of the database at `path` (which may be missing).
// Normally a ledger with migrations this release does not know is refused
// ("appliance schema ledger is unsupported"); with `accept_newer_ledger`
// (rollback, which replaces the live database with an older backup) a
// ledger that begins with every known migration passes, as "current".
SchemaPreflight inspect_schema(const std::string& path, bool accept_newer_ledger = false);

class StandaloneApplianceLifecycle {
 public:
  // Validates the configuration (see ApplianceLaunchConfig::validate).
  StandaloneApplianceLifecycle(ApplianceLaunchConfig config, RuntimeComposer composer = {});

  const ApplianceLaunchConfig& config() const { return config_; }
  const AppliancePaths& paths() const { return paths_; }

  // Layout, rules, schema, existing secrets (unless a clean install), TLS.
  // Never migrates or writes the database.
  std::pair<SchemaPreflight, TlsPreflight> preflight(
      const std::optional<Timestamp>& now = {}) const;
  // The caller must close the returned runtime.
  //
  // An upgrade that fails is rolled back and remembered with the schema it
  // started from. A managed start (launchd restarts a failed appliance
  // every few seconds) then refuses to try the same upgrade from the same
  // schema again, before taking another pre-upgrade backup: retried
  // unattended, every attempt would add a full copy of the database until
  // the disk filled. An operator's own start tries again; any start that
  // succeeds forgets the failure.
  PreparedAppliance prepare_runtime(const std::optional<Timestamp>& now = {},
                                    bool issue_bootstrap_token = true,
                                    bool managed_service = false) const;
  RestoreResult rollback_upgrade(const std::string& backup_filename,
                                 const std::optional<Timestamp>& now = {}) const;
  int revoke_pending_bootstrap_tokens(const std::optional<Timestamp>& now = {}) const;
  // The launcher's health report: the preflight, the operator diagnostics
  // over the root's backups, and whether the last start was ready and its
  // pre-upgrade backup can still be rolled back to. Preflight errors
  // propagate; everything else is a status in the report.
  Json health(const std::optional<Timestamp>& now = {}) const;

  // Creates the root and its three directories (0700 on creation) and
  // checks each on a descriptor. Throws AppliancePreflightError.
  void prepare_layout() const;
  // Throws AppliancePreflightError.
  void check_rule_directory() const;

 private:
  ApplianceLaunchConfig config_;
  RuntimeComposer composer_;
  AppliancePaths paths_;
};

}  // namespace varnholt::appliance
