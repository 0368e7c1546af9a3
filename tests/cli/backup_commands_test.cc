// `standalone backup ...` end to end: the built binary over a real appliance
// database, secrets and backup directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "appliance/data/database.h"
#include "appliance/data/operation_lock.h"
#include "appliance/data/secrets.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "support/run_binary.h"

namespace varnholt {
namespace {

using testing::run_binary;
using testing::TempDir;

// Should be an absolute path: the processes run in a temporary directory, and posix_spawn, used
// further down, does not search PATH.
const std::string kRuntime = VARNHOLT_RUNTIME_BINARY;

// Each test gets a new fixture object and with it an appliance of its own, so backups, history
// rows and locks of one test do not reach another.
class BackupCommandTest : public ::testing::Test {
 protected:
  // Sets up what the backup commands expect to find: a schema, the single tenant that backups are
  // recorded under, and a secrets directory. The secrets must be created here because the commands
  // do not make them. The backup directory is left out on purpose, since the first command creates
  // it.
  BackupCommandTest() {
    appliance::StandaloneDatabase database((dir_ / "appliance.db").string(), 5000);
    database.initialize();
    sqlite::Connection connection = database.connect();
    connection.execute(
        "INSERT INTO tenants VALUES ('tenant-a', 'alpha', 'Alpha', 'active', "
        "'2025-01-01T00:00:00.000000Z')");
    appliance::StandaloneSecretBundle::load_or_create((dir_ / "secrets").string());
  }

  // Runs one backup subcommand to its end with the fixture's paths, which are relative and so
  // depend on the working directory given to run_binary.
  testing::ProcessResult backup(const std::string& sub, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"standalone",
                                     "backup",
                                     sub,
                                     "--database",
                                     "appliance.db",
                                     "--secrets-directory",
                                     "secrets",
                                     "--backup-directory",
                                     "backups"};
    // Extras go last. As the parser lets the last occurrence of an option win, a test could also
    // use them to replace one of the paths above.
    args.insert(args.end(), extra.begin(), extra.end());
    return run_binary(kRuntime, args, dir_.path());
  }

