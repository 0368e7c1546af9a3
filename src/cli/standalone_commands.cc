/*
 * Composes the appliance for the serve and token commands; the owner commands open just the
 * secrets, database and audit log they need. standalone_runtime_config merges environment and
 * command line into one configuration, from which the runtime is built, and whoever builds a
 * runtime closes it on success and on error alike. Serving blocks its stop signals, starts the
 * HTTPS server over the runtime's app, waits for a signal, then stops the server before closing
 * the runtime. Failures leave as exceptions, and is_standalone_handled_error picks out the kinds
 * to report.
 */
#include "cli/standalone_commands.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <system_error>

#include "appliance/data/database.h"
#include "appliance/data/operation_lock.h"
#include "appliance/data/secrets.h"
#include "appliance/data/settings.h"
#include "appliance/http/ingress.h"
#include "appliance/http/runtime.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/principal.h"
#include "appliance/operations/owner_setup.h"
#include "base/error.h"
#include "net/server.h"

namespace varnholt::cli {

namespace {

// Reported like any handled error, so nobody mistakes a missing service for
// success.
class ServiceUnavailableError : public Error {
 public:
  using Error::Error;
};

std::filesystem::path program_directory() {
  std::error_code ec;
  // The error_code form returns an error instead of throwing, so a system without /proc gets an
  // empty path here.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

// The packaged rules: <prefix>/share/varnholt/rules beside an installed
// program's <prefix>/bin; a program run from its build tree uses the rules of
// the tree it was built from.
std::filesystem::path installed_rules_directory() {
  std::error_code ec;
  auto beside = program_directory().parent_path() / VARNHOLT_INSTALLED_RULES_RELATIVE;
  if (std::filesystem::is_directory(beside, ec)) return beside;
  return VARNHOLT_SOURCE_RULES_DIRECTORY;
}

}  // namespace

std::filesystem::path standalone_rules_directory(const std::string& given) {
  std::error_code ec;
  // A path that exists in the working directory wins over the installed rules. Any other value is
  // returned unchanged even if it does not exist, so a mistyped path is not quietly replaced.
  if (given == "rules" && !std::filesystem::exists(given, ec)) return installed_rules_directory();
  return given;
}

appliance::StandaloneRuntimeConfig standalone_runtime_config(const ParsedCommand& command,
                                                             const std::string& ingress_mode,
                                                             const std::string& host) {
  appliance::validate_ingress_listener(ingress_mode, host);
  appliance::StandaloneRuntimeConfig config;
  config.rules_directory = standalone_rules_directory(command.text("rules"));
  // The environment is read first and the two command line values are laid over it, so the command
  // line wins for the database path and ingress mode.
  config.settings = appliance::StandaloneSettings::from_environment();
  config.settings.database_path = command.text("database");
  config.settings.ingress_mode = ingress_mode;
  config.secret_directory = command.text("secrets-directory");
  config.admin_origin = command.text("admin-origin");
  config.rp_id = command.text("rp-id");
  return config;
}

int run_standalone_serve(const ParsedCommand& command, std::ostream&) {
  const std::string host = command.text("host");
  const int64_t port = command.integer("port");
  // Checked at full width, before the cast to 16 bits below: there 65536 would turn into 0 and -1
  // into 65535.
  if (port < 0 || port > 65535) throw ValueError("port must be between 0 and 65535");
  appliance::StandaloneRuntimeConfig config =
      standalone_runtime_config(command, command.text("ingress-mode"), host);

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signal is taken only by the wait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto runtime = appliance::build_standalone_runtime(config);
  try {
    net::HttpsServer::Options options;
    options.certificate_file = command.text("tls-certificate");
    options.private_key_file = command.text("tls-private-key");
    options.host = host;
    options.port = static_cast<uint16_t>(port);
    options.io_threads = 1;
    options.worker_threads = 4;
    // Collector writes overlap on these and share their commits. Each
    // request waits on the writer twice (authentication, then its batch),
    // so 16 made groups of about 8 units under a burst from 200 collectors;
    // 64 make groups of about 30, for a quarter more events per second.
    options.bulk_threads = 64;
    // The server lives inside the try block, so it is destroyed before either call to
    // runtime->close(), including when install or start throws.
    net::HttpsServer server(options);
    runtime->app().install(server);
    server.start();
    // Goes to the error stream with the port the server reports, which can differ from the option
    // when port 0 was asked for.
    std::cerr << "varnholt standalone appliance listening on https://" << host << ":"
              << server.port() << std::endl;
    int received = 0;
    // Which of the two signals arrived makes no difference: both lead to the same orderly stop.
    sigwait(&signals, &received);
    server.stop();
  } catch (...) {
    runtime->close();
    throw;
  }
  runtime->close();
  return 0;
}

int run_standalone_bootstrap_token(const ParsedCommand& command, std::ostream& out) {
  // This command starts no listener. The mode and loopback host are there to satisfy the listener
  // check in standalone_runtime_config.
  appliance::StandaloneRuntimeConfig config =
      standalone_runtime_config(command, "direct", "127.0.0.1");
  auto runtime = appliance::build_standalone_runtime(config);
  try {
    if (!runtime->identity()) {
      throw ServiceUnavailableError("the human identity service is not available in this build");
    }
    std::string token = runtime->identity()->issue_bootstrap_token(Timestamp::now_utc());
    out << token << '\n';
  } catch (...) {
    runtime->close();
    throw;
  }
  runtime->close();
  return 0;
}

int run_standalone_owner(const ParsedCommand& command, std::ostream& out) {
  // Made absolute so that a bare file name has a parent to check: "a.db" alone has an empty parent
  // path, while its absolute form has the working directory.
  const std::string database_path = std::filesystem::absolute(command.text("database")).string();
  const std::string secrets_directory =
      std::filesystem::absolute(command.text("secrets-directory")).string();
  // Both are checked before anything in them is opened.
  appliance::require_operator_directory(
      std::filesystem::path(database_path).parent_path().string());
  appliance::require_operator_directory(secrets_directory);
  const appliance::StandaloneSecretBundle secrets =
      appliance::StandaloneSecretBundle::load_existing(secrets_directory);
  // Default settings, not those of the environment; only the busy timeout is taken from them.
  const appliance::StandaloneSettings defaults;
  appliance::StandaloneDatabase database(database_path, defaults.busy_timeout_ms);
  const appliance::StandaloneAuditLog audit(database, secrets.audit_key().view());
  const appliance::PlatformOwnerSetup setup(database, audit);
  Json result;
  // Every command name other than the status one leads to designate, which changes state, so a new
  // owner subcommand needs its own branch here.
  if (command.command() == "standalone owner status") {
    result = setup.status().to_json();
  } else {
    result = setup.designate(command.text("tenant-id"), command.text("user-id"),
                             command.text("confirm"), Timestamp::now_utc());
  }
  out << indented_json(result) << '\n';
  return 0;
}

bool is_standalone_handled_error(const std::exception& error) {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, and it matches
  // derived error types too.
  return dynamic_cast<const ServiceUnavailableError*>(&error) ||
         dynamic_cast<const appliance::DatabaseSecurityError*>(&error) ||
         dynamic_cast<const appliance::SecretProvisioningError*>(&error) ||
         dynamic_cast<const appliance::BackupError*>(&error) ||
         dynamic_cast<const identity::BootstrapError*>(&error) ||
         dynamic_cast<const net::NetError*>(&error);
}

}  // namespace varnholt::cli
