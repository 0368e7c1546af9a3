/*
 * Reads test settings from the environment and can kill the process at a named point, both only
 * when VARNHOLT_TEST_SEAMS is defined at build time.
 */
#include "platform/test_seams.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace varnholt::platform {

std::optional<std::string> test_seam([[maybe_unused]] std::string_view name) {
#ifdef VARNHOLT_TEST_SEAMS
  // A variable set to the empty string still counts as present.
  if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
#endif
  return std::nullopt;
}

void crash_point([[maybe_unused]] std::string_view point) {
#ifdef VARNHOLT_TEST_SEAMS
  if (test_seam("VARNHOLT_TEST_CRASH_AT") == std::string(point)) ::kill(::getpid(), SIGKILL);
#endif
}

}  // namespace varnholt::platform
