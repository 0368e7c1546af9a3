// Typed errors shared by every subsystem.
//
// Messages are the system's own fixed texts. They never carry secrets, SQL,
// response bodies or the output of child processes: callers may print them.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace varnholt {

// Root of every error the system raises on purpose.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Rejected input: a record that fails validation, a malformed file, a bad option.
class ValueError : public Error {
 public:
  using Error::Error;
};

// An operating-system failure (missing file, permission denied) with the
// system's own description, e.g. "[Errno 2] No such file or directory: 'x'".
class OsError : public Error {
 public:
  using Error::Error;
  // Builds the message from errno and the path involved.
  static OsError from_errno(int error_number, const std::string& path);
};

// A path the way messages show it: repeated and trailing slashes and "."
// segments removed ("rules/" and "./rules" both read "rules").
std::string display_path(const std::filesystem::path& path);

}  // namespace varnholt
