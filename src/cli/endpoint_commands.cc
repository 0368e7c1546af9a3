/*
 * Carries out the agent commands that enroll, activate, uninstall, inspect and release an
 * endpoint, each printing one JSON result and returning 0. Enrollment is the longest path: it
 * reads a code, installs a new collector definition, claims the code, puts the claimed credentials
 * in the keychain and only then activates. The lifecycle commands and that last step share
 * lifecycle_for, which settles the config path and the expected file owner. Failures leave as
 * exceptions, and is_endpoint_handled_error tells the dispatcher which of them are ordinary
 * errors.
 */
#include "cli/endpoint_commands.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "collector/credentials.h"
#include "collector/definition.h"
#include "collector/enrollment.h"
#include "macos/account_enrollment.h"
#include "macos/lifecycle.h"
#include "platform/host.h"
#include "platform/test_seams.h"

namespace varnholt::cli {
namespace {

void print_json(std::ostream& out, const Json& value) {
  out << indented_json(value) << '\n';
}

// Root owns every installed file. End-to-end tests of the built binary run
// as an ordinary user over a fake root; only builds with test seams let them
// name that user instead.
uid_t expected_package_owner() {
  if (auto value = platform::test_seam("VARNHOLT_TEST_PACKAGE_OWNER")) {
    uid_t owner = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), owner);
    // The whole value must parse: "501" gives 501, while "501x" stops early and, like an empty
    // value, falls through to root.
    if (error == std::errc() && end == value->data() + value->size()) return owner;
  }
  return 0;
}

// Only the exact default path is mapped through the host; any other text is used as given.
// Enrollment passes an already resolved path through here again, which leaves it unchanged.
std::string resolved_config(const std::string& config_path) {
  return config_path == macos::kDefaultCollectorConfigPath ? platform::host().path(config_path)
                                                           : config_path;
}

macos::MacOSEndpointLifecycle lifecycle_for(std::string config_path) {
  const platform::Host& host = platform::host();
  config_path = resolved_config(config_path);
  macos::MacOSEndpointLifecycle::Options options;
  options.host = &host;
  options.expected_owner = expected_package_owner();
  return macos::MacOSEndpointLifecycle(macos::MacOSEndpointPaths::installed(host, config_path),
                                       options);
}

// One line of at most 129 characters, surrounding whitespace removed.
std::string read_code_line(int fd) {
  // Reading one byte at a time leaves whatever follows the line feed unread in the descriptor. End
  // of input or a read error ends the line just as a line feed does, so the result can be empty.
  std::string line;
  char c = 0;
  while (line.size() < 129) {
    ssize_t got = ::read(fd, &c, 1);
    // A signal must not cut the code short.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
    line.push_back(c);
  }
  std::string code(trim(line));
  // The trimmed copy is taken before the raw line is wiped; wiping the returned copy falls to the
  // caller.
  secure_wipe(line);
  return code;
}

// Asks on the terminal with echo off, so the code never shows on screen.
std::string prompt_for_code() {
  // Opening the terminal directly keeps the prompt out of standard output, which carries the JSON
  // result, and works when standard input is redirected.
  FileDescriptor tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) throw OsError::from_errno(errno, "/dev/tty");
  const char prompt[] = "Standalone enrollment code: ";
  if (::write(tty.get(), prompt, sizeof prompt - 1) < 0)
    throw OsError::from_errno(errno, "/dev/tty");
  termios saved{};
  // Records whether `saved` holds real settings; if not, the zeroed structure must never be
  // applied to the terminal.
  bool restore = ::tcgetattr(tty.get(), &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
  }
  std::string code = read_code_line(tty.get());
  // The flush also drops unread input: of a 200-character line, 129 are read and the rest is
  // discarded instead of reaching the next reader of the terminal.
  if (restore) ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
  if (::write(tty.get(), "\n", 1) < 0) {
    // The line feed only tidies the terminal.
  }
  return code;
}

}  // namespace

