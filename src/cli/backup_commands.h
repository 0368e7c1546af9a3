// The `standalone backup create|list|verify|restore|prune` commands and
// `standalone diagnostics`, which share their paths.
#pragma once

#include <iosfwd>

#include "cli/command_line.h"

namespace varnholt::cli {

// Builds the backup service from the command's backup paths (the database
// with default settings, the existing secret bundle, the backup directory
// and retention count), performs the sub-command and prints its result.
int run_standalone_backup(const ParsedCommand& command, std::ostream& out);

// Builds the same services and prints the operator diagnostics report.
// Problems are in the report; the exit status is 0.
int run_standalone_diagnostics(const ParsedCommand& command, std::ostream& out);

}  // namespace varnholt::cli
