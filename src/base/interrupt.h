// SIGINT and SIGTERM for commands that must clean up before they stop.
//
// A command that leaves private files behind if it dies mid-way (a plaintext
// database snapshot, a half-written artifact) holds an InterruptGuard for
// its whole run. While the guard lives, either signal only records itself.
// Long operations call check_interrupt() between bounded steps; it throws
// InterruptedError, so destructors remove temporary files and callers
// record the failure on the way out. The command then ends the process
// with the same signal (reraise), as if it had never been caught.
//
// Only one guard is active at a time. Without a guard, interrupt_requested()
// is always false and check_interrupt() does nothing, so library code can
// poll it unconditionally.
#pragma once

#include <csignal>

#include "base/error.h"

namespace varnholt {

class InterruptedError : public Error {
 public:
  InterruptedError() : Error("operation was interrupted") {}
};

class InterruptGuard {
 public:
  // Installs the recording handlers for SIGINT and SIGTERM.
  InterruptGuard();
  // Restores the handlers that were there before.
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The signal received while the guard lived, or 0.
  int received() const;
  // Restores the default action of the received signal and raises it, so
  // the process ends as the signal's sender expects. Does nothing when no
  // signal was received.
  void reraise();

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  bool restored_ = false;
  void restore();
};

// True once SIGINT or SIGTERM arrived under a guard. Async-signal-safe.
bool interrupt_requested();
// Throws InterruptedError when interrupt_requested().
void check_interrupt();

}  // namespace varnholt
