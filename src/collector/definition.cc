/*
 * Turns the collector's YAML configuration into a checked CollectorDefinition and back into JSON.
 * load_collector_definition reads and parses the file, from_json copies members over the defaults,
 * and check_fields then tests the resulting values. Problems are gathered in one FieldProblems so
 * that a single error can report several fields; the rule relating the two backoff delays runs
 * only after that list is clear. validate() applies the same field and backoff checks to a
 * definition that already exists. The is_valid_ functions are also usable alone, and the keychain
 * code relies on two of them.
 */
#include "collector/definition.h"

#include <fcntl.h>

#include <cmath>
#include <set>

#include "base/files.h"
#include "base/unicode.h"
#include "base/validation.h"
#include "base/yaml.h"

namespace varnholt::collector {

namespace {

constexpr size_t kMaxDefinitionBytes = 1024 * 1024;

// The accepted top-level keys. A new option must be added here as well as in from_json and
// to_json, or its key is reported as an extra field.
constexpr const char* kFields[] = {
    "api_host",
    "api_port",
    "device_id",
    "controls_path",
    "spool_path",
    "status_snapshot_path",
    "santa",
    "credential_source",
    "access_proxy_required",
    "action_polling_enabled",
    "credential_rotation_enabled",
    "control_snapshot_interval_seconds",
    "delivery_flush_batch_limit",
    "retry_backoff_initial_seconds",
    "retry_backoff_max_seconds",
    "retry_backoff_jitter_ratio",
    "response_adapter_enabled",
    "response_state_path",
    "keychain_service",
};

bool is_lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_alpha_lower(char c) {
  return c >= 'a' && c <= 'z';
}
// Explicit ASCII ranges do not depend on the locale and, unlike the <cctype> functions, are well
// defined for negative char values.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Both ends are allowed. Values arrive as int64_t, so a port of 70000 is seen as out of range and
// not wrapped into a smaller number.
void check_range(FieldProblems& problems, const char* field, int64_t value, int64_t low,
                 int64_t high) {
  if (value < low || value > high) {
    problems.add(field, "must be between " + std::to_string(low) + " and " + std::to_string(high));
  }
}

void check_fields(const CollectorDefinition& d, FieldProblems& problems) {
  size_t host_length = code_point_length(d.api_host);
  // Four is the length of the shortest dotted name the pattern accepts, such as "a.io". A host of
  // the wrong length gets only the length message.
  if (host_length < 4 || host_length > 253) {
    problems.add("api_host", "must be 4 to 253 characters");
  } else if (!is_valid_api_host(d.api_host)) {
    problems.add("api_host", "must be localhost or a lower-case DNS name");
  }
  check_range(problems, "api_port", d.api_port, 1, 65535);
  if (!is_valid_device_id(d.device_id)) {
    problems.add("device_id", "must be 1 to 128 characters of [A-Za-z0-9._:-]");
  }
  if (d.controls_path.empty()) problems.add("controls_path", "must not be empty");
  if (d.spool_path.empty()) problems.add("spool_path", "must not be empty");
  // An unset path is allowed; one that is set but empty is not.
  if (d.status_snapshot_path && d.status_snapshot_path->empty()) {
    problems.add("status_snapshot_path", "must not be empty");
  }
  check_range(problems, "control_snapshot_interval_seconds", d.control_snapshot_interval_seconds,
              60, 86400);
  check_range(problems, "delivery_flush_batch_limit", d.delivery_flush_batch_limit, 1, 100);
  check_range(problems, "retry_backoff_initial_seconds", d.retry_backoff_initial_seconds, 1, 3600);
  check_range(problems, "retry_backoff_max_seconds", d.retry_backoff_max_seconds, 1, 86400);
  // Written as a negated range so that NaN is rejected: comparisons with NaN are false, so testing
  // for below 0.0 or above 0.5 would let it through.
  if (!(d.retry_backoff_jitter_ratio >= 0.0 && d.retry_backoff_jitter_ratio <= 0.5)) {
    problems.add("retry_backoff_jitter_ratio", "must be between 0.0 and 0.5");
  }
  if (d.response_state_path.empty()) problems.add("response_state_path", "must not be empty");
  if (!is_valid_keychain_service(d.keychain_service)) {
    problems.add("keychain_service", "must match ^[A-Za-z0-9.-]{3,128}$");
  }
}

// Relates two fields that can each be valid alone: an initial delay of 600 with a maximum of 300
// passes both range checks and fails here. Equal delays are accepted.
void check_backoff(const CollectorDefinition& d) {
  if (d.retry_backoff_max_seconds < d.retry_backoff_initial_seconds) {
    throw ValueError("retry backoff maximum must not be below its initial delay");
  }
}

// Paths may not hold NUL: the operating system would read a shorter path
// than the one that was validated.
void read_path(JsonFieldReader& reader, FieldProblems& problems, const char* name,
               std::string& out) {
  // An absent key leaves the default in place, as in the other read helpers.
  if (!reader.member(name, false)) return;
  out = reader.text(name);
  if (out.find('\0') != std::string::npos) problems.add(name, "must not contain NUL");
}

void read_flag(JsonFieldReader& reader, const char* name, bool& out) {
  if (reader.member(name, false)) out = reader.boolean(name);
}

void read_integer(JsonFieldReader& reader, FieldProblems& problems, const char* name,
                  int64_t& out) {
  const Json* v = reader.member(name, false);
  if (!v) return;
  // An explicit null, such as a YAML key with nothing after the colon, is reported instead of
  // being taken as absent and quietly keeping the default.
  if (v->is_null()) {
    problems.add(name, "must be an integer");
    return;
  }
  // When no integer comes back, the default stays in out.
  if (auto value = reader.integer(name, false)) out = *value;
}

}  // namespace

// Gives the same spellings that from_json accepts, so a written definition can be read back.
std::string_view credential_source_text(CredentialSource source) {
  return source == CredentialSource::kMacosSystemKeychain ? "macos_system_keychain" : "environment";
}

bool is_valid_api_host(std::string_view host) {
  if (host == "localhost") return true;
  // Labels each followed by a dot, then a final alphabetic label.
  size_t last_dot = host.rfind('.');
  // Refuses names without a dot, such as "server", and a name whose only dot comes first, such as
  // ".com".
  if (last_dot == std::string_view::npos || last_dot == 0) return false;
  std::string_view tld = host.substr(last_dot + 1);
  if (tld.size() < 2 || tld.size() > 63) return false;
  for (char c : tld) {
    if (!is_alpha_lower(c)) return false;
  }
  // Keeps the last dot, so each find() below succeeds. For "api.example.com" this is
  // "api.example.", giving the labels "api" and "example"; start then becomes 12, the size, and
  // the loop ends.
  std::string_view rest = host.substr(0, last_dot + 1);
  size_t start = 0;
  while (start < rest.size()) {
    size_t dot = rest.find('.', start);
    std::string_view label = rest.substr(start, dot - start);
    // An empty label means two dots in a row, or a dot at the start.
    if (label.empty() || label.size() > 63) return false;
    // Hyphens are allowed inside a label but not at either end.
    if (!is_lower_alnum(label.front()) || !is_lower_alnum(label.back())) return false;
    for (char c : label) {
      if (!is_lower_alnum(c) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

// Sizes are in bytes, which equal characters for an accepted ID because only ASCII passes.
bool is_valid_device_id(std::string_view device_id) {
  if (device_id.empty() || device_id.size() > 128) return false;
  for (char c : device_id) {
    if (!is_alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

// Shared with the MacOSSystemKeychain constructor, so a name accepted in the configuration is
// accepted there too. Underscores are not allowed.
bool is_valid_keychain_service(std::string_view service) {
  if (service.size() < 3 || service.size() > 128) return false;
  for (char c : service) {
    if (!is_alnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// Tests the length and the character set: 36 characters, each a hex digit of either case or a
// hyphen.
bool is_valid_credential_id(std::string_view credential_id) {
  if (credential_id.size() != 36) return false;
  for (char c : credential_id) {
    if (!is_hex(c) && c != '-') return false;
  }
  return true;
}

void CollectorDefinition::validate() const {
  FieldProblems problems("CollectorDefinition");
  check_fields(*this, problems);
  // Throws before the Santa section is looked at, so problems there surface only once the fields
  // above are in order.
  problems.throw_if_any();
  santa.validate();
  check_backoff(*this);
}

CollectorDefinition CollectorDefinition::from_json(const Json& value) {
  FieldProblems problems("CollectorDefinition");
  JsonFieldReader reader(value, problems);
  CollectorDefinition d;
  if (value.is_object()) {
    // Built once, on first use. The views stay valid because they refer to string literals.
    static const std::set<std::string_view> known(std::begin(kFields), std::end(kFields));
    for (const auto& [key, member] : value.items()) {
      // A misspelt key is reported here; otherwise its option would silently keep the default.
      if (!known.count(key)) problems.add(key, "extra fields not permitted");
    }
  }
  d.api_host = reader.text("api_host");
  read_integer(reader, problems, "api_port", d.api_port);
  d.device_id = reader.text("device_id");
  read_path(reader, problems, "controls_path", d.controls_path);
  read_path(reader, problems, "spool_path", d.spool_path);
  // Null means the same as an absent key. Empty text is stored and then refused by check_fields.
  if (const Json* v = reader.member("status_snapshot_path", false); v && !v->is_null()) {
    std::string path;
    read_path(reader, problems, "status_snapshot_path", path);
    d.status_snapshot_path = path;
  }
  if (const Json* v = reader.member("santa", false)) {
    if (v->is_object()) {
      try {
        d.santa = SantaLogDefinition::from_json(*v);
      } catch (const ValueError& error) {
        // Problems of the nested section are folded into one entry under "santa", so they are
        // reported together with those of the other fields.
        problems.add("santa", error.what());
      }
    } else {
      problems.add("santa", "must be a mapping");
    }
  }
  if (const Json* v = reader.member("credential_source", false)) {
    // The comparison is case-sensitive, and a value that is not text gets the same message as an
    // unknown name.
    if (v->is_string() && *v == "environment") {
      d.credential_source = CredentialSource::kEnvironment;
    } else if (v->is_string() && *v == "macos_system_keychain") {
      d.credential_source = CredentialSource::kMacosSystemKeychain;
    } else {
      problems.add("credential_source", "must be 'environment' or 'macos_system_keychain'");
    }
  }
  read_flag(reader, "access_proxy_required", d.access_proxy_required);
  read_flag(reader, "action_polling_enabled", d.action_polling_enabled);
  read_flag(reader, "credential_rotation_enabled", d.credential_rotation_enabled);
  read_integer(reader, problems, "control_snapshot_interval_seconds",
               d.control_snapshot_interval_seconds);
  read_integer(reader, problems, "delivery_flush_batch_limit", d.delivery_flush_batch_limit);
  read_integer(reader, problems, "retry_backoff_initial_seconds", d.retry_backoff_initial_seconds);
  read_integer(reader, problems, "retry_backoff_max_seconds", d.retry_backoff_max_seconds);
  if (const Json* v = reader.member("retry_backoff_jitter_ratio", false)) {
    // Whole numbers are accepted too, so 0 becomes 0.0, but quoted text such as "0.2" is refused.
    if (v->is_number() && !v->is_boolean()) {
      d.retry_backoff_jitter_ratio = v->get<double>();
    } else {
      problems.add("retry_backoff_jitter_ratio", "must be a number");
    }
  }
  read_flag(reader, "response_adapter_enabled", d.response_adapter_enabled);
  read_path(reader, problems, "response_state_path", d.response_state_path);
  if (reader.member("keychain_service", false))
    d.keychain_service = reader.text("keychain_service");

  // Runs even if reading has already found problems, so that wrong types and out-of-range values
  // appear in one error.
  check_fields(d, problems);
  problems.throw_if_any();
  // Comes after the throw, so both delays are known to have been read and to be in range when they
  // are compared.
  check_backoff(d);
  return d;
}

Json CollectorDefinition::to_json() const {
  Json out = Json::object();
  out["api_host"] = api_host;
  out["api_port"] = api_port;
  out["device_id"] = device_id;
  out["controls_path"] = controls_path;
  out["spool_path"] = spool_path;
  // An unset path is written as null, which from_json reads back as unset.
  out["status_snapshot_path"] = status_snapshot_path ? Json(*status_snapshot_path) : Json(nullptr);
  out["santa"] = santa.to_json();
  out["credential_source"] = std::string(credential_source_text(credential_source));
  out["access_proxy_required"] = access_proxy_required;
  out["action_polling_enabled"] = action_polling_enabled;
  out["credential_rotation_enabled"] = credential_rotation_enabled;
  out["control_snapshot_interval_seconds"] = control_snapshot_interval_seconds;
  out["delivery_flush_batch_limit"] = delivery_flush_batch_limit;
  out["retry_backoff_initial_seconds"] = retry_backoff_initial_seconds;
  out["retry_backoff_max_seconds"] = retry_backoff_max_seconds;
  out["retry_backoff_jitter_ratio"] = retry_backoff_jitter_ratio;
  out["response_adapter_enabled"] = response_adapter_enabled;
  out["response_state_path"] = response_state_path;
  out["keychain_service"] = keychain_service;
  return out;
}

CollectorDefinition load_collector_definition(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw FileSystemError(errno, path);
  // Takes over the descriptor so that it is closed on the throwing paths below as well.
  FileDescriptor fd(raw);
  std::string text = read_descriptor(fd, path, kMaxDefinitionBytes);
  // Checked before the YAML parser runs, so bad encoding gets its own message and not a syntax
  // error.
  if (!is_valid_utf8(text)) throw ValueError("collector configuration is not valid UTF-8");
  Json document = load_yaml(text, path);
  // A list or a single scalar can be valid YAML but has no fields to read.
  if (!document.is_object()) throw ValueError("collector configuration must be a YAML mapping");
  return CollectorDefinition::from_json(document);
}

}  // namespace varnholt::collector
