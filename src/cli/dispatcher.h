#pragma once

namespace varnholt::cli {

// Runs the program entry and returns the process exit status.
int main(int argc, char** argv);

}  // namespace varnholt::cli