  TempDir dir_;
};

// The steps build on each other: two backups are made, prune drops the older one, and the survivor
// is restored.
TEST_F(BackupCommandTest, CreateListVerifyPruneRestore) {
  auto created = backup("create");
  ASSERT_EQ(created.status, 0) << created.err;
  Json entry = Json::parse(created.out);
  // The output is indented by two spaces, unlike the single line printed by the appliance
  // launcher.
  EXPECT_EQ(created.out.substr(0, 4), "{\n  ");
  const std::string filename = entry["filename"];
  EXPECT_EQ(entry["tenant_id"], "tenant-a");
  EXPECT_EQ(entry["verified"], true);
  // The date takes the first ten characters, as in "2025-01-01", so index 10 is the separator
  // between date and time: a space here, not a "T".
  EXPECT_EQ(entry["created_at"].get<std::string>().substr(10, 1), " ");
  EXPECT_TRUE(entry["created_at"].get<std::string>().ends_with("+00:00"));
  struct stat info;
  ASSERT_EQ(::stat((dir_ / "backups" / filename).c_str(), &info), 0);
  // The artifact must be readable and writable by its owner alone, with no special bits set.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A second backup gives `--limit 1` something to cut off and prune something to remove.
  ASSERT_EQ(backup("create").status, 0);
  auto listed = backup("list", {"--limit", "1"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(Json::parse(listed.out).size(), 1u);

  auto verified = backup("verify", {"--file", filename});
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(Json::parse(verified.out)["backup_id"], entry["backup_id"]);

  // Two backups with a retention of one leave exactly one to remove, and it must be the first one,
  // being older. Both the count and the missing file are checked.
  auto pruned = backup("prune", {"--retention-count", "1"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "{\n  \"removed\": 1\n}\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "backups" / filename));

  // The output of the second create was not kept, so the name of the surviving backup is read from
  // the inventory.
  auto newest = Json::parse(backup("list").out);
  ASSERT_EQ(newest.size(), 1u);
  const std::string kept = newest[0]["filename"];
  {
    // While a runtime holds the lock, restore is refused with status 3.
    appliance::ApplianceOperationLock runtime((dir_ / "appliance.db").string());
    // A shared hold in this process is enough to keep the restore in the other process out. Both
    // sides have to name the same database file for the lock to be the same. It ends with this
    // block, which lets the next restore succeed.
    runtime.acquire_shared();
    auto refused = backup("restore", {"--file", kept});
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.err, "{\"error\": \"standalone runtime must be stopped before restore\"}\n");
    EXPECT_EQ(refused.out, "");
  }
  auto restored = backup("restore", {"--file", kept});
  ASSERT_EQ(restored.status, 0) << restored.err;
  Json result = Json::parse(restored.out);
  EXPECT_EQ(result["backup_id"], newest[0]["backup_id"]);
  // A SHA-256 digest has 32 bytes, hence 64 hexadecimal digits.
  EXPECT_EQ(result["database_sha256"].get<std::string>().size(), 64u);
}

TEST_F(BackupCommandTest, ErrorsAreOneJsonLineWithStatusThree) {
  // The fixture's only tenant is "tenant-a", so any other id must be refused and not produce an
  // empty result.
  auto scoped = backup("create", {"--tenant-id", "other"});
  EXPECT_EQ(scoped.status, 3);
  EXPECT_EQ(scoped.err,
            "{\"error\": \"requested tenant does not match the standalone appliance\"}\n");
  auto missing = backup("verify", {"--file", "nope.vhbackup"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err, "{\"error\": \"backup artifact does not exist\"}\n");
  // Spelled out in full because the helper passes the existing secrets directory. The command has
  // to fail without creating "absent" as a side effect.
  auto no_secrets = run_binary(kRuntime,
                               {"standalone", "backup", "list", "--database", "appliance.db",
                                "--secrets-directory", "absent", "--backup-directory", "backups"},
                               dir_.path());
  EXPECT_EQ(no_secrets.status, 3);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent"));
  // Zero is a valid integer for the parser, so the operation's own range check rejects it with 3.
  // The missing `--file` below is caught while parsing and gives 2.
  auto bad_limit = backup("list", {"--limit", "0"});
  EXPECT_EQ(bad_limit.status, 3);
  EXPECT_EQ(bad_limit.err, "{\"error\": \"backup inventory limit must be between 1 and 1000\"}\n");
  auto usage = backup("verify");
  EXPECT_EQ(usage.status, 2);
}

// Starts `standalone backup ARGS` in `directory`, sends `signal_number`
// after `delay`, and returns how it ended, as run_binary reports it.
testing::ProcessResult signal_after(const std::filesystem::path& directory,
                                    const std::vector<std::string>& arguments, int signal_number,
                                    std::chrono::milliseconds delay) {
  // The capture file sits beside the backup directory, not in it, so it cannot show up in a
  // listing of leftovers. The fixed name means that runs in one directory must follow one another.
  const std::filesystem::path err = directory / "signalled.err";
  // The array only borrows the character data of kRuntime and `arguments`, both of which outlive
  // the spawn. The casts are there because posix_spawn takes pointers to non-const char, and the
  // list must end with a null pointer.
  std::vector<char*> argv{const_cast<char*>(kRuntime.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is discarded, so `out` in the result stays empty.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = 0;
  testing::ProcessResult result;
  // Signalling and waiting happen only after a successful spawn. With pid still 0, kill would
  // signal the test's own process group.
  if (posix_spawn(&pid, kRuntime.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    // If the child ends during the sleep it stays a zombie until waitpid, so its pid cannot be
    // reused and the signal reaches no other process.
    std::this_thread::sleep_for(delay);
    ::kill(pid, signal_number);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    // Follows the shell convention for a process ended by a signal: SIGINT (2) gives 130, SIGTERM
    // (15) gives 143 and SIGKILL (9) gives 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read only after the wait, when the child can write no more.
  result.err = testing::read_all(err);
  std::filesystem::remove(err);
  return result;
}

// A backup stopped by Ctrl-C or SIGTERM at any point leaves no plaintext
// behind and its history row failed; one killed outright leaves its
// workspace, which the next backup command removes.
TEST_F(BackupCommandTest, InterruptedBackupsLeaveNothingBehind) {
  {
    // Large enough that the snapshot, its check and the encryption each take
    // a while.
    appliance::StandaloneDatabase database((dir_ / "appliance.db").string(), 5000);
    // The recursion counts i from 1 to 96, and each row holds 1048576 random bytes, which adds 96
    // MiB to the database.
    database.connect().execute(
        "CREATE TABLE padding (bytes BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 96) "
        "INSERT INTO padding SELECT randomblob(1048576) FROM n;");
  }
  ASSERT_EQ(backup("list").status, 0);  // makes the directory
  const std::filesystem::path backups = dir_ / "backups";
  // Names that start with a dot mark unfinished work in the backup directory. Finished artifacts
  // from earlier rounds may be there as well and must not count. The iterator skips "." and "..".
  auto dot_names = [&] {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(backups)) {
      if (item.path().filename().string().front() == '.') {
        names.push_back(item.path().filename().string());
      }
    }
    return names;
  };
  // Reads the history anew on each call, after the child has ended, to see what that process
  // committed. The count query yields one row even when nothing matches.
  auto history = [&](const char* status) {
    appliance::StandaloneDatabase database((dir_ / "appliance.db").string(), 5000);
    sqlite::Statement query =
        database.connect().prepare("SELECT count(*) FROM backup_history WHERE status = ?1");
    query.bind(1, status);
    query.step();
    return query.integer(0);
  };
  // Written out because the helper waits for the command to finish, while signal_after needs the
  // arguments to start it and interrupt it midway.
  const std::vector<std::string> create = {"standalone",   "backup",
                                           "create",       "--database",
                                           "appliance.db", "--secrets-directory",
                                           "secrets",      "--backup-directory",
                                           "backups"};
  // `interrupted` counts the runs that reported their interruption; `failed` holds the latest
  // number of failed history rows.
  int interrupted = 0;
  int64_t failed = 0;
  // Two signals at six delays make twelve runs, spread so that they hit different stages of a
  // backup on machines of different speed.
  for (int signal_number : {SIGINT, SIGTERM}) {
    for (int delay : {150, 400, 900, 1600, 2500, 4000}) {
      SCOPED_TRACE(std::to_string(signal_number) + " after " + std::to_string(delay) + " ms");
      auto result =
          signal_after(dir_.path(), create, signal_number, std::chrono::milliseconds(delay));
      if (result.status == 0) continue;  // finished first: a whole artifact, checked below
      EXPECT_EQ(result.status, 128 + signal_number) << result.err;
      // Empty stderr is accepted as well: the signal can end the process before it is able to
      // report. Such a run is not counted, and the final comparison expects it to have added no
      // failed row.
      if (!result.err.empty()) {
        EXPECT_EQ(result.err, "{\"error\": \"backup operation was interrupted\"}\n");
        ++interrupted;
      }
      EXPECT_EQ(dot_names(), std::vector<std::string>{});
      // A row still marked as started would be a backup whose end nobody recorded.
      EXPECT_EQ(history("started"), 0);
      // Assigned, not added up, because the rows accumulate in the database: after the third
      // reported interruption the query itself returns 3.
      failed = history("failed");
    }
  }
  // Without this the test could pass on a machine where every run finished before its signal.
  EXPECT_GT(interrupted, 0);
  EXPECT_EQ(failed, interrupted);
  // Whatever was finished is a whole artifact that verifies.
  auto listed = backup("list");
  ASSERT_EQ(listed.status, 0) << listed.err;
  // At most twelve runs can have succeeded, well below the default list limit of 100, so the
  // listing is not cut short.
  EXPECT_EQ(Json::parse(listed.out).size(), static_cast<size_t>(history("succeeded")));

  // Killed outright, the workspace stays until the next backup command.
  signal_after(dir_.path(), create, SIGKILL, std::chrono::milliseconds(1200));
  // SIGKILL cannot be caught, so the killed process had no chance to clean up. A plain list is
  // enough to clear what it left.
  EXPECT_EQ(backup("list").status, 0);
  EXPECT_EQ(dot_names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace varnholt
