/*
 * Turns each operation on a system job into one launchctl argument vector for the runner, and
 * chains them to install, roll back or stop the job. No state of the job is remembered, so print
 * asks launchctl afresh. The runner is held by reference and must outlive the object.
 */
#include "macos/launchd.h"

namespace varnholt::macos {

// target_ is built from the member label_, not the moved-from parameter, so label_ must stay
// declared before it.
LaunchdJob::LaunchdJob(std::string label, std::string plist_path, LifecycleCommandRunner& runner)
    : label_(std::move(label)),
      target_("system/" + label_),
      plist_path_(std::move(plist_path)),
      runner_(runner) {}

bool LaunchdJob::print(int timeout_seconds) {
  try {
    return runner_.run({kLaunchctlPath, "print", target_}, timeout_seconds, true) == 0;
  } catch (const LifecycleCommandError&) {
    return false;
  }
}

int LaunchdJob::enable(int timeout_seconds, bool allow_failure) {
  return runner_.run({kLaunchctlPath, "enable", target_}, timeout_seconds, allow_failure);
}

int LaunchdJob::bootstrap(int timeout_seconds, bool allow_failure) {
  return runner_.run({kLaunchctlPath, "bootstrap", "system", plist_path_}, timeout_seconds,
                     allow_failure);
}

int LaunchdJob::kickstart(int timeout_seconds, bool allow_failure) {
  return runner_.run({kLaunchctlPath, "kickstart", "-k", target_}, timeout_seconds, allow_failure);
}

int LaunchdJob::bootout(int timeout_seconds, bool allow_failure) {
  return runner_.run({kLaunchctlPath, "bootout", target_}, timeout_seconds, allow_failure);
}

int LaunchdJob::disable(int timeout_seconds, bool allow_failure) {
  return runner_.run({kLaunchctlPath, "disable", target_}, timeout_seconds, allow_failure);
}

bool LaunchdJob::install(int timeout_seconds) {
  // launchd refuses to bootstrap a disabled service, and kickstart needs a loaded one. A failing
  // step throws and skips the rest; undoing the earlier steps is left to the caller.
  enable(timeout_seconds);
  bootstrap(timeout_seconds);
  kickstart(timeout_seconds);
  return print(timeout_seconds);
}

bool LaunchdJob::roll_back(int timeout_seconds) {
  try {
    bootout(timeout_seconds, true);
  } catch (const Error&) {
  }
  // Stays -1 when disable throws, so an error cannot pass for success.
  int disabled = -1;
  try {
    disabled = disable(timeout_seconds, true);
  } catch (const Error&) {
  }
  return disabled == 0 && !print(timeout_seconds);
}

bool LaunchdJob::stop(int bootout_timeout, bool bootout_may_fail, int disable_timeout,
                      bool disable_may_fail, int print_timeout) {
  // An expired time limit throws even when bootout may fail, and then disable and print do not
  // run.
  bootout(bootout_timeout, bootout_may_fail);
  disable(disable_timeout, disable_may_fail);
  return print(print_timeout);
}

}  // namespace varnholt::macos
