// Network containment of a Mac through one PF anchor: isolate (only DNS and
// the appliance stay reachable), release, release on expiry, and a redacted
// posture.
//
// Only four fixed pfctl command lines are ever run. What is needed to undo a
// containment (PF's enable token, the expiry, the allowed addresses) is kept
// in a root-only state file that is checked on its descriptor before it is
// trusted; without it no containment is applied, and a failure half-way
// through is rolled back or its token recorded, so a release can always find
// what to undo.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"

namespace varnholt::platform {
class Host;
}

namespace varnholt::collector {

inline constexpr std::string_view kPfctlPath = "/sbin/pfctl";
inline constexpr std::string_view kPfAnchor = "com.apple/varnholt";
inline constexpr int64_t kLongestContainmentSeconds = 15 * 60;

// A refusal or failure of the adapter; the message is the code alone.
class MacOSResponseError : public Error {
 public:
  explicit MacOSResponseError(std::string code) : Error(code), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// One of the fixed commands failed (launch error, status, time-out).
class PfctlCommandError : public Error {
 public:
  PfctlCommandError() : Error("fixed PF command failed") {}
};

struct MacOSResponseAction {
  std::string action_id;
  std::string action_type;  // isolate_endpoint, release_endpoint
  std::string target_type;  // device
  std::string target_id;
  std::string rationale;
  std::string risk_level;  // active
  Timestamp expires_at;    // UTC

  // Checks every field; throws ValueError ("active response expiry must be
  // timezone-aware" for a naive expiry).
  void validate() const;
  static MacOSResponseAction from_json(const Json& value);
};

// What a containment holds. The state is written before the anchor's rules
// are loaded, marked `in_progress`, and rewritten without the mark once they
// are: a process that dies in between leaves a record of the token it
// holds, which every reader treats as isolated, so the posture never reads
// released while rules may be loaded and a release can always undo them.
// A finished state is written exactly as before the mark existed.
struct MacOSPfState {
  std::string pf_token;
  Timestamp expires_at;                     // UTC
  std::vector<std::string> management_ips;  // canonical, sorted, unique
  bool in_progress = false;                 // written only when true

  // Canonicalises and sorts the addresses; throws ValueError.
  static MacOSPfState make(std::string pf_token, const Timestamp& expires_at,
                           const std::vector<std::string>& management_ips);
  // Extra keys refused. Throws ValueError.
  static MacOSPfState from_json(const Json& value);
  // Compact, fields in order, no trailing line feed.
  std::string to_file_text() const;
};

struct MacOSResponseResult {
  bool succeeded = false;
  std::string state;  // isolated, released, unchanged
  std::string summary;
  std::vector<std::string> evidence;
};

struct MacOSReconciliationEvent {
  Timestamp occurred_at;
  std::string state;   // released, release_failed, state_invalid
  std::string reason;  // containment_expired, automatic_release_failed, state_invalid
};

struct MacOSContainmentStatus {
  std::string state = "not_configured";  // not_configured, released, isolated, needs_attention
  std::optional<Timestamp> expires_at;   // only when isolated
};

// --- Collaborators -----------------------------------------------------------

class PfctlRunner {
 public:
  virtual ~PfctlRunner() = default;
  // `arguments` starts with the program path. Returns standard output.
  virtual std::string run(const std::vector<std::string>& arguments,
                          const std::optional<std::string>& rules) = 0;
};

// Runs only the four allowlisted command lines (ValueError "PF command is
// not allowlisted" for anything else) at the host's /sbin/pfctl, 10 s each;
// the first 1024 characters of standard output.
class FixedPfctlRunner : public PfctlRunner {
 public:
  explicit FixedPfctlRunner(const platform::Host& host);
  std::string run(const std::vector<std::string>& arguments,
                  const std::optional<std::string>& rules) override;

