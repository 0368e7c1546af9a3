// Removal and recovery release PF containment through the collector's PF
// adapter. Until that adapter is part of this build, nothing can be released
// safely, and both refuse rather than report state they never examined.
#include "macos/lifecycle.h"

namespace varnholt::macos {
namespace {

class UnavailablePfAdapter : public ContainmentRecoveryAdapter {
 public:
  ContainmentPosture containment_status() override {
    throw MacOSEndpointLifecycleError("Varnholt PF state could not be safely released");
  }
  std::string release_owned_state_for_recovery() override {
    throw MacOSEndpointLifecycleError("Varnholt PF state could not be safely released");
  }
};

}  // namespace

void pf_release_for_uninstall(const collector::CollectorDefinition&, const std::string&,
                              const PfAdapterSources&) {
  throw MacOSEndpointLifecycleError("Varnholt PF state could not be safely released");
}

std::shared_ptr<ContainmentRecoveryAdapter> pf_recovery_adapter(const std::string&,
                                                                 const PfAdapterSources&) {
  return std::make_shared<UnavailablePfAdapter>();
}

}  // namespace varnholt::macos
