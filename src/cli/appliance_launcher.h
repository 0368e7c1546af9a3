// `varnholt-runtime standalone-appliance ...`: the appliance launcher's
// command line. It parses its own arguments, hands the work to
// StandaloneApplianceLifecycle, prints one line of JSON with sorted keys and
// maps errors: handled kinds as {"error": "..."} on standard error with
// status 3, usage errors with status 2, anything else with status 1.
#pragma once

#include <string>
#include <vector>

namespace varnholt::cli {

// The whole launcher entry; returns the process exit status.
int run_appliance_launcher(const std::vector<std::string>& arguments);

}  // namespace varnholt::cli