 private:
  const platform::Host& host_;
};

class ManagementResolver {
 public:
  virtual ~ManagementResolver() = default;
  virtual std::vector<std::string> resolve(const std::string& host, int port) = 0;
};

// getaddrinfo for TCP streams of any family; canonical, unique, sorted; none
// or more than 16 is management_resolution_failed.
class FixedHostResolver : public ManagementResolver {
 public:
  std::vector<std::string> resolve(const std::string& host, int port) override;
};

// Canonical, de-duplicated and sorted; MacOSResponseError
// "management_resolution_failed" when none is valid or more than 16 remain.
std::vector<std::string> validate_management_addresses(const std::vector<std::string>& addresses);

class PfStateStore {
 public:
  virtual ~PfStateStore() = default;
  virtual std::optional<MacOSPfState> read() = 0;
  virtual void write(const MacOSPfState& state) = 0;
  virtual void remove() = 0;  // `delete`
};

// The state file, trusted only as a regular file of mode 0600 owned by
// `expected_owner`, in a real directory of mode 0700 owned by the same.
class RootOwnedPfStateStore : public PfStateStore {
 public:
  explicit RootOwnedPfStateStore(std::string path, uid_t expected_owner = 0);
  std::optional<MacOSPfState> read() override;
  void write(const MacOSPfState& state) override;
  void remove() override;

 private:
  // Examines the file without following links: false when missing.
  bool trust_file();
  std::string path_;
  uid_t expected_owner_;
};

class MacOSResponseAdapter {
 public:
  virtual ~MacOSResponseAdapter() = default;
  virtual MacOSResponseResult execute(const MacOSResponseAction& action) = 0;
  virtual std::optional<MacOSReconciliationEvent> reconcile() = 0;
  virtual MacOSContainmentStatus containment_status() = 0;
};

// Collaborators of MacOSPfResponseAdapter; each left empty takes its default.
struct MacOSPfAdapterOptions {
  std::shared_ptr<PfctlRunner> runner;           // default: FixedPfctlRunner on the host
  std::shared_ptr<ManagementResolver> resolver;  // default: FixedHostResolver
  std::function<Timestamp()> clock;              // default: Timestamp::now_utc
  std::function<std::string()> platform_name;    // default: the host's system name
  std::function<uid_t()> effective_user;         // default: the host's effective uid
  uid_t expected_state_owner = 0;
  std::shared_ptr<PfStateStore> state_store;  // default: RootOwnedPfStateStore
  const platform::Host* host = nullptr;       // default: platform::host()
};

class MacOSPfResponseAdapter : public MacOSResponseAdapter {
 public:
  using Clock = std::function<Timestamp()>;
  using Options = MacOSPfAdapterOptions;

  // Throws ValueError ("response adapter API host is invalid", "response
  // adapter API port is invalid").
  MacOSPfResponseAdapter(bool enabled, std::string device_id, std::string api_host,
                         int64_t api_port, std::string state_path, Options options = {});

  MacOSResponseResult execute(const MacOSResponseAction& action) override;
  std::optional<MacOSReconciliationEvent> reconcile() override;
  MacOSContainmentStatus containment_status() override;
  MacOSResponseResult release_owned_state_for_recovery();
  MacOSResponseResult release_owned_state_for_uninstall();

  // The anchor's rules for `addresses` (sorted, canonical).
  static std::string rules_text(const std::vector<std::string>& addresses, int64_t port);

 private:
  Timestamp now();
  void check_environment(bool allow_disabled);
  MacOSResponseResult isolate(const MacOSResponseAction& action, const Timestamp& now);
  MacOSResponseResult release();
  void release_state(const MacOSPfState& state);

  bool enabled_;
  std::string device_id_;
  std::string api_host_;
  int64_t api_port_;
  std::string state_path_;
  Options options_;
};

// The PF enable token in `output`: a line "Token : <1 to 20 digits>", any
// case, any line.
std::optional<std::string> find_pf_token(std::string_view output);

}  // namespace varnholt::collector
