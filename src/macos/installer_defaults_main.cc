// varnholt-installer-defaults: run while a package is built, never on a Mac.
// Writes the non-secret destination an installer carries; the package's
// post-install step applies it with agent-provision-account-server.
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "macos/account_enrollment.h"

namespace {

constexpr const char* kUsage =
    "usage: varnholt-installer-defaults --output PATH [--api-host HOST] [--api-port PORT]\n\n"
    "Build non-secret account installer defaults\n";

int refuse() {
  std::fputs("Installer defaults are invalid or the output already exists.\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> output;
  std::optional<std::string> host;
  // Wider than a port number needs; the range is not checked here, and the parsed value goes on to
  // write_installer_defaults.
  int64_t port = 443;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Past the help flags an option needs a value, so one in last place is refused before its name
    // is examined. The value is taken unread: `--output --help` makes `--help` the path.
    if (i + 1 >= argc) return refuse();
    std::string value = argv[++i];
    if (option == "--output") {
      output = value;
    } else if (option == "--api-host") {
      host = value;
    } else if (option == "--api-port") {
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      // from_chars stops at the first character that is not a digit, so "443x" parses as 443 and
      // only the end check refuses it.
      if (error != std::errc() || end != value.data() + value.size()) return refuse();
    } else {
      return refuse();
    }
  }
  if (!output) return refuse();
  try {
    // An omitted host is passed as an empty optional, which stays distinct from `--api-host ""`.
    varnholt::macos::write_installer_defaults(*output, host, port);
  } catch (const std::exception&) {
    return refuse();
  }
  return 0;
}
