// The appliance database format: the ordered migrations that build it.
//
// A database in the field records the versions it has applied, so a
// migration's text is frozen once released. A change to the format is a new
// migration with the next version, never an edit of an old one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnholt::appliance {

struct Migration {
  int64_t version;
  std::string name;
  // Statements separated by semicolons; a trigger body counts as one.
  std::string sql;
};

// Every migration, ascending by version.
const std::vector<Migration>& standalone_migrations();

}  // namespace varnholt::appliance
