// A fake installed Mac package under a temporary root: the launcher and the
// system tools are stand-ins that record how they were called.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/host.h"
#include "support/run_binary.h"

namespace varnholt::macos::testing {

namespace fs = std::filesystem;
using varnholt::testing::read_all;
using varnholt::testing::TempDir;
using varnholt::testing::write_file;

// The launcher and config paths go into the XML unescaped, so neither may contain characters such
// as & or <. The extra keys land inside the dict, before StandardOutPath, and must be whole key
// and value pairs; an empty string leaves just the label, the arguments and the log path.
inline std::string xml_plist(const std::string& launcher, const std::string& config,
                             const std::string& extra_keys = "<key>RunAtLoad</key><true/>"
                                                             "<key>Disabled</key><true/>"
                                                             "<key>StartInterval</key><integer>60</integer>") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>"
         "<key>Label</key><string>com.varnholt.agent</string>"
         "<key>ProgramArguments</key><array><string>" +
         launcher + "</string><string>agent</string><string>--config</string><string>" + config +
         "</string></array>" + extra_keys +
         "<key>StandardOutPath</key><string>/var/log/varnholt-agent.log</string>"
         "</dict></plist>\n";
}

class FakeMac {
 public:
  FakeMac() : host_(root_.path().string(), darwin_root()) { install(); }

  // Static because the constructor calls it while host_ is still being built. The facts say Darwin
  // and uid 0 whatever machine and user run the test.
  static platform::SystemFacts darwin_root() {
    platform::SystemFacts facts;
    facts.system_name = "Darwin";
    facts.effective_uid = 0;
    return facts;
  }

  const platform::Host& host() const { return host_; }
  fs::path root() const { return root_.path(); }
  fs::path at(const std::string& absolute) const { return host_.path(absolute); }
  std::string config() const { return at("/Library/Application Support/Varnholt/collector.yml"); }
  std::string launcher() const { return at("/Library/Varnholt/bin/varnholt"); }
  std::string plist() const { return at("/Library/LaunchDaemons/com.varnholt.agent.plist"); }

  // The mode is set last and replaces the one the file was created with, so the umask has no
  // effect on it. Parent directories are created as needed with default modes.
  void put(const std::string& absolute, const std::string& text, fs::perms mode) {
    fs::path path = at(absolute);
    fs::create_directories(path.parent_path());
    write_file(path, text);
    fs::permissions(path, mode);
  }

  // Both paths go through at(), so the state and spool files named here belong to this fake root.
  // The extra text is appended after a newline and must be complete top-level YAML lines.
  std::string definition_yaml(const std::string& extra = "") const {
    return "api_host: localhost\napi_port: 8443\ndevice_id: mac-01\n"
           "credential_source: macos_system_keychain\naccess_proxy_required: false\n"
           "keychain_service: com.varnholt.collector.v2\n"
           "response_state_path: " +
           at("/Library/Application Support/Varnholt/response/pf-state.json").string() +
           "\nspool_path: " +
           at("/Library/Application Support/Varnholt/varnholt-agent-spool.db").string() + "\n" +
           extra;
  }

  void install() {
    for (const char* tool : {"launchctl", "codesign", "pkgutil"}) {
      // The tool name is turned into a std::string because == on two const char* would compare
      // addresses, not text.
      std::string target = std::string(tool) == "launchctl" ? "/bin/launchctl"
                           : std::string(tool) == "codesign" ? "/usr/bin/codesign"
                                                             : "/usr/sbin/pkgutil";
      put(target, read_all(fs::path(VARNHOLT_SOURCE_DIR) / "tests/fakes" / tool), fs::perms(0755));
    }
    put("/var/fake-tools/receipts", "com.varnholt.agent\n", fs::perms(0644));
    // The script finds the root from its own location: three levels up from Library/Varnholt/bin.
    // Each run appends its arguments, joined by spaces, as one line in calls, then exits with the
    // number in status, or 0 while that file does not exist.
    put("/Library/Varnholt/bin/varnholt",
        "#!/bin/sh\n"
        "d=\"$(cd \"$(dirname \"$0\")/../../..\" && pwd)/var/fake-launcher\"\n"
        "mkdir -p \"$d\"\n"
        "echo \"$*\" >> \"$d/calls\"\n"
        "exit $(cat \"$d/status\" 2>/dev/null || echo 0)\n",
        fs::perms(0755));
    put("/Library/Varnholt/bin/varnholt-runtime", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    put("/Library/Application Support/Varnholt/collector.yml", definition_yaml(), fs::perms(0600));
    put("/Library/Application Support/Varnholt/collector.default.yml", "api_host: localhost\n",
        fs::perms(0644));
    put("/Library/Application Support/Varnholt/agents.yml", "agents: []\n", fs::perms(0644));
    // launcher() and config() give paths under the temporary root, while the label and log path
    // inside the plist stay fixed.
    put("/Library/LaunchDaemons/com.varnholt.agent.plist", xml_plist(launcher(), config()),
        fs::perms(0644));
    // The rule files share one placeholder line, so they stand for presence and mode, not for
    // usable rules.
    for (const char* rule :
         {"credential_dumping.yml", "edge_sensitive_path_scan.yml", "encoded_powershell.yml",
          "phishing_email.yml", "privilege_grant.yml", "run_key_persistence.yml",
          "santa_denied_execution.yml", "santa_gatekeeper_override.yml", "santa_xprotect.yml",
          "suspicious_process_tree.yml"}) {
      put(std::string("/Library/Varnholt/rules/") + rule, "title: x\n", fs::perms(0644));
    }
    put("/Library/Varnholt/installer/account-server.default.json", "{}", fs::perms(0644));
    put("/Applications/Varnholt.app/Contents/Info.plist", "<plist/>", fs::perms(0644));
    put("/Applications/Varnholt.app/Contents/MacOS/Varnholt", "bin", fs::perms(0755));
    put("/var/log/varnholt-agent.log", "log\n", fs::perms(0644));
    put("/Library/Application Support/Varnholt/varnholt-agent-spool.db", "spool", fs::perms(0600));
  }

  // One line per launchctl call, e.g. "print system/com.varnholt.agent".
  std::string launchctl_calls() const { return read_all(at("/var/fake-launchctl/calls")); }
  std::string launcher_calls() const { return read_all(at("/var/fake-launcher/calls")); }
  std::string tool_calls() const { return read_all(at("/var/fake-tools/calls")); }
  void set_launchctl(const std::string& file, const std::string& text) {
    put("/var/fake-launchctl/" + file, text, fs::perms(0644));
  }
  // Applies to each later launcher run until it is set again. The shell strips the newline, and an
  // exit status only carries 0 to 255.
  void set_launcher_status(int status) {
    put("/var/fake-launcher/status", std::to_string(status) + "\n", fs::perms(0644));
  }
  // A substring search, so a longer label that starts with com.varnholt.agent would count as
  // loaded too.
  bool loaded() const {
    return read_all(at("/var/fake-launchctl/loaded")).find("com.varnholt.agent") != std::string::npos;
  }

 private:
  // Must stay declared before host_: members are initialised in this order, and host_ is built
  // from the path of root_.
  TempDir root_;
  platform::RootedHost host_;
};

}  // namespace varnholt::macos::testing
