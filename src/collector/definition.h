// The collector's non-secret definition (one YAML file naming the one
// appliance it talks to) and the error kind of its requests.
//
// The definition is read once per run and never changes during it. Paths in
// it are kept as written: a relative path is resolved by the operating
// system against the process's working directory when it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "collector/santa.h"

namespace varnholt::collector {

// A request to the appliance could not be completed or was refused. The
// message is a fixed text (with at most an HTTP status number); it never
// carries a response body, a header value or a secret.
class CollectorError : public Error {
 public:
  using Error::Error;
};

enum class CredentialSource { kEnvironment, kMacosSystemKeychain };

// "environment" or "macos_system_keychain".
std::string_view credential_source_text(CredentialSource source);

inline constexpr std::string_view kDefaultResponseStatePath =
    "/Library/Application Support/Varnholt/response/pf-state.json";
inline constexpr std::string_view kDefaultKeychainService = "com.varnholt.collector";
// The one service the keychain launcher serves.
inline constexpr std::string_view kLauncherKeychainService = "com.varnholt.collector.v2";

struct CollectorDefinition {
  std::string api_host;
  int64_t api_port = 443;
  std::string device_id;
  std::string controls_path = "config/agents.yml";
  std::string spool_path = "varnholt-agent-spool.db";
  std::optional<std::string> status_snapshot_path;
  SantaLogDefinition santa;
  CredentialSource credential_source = CredentialSource::kEnvironment;
  bool access_proxy_required = true;
  bool action_polling_enabled = true;
  bool credential_rotation_enabled = false;
  int64_t control_snapshot_interval_seconds = 3600;
  int64_t delivery_flush_batch_limit = 10;
  int64_t retry_backoff_initial_seconds = 60;
  int64_t retry_backoff_max_seconds = 3600;
  double retry_backoff_jitter_ratio = 0.2;
  bool response_adapter_enabled = false;
  std::string response_state_path{kDefaultResponseStatePath};
  std::string keychain_service{kDefaultKeychainService};

  // Checks every field, then the backoff rule. Throws ValueError
  // ("invalid CollectorDefinition: field: problem; ..." or "retry backoff
  // maximum must not be below its initial delay").
  void validate() const;
  // A mapping with only the keys above (others are refused); absent keys
  // take their defaults. Throws ValueError.
  static CollectorDefinition from_json(const Json& value);
  // Every field in order, the Santa record as a nested mapping and an absent
  // snapshot path as null: the form a definition file is written in.
  Json to_json() const;
};

// Reads `path` as UTF-8 YAML of plain data. Throws FileSystemError for file
// errors, YamlError for text that is not YAML, and ValueError ("collector
// configuration must be a YAML mapping", field errors).
CollectorDefinition load_collector_definition(const std::string& path);

// `^(?:localhost|(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63})$`:
// "localhost" or a lower-case DNS name whose last label is alphabetic. IP
// literals, upper case and a trailing dot do not match.
bool is_valid_api_host(std::string_view host);
// 1 to 128 characters of [A-Za-z0-9._:-].
bool is_valid_device_id(std::string_view device_id);
// [A-Za-z0-9.-]{3,128}
bool is_valid_keychain_service(std::string_view service);
// ^[0-9a-f-]{36}$ ignoring case: 36 hexadecimal digits and hyphens.
bool is_valid_credential_id(std::string_view credential_id);

}  // namespace varnholt::collector
