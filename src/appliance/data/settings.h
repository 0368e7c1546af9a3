// The appliance's tunable limits, read from environment variables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace varnholt::appliance {

struct StandaloneSettings {
  std::string database_path = "varnholt-standalone.db";
  int64_t busy_timeout_ms = 5000;
  int64_t worker_lease_seconds = 60;
  int64_t worker_max_attempts = 5;
  std::optional<std::string> network_base_domain;
  std::string ingress_mode =
      "direct";  // "direct" or "cloudflare-tunnel"; never from the environment

  // Throws ValueError naming each field outside its bounds.
  void validate() const;

  // Each variable that is present, even empty, sets its field from its text;
  // an absent one leaves the default. The result is validated as a whole.
  static StandaloneSettings from_environment(const std::map<std::string, std::string>& environment);
  // The same over the process environment.
  static StandaloneSettings from_environment();
};

}  // namespace varnholt::appliance
