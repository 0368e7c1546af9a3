// The six launchctl operations on one launchd system job, and the fixed
// sequences the daemons' owners combine them in.
//
// Every decision rests on launchctl's exit status; its output is never read.
// The callers choose the time limits and which failures they tolerate.
#pragma once

#include <string>

#include "macos/command_runner.h"

namespace varnholt::macos {

inline constexpr const char* kCollectorLabel = "com.varnholt.agent";
inline constexpr const char* kCollectorPackageId = "com.varnholt.agent";
inline constexpr const char* kLaunchDaemonsDirectory = "/Library/LaunchDaemons/";

class LaunchdJob {
 public:
  // `plist_path` is where the job's property list is installed
  // (/Library/LaunchDaemons/<label>.plist on the host).
  LaunchdJob(std::string label, std::string plist_path, LifecycleCommandRunner& runner);

  const std::string& service_target() const { return target_; }

  // Whether the job is loaded: status 0 exactly; any other status, and a
  // launchctl that ran out of time or could not start, reads as not loaded.
  bool print(int timeout_seconds);
  // Exit statuses of the other five; with `allow_failure` false a non-zero
  // status throws through the runner.
  int enable(int timeout_seconds, bool allow_failure = false);
  int bootstrap(int timeout_seconds, bool allow_failure = false);
  int kickstart(int timeout_seconds, bool allow_failure = false);
  int bootout(int timeout_seconds, bool allow_failure = false);
  int disable(int timeout_seconds, bool allow_failure = false);

  // Installation of a daemon: enable, bootstrap, kickstart (each must
  // succeed), then whether print reports it loaded.
  bool install(int timeout_seconds);
  // Undoes a failed activation or installation: bootout and disable with
  // failure allowed and errors ignored. Complete when disable returned 0
  // and the job no longer prints as loaded.
  bool roll_back(int timeout_seconds);
  // Stops the job: bootout (failure allowed when `bootout_may_fail`),
  // disable (likewise), then print. Returns whether it is still loaded.
  bool stop(int bootout_timeout, bool bootout_may_fail, int disable_timeout,
            bool disable_may_fail, int print_timeout);

 private:
  std::string label_;
  std::string target_;
  std::string plist_path_;
  LifecycleCommandRunner& runner_;
};

}  // namespace varnholt::macos
