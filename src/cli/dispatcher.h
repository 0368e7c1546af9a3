// The program entry of varnholt-runtime and its command-line dispatcher.
//
// The dispatcher parses the command line, builds what one command needs,
// calls that command's operation, prints its result as indented JSON on
// standard output and turns the outcome into an exit status: 0 success;
// 1 when scan or exposures raised alerts, and for unexpected errors; 2 for a
// failed control and for usage errors; 3 for handled errors, reported as one
// line {"error": "..."} on standard error.
#pragma once

#include <exception>
#include <iosfwd>
#include <string>
#include <vector>

namespace varnholt::cli {

// Performs one command and returns its exit status. Errors pass to the caller.
int run(const std::vector<std::string>& arguments, std::ostream& out);

// True for the error kinds reported as {"error": ...} with status 3.
bool is_handled_error(const std::exception& error);

// The whole entry: `standalone-appliance` hands the rest of the command line
// to the appliance launcher; anything else goes through `run`, with errors
// mapped to statuses.
int main(int argc, char** argv);

}  // namespace varnholt::cli
