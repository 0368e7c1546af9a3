// Evidence that one physical Mac went through the endpoint's life correctly:
// before installation, installed, enrolled, running and uninstalled.
//
// The verifier is strictly read-only. It inspects file metadata without
// following links, runs a fixed allowlist of inspection commands (the
// keychain is asked only whether items exist, never for a value), parses
// the collector's redacted status snapshot and asks SQLite for a quick
// integrity check of the spool. It never opens a credential or reads a
// telemetry row. No check raises: a failed read or command fails its check.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timestamp.h"
#include "platform/host.h"

namespace varnholt::macos {

enum class AcceptancePhase { kPreinstall, kInstalled, kEnrolled, kRunning, kUninstalled };

// "preinstall", ...; parse throws ValueError for any other text.
std::string acceptance_phase_text(AcceptancePhase phase);
AcceptancePhase parse_acceptance_phase(const std::string& text);

// The installed layout below `root` ("/" on the Mac itself).
struct MacOSAcceptancePaths {
  std::string collector_binary;
  std::string collector_runtime;
  std::string collector_config;
  std::string collector_default_config;
  std::string controls_config;
  std::string launchd_plist;
  std::string status_snapshot;
  std::string collector_spool;
  std::string user_app;
  std::string collector_log;
  std::string collector_error_log;
  std::string rules_directory;

  static MacOSAcceptancePaths under(const std::string& root = "/");
};

struct ReadOnlyCommandResult {
  int returncode = 0;
  std::string output;
};

struct MacOSAcceptanceCheck {
  std::string name;
  std::string status;  // "pass" or "fail"
  std::string evidence;
};

struct MacOSAcceptanceReport {
  std::string schema_version = "varnholt-macos-physical-acceptance.v1";
  Timestamp generated_at;
  std::string phase;
  std::string machine_fingerprint;
  bool passed = false;
  std::vector<MacOSAcceptanceCheck> checks;

  Json to_json() const;
};

class MacOSAcceptanceRunner {
 public:
  virtual ~MacOSAcceptanceRunner() = default;
  // `arguments` begins with the tool's fixed absolute path.
  virtual ReadOnlyCommandResult run(const std::vector<std::string>& arguments,
                                    int timeout_seconds) = 0;
};

// Runs only the allowlisted inspection commands, from the tools' fixed
// paths under `host`'s root; anything else throws ValueError("physical
// acceptance command is not allowlisted"). A start failure or a time-out is
// return code 127 with empty output; otherwise the output is standard
// output and standard error, cut to 4096 characters.
class FixedMacOSAcceptanceRunner : public MacOSAcceptanceRunner {
 public:
  FixedMacOSAcceptanceRunner(MacOSAcceptancePaths paths, std::optional<std::string> package,
                             const platform::Host& host);
  ReadOnlyCommandResult run(const std::vector<std::string>& arguments,
                            int timeout_seconds) override;

 private:
  std::vector<std::vector<std::string>> allowlist_;
  const platform::Host& host_;
};

class MacOSPhysicalAcceptanceVerifier {
 public:
  struct Options {
    std::optional<std::string> package;
    std::optional<std::string> package_sha256;
    std::shared_ptr<MacOSAcceptanceRunner> runner;  // default: the fixed runner
    std::optional<platform::SystemFacts> facts;     // default: the host's
    uid_t expected_owner = 0;
    const platform::Host* host = nullptr;  // default: platform::host()
  };

  // Throws ValueError("package and package_sha256 must be supplied together").
  MacOSPhysicalAcceptanceVerifier(AcceptancePhase phase, MacOSAcceptancePaths paths,
                                  Options options);

  MacOSAcceptanceReport verify(std::optional<Timestamp> now = std::nullopt);

 private:
  AcceptancePhase phase_;
  MacOSAcceptancePaths paths_;
  Options options_;
};

}  // namespace varnholt::macos
