#include "appliance/identity/network_names.h"

#include "base/unicode.h"

namespace varnholt::identity {

std::string normalize_domain(std::string_view text) {
  static constexpr const char* kRefused =
      "Use a DNS domain without a scheme, port, path, or wildcard.";
  // Only ASCII survives the label check below, so lower-casing ASCII is the
  // whole of the case mapping that matters; anything else is refused there.
  std::string domain(trim(text));
  for (char& c : domain) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (domain.empty() || domain.size() > 190) throw NetworkError(kRefused);
  size_t labels = 0;
  size_t start = 0;
  for (;;) {
    size_t end = domain.find('.', start);
    std::string_view label(domain.data() + start,
                           (end == std::string::npos ? domain.size() : end) - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      throw NetworkError(kRefused);
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        throw NetworkError(kRefused);
      }
    }
    ++labels;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (labels < 2) throw NetworkError(kRefused);
  return domain;
}

}  // namespace varnholt::identity
