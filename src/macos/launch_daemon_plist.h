// The collector's installed launch daemon property list, read as launchd
// reads it (XML or binary) and checked key by key.
#pragma once

#include <string>
#include <functional>
#include <string_view>

namespace varnholt::macos {

inline constexpr size_t kMaxLaunchDaemonPlistBytes = 16384;

// What the installed collector daemon must say. The launcher and definition
// paths are compared after `resolve` maps a path written in the file to the
// place it names on this host (the identity on a real Mac).
struct ExpectedCollectorDaemon {
  std::string launcher_path;
  std::string definition_path;
};

// Whether `bytes` is a property list of at most 16384 bytes whose top level
// is a dictionary with Label com.varnholt.agent, ProgramArguments exactly
// [launcher, "agent", "--config", definition], RunAtLoad true, Disabled true
// and StartInterval the integer 60. Other keys are not examined.
bool valid_collector_launch_daemon(std::string_view bytes, const ExpectedCollectorDaemon& expected,
                                   const std::function<std::string(std::string_view)>& resolve = {});

}  // namespace varnholt::macos
