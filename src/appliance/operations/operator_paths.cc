#include "appliance/operations/operator_paths.h"

#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace varnholt::appliance {

namespace fs = std::filesystem;

namespace {

bool writable_by_others(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool operator_owner(uid_t uid, uid_t owner) {
  return uid == 0 || uid == owner;
}

// One entry of the operator-directory rule, examined without following it.
bool operator_directory_entry(const std::string& path, uid_t owner) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (!operator_owner(info.st_uid, owner)) return false;
  return !writable_by_others(info) || (info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0);
}

// Every component of the fully resolved path.
bool resolution_trusted(const std::string& path, uid_t owner) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  fs::path prefix;
  for (const fs::path& part : fs::path(resolved)) {
    prefix /= part;
    if (!operator_directory_entry(prefix.string(), owner)) return false;
  }
  return true;
}

}  // namespace

std::string absolute_operator_path(const std::string& path) {
  std::string expanded = path;
  if (expanded == "~" || expanded.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') expanded = std::string(home) + expanded.substr(1);
  }
  std::string text = fs::absolute(fs::path(expanded)).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool operator_directory_trusted(const std::string& path, uid_t owner) {
  if (path.empty() || path.front() != '/') return false;
  const fs::path given = fs::path(path).lexically_normal();
  fs::path prefix;
  for (const fs::path& part : given) {
    if (part.empty()) continue;
    prefix /= part;
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) return false;
    if (S_ISLNK(info.st_mode)) {
      // Whoever may replace the link decides where the rest of the path
      // leads: its owner, or anyone who may write the directory holding it.
      if (!operator_owner(info.st_uid, owner)) return false;
      if (!resolution_trusted(prefix.parent_path().string(), owner)) return false;
    }
  }
  return resolution_trusted(given.string(), owner);
}

}  // namespace varnholt::appliance
