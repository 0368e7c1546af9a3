/*
 * Turns one launcher command line into a call on the appliance lifecycle or a launchd service, and
 * the result into text on standard output. run_appliance_launcher parses the arguments,
 * run_command picks a branch by command name, and launch_config or connector_service translates
 * the parsed options into configuration structs. Output and the notice collect in buffers that are
 * printed only after the command returns; serve is the exception and writes directly, because it
 * blocks until a signal. Failures travel as exceptions to run_appliance_launcher, which turns them
 * into exit statuses.
 */
#include "cli/appliance_launcher.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "appliance/data/database.h"
#include "appliance/data/secrets.h"
#include "appliance/http/runtime.h"
#include "appliance/http/tunnel_config.h"
#include "appliance/identity/principal.h"
#include "appliance/operations/appliance_lifecycle.h"
#include "appliance/operations/connector_service.h"
#include "appliance/operations/launchd_service.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command_line.h"
#include "cli/standalone_commands.h"
#include "net/server.h"
#include "platform/host.h"

namespace varnholt::cli {

namespace {

// A launcher command whose operation is not part of this build yet.
class LauncherCommandUnavailable : public Error {
 public:
  using Error::Error;
};

// Sorted keys make the line independent of the order in which a branch filled its object.
void print_line(std::ostream& out, const Json& value) {
  out << spaced_ascii_json(with_sorted_keys(value)) << '\n';
}

// --rules left at "rules" with no ./rules: the system-wide rules when they
// exist, else those installed with the program.
std::string launcher_rules_directory(const std::string& given) {
  // With an error code the filesystem calls do not throw: a path that cannot be examined counts as
  // absent and leads to the next choice.
  std::error_code ec;
  // Only the exact text "rules" has fallbacks. Another missing path, even "./rules", is returned
  // unchanged, so a mistyped directory is not silently replaced by the system-wide rules.
  if (given == "rules" && !std::filesystem::exists(given, ec)) {
    if (std::filesystem::is_directory("/Library/Varnholt/rules", ec))
      return "/Library/Varnholt/rules";
    return standalone_rules_directory(given).string();
  }
  return given;
}

// Shared by serve, the service commands, preflight and diagnostics. `managed` affects nothing but
// the environment fallback for the base domain. Fields a command has no option for keep the
// struct's defaults.
appliance::ApplianceLaunchConfig launch_config(const ParsedCommand& command, bool managed) {
  appliance::ApplianceLaunchConfig config;
  config.root = command.text("root");
  config.rules_directory = launcher_rules_directory(command.text("rules"));
  config.admin_origin = command.text("admin-origin");
  config.rp_id = command.text("rp-id");
  config.host = command.text("host");
  config.ingress_mode = command.text("ingress-mode");
  config.port = command.integer("port");
  // Relative paths are resolved against the current directory now, so later use does not depend on
  // it. absolute() does not check that the file exists.
  config.tls_certificate = std::filesystem::absolute(command.text("tls-certificate")).string();
  config.tls_private_key = std::filesystem::absolute(command.text("tls-private-key")).string();
  config.network_base_domain = command.optional_text("network-base-domain");
  // A managed service carries its base domain as an argument and never
  // takes it from whatever environment launchd happens to give it.
  if (!config.network_base_domain && !managed) {
    // The argument wins over the variable. launchd_service passes managed as false, so
    // service-install does consult the environment of the shell it is run from.
    if (const char* value = std::getenv("VARNHOLT_NETWORK_BASE_DOMAIN")) {
      config.network_base_domain = std::string(value);
    }
  }
  const std::string name = command.command();
  // The prefix must stand at the start: "service-status" matches, "connector-service-status" does
  // not. Commands outside this set, such as preflight, never ask the parser for the worker
  // options.
  if (name == "serve" || name.starts_with("service-")) {
    const std::string interval = command.text("worker-interval-seconds");
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a stale value would reject a good
    // number.
    errno = 0;
    double seconds = std::strtod(interval.c_str(), &end);
    // The whole text must be consumed: "2.5" leaves end at the terminator, "2.5s" leaves it at "s"
    // and fails, and "1e999" fails through errno. The empty text needs its own test, because there
    // end already points at the terminator.
    if (interval.empty() || *end != '\0' || errno != 0) {
      throw ValueError("worker interval seconds must be a number");
    }
    config.worker_interval_seconds = seconds;
    config.bootstrap_ttl_seconds = command.integer("bootstrap-ttl-seconds");
    config.backup_retention_count = command.integer("backup-retention-count");
  }
  return config;
}

// The runtime composition behind the lifecycle's interface.
class ComposedStandaloneRuntime : public appliance::ComposedRuntime {
 public:
  // Takes sole ownership, so the runtime lives exactly as long as this wrapper.
  explicit ComposedStandaloneRuntime(std::unique_ptr<appliance::StandaloneRuntime> runtime)
      : runtime_(std::move(runtime)) {}
  void close() override { runtime_->close(); }
  // Gives run_serve the concrete runtime, which the ComposedRuntime interface does not show. The
  // reference must not outlive the wrapper.
  appliance::StandaloneRuntime& runtime() { return *runtime_; }