int run_agent_enroll(const ParsedCommand& command, std::ostream& out) {
  const platform::Host& host = platform::host();
  const std::string config = resolved_config(command.text("config"));
  collector::CollectorDefinition current = collector::load_collector_definition(config);
  collector::CollectorDefinition enrolled = collector::standalone_collector_definition(
      current, command.text("api-host"), command.integer("api-port"), command.text("device-id"));
  collector::MacOSSystemKeychain keychain(enrolled.keychain_service, host);
  // Checked before the code is read, so a throw here leaves the config file untouched and no code
  // claimed.
  keychain.require_initial_empty();

  std::string code = command.flag("token-stdin") ? read_code_line(STDIN_FILENO) : prompt_for_code();
  // Written before the claim, so a claim that throws leaves the new definition installed.
  collector::install_collector_definition(config, enrolled);
  collector::StandaloneEndpointEnrollmentClient client(enrolled.api_host, enrolled.api_port);
  collector::EndpointEnrollmentResult claimed;
  // A throw would skip the wipe after this block, so the handler wipes the code too and passes the
  // error on unchanged.
  try {
    claimed = client.claim(code, enrolled.device_id, command.text("display-name"));
  } catch (...) {
    secure_wipe(code);
    throw;
  }
  secure_wipe(code);
  // At this point the code is claimed but the credentials exist only in this process.
  platform::crash_point("enrollment-claimed");

  try {
    collector::CollectorSecrets secrets = collector::credentials_from_enrollment(claimed);
    keychain.store_initial(secrets.credential_id, secrets.credential_secret);
  } catch (const std::exception&) {
    secure_wipe(claimed.credential_secret);
    // Replaces the cause with what the operator needs: the claimed device's id, so that it can be
    // revoked.
    throw collector::EndpointEnrollmentError(
        "local credential provisioning failed; revoke device " + claimed.device_id +
        " before retry");
  }
  secure_wipe(claimed.credential_secret);

  macos::MacOSEndpointActivationResult activation;
  try {
    // By now the credentials are stored, and agent-activate makes this same call, so a retry needs
    // no second claim.
    activation = lifecycle_for(config).activate();
  } catch (const std::exception&) {
    throw collector::EndpointEnrollmentError(
        "credentials were stored but endpoint activation failed; fix the local issue and run "
        "agent-activate without claiming a new code");
  }
  Json summary = Json::object();
  summary["device_id"] = claimed.device_id;
  summary["expires_at"] = claimed.expires_at.plain_text();
  summary["configured_host"] = enrolled.api_host;
  summary["configured_port"] = enrolled.api_port;
  // Literally true, because a failed store has already thrown.
  summary["credentials_stored"] = true;
  summary["first_check_in_verified"] = activation.first_check_in_verified;
  summary["launch_daemon_loaded"] = activation.launch_daemon_loaded;
  print_json(out, summary);
  return 0;
}

int run_agent_activate(const ParsedCommand& command, std::ostream& out) {
  print_json(out, lifecycle_for(command.text("config")).activate().to_json());
  return 0;
}

// The confirmation text is handed on as typed; nothing here compares it.
int run_agent_uninstall(const ParsedCommand& command, std::ostream& out) {
  auto result = lifecycle_for(command.text("config"))
                    .uninstall(command.text("confirm"), command.flag("delete-spool"),
                               command.flag("delete-logs"));
  print_json(out, result.to_json());
  return 0;
}

// Works on the default config path, since this command reads no options.
int run_agent_containment_status(const ParsedCommand&, std::ostream& out) {
  print_json(out, lifecycle_for(macos::kDefaultCollectorConfigPath).containment_status().to_json());
  return 0;
}

int run_agent_containment_release(const ParsedCommand& command, std::ostream& out) {
  print_json(out, lifecycle_for(macos::kDefaultCollectorConfigPath)
                      .release_containment(command.text("confirm"))
                      .to_json());
  return 0;
}

// The last branch serves agent-finish-account-enrollment without testing for it, so a further name
// routed here by the dispatcher needs its own branch or it would run finish_activation.
int run_account_command(const ParsedCommand& command, std::ostream& out) {
  const std::string& name = command.command();
  Json result;
  try {
    macos::MacAccountEnrollment::Options options;
    options.host = &platform::host();
    options.expected_owner = expected_package_owner();
    macos::MacAccountEnrollment enrollment(options);
    if (name == "agent-configure-account-server") {
      result = enrollment.configure_server(command.text("api-host"), command.integer("api-port"))
                   .to_json();
    } else if (name == "agent-provision-account-server") {
      result = macos::MacInstallerProvisioning(enrollment).provision();
    } else if (name == "agent-enroll-app") {
      result = enrollment
                   .enroll(command.integer("request-uid"), command.text("request-sha256"),
                           Timestamp::now_utc())
                   .to_json();
    } else {
      result = enrollment.finish_activation(command.integer("request-uid")).to_json();
    }
  } catch (const macos::MacAccountError&) {
    // This handler has to precede the general one, which would replace the error's own message.
    throw;
  } catch (const std::exception&) {
    // Inner failures may name paths, accounts or peers: none reaches the
    // console of a command that handles a user's grant.
    throw macos::MacAccountError(
        "account enrollment could not finish; no secret details were printed");
  }
  print_json(out, result);
  return 0;
}

// An error type matched neither here nor in the dispatcher's other checks is reported as
// unexpected, with status 1 instead of 3.
bool is_endpoint_handled_error(const std::exception& error) {
  return dynamic_cast<const macos::MacAccountError*>(&error) != nullptr ||
         dynamic_cast<const macos::MacOSEndpointLifecycleError*>(&error) != nullptr ||
         dynamic_cast<const collector::EndpointEnrollmentError*>(&error) != nullptr;
}

}  // namespace varnholt::cli
