// One collector run: finish a credential rotation, release expired
// containment, evaluate the endpoint's controls, read new Santa telemetry,
// queue it all durably, flush the queue to the appliance, then poll for
// response actions and execute them; finally write a redacted status
// snapshot for the local dashboard application.
//
// Nothing collected is ever only in memory once the run moves on: events
// are queued before the Santa cursor advances and stay queued until the
// appliance has accepted their batch, so a run killed at any point loses
// nothing and the appliance absorbs what a later run sends again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timestamp.h"
#include "base/version.h"
#include "collector/client.h"
#include "collector/controls.h"
#include "collector/credentials.h"
#include "collector/definition.h"
#include "collector/pf_containment.h"
#include "collector/santa.h"
#include "collector/spool.h"

namespace varnholt::collector {

inline constexpr std::string_view kAgentVersion = kReleaseVersion;
inline constexpr std::string_view kStatusSchemaVersion = "varnholt-agent-status-v3";

struct DeliveryAttempt {
  int64_t delivered = 0;
  int64_t pending = 0;
  bool pending_is_lower_bound = false;
  bool failed = false;
  bool deferred = false;
  int64_t refused = 0;  // batches the appliance refused for good in this flush
};

struct AgentControlStatusSummary {
  bool evaluated = false;
  int64_t total = 0;
  int64_t failed = 0;
  int64_t degraded = 0;
  int64_t missing = 0;
  int64_t not_running = 0;
};

struct AgentDeliveryStatusSummary {
  std::string status = "not_attempted";  // not_attempted, succeeded, backlogged, failed
  int64_t batches_delivered = 0;
  int64_t batches_pending = 0;
  bool batches_pending_is_lower_bound = false;
  // Kept on the Mac and never sent: refused for good by the appliance, or
  // queued under an earlier enrollment. Counted over the spool, not the run.
  int64_t batches_dead_lettered = 0;
  int64_t batches_set_aside = 0;
};

struct AgentTelemetryStatusSummary {
  int64_t events_collected = 0;
  int64_t santa_events_collected = 0;
  int64_t santa_lines_rejected = 0;
};

struct AgentContainmentStatusSummary {
  std::string state = "not_configured";
  std::optional<Timestamp> expires_at;
};

struct AgentStatusSnapshot {
  std::string schema_version{kStatusSchemaVersion};
  Timestamp generated_at;
  std::string device_id;
  std::string agent_version{kAgentVersion};
  std::string run_status = "completed";  // completed, failed
  std::optional<std::string> failure_stage;
  AgentControlStatusSummary controls;
  AgentDeliveryStatusSummary delivery;
  AgentTelemetryStatusSummary telemetry;
  AgentContainmentStatusSummary containment;
  int64_t actions_processed = 0;
  // The pending rotation this run found stale (the appliance no longer
  // offers it) and cleared from the spool, by its rotation id.
  std::optional<std::string> stale_credential_rotation_cleared;

  // Every bound and rule; throws ValueError. Normalises nothing: build
  // timestamps in UTC.
  void validate() const;
  // Fields in order, timestamps as UTC text ending in "Z".
  Json to_json() const;
};

// Writes the snapshot atomically, readable by every local user (0644).
class AgentStatusSnapshotStore {
 public:
  explicit AgentStatusSnapshotStore(std::string path) : path_(std::move(path)) {}
  // Throws OsError (FileSystemError) for file failures.
  void write(const AgentStatusSnapshot& snapshot) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct AgentRunResult {
  int64_t events_collected = 0;
  int64_t batches_delivered = 0;
  int64_t batches_pending = 0;
  bool batches_pending_is_lower_bound = false;
  int64_t actions_processed = 0;
  int64_t santa_events_collected = 0;
  int64_t santa_lines_rejected = 0;

  Json to_json() const;
};

// The control snapshot fingerprint: unchanged while the endpoint's controls
// are, whatever the heartbeat ages and timestamps.
std::string control_snapshot_fingerprint(const model::ControlReport& report);
std::vector<model::SecurityEvent> control_status_events(const model::ControlReport& report,
                                                        const std::string& device_id);

class EndpointCollectorAgent {
 public:
  using Clock = std::function<Timestamp()>;

  // Each part left unset takes its default; set to nullptr it is absent.
  struct Parts {
    std::optional<std::shared_ptr<AgentSpool>> spool;
    std::optional<std::shared_ptr<SantaJsonLogReader>> santa_reader;
    std::optional<std::shared_ptr<AgentStatusSnapshotStore>> status_store;
    std::optional<std::shared_ptr<MacOSResponseAdapter>> response_adapter;
    std::shared_ptr<CredentialPairStore> credential_store;
    Clock clock;
    // How the endpoint is observed; default LocalSystemProbe on the host's
    // /bin/ps.
    std::shared_ptr<SystemProbe> probe;
  };

  EndpointCollectorAgent(CollectorDefinition definition, SignedVarnholtClient client,
                         Parts parts = {});

  // One run. Errors that the run does not absorb are raised again after a
  // failed snapshot was written.
  AgentRunResult run_once();

  // The default response adapter for a definition: present when enabled or
  // when something (even a dangling link) is at the state path.
  static std::shared_ptr<MacOSResponseAdapter> default_response_adapter(
      const CollectorDefinition& definition);

 private:
  struct Run;
  Timestamp now() const;
  void rotate_credentials();
  DeliveryAttempt flush(const Timestamp& now);
  void handle_action(const AgentAction& action, const Timestamp& now, Run& run);
  void write_snapshot(const Run& run, bool failed, const std::optional<std::string>& stage);

  CollectorDefinition definition_;
  SignedVarnholtClient client_;
  // An authenticated request got the appliance's answer in this run.
  bool reached_appliance_ = false;
  // Reported in this run's snapshot; see rotate_credentials.
  std::optional<std::string> stale_rotation_cleared_;
  std::shared_ptr<AgentSpool> spool_;
  std::shared_ptr<SantaJsonLogReader> santa_reader_;
  std::shared_ptr<AgentStatusSnapshotStore> status_store_;
  std::shared_ptr<MacOSResponseAdapter> response_adapter_;
  std::shared_ptr<CredentialPairStore> credential_store_;
  Clock clock_;
  std::shared_ptr<SystemProbe> probe_;
};

// The `agent` command's work after the credentials are known: builds the
// client, the spool and the agent and runs once.
AgentRunResult run_collector_agent(const CollectorDefinition& definition,
                                   const CollectorSecrets& secrets,
                                   std::shared_ptr<CredentialPairStore> credential_store);

}  // namespace varnholt::collector
