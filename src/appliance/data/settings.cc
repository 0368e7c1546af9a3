/*
 * Builds the appliance's settings by laying environment text over the defaults held in the struct.
 * The process-wide form copies the environment block into a map and hands it to the map form, so
 * both follow one path. Integers that do not parse are collected and thrown together first; range
 * checks run only once the text of each one has parsed.
 */
#include "appliance/data/settings.h"

#include <charconv>
#include <cstdlib>

#include "base/unicode.h"
#include "base/validation.h"

extern char** environ;

namespace varnholt::appliance {

namespace {

constexpr const char* kDatabase = "VARNHOLT_STANDALONE_DATABASE";
constexpr const char* kBusyTimeout = "VARNHOLT_SQLITE_BUSY_TIMEOUT_MS";
constexpr const char* kLeaseSeconds = "VARNHOLT_WORKER_LEASE_SECONDS";
constexpr const char* kMaxAttempts = "VARNHOLT_WORKER_MAX_ATTEMPTS";
constexpr const char* kBaseDomain = "VARNHOLT_NETWORK_BASE_DOMAIN";

// Decimal text with an optional sign and surrounding whitespace.
std::optional<int64_t> parse_integer(std::string_view text) {
  // Trimming comes before the sign test, so " +60 " loses its spaces, then its plus, and parses as
  // 60.
  text = trim(text);
  // std::from_chars takes a leading minus but rejects a plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "60s" stops at the 's' and gives nullopt. A number too
  // large for int64_t is caught through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Both bounds are inclusive: a busy timeout of 100 or 60000 passes, 99 is reported.
void check_range(FieldProblems& p, const char* field, int64_t value, int64_t low, int64_t high) {
  if (value < low || value > high) {
    p.add(field, "must be between " + std::to_string(low) + " and " + std::to_string(high));
  }
}

}  // namespace

void StandaloneSettings::validate() const {
  FieldProblems p("StandaloneSettings");
  check_range(p, "busy_timeout_ms", busy_timeout_ms, 100, 60000);
  check_range(p, "worker_lease_seconds", worker_lease_seconds, 5, 3600);
  check_range(p, "worker_max_attempts", worker_max_attempts, 1, 100);
  if (ingress_mode != "direct" && ingress_mode != "cloudflare-tunnel") {
    p.add("ingress_mode", "must be 'direct' or 'cloudflare-tunnel'");
  }
  p.throw_if_any();
}

StandaloneSettings StandaloneSettings::from_environment(
    const std::map<std::string, std::string>& environment) {
  StandaloneSettings settings;
  FieldProblems p("StandaloneSettings");
  auto lookup = [&](const char* name) -> const std::string* {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : &it->second;
  };
  auto read_integer = [&](const char* name, const char* field, int64_t& target) {
    if (const std::string* text = lookup(name)) {
      if (auto value = parse_integer(*text)) {
        target = *value;
      } else {
        p.add(field, "must be an integer");
      }
    }
  };
  if (const std::string* path = lookup(kDatabase)) settings.database_path = *path;
  read_integer(kBusyTimeout, "busy_timeout_ms", settings.busy_timeout_ms);
  read_integer(kLeaseSeconds, "worker_lease_seconds", settings.worker_lease_seconds);
  read_integer(kMaxAttempts, "worker_max_attempts", settings.worker_max_attempts);
  if (const std::string* domain = lookup(kBaseDomain)) settings.network_base_domain = *domain;
  p.throw_if_any();
  settings.validate();
  return settings;
}

StandaloneSettings StandaloneSettings::from_environment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c". emplace
    // keeps the first entry when a name occurs twice.
    size_t equals = text.find('=');
    if (equals != std::string_view::npos)
      environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return from_environment(environment);
}

}  // namespace varnholt::appliance
