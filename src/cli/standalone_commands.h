// The two commands that compose a running appliance: `standalone serve` and
// `standalone bootstrap-token`.
#pragma once

#include <exception>
#include <filesystem>
#include <iosfwd>
#include <string>

#include "cli/command_line.h"

namespace varnholt::appliance {
struct StandaloneRuntimeConfig;
}

namespace varnholt::cli {

// The --rules value as given, except that the default "rules", when no such
// path exists, becomes the rules directory installed with the program.
std::filesystem::path standalone_rules_directory(const std::string& given);

// Settings from the environment with the database and ingress mode of the
// command line, the rules directory resolved, and the other paths as given.
// Checks the listener first (a tunnel needs host 127.0.0.1).
appliance::StandaloneRuntimeConfig standalone_runtime_config(const ParsedCommand& command,
                                                             const std::string& ingress_mode,
                                                             const std::string& host);

// Serves until SIGINT or SIGTERM, then stops the server (and with it the
// detection supervisor) and closes the runtime. Returns 0.
int run_standalone_serve(const ParsedCommand& command, std::ostream& out);

// Prints one first-administrator token as a plain line.
int run_standalone_bootstrap_token(const ParsedCommand& command, std::ostream& out);
// `standalone owner status` and `standalone owner designate`.
int run_standalone_owner(const ParsedCommand& command, std::ostream& out);

// The error kinds of these commands reported as {"error": ...} with status 3
// beyond the dispatcher's own: database security, secret provisioning, the
// operation lock, bootstrap, an unusable certificate or listener, and a
// service missing from this build.
bool is_standalone_handled_error(const std::exception& error);

}  // namespace varnholt::cli
