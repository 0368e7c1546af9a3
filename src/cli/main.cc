#include <csignal>

#include "cli/dispatcher.h"

int main(int argc, char** argv) {
  // A helper tool or peer that goes away while we write to it is an error
  // the writer reports, never a reason for the whole process to die.
  std::signal(SIGPIPE, SIG_IGN);
  return varnholt::cli::main(argc, argv);
}
