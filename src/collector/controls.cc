/*
 * Checks whether the configured endpoint agents are installed, running and sending heartbeats, and
 * turns the result into a report and an exit status. run_controls loads the YAML configuration and
 * gives its agents to an EndpointAssuranceEngine, which gathers the paths of all agents, asks the
 * probe for one snapshot and evaluates each agent against it. Processes and paths are matched as
 * text, so both sides must be brought to the same form first: case_fold for process names,
 * normalize_control_path for paths. An unreadable configuration or a failed probe throws and does
 * not become a finding.
 */
#include "collector/controls.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/files.h"
#include "base/unicode.h"
#include "base/validation.h"
#include "base/yaml.h"
#include "platform/child_process.h"

namespace varnholt::collector {

using platform::ChildOptions;
using platform::ChildResult;
using platform::run_child;
namespace {

constexpr size_t kMaxConfigBytes = 4 * 1024 * 1024;

// The set makes the text sorted and free of duplicates, so the same matches give the same evidence
// line.
std::string join(const std::set<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Handles "~" and "~name" at the start of a path. For "~" a set HOME wins over the password
// database: with HOME=/home/a, "~/x" becomes "/home/a/x".
std::string expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  size_t slash = path.find('/');
  // With no slash the name runs to the end of the path, and the remainder appended later is empty.
  if (slash == std::string::npos) slash = path.size();
  const std::string name = path.substr(1, slash - 1);
  std::string home;
  if (name.empty()) {
    const char* env_home = std::getenv("HOME");
    if (env_home) {
      home = env_home;
    } else {
      const passwd* entry = ::getpwuid(::getuid());
      if (!entry) return path;
      home = entry->pw_dir;
    }
  } else {
    const passwd* entry = ::getpwnam(name.c_str());
    if (!entry) return path;  // an unknown user leaves the path as written
    home = entry->pw_dir;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string out = home + path.substr(slash);
  // Trailing slashes were stripped from the home directory, so a home of "/" is now empty: "~/x"
  // gives "/x", while a bare "~" gives nothing and needs the "/" put back.
  return out.empty() ? "/" : out;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// $NAME (letters, digits, underscore) and ${NAME}; unset names stay as written.
std::string expand_variables(const std::string& path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '$') {
      out += path[i++];
      continue;
    }
    size_t end;
    std::string name;
    if (i + 1 < path.size() && path[i + 1] == '{') {
      size_t close = path.find('}', i + 2);
      // With no closing brace the "$" is copied as ordinary text and the scan goes on behind it,
      // so "${A" comes out unchanged.
      if (close == std::string::npos) {
        out += path[i++];
        continue;
      }
      name = path.substr(i + 2, close - i - 2);
      end = close + 1;
    } else {
      end = i + 1;
      while (end < path.size() && is_name_char(path[end])) ++end;
      if (end == i + 1) {
        out += path[i++];
        continue;
      }
      name = path.substr(i + 1, end - i - 1);
    }
    // An empty name, as in "${}", is not looked up and stays as written.
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    out += value ? std::string(value) : path.substr(i, end - i);
    // Continues behind the reference in the input, so a "$" inside an inserted value is not
    // expanded again.
    i = end;
  }
  return out;
}

// Works on the text alone: "/a//b/./c/" becomes "/a/b/c" and an empty path becomes ".". A ".." is
// kept, because dropping it could name a different file when the part before it is a symbolic
// link.
std::string normalize_text(const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string_view part(path.data() + i, slash - i);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    i = slash + 1;
  }
  if (absolute) return "/" + out;
  return out.empty() ? "." : out;
}

// Ignores trailing slashes, so "/usr/bin/foo/" gives "foo"; a path of slashes alone gives an empty
// name, which the process scan skips.
std::string final_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

double modified_epoch(const struct stat& st) {
#ifdef __APPLE__
  const timespec& t = st.st_mtimespec;
#else
  const timespec& t = st.st_mtim;
#endif
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string host_name() {
  char buffer[1024] = {};
  // gethostname may leave a truncated name unterminated. Passing one byte less than the
  // zero-filled buffer keeps the last byte as the terminator.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) throw FileSystemError(errno, "hostname");
  return std::string(trim(buffer));
}

std::string platform_name() {
  utsname names;
  if (::uname(&names) != 0) throw FileSystemError(errno, "uname");
  std::string out = names.sysname;
  // Lowers ASCII letters without consulting the locale: "Darwin" becomes "darwin".
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

// Normalisation comes last because expanded values can bring in doubled or trailing slashes. A "~"
// that comes from a variable's value is not expanded, since that step has already run.
std::string normalize_control_path(const std::string& path) {
  return normalize_text(expand_variables(expand_user(path)));
}

ControlConfig ControlConfig::from_json(const Json& value) {
  FieldProblems problems("ControlConfig");
  JsonFieldReader reader(value, problems);
  ControlConfig config;
  // Looked up as optional first, so that a missing list, an empty list and unusable entries are
  // told apart.
  const Json* agents = reader.member("agents", false);
  if (!agents) {
    reader.member("agents", true);  // notes the missing field
  } else if (agents->is_array() && agents->empty()) {
    problems.add("agents", "must have at least 1 entry");
  } else {
    config.agents = reader.records<model::AgentDefinition>("agents");
  }
  problems.throw_if_any();
  return config;
}

ControlConfig load_control_config(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program the process starts.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw FileSystemError(errno, path);
  // Takes ownership at once, so the file is closed even if reading throws.
  FileDescriptor fd(raw);
  std::string text = read_descriptor(fd, path, kMaxConfigBytes);
  if (!is_valid_utf8(text)) throw ValueError("control configuration is not valid UTF-8");
  Json document = load_yaml(text, path);
  if (!document.is_object()) throw ValueError("control configuration must be a YAML mapping");
  return ControlConfig::from_json(document);
}

model::EndpointSnapshot LocalSystemProbe::snapshot(const std::vector<std::string>& observed_paths) {
  // Tests for ps before starting it. It could still vanish in between, so the handler below gives
  // the same message for a failed start.
  if (::access(options_.ps_path.c_str(), X_OK) != 0) {
    throw SystemProbeError("ps executable is unavailable");
  }
  ChildResult listing;
  try {
    // The empty heading in "comm=" suppresses the header line, so the first line of output is
    // already a process.
    listing = run_child(options_.ps_path, {"-axo", "comm="},
                        ChildOptions{options_.ps_time_limit, 16 * 1024 * 1024, std::nullopt});
  } catch (const FileSystemError&) {
    throw SystemProbeError("ps executable is unavailable");
  }
  if (listing.timed_out) throw SystemProbeError("ps process listing timed out");
  // A truncated listing counts as a failure, because an agent in the lost part would look stopped.
  if (listing.exit_status != 0 || listing.output_truncated) {
    throw SystemProbeError("ps process listing failed");
  }

  // The listing is read as text: bytes that are not UTF-8 fail the whole
  // observation, as silently dropping a line could hide a running agent.
  if (!is_valid_utf8(listing.standard_output)) throw SystemProbeError("ps process listing failed");
  std::set<std::string> running;
  std::string_view output = listing.standard_output;
  while (!output.empty()) {
    size_t newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
    std::string_view trimmed = trim(line);
    if (trimmed.empty()) continue;
    // The listing may hold a full path or a bare name, so only the last component is kept:
    // "/usr/sbin/Foo" is stored as "foo".
    std::string name = final_component(trimmed);
    if (!name.empty()) running.insert(case_fold(name));
  }

  std::set<std::string> existing;
  std::map<std::string, double> modified;
  for (const auto& observed : observed_paths) {
    // Stored under the normalised form because evaluate looks paths up in that form.
    const std::string path = normalize_control_path(observed);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // These errors mean that the path leads to no file, which includes a dangling link since
      // stat follows links. Others, such as EACCES, throw, because they do not show whether the
      // file is there.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EBADF) continue;
      throw FileSystemError(errno, path);
    }
    existing.insert(path);
    modified[path] = modified_epoch(st);
  }

  model::EndpointSnapshot snapshot;
  snapshot.hostname = host_name();
  snapshot.platform = platform_name();
  snapshot.running_processes = std::move(running);
  snapshot.existing_paths = std::move(existing);
  snapshot.file_modified_epoch = std::move(modified);
  snapshot.observed_at = Timestamp::now_utc();
  return snapshot;
}

// Ignores the requested paths, so the stored snapshot must already hold normalised paths and
// case-folded process names for evaluate to match them.
model::EndpointSnapshot FixtureSystemProbe::snapshot(const std::vector<std::string>&) {
  return snapshot_;
}

EndpointAssuranceEngine::EndpointAssuranceEngine(std::vector<model::AgentDefinition> agents,
                                                 SystemProbe& probe)
    : agents_(std::move(agents)), probe_(probe) {
  // With no agents the report would hold no findings and could pass for a good result.
  if (agents_.empty()) throw ValueError("at least one endpoint agent must be configured");
}

// Uses only the agent and the snapshot, except that normalising paths also reads the environment
// and the user database.
model::ControlFinding EndpointAssuranceEngine::evaluate(const model::AgentDefinition& agent,
                                                        const model::EndpointSnapshot& observation) {
  std::set<std::string> matched_processes;
  for (const auto& name : agent.process_names) {
    // Only valid UTF-8 is folded; other names are compared byte for byte.
    std::string folded = is_valid_utf8(name) ? case_fold(name) : name;
    if (observation.running_processes.count(folded)) matched_processes.insert(folded);
  }
  std::set<std::string> matched_paths;
  for (const auto& path : agent.install_paths) {
    if (path.empty()) continue;
    std::string normalized = normalize_control_path(path);
    if (observation.existing_paths.count(normalized)) matched_paths.insert(normalized);
  }
  std::optional<std::string> heartbeat;
  if (agent.heartbeat_path && !agent.heartbeat_path->empty()) {
    heartbeat = normalize_control_path(*agent.heartbeat_path);
  }
  const bool heartbeat_exists = heartbeat && observation.existing_paths.count(*heartbeat) > 0;

  model::ControlFinding finding;
  finding.agent_id = agent.agent_id;
  finding.display_name = agent.display_name;
  finding.running = !matched_processes.empty();
  // A running process or an existing heartbeat file proves installation even when no configured
  // install path was found.
  finding.installed = finding.running || !matched_paths.empty() || heartbeat_exists;
  if (!matched_processes.empty()) {
    finding.evidence.push_back("running process: " + join(matched_processes));
  }
  if (!matched_paths.empty()) finding.evidence.push_back("installed path: " + join(matched_paths));

  bool stale = false;
  if (heartbeat) {
    // Without a recorded time the age stays unset and stale stays false, so the status then
    // depends on the other evidence.
    auto it = observation.file_modified_epoch.find(*heartbeat);
    if (it != observation.file_modified_epoch.end()) {
      const double observed = static_cast<double>(observation.observed_at.utc_micros()) / 1e6;
      // Truncated toward zero; a file dated in the future is simply fresh.
      const double difference = std::trunc(observed - it->second);
      const int64_t age = difference > 0 ? static_cast<int64_t>(difference) : 0;
      finding.heartbeat_age_seconds = age;
      // The limit itself is still fresh. With a limit of 300, a difference of 300.7 s is cut to
      // 300 and passes, while 301 is stale.
      stale = age > agent.heartbeat_max_age_seconds;
      finding.evidence.push_back("heartbeat age: " + std::to_string(age) + "s");
    }
  }

  const std::string& name = agent.display_name;
  // The first matching case wins, so a stopped agent with an old heartbeat is FAILED, not
  // DEGRADED.
  if (!finding.installed) {
    finding.status = model::ControlStatus::FAILED;
    finding.recommended_action = "Install and enroll " + name + "; verify policy assignment.";
  } else if (!finding.running) {
    finding.status = model::ControlStatus::FAILED;
    finding.recommended_action = "Restart " + name + " and investigate service termination.";
  } else if (stale) {
    finding.status = model::ControlStatus::DEGRADED;
    finding.recommended_action = "Restore " + name + " telemetry connectivity.";
  } else {
    finding.status = model::ControlStatus::HEALTHY;
    finding.recommended_action = "No action required.";
  }
  // Uses the snapshot's time, so all findings of one run carry the same value.
  finding.checked_at = observation.observed_at;
  return finding;
}

model::ControlReport EndpointAssuranceEngine::run() {
  // A set, so a path shared by several agents is examined once. Empty paths are skipped and the
  // rest normalised just as in evaluate; if the two differed, existing files would be reported as
  // missing.
  std::set<std::string> paths;
  for (const auto& agent : agents_) {
    for (const auto& path : agent.install_paths) {
      if (!path.empty()) paths.insert(normalize_control_path(path));
    }
    if (agent.heartbeat_path && !agent.heartbeat_path->empty()) {
      paths.insert(normalize_control_path(*agent.heartbeat_path));
    }
  }
  const model::EndpointSnapshot observation = probe_.snapshot({paths.begin(), paths.end()});
  model::ControlReport report;
  report.hostname = observation.hostname;
  report.platform = observation.platform;
  for (const auto& agent : agents_) report.findings.push_back(evaluate(agent, observation));
  report.generated_at = Timestamp::now_utc();
  return report;
}

int controls_exit_status(const model::ControlReport& report) {
  return report.failed_count() > 0 ? 2 : 0;
}

// Errors from loading or probing leave as exceptions, so the caller gets a whole report or none.
model::ControlReport run_controls(const std::string& config_path) {
  ControlConfig config = load_control_config(config_path);
  LocalSystemProbe probe;
  EndpointAssuranceEngine engine(std::move(config.agents), probe);
  return engine.run();
}

}  // namespace varnholt::collector
