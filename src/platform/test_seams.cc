#include "platform/test_seams.h"

#include <cstdlib>

namespace varnholt::platform {

std::optional<std::string> test_seam([[maybe_unused]] std::string_view name) {
#ifdef VARNHOLT_TEST_SEAMS
  if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
#endif
  return std::nullopt;
}

}  // namespace varnholt::platform
