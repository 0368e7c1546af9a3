// Paths an operator names on the command line, and the rule for trusting
// the directories they lead through.
#pragma once

#include <sys/types.h>

#include <string>

namespace varnholt::appliance {

// The path made absolute (against the working directory) with a leading
// "~" expanded, "." and ".." resolved lexically, no trailing "/".
std::string absolute_operator_path(const std::string& path);

// Whether `path` and every one of its ancestors may be trusted as an
// operator directory: owned by root or `owner`, writable by neither group
// nor others unless root owns it with the sticky bit; a symbolic link met
// on the way must be owned by root or `owner` and lead to a path that
// passes the same test. Whoever may write any of them could swap what lies
// below, so checking only the nearest directory is not enough.
bool operator_directory_trusted(const std::string& path, uid_t owner);

}  // namespace varnholt::appliance
