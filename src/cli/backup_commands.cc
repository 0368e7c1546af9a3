#include "cli/backup_commands.h"

#include <filesystem>
#include <iostream>
#include <ostream>

#include "appliance/data/database.h"
#include "appliance/data/secrets.h"
#include "appliance/data/settings.h"
#include "appliance/operations/backup_service.h"
#include "appliance/operations/diagnostics.h"
#include "base/interrupt.h"
#include "base/json.h"

namespace varnholt::cli {

namespace {

// Nothing is created here but the backup directory: the secrets must
// already exist (a new key could never read an old backup) and the
// database is opened as it is, never migrated.
struct BackupServices {
  explicit BackupServices(const ParsedCommand& command)
      : database(command.text("database"), appliance::StandaloneSettings().busy_timeout_ms),
        secrets(
            appliance::StandaloneSecretBundle::load_existing(command.text("secrets-directory"))),
        service(database, secrets, command.text("backup-directory"),
                command.integer("retention-count")) {}

  appliance::StandaloneDatabase database;
  const appliance::StandaloneSecretBundle secrets;
  const appliance::StandaloneBackupService service;
};

Json run_backup_operation(const ParsedCommand& command) {
  const BackupServices services(command);
  const appliance::StandaloneBackupService& service = services.service;
  const std::string& name = command.command();
  if (name == "standalone backup create") {
    return service.create_backup(command.optional_text("tenant-id")).to_json();
  }
  if (name == "standalone backup list") {
    Json result = Json::array();
    for (const auto& entry : service.inventory(command.integer("limit"))) {
      result.push_back(entry.to_json());
    }
    return result;
  }
  if (name == "standalone backup verify")
    return service.verify_backup(command.text("file")).to_json();
  if (name == "standalone backup restore") {
    return service.restore_backup(command.text("file")).to_json();
  }
  Json result = Json::object();
  result["removed"] = service.prune(command.integer("retention-count")).size();
  return result;
}

}  // namespace

int run_standalone_backup(const ParsedCommand& command, std::ostream& out) {
  // Ctrl-C or SIGTERM part-way would otherwise leave a plaintext copy of the
  // database in the backup directory and the history row at "started". The
  // operation stops at its next step instead, its temporary files go with
  // the unwinding, a failed creation is recorded, and the process then ends
  // by the same signal. An operation that completed before it noticed the
  // signal reports its result: what it did stands.
  InterruptGuard interrupts;
  Json result;
  try {
    result = run_backup_operation(command);
  } catch (const std::exception&) {
    if (interrupts.received() == 0) throw;
    std::cerr << spaced_ascii_json(Json{{"error", "backup operation was interrupted"}}) << '\n';
    interrupts.reraise();
    throw;
  }
  out << indented_json(result) << '\n';
  return 0;
}

int run_standalone_diagnostics(const ParsedCommand& command, std::ostream& out) {
  const BackupServices services(command);
  const appliance::StandaloneDiagnosticsService diagnostics(services.database, services.service);
  out << indented_json(diagnostics.collect().to_json()) << '\n';
  return 0;
}

}  // namespace varnholt::cli
