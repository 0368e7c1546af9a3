// The keychain launcher `varnholt`. Only this program touches the macOS
// System keychain; it starts varnholt-runtime with the credentials it reads
// there, and hands any other command line to the runtime unchanged.
//
// Built off macOS it keeps the items in a development stand-in file instead
// of the System keychain (see keychain_file.cc); the protocol it speaks is
// the same, and nothing it prints says which one is in use.
#include <string>
#include <vector>

#include "launcher/launcher.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return varnholt::launcher::run_launcher(arguments, varnholt::launcher::default_environment());
}
