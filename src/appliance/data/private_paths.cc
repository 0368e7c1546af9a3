/*
 * Splits off a path's directory part and creates missing directories from the top down.
 */
#include "appliance/data/private_paths.h"

#include <sys/stat.h>
#include <cerrno>

#include "base/files.h"

namespace varnholt::appliance {

std::string parent_directory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // In "/x" the slash is at 0, where substr would give an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void create_private_directories(const std::string& directory) {
  if (directory.empty() || directory == "." || directory == "/") return;
  struct stat info;
  if (::stat(directory.c_str(), &info) == 0) return;
  if (errno != ENOENT) throw FileSystemError(errno, directory);
  // Parents come first: with only /a present, /a/b/c makes /a/b and then itself.
  create_private_directories(parent_directory(directory));
  if (::mkdir(directory.c_str(), 0700) != 0) {
    if (errno == EEXIST) return;  // another process made it meanwhile
    throw FileSystemError(errno, directory);
  }
  if (::chmod(directory.c_str(), 0700) != 0) throw FileSystemError(errno, directory);
}

}  // namespace varnholt::appliance
