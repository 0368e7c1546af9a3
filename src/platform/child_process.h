// Runs a helper program the way a root process must: from a fixed path with
// a fixed argument list, without a shell, with a time limit after which its
// whole process group is killed, and with bounded output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varnholt::platform {

struct ChildResult {
  int exit_status = -1;  // the exit code, or -1 when killed by a signal
  bool timed_out = false;
  bool output_truncated = false;  // more than max_output_bytes were written
  std::string standard_output;
};

struct ChildOptions {
  std::chrono::milliseconds time_limit{10000};
  size_t max_output_bytes = 16 * 1024 * 1024;
  // Written to the child's standard input, which is then closed; without it
  // the child reads /dev/null. A child that stops reading early does not
  // hold the caller past the time limit.
  std::optional<std::string> standard_input;
  // Standard error joins standard output in the one captured stream, for
  // tools (such as spctl) that give their verdict on standard error.
  bool standard_error_to_output = false;
};

// Starts `program` (an absolute path; never searched for) with `arguments`
// (argv[1..]), standard error discarded unless asked for, and collects standard output.
// Throws FileSystemError when it cannot be started.
ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      const ChildOptions& options);

}  // namespace varnholt::platform