 private:
  std::unique_ptr<appliance::StandaloneRuntime> runtime_;
};

// Passed as a callback to the lifecycle and to the launchd service, which fill in the request.
// run_serve casts the result back to ComposedStandaloneRuntime without a check, so the type
// returned here and that cast must change together.
std::unique_ptr<appliance::ComposedRuntime> compose(
    const appliance::RuntimeCompositionRequest& request) {
  appliance::StandaloneRuntimeConfig config;
  config.settings = request.settings;
  config.rules_directory = request.rules_directory;
  config.secret_directory = request.secret_directory;
  config.admin_origin = request.admin_origin;
  config.rp_id = request.rp_id;
  config.worker_interval_seconds = request.worker_interval_seconds;
  return std::make_unique<ComposedStandaloneRuntime>(appliance::build_standalone_runtime(config));
}

// Prepares the runtime, reports it, serves until SIGINT or SIGTERM, then shuts down and returns 0.
// Every way out after preparation passes through close().
int run_serve(const ParsedCommand& command) {
  const bool managed = command.flag("managed-service");
  appliance::StandaloneApplianceLifecycle lifecycle(launch_config(command, managed), compose);

  // Blocked before any thread starts, so only the wait below takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask. A signal that arrives during preparation stays pending and is
  // taken by sigwait later, so it ends the server right after its start instead of cutting the
  // preparation short.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  appliance::PreparedAppliance prepared =
      lifecycle.prepare_runtime(std::nullopt, !managed, managed);
  auto& runtime = static_cast<ComposedStandaloneRuntime&>(*prepared.runtime).runtime();
  try {
    // Written and flushed at once, past run_command's buffer: the process now blocks for as long
    // as it serves, and a reader of the pipe would otherwise wait for the report until the end.
    print_line(std::cout, prepared.report.to_json());
    std::cout << std::flush;
    // Standard error keeps the token out of the JSON that a caller reads from standard output.
    if (prepared.bootstrap_token) {
      std::cerr << "Varnholt first-administrator bootstrap token (expires in "
                << lifecycle.config().bootstrap_ttl_seconds << " seconds):\n"
                << *prepared.bootstrap_token << std::endl;
    }
    net::HttpsServer::Options options;
    options.certificate_file = lifecycle.config().tls_certificate;
    options.private_key_file = lifecycle.config().tls_private_key;
    options.host = lifecycle.config().host;
    options.port = static_cast<uint16_t>(lifecycle.config().port);
    options.io_threads = 1;
    options.worker_threads = 4;
    options.bulk_threads = 16;
    net::HttpsServer server(options);
    // Installed before start(), so the application is in place when the first request arrives.
    runtime.app().install(server);
    server.start();
    int received = 0;
    // Which signal came is not examined, since both mean the same orderly stop.
    sigwait(&signals, &received);
    server.stop();
  } catch (...) {
    // The server is local to the try block and is already destroyed here, so the runtime is closed
    // only after its user is gone. The rethrow leaves the choice of exit status to
    // run_appliance_launcher.
    prepared.runtime->close();
    throw;
  }
  prepared.runtime->close();
  return 0;
}

// Builds a new service object for each command; the composer is the same one that serve uses.
appliance::StandaloneLaunchdService launchd_service(const ParsedCommand& command) {
  appliance::StandaloneLaunchdService::Options options;
  options.plist_path = platform::host().path(appliance::kLaunchdPlist);
  options.composer = compose;
  return appliance::StandaloneLaunchdService(launch_config(command, false), std::move(options));
}

// The connector has its own configuration and does not go through launch_config, so neither the
// rules fallback nor the environment variable applies to it.
appliance::TunnelConnectorLaunchdService connector_service(const ParsedCommand& command) {
  appliance::ConnectorLaunchConfig config;
  config.binary = appliance::absolute_operator_path(command.text("binary"));
  config.binary_sha256 = command.text("binary-sha256");
  config.config_file = appliance::absolute_operator_path(command.text("config"));
  config.stdout_log = appliance::absolute_operator_path(command.text("stdout-log"));
  config.stderr_log = appliance::absolute_operator_path(command.text("stderr-log"));
  appliance::TunnelConnectorLaunchdService::Options options;
  options.plist_path = platform::host().path(appliance::kConnectorPlist);
  return appliance::TunnelConnectorLaunchdService(std::move(config), std::move(options));
}

// `notice` is printed on standard error after the output, once the command
// has succeeded.
int run_command(const ParsedCommand& command, std::ostream& out, std::string& notice) {
  // Each branch returns 0 on success, and failures leave as exceptions. serve uses neither `out`
  // nor `notice`.
  const std::string& name = command.command();
  if (name == "serve") return run_serve(command);
  if (name == "service-install") {
    appliance::StandaloneLaunchdService service = launchd_service(command);
    appliance::LaunchdInstallResult result = service.install();
    print_line(out, result.to_json());
    // Without a token the notice stays empty and nothing extra is printed. launch_config runs
    // again only to read the lifetime, which comes from the same option as the one the service
    // got.
    if (result.bootstrap_token) {
      // The token exists only in this message, shown after the result.
      notice = "Varnholt first-administrator bootstrap token (expires in " +
               std::to_string(launch_config(command, false).bootstrap_ttl_seconds) +
               " seconds):\n" + *result.bootstrap_token + "\n";
    }
    return 0;
  }
  if (name == "service-status") {
    print_line(out, launchd_service(command).status().to_json());
    return 0;
  }
  if (name == "service-uninstall") {
    print_line(out, launchd_service(command).uninstall().to_json());
    return 0;
  }
  if (name == "connector-service-install") {
    print_line(out, connector_service(command).install().to_json());
    return 0;
  }
  if (name == "connector-service-status") {
    print_line(out, connector_service(command).status().to_json());
    return 0;
  }
  if (name == "connector-service-uninstall") {
    print_line(out, connector_service(command).uninstall().to_json());
    return 0;
  }
  if (name == "tunnel-config") {
    // Printed as rendered, without print_line, because this output is a configuration file and not
    // a line of JSON.
    out << appliance::render_tunnel_config(
        command.text("database"), command.text("admin-origin"), command.text("network-base-domain"),
        command.integer("port"), command.text("tunnel-id"), command.text("credentials-file"),
        command.optional_text("ca-pool"));
    return 0;
  }
  if (name == "preflight") {
    appliance::StandaloneApplianceLifecycle lifecycle(launch_config(command, false));
    auto [schema, tls] = lifecycle.preflight();
    Json tls_json = Json::object();
    tls_json["hostname"] = tls.hostname;
    tls_json["certificate_subject"] = tls.certificate_subject;
    tls_json["not_before"] = tls.not_before.iso_text();
    tls_json["not_after"] = tls.not_after.iso_text();
    tls_json["key_algorithm"] = tls.key_algorithm;
    tls_json["identity_valid"] = tls.identity_valid;
    tls_json["browser_trust_verified"] = tls.browser_trust_verified;
    print_line(out, Json{{"schema", schema.to_json()}, {"tls", tls_json}});
    return 0;
  }
  if (name == "diagnostics") {
    appliance::ApplianceLaunchConfig config = launch_config(command, false);
    // launch_config reads this option only for serve and the service commands, so it is filled in
    // here.
    config.backup_retention_count = command.integer("backup-retention-count");
    appliance::StandaloneApplianceLifecycle lifecycle(config);
    print_line(out, lifecycle.health());
    return 0;
  }
  if (name == "rollback") {
    // Only the root is set, without launch_config, which would ask the parser for options such as
    // the rules and the TLS files.
    appliance::ApplianceLaunchConfig config;
    config.root = command.text("root");
    appliance::StandaloneApplianceLifecycle lifecycle(config);
    appliance::RestoreResult result = lifecycle.rollback_upgrade(command.text("file"));
    print_line(out, Json{{"backup_id", result.backup_id},
                         {"restored_at", result.restored_at.iso_text()},
                         {"schema_versions", result.schema_versions}});
    return 0;
  }
  // Reached by a name that the parser accepts but no branch above handles. It counts as a handled
  // error and so ends with status 3.
  throw LauncherCommandUnavailable("the " + name + " command is not available in this build");
}

// Separates status 3 from status 1. The casts also match derived classes; an error type that is
// missing here is reported as unexpected.
bool is_launcher_handled_error(const std::exception& error) {
  return dynamic_cast<const appliance::AppliancePreflightError*>(&error) ||
         dynamic_cast<const appliance::StandaloneLaunchdError*>(&error) ||
         dynamic_cast<const appliance::ConnectorLaunchdError*>(&error) ||
         dynamic_cast<const LauncherCommandUnavailable*>(&error) ||
         dynamic_cast<const ValueError*>(&error) || dynamic_cast<const OsError*>(&error) ||
         is_standalone_handled_error(error);
}

}  // namespace

// No std::exception leaves this function. When the parser itself ends the run, its own status is
// kept, and its text goes to standard output for status 0 and to standard error otherwise.
int run_appliance_launcher(const std::vector<std::string>& arguments) {
  try {
    ParsedCommand command = parse_appliance_launcher_command_line(arguments);
    // Held until the command succeeds, so a failure prints nothing on
    // standard output (serve prints its own report before serving).
    std::ostringstream out;
    std::string notice;
    int status = run_command(command, out, notice);
    // Flushed before the notice is written, so that on a terminal the token follows the result.
    std::cout << out.str() << std::flush;
    std::cerr << notice << std::flush;
    return status;
  } catch (const CommandLineExit& exit) {
    (exit.status() == 0 ? std::cout : std::cerr) << exit.text() << std::flush;
    return exit.status();
  } catch (const std::exception& error) {
    if (is_launcher_handled_error(error)) {
      std::cerr << spaced_ascii_json(Json{{"error", error.what()}}) << '\n';
      return 3;
    }
    std::cerr << "varnholt-runtime standalone-appliance: unexpected error: " << error.what()
              << '\n';
    return 1;
  }
}

}  // namespace varnholt::cli
