// varnholt-acceptance: the operator's evidence for one phase of a physical
// Mac's walk through the endpoint's life. Prints the report as JSON and
// exits 0 when every check passed, 1 when one failed, 2 for a usage error.
// It only inspects; it changes nothing on the Mac.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "macos/acceptance.h"
#include "platform/host.h"

namespace {

constexpr const char* kUsage =
    "usage: varnholt-acceptance --phase preinstall|installed|enrolled|running|uninstalled\n"
    "                           [--package PATH --package-sha256 HEX]\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> phase;
  varnholt::macos::MacOSPhysicalAcceptanceVerifier::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (option == "--phase") {
      phase = value;
    } else if (option == "--package") {
      options.package = value;
    } else if (option == "--package-sha256") {
      options.package_sha256 = value;
    } else {
      return usage();
    }
  }
  if (!phase) return usage();
  try {
    const varnholt::platform::Host& host = varnholt::platform::host();
    options.host = &host;
    varnholt::macos::MacOSPhysicalAcceptanceVerifier verifier(
        varnholt::macos::parse_acceptance_phase(*phase),
        varnholt::macos::MacOSAcceptancePaths::under(host.path("/")), options);
    varnholt::macos::MacOSAcceptanceReport report = verifier.verify();
    std::cout << varnholt::indented_json(report.to_json()) << '\n';
    return report.passed ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 2;
  }
}
