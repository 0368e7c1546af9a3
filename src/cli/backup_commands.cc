#include "cli/backup_commands.h"

#include <filesystem>
#include <ostream>

#include "appliance/data/database.h"
#include "appliance/data/secrets.h"
#include "appliance/data/settings.h"
#include "appliance/operations/backup_service.h"
#include "base/json.h"

namespace varnholt::cli {

int run_standalone_backup(const ParsedCommand& command, std::ostream& out) {
  // Nothing is created here but the backup directory: the secrets must
  // already exist (a new key could never read an old backup) and the
  // database is opened as it is, never migrated.
  const appliance::StandaloneSettings defaults;
  appliance::StandaloneDatabase database(command.text("database"), defaults.busy_timeout_ms);
  const appliance::StandaloneSecretBundle secrets =
      appliance::StandaloneSecretBundle::load_existing(command.text("secrets-directory"));
  const appliance::StandaloneBackupService service(
      database, secrets, command.text("backup-directory"), command.integer("retention-count"));
  const std::string& name = command.command();
  Json result;
  if (name == "standalone backup create") {
    result = service.create_backup(command.optional_text("tenant-id")).to_json();
  } else if (name == "standalone backup list") {
    result = Json::array();
    for (const auto& entry : service.inventory(command.integer("limit"))) {
      result.push_back(entry.to_json());
    }
  } else if (name == "standalone backup verify") {
    result = service.verify_backup(command.text("file")).to_json();
  } else if (name == "standalone backup restore") {
    result = service.restore_backup(command.text("file")).to_json();
  } else {
    result = Json::object();
    result["removed"] = service.prune(command.integer("retention-count")).size();
  }
  out << indented_json(result) << '\n';
  return 0;
}

}  // namespace varnholt::cli
