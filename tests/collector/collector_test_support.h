// Shared helpers of the collector tests: a scratch directory and files in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace varnholt::collector::testing {

// Owns a fresh directory under /tmp and deletes it with its contents on destruction. Copying is
// disabled because two owners would delete the same path.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/varnholt-collector-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDirectory() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Replaces any earlier content and returns the full path. The temporary stream closes at the end
  // of its statement, and chmod then sets the exact mode regardless of the umask.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::string target = file(name);
    std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
    ::chmod(target.c_str(), mode);
    return target;
  }

  void append(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary | std::ios::app) << content;
  }

 private:
  std::string path_;
};

// A file that cannot be opened reads as "".
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace varnholt::collector::testing
