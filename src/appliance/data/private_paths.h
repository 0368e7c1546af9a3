// Directories that hold the appliance's private files.
#pragma once

#include <string>

namespace varnholt::appliance {

// The directory part of `path`: "." for a bare file name, "/" at the root.
std::string parent_directory(const std::string& path);

// Creates each missing directory of `directory` with mode 0700, set
// explicitly so that the process umask cannot widen or narrow it. Existing
// directories are left as they are. Throws FileSystemError.
void create_private_directories(const std::string& directory);

}  // namespace varnholt::appliance
