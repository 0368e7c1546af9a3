#include "base/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace varnholt {

namespace {

// Lock-free atomics are safe to touch from a signal handler.
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void record_signal(int signal_number) {
  int expected = 0;
  g_received.compare_exchange_strong(expected, signal_number);
}

}  // namespace

InterruptGuard::InterruptGuard() {
  g_received.store(0);
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read or wait that the signal cuts short returns EINTR,
  // and the loops around them come back to a check soon.
  action.sa_flags = 0;
  ::sigaction(SIGINT, &action, &previous_int_);
  ::sigaction(SIGTERM, &action, &previous_term_);
}

InterruptGuard::~InterruptGuard() {
  restore();
  g_received.store(0);
}

void InterruptGuard::restore() {
  if (restored_) return;
  restored_ = true;
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
}

int InterruptGuard::received() const {
  return g_received.load();
}

void InterruptGuard::reraise() {
  const int signal_number = g_received.load();
  if (signal_number == 0) return;
  restore();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal_number);
}

bool interrupt_requested() {
  return g_received.load(std::memory_order_relaxed) != 0;
}

void check_interrupt() {
  if (interrupt_requested()) throw InterruptedError();
}

}  // namespace varnholt
