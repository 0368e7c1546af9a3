// Removal and the recovery console release PF containment through the
// collector's own PF adapter, disabled so that it can only undo: a disabled
// adapter refuses to isolate but always releases what its state file
// records. Both work on the fixed state path that the caller passes in.
#include "collector/pf_containment.h"
#include "macos/lifecycle.h"

namespace varnholt::macos {
namespace {

using collector::MacOSPfResponseAdapter;

// The recovery console has no appliance to talk to; these stand for the
// device and management host in the adapter, which a release never uses.
constexpr const char* kRecoveryDeviceId = "local-recovery";
constexpr const char* kRecoveryHost = "localhost";
constexpr int64_t kRecoveryPort = 443;

collector::MacOSPfAdapterOptions adapter_options(const PfAdapterSources& sources) {
  collector::MacOSPfAdapterOptions options;
  options.platform_name = sources.platform_name;
  options.effective_user = sources.effective_user;
  options.expected_state_owner = sources.expected_owner;
  options.host = sources.host;
  return options;
}

class PfRecoveryAdapter : public ContainmentRecoveryAdapter {
 public:
  PfRecoveryAdapter(const std::string& state_path, const PfAdapterSources& sources)
      : adapter_(false, kRecoveryDeviceId, kRecoveryHost, kRecoveryPort, state_path,
                 adapter_options(sources)) {}

  ContainmentPosture containment_status() override {
    collector::MacOSContainmentStatus status = adapter_.containment_status();
    return ContainmentPosture{status.state, status.expires_at};
  }

  std::string release_owned_state_for_recovery() override {
    return adapter_.release_owned_state_for_recovery().state;
  }

 private:
  MacOSPfResponseAdapter adapter_;
};

}  // namespace

void pf_release_for_uninstall(const collector::CollectorDefinition& definition,
                              const std::string& state_path, const PfAdapterSources& sources) {
  MacOSPfResponseAdapter adapter(false, definition.device_id, definition.api_host,
                                 definition.api_port, state_path, adapter_options(sources));
  adapter.release_owned_state_for_uninstall();
}

std::shared_ptr<ContainmentRecoveryAdapter> pf_recovery_adapter(const std::string& state_path,
                                                                const PfAdapterSources& sources) {
  return std::make_shared<PfRecoveryAdapter>(state_path, sources);
}

}  // namespace varnholt::macos
