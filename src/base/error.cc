#include "base/error.h"

#include <cstring>

namespace varnholt {

OsError OsError::from_errno(int error_number, const std::string& path) {
  return OsError("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) +
                 ": '" + path + "'");
}

}  // namespace varnholt
