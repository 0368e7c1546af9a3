// The words a case's status and priority are stored, sent and filtered by.
// The case workflow, the analysts' projections, the store and the routes'
// input rules take them from here (the schema's CHECK constraints spell the
// same words), in this order: statuses as a case moves through them,
// priorities by rank.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt::appliance {

inline constexpr std::string_view kCaseStatuses[] = {"open", "investigating", "contained",
                                                     "closed"};
inline constexpr std::string_view kCasePriorities[] = {"low", "medium", "high", "critical"};

// The rank of a priority word (low 0 ... critical 3); 0 for any other text.
constexpr int case_priority_rank(std::string_view priority) {
  for (size_t rank = 0; rank < std::size(kCasePriorities); ++rank) {
    if (kCasePriorities[rank] == priority) return static_cast<int>(rank);
  }
  return 0;
}

// The words as a list, for input rules that take one.
inline std::vector<std::string> case_status_words() {
  return {std::begin(kCaseStatuses), std::end(kCaseStatuses)};
}

}  // namespace varnholt::appliance
