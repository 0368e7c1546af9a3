// Control assurance: is each expected security agent installed, is its
// process running, and is its heartbeat file fresh?
//
// The machine is observed once per run by a SystemProbe; the engine then
// judges every configured agent against that single observation, so the
// verdicts of one report never disagree about what was running.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/records.h"

namespace varnholt::collector {

// The platform could not be observed (no `ps`, `ps` failed or hung, a path
// could not be examined). An operating-system error, so the command line
// reports it as a handled error.
class SystemProbeError : public OsError {
 public:
  using OsError::OsError;
};

// The control list file.
struct ControlConfig {
  std::vector<model::AgentDefinition> agents;

  // Validates `agents` (required, at least one valid definition); other
  // top-level keys are ignored. Throws ValueError naming each failing field.
  static ControlConfig from_json(const Json& value);
};

// Reads `path` as UTF-8 YAML of plain data. Throws ValueError ("control
// configuration must be a YAML mapping", YAML and field errors) and OsError
// for file errors.
ControlConfig load_control_config(const std::string& path);

// Expands a leading ~ or ~user, then $NAME and ${NAME} (unset variables stay
// as written), then normalises the text: repeated separators collapse, "."
// components and a trailing separator go, ".." components stay.
std::string normalize_control_path(const std::string& path);

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  // One observation covering at least `observed_paths` (normalised).
  virtual model::EndpointSnapshot snapshot(const std::vector<std::string>& observed_paths) = 0;
};

// Observes the running machine, read-only.
class LocalSystemProbe : public SystemProbe {
 public:
  struct Options {
    // Run from a fixed path: a root process must not look `ps` up on a
    // search path that someone else may control.
    std::string ps_path = "/bin/ps";
    std::chrono::milliseconds ps_time_limit{10000};
  };

  LocalSystemProbe() : LocalSystemProbe(Options{}) {}
  explicit LocalSystemProbe(Options options) : options_(std::move(options)) {}

  // Throws SystemProbeError: "ps executable is unavailable", "ps process
  // listing failed", "ps process listing timed out"; FileSystemError when a
  // path cannot be examined.
  model::EndpointSnapshot snapshot(const std::vector<std::string>& observed_paths) override;

 private:
  Options options_;
};

// Returns an independent copy of a fixed observation on every call.
class FixtureSystemProbe : public SystemProbe {
 public:
  explicit FixtureSystemProbe(model::EndpointSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  model::EndpointSnapshot snapshot(const std::vector<std::string>& observed_paths) override;

 private:
  model::EndpointSnapshot snapshot_;
};

class EndpointAssuranceEngine {
 public:
  // Keeps the agents in the given order. Throws ValueError("at least one
  // endpoint agent must be configured") for an empty list.
  EndpointAssuranceEngine(std::vector<model::AgentDefinition> agents, SystemProbe& probe);

  // Observes once (every distinct normalised path, sorted) and judges each
  // agent in configuration order.
  model::ControlReport run();

  // The verdict on one agent against one observation.
  static model::ControlFinding evaluate(const model::AgentDefinition& agent,
                                        const model::EndpointSnapshot& observation);

 private:
  std::vector<model::AgentDefinition> agents_;
  SystemProbe& probe_;
};

// Exit status of the `controls` command for its report: 2 when any control
// failed, else 0 (degraded controls alone are 0).
int controls_exit_status(const model::ControlReport& report);

// The `controls` command: loads the control list at `config_path` and runs
// the engine over the local machine. Throws ValueError (configuration),
// OsError (unreadable configuration; SystemProbeError and FileSystemError
// from the observation).
model::ControlReport run_controls(const std::string& config_path);

}  // namespace varnholt::collector
