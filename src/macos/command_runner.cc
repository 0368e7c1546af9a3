/*
 * Runs the lifecycle's external commands by comparing the whole argument vector with lists rebuilt
 * from the configured paths, then starting a child process with bounded time and output. A caller
 * gets an exit status or an exception, and the exception's type separates a refused command from
 * one that failed. LaunchdJob and the lifecycle build their vectors apart from the list here, so a
 * change to an argument has to be made on both sides.
 */
#include "macos/command_runner.h"

#include <chrono>

#include "macos/launchd.h"
#include "platform/child_process.h"
#include "platform/host.h"

namespace varnholt::macos {

FixedMacOSLifecycleRunner::FixedMacOSLifecycleRunner(LifecycleCommandPaths paths,
                                                     const platform::Host& host)
    : paths_(std::move(paths)), host_(host) {}

bool FixedMacOSLifecycleRunner::allowlisted(const std::vector<std::string>& arguments) const {
  using List = std::vector<std::string>;
  // The target is built from the collector's label alone, so a LaunchdJob with another label is
  // refused.
  const std::string target = std::string("system/") + kCollectorLabel;
  const List allowed[] = {
      {kCodesignPath, "--verify", "--strict", paths_.launcher},
      {kCodesignPath, "--verify", "--strict", paths_.runtime},
      {paths_.launcher, "agent", "--config", paths_.definition},
      {kLaunchctlPath, "print", target},
      {kLaunchctlPath, "enable", target},
      {kLaunchctlPath, "bootstrap", "system", paths_.launch_daemon_plist},
      {kLaunchctlPath, "kickstart", "-k", target},
      {kLaunchctlPath, "bootout", target},
      {kLaunchctlPath, "disable", target},
      {paths_.launcher, "keychain-delete-all"},
      {kPkgutilPath, "--forget", kCollectorPackageId},
  };
  for (const auto& list : allowed) {
    if (list == arguments) return true;
  }
  return false;
}

int FixedMacOSLifecycleRunner::run(const std::vector<std::string>& arguments, int timeout_seconds,
                                   bool allow_failure) {
  // An empty vector equals none of the lists, so passing this check also makes front() below
  // valid.
  if (!allowlisted(arguments)) throw ValueError("macOS lifecycle command is not allowlisted");
  // The system tools live at fixed places on the host; the launcher's path
  // was configured (and already resolved) by the lifecycle.
  const std::string& program = arguments.front();
  bool tool = program == kLaunchctlPath || program == kCodesignPath || program == kPkgutilPath;
  platform::ChildOptions options;
  options.time_limit = std::chrono::seconds(timeout_seconds);
  options.max_output_bytes = 64 * 1024;
  platform::ChildResult result;
  try {
    result = platform::run_child(tool ? host_.path(program) : program,
                                 {arguments.begin() + 1, arguments.end()}, options);
  } catch (const Error&) {
    throw LifecycleCommandError();
  }
  // A negative status throws even with `allow_failure`; that flag excuses positive statuses only.
  if (result.timed_out || result.exit_status < 0) throw LifecycleCommandError();
  if (result.exit_status != 0 && !allow_failure) throw LifecycleCommandError();
  return result.exit_status;
}

}  // namespace varnholt::macos
