// Names of networks: the DNS base domain under which each network's
// endpoint accounts live, and the error kinds written for the console.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnholt::identity {

// A refusal written for the person at the console, shown to them as it stands.
class NetworkError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A stale view of a network (another change won the race).
class NetworkConflictError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// Surrounding white space removed and lower-cased; at most 190 characters,
// two or more labels separated by ".", each 1 to 63 characters of lower-case
// letters, digits and "-", not beginning or ending with "-". Throws
// NetworkError("Use a DNS domain without a scheme, port, path, or wildcard.").
std::string normalize_domain(std::string_view text);

}  // namespace varnholt::identity
