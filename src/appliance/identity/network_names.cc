#include "appliance/identity/network_names.h"

#include "base/unicode.h"

namespace varnholt::identity {

std::string normalize_domain(std::string_view text) {
  static constexpr const char* kRefused =
      "Use a DNS domain without a scheme, port, path, or wildcard.";
  if (!is_valid_utf8(text)) throw NetworkError(kRefused);
  // Unicode lower-casing first, then the ASCII rules: a Kelvin sign becomes
  // "k" and passes, anything else outside ASCII is refused by the labels.
  std::string domain = lower_case(trim(text));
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
