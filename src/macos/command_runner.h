// Fixed commands of the Mac package lifecycle: an allowlist of exact
// argument lists, run without a shell under a time limit.
#pragma once

#include <string>
#include <vector>

#include "macos/lifecycle_error.h"

namespace varnholt::platform {
class Host;
}

namespace varnholt::macos {

inline constexpr const char* kLaunchctlPath = "/bin/launchctl";
inline constexpr const char* kCodesignPath = "/usr/bin/codesign";
inline constexpr const char* kPkgutilPath = "/usr/sbin/pkgutil";

// Runs one command (`arguments[0]` is the program) and returns its exit
// status. A launch error or an expired time limit throws
// LifecycleCommandError; so does a non-zero status unless `allow_failure`.
class LifecycleCommandRunner {
 public:
  virtual ~LifecycleCommandRunner() = default;
  virtual int run(const std::vector<std::string>& arguments, int timeout_seconds,
                  bool allow_failure = false) = 0;
};

// The paths the allowlist is built from, as the lifecycle was configured.
struct LifecycleCommandPaths {
  std::string launcher;
  std::string runtime;
  std::string definition;
  std::string launch_daemon_plist;
};

// Accepts exactly the lifecycle's argument lists (codesign of the launcher
// and the runtime, the launcher's first check-in and keychain removal, the
// six launchctl operations on system/com.varnholt.agent, pkgutil --forget);
// anything else is refused with ValueError("macOS lifecycle command is not
// allowlisted") before anything runs. The tools themselves (launchctl,
// codesign, pkgutil) are found at their fixed paths under the host's root;
// standard input reads the null device and output is discarded.
class FixedMacOSLifecycleRunner : public LifecycleCommandRunner {
 public:
  FixedMacOSLifecycleRunner(LifecycleCommandPaths paths, const platform::Host& host);
  int run(const std::vector<std::string>& arguments, int timeout_seconds,
          bool allow_failure = false) override;

 private:
  bool allowlisted(const std::vector<std::string>& arguments) const;

  LifecycleCommandPaths paths_;
  const platform::Host& host_;
};

}  // namespace varnholt::macos
