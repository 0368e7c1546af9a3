// The error kind of the Mac package lifecycle.
#pragma once

#include "base/error.h"

namespace varnholt::macos {

// Every refusal of package activation, removal and containment recovery.
// Messages are fixed texts: never command output, never a credential.
class MacOSEndpointLifecycleError : public Error {
 public:
  using Error::Error;
};

// A fixed command could not be started, ran out of time, or failed where
// failure was not allowed.
class LifecycleCommandError : public MacOSEndpointLifecycleError {
 public:
  LifecycleCommandError() : MacOSEndpointLifecycleError("macOS lifecycle command failed") {}
};

}  // namespace varnholt::macos
