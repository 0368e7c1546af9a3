/*
 * Checks how settings are read from a map of variables and how the secret bundle creates, reloads
 * and refuses its files on disk. The settings test hands its own maps to from_environment instead
 * of changing the process environment. The secrets tests work under a temporary directory:
 * load_or_create makes the files, then the tests remove them or change their mode, owner, length
 * or type and load again. Refusals are compared by their text through error_of, so rewording a
 * message breaks a test here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "appliance/data/secrets.h"
#include "appliance/data/settings.h"
#include "base/error.h"
#include "support/run_binary.h"

namespace varnholt::appliance {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(StandaloneSettings, ReadsPresentVariablesAndValidatesBounds) {
  auto defaults = StandaloneSettings::from_environment(std::map<std::string, std::string>{});
  EXPECT_EQ(defaults.database_path, "varnholt-standalone.db");
  EXPECT_EQ(defaults.busy_timeout_ms, 5000);
  EXPECT_FALSE(defaults.network_base_domain.has_value());
  EXPECT_EQ(defaults.ingress_mode, "direct");

  // The numbers sit on the edge of what is accepted: 100 ms passes while 99 is refused below, and
  // 1 attempt passes while 0 is refused.
  auto set = StandaloneSettings::from_environment({{"VARNHOLT_STANDALONE_DATABASE", "/var/db/a.db"},
                                                   {"VARNHOLT_SQLITE_BUSY_TIMEOUT_MS", "100"},
                                                   {"VARNHOLT_WORKER_LEASE_SECONDS", "3600"},
                                                   {"VARNHOLT_WORKER_MAX_ATTEMPTS", "1"},
                                                   {"VARNHOLT_NETWORK_BASE_DOMAIN", ""}});
  EXPECT_EQ(set.database_path, "/var/db/a.db");
  EXPECT_EQ(set.busy_timeout_ms, 100);
  EXPECT_EQ(set.worker_lease_seconds, 3600);
  ASSERT_TRUE(set.network_base_domain.has_value());
  EXPECT_EQ(*set.network_base_domain, "");  // empty, not absent

  // Each pair is passed in a map of its own, so a throw can only come from that one value. An
  // empty string is refused for the lease seconds, although the base domain above accepts one,
  // because a number has to be read from it.
  const std::pair<const char*, const char*> refused[] = {
      {"VARNHOLT_WORKER_MAX_ATTEMPTS", "0"},     {"VARNHOLT_SQLITE_BUSY_TIMEOUT_MS", "99"},
      {"VARNHOLT_SQLITE_BUSY_TIMEOUT_MS", "60001"}, {"VARNHOLT_WORKER_LEASE_SECONDS", "4"},
      {"VARNHOLT_WORKER_MAX_ATTEMPTS", "101"},   {"VARNHOLT_WORKER_MAX_ATTEMPTS", "five"},
      {"VARNHOLT_WORKER_LEASE_SECONDS", ""},
  };
  for (auto [name, value] : refused) {
    EXPECT_THROW(StandaloneSettings::from_environment({{name, value}}), ValueError) << name << "=" << value;
  }
}

// Turns a refusal into text that can be compared. Only SecretProvisioningError is caught; another
// exception type leaves the helper and fails the test. The text "(no error)" stands for success,
// which lets a table row expect acceptance in the same column as a message.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const SecretProvisioningError& e) {
    return e.what();
  }
  return "(no error)";
}

std::string read_bytes(const std::filesystem::path& path) { return testing::read_all(path); }

TEST(StandaloneSecretBundle, CreatesPrivateFilesOnceAndOnlyWhatIsMissing) {
  TempDir root;
  ::umask(0);  // the umask must not decide the modes
  // Neither "a" nor "secrets" exists yet, so load_or_create has to make the parent as well.
  const std::string directory = (root / "a" / "secrets").string();
  auto first = StandaloneSecretBundle::load_or_create(directory);
  ::umask(022);
  struct stat info;
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so equality
  // with 0700 also shows that none of those is set.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  for (const char* name : {"session.pepper", "recovery.pepper", "credential.key", "audit.key"}) {
    ASSERT_EQ(::stat((std::filesystem::path(directory) / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(info.st_size, 32);
  }
  EXPECT_NE(first.session_pepper().view(), first.audit_key().view());

  // Read before the second load so that there is an independent copy to compare with. Removing one
  // file then separates the two duties: the remaining secrets must come back unchanged, and only
  // the missing one may be generated anew.
  const std::string audit_before = read_bytes(std::filesystem::path(directory) / "audit.key");
  std::filesystem::remove(std::filesystem::path(directory) / "credential.key");
  auto second = StandaloneSecretBundle::load_or_create(directory);
  EXPECT_EQ(second.audit_key().view(), audit_before);
  EXPECT_EQ(second.session_pepper().view(), first.session_pepper().view());
  EXPECT_NE(second.credential_key().view(), first.credential_key().view());
  EXPECT_EQ(StandaloneSecretBundle::load_existing(directory).audit_key().view(), audit_before);
}

TEST(StandaloneSecretBundle, RefusesAnythingNotPrivate) {
  TempDir root;
  const std::filesystem::path directory = root / "secrets";
  StandaloneSecretBundle::load_or_create(directory.string());
  const std::filesystem::path audit = directory / "audit.key";
  const std::string good = read_bytes(audit);
  auto load = [&] { StandaloneSecretBundle::load_existing(directory.string()); };

  // One row is one change to a good bundle, the change that undoes it, and the text error_of must
  // give in between. The rows that use chown need a process allowed to give files away, normally
  // root. The row that deletes the key also restores mode 0600, since a newly written file need
  // not have it.
  struct Case {
    std::function<void()> damage;
    std::function<void()> repair;
    const char* message;
  } cases[] = {
      {[&] { ::chmod(directory.c_str(), 0750); }, [&] { ::chmod(directory.c_str(), 0700); },
       "appliance secret directory must be owned by the runtime user with mode 0700"},
      {[&] { ::chmod(directory.c_str(), 0500); }, [&] { ::chmod(directory.c_str(), 0700); }, "(no error)"},
      // Search-only is stricter than 0700, not a refusal.
      {[&] { ::chmod(directory.c_str(), 0300); }, [&] { ::chmod(directory.c_str(), 0700); }, "(no error)"},
      {[&] { ::chmod(directory.c_str(), 0100); }, [&] { ::chmod(directory.c_str(), 0700); }, "(no error)"},
      {[&] { ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::chown(directory.c_str(), ::geteuid(), ::getegid()), 0); },
       "appliance secret directory must be owned by the runtime user with mode 0700"},
      {[&] { write_file(audit, good.substr(0, 31)); }, [&] { write_file(audit, good); },
       "appliance secret has an invalid length"},
      {[&] { write_file(audit, good + "x"); }, [&] { write_file(audit, good); },
       "appliance secret has an invalid length"},
      {[&] { ::chmod(audit.c_str(), 0640); }, [&] { ::chmod(audit.c_str(), 0600); },
       "appliance secret must be owned by the runtime user with mode 0600"},
      // Unreadable by a non-root owner: still judged by its mode, not as unreadable.
      {[&] { ::chmod(audit.c_str(), 0200); }, [&] { ::chmod(audit.c_str(), 0600); },
       "appliance secret must be owned by the runtime user with mode 0600"},
      {[&] { ASSERT_EQ(::chown(audit.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::chown(audit.c_str(), ::geteuid(), ::getegid()), 0); },
       "appliance secret must be owned by the runtime user with mode 0600"},
      {[&] {
         // The rename keeps content, owner and mode, so the link leads to a file that would pass
         // every other check and only the link itself can cause the refusal.
         std::filesystem::rename(audit, root / "real.key");
         std::filesystem::create_symlink(root / "real.key", audit);
       },
       [&] {
         // This deletes the link and not its target, so the original file is still there to be
         // moved back.
         std::filesystem::remove(audit);
         std::filesystem::rename(root / "real.key", audit);
       },
       "appliance secret is not a regular file"},
      {[&] { std::filesystem::remove(audit); }, [&] { write_file(audit, good), ::chmod(audit.c_str(), 0600); },
       "appliance secret could not be read"},
  };
  for (const auto& c : cases) {
    c.damage();
    EXPECT_EQ(error_of(load), c.message);
    c.repair();
    // Loading again after the repair proves that the bundle is good before the next row starts;
    // otherwise one row's damage could explain the next row's message.
    EXPECT_EQ(error_of(load), "(no error)") << "after repairing: " << c.message;
  }

  // A link in place of the directory is not trusted; nothing is created by load_existing.
  std::filesystem::create_directory_symlink(directory, root / "link");
  // The target is the repaired directory that has just loaded without error, so the refusal is due
  // to the link alone.
  EXPECT_EQ(error_of([&] { StandaloneSecretBundle::load_existing((root / "link").string()); }),
            "appliance secret path is not a trusted directory");
  EXPECT_EQ(error_of([&] { StandaloneSecretBundle::load_existing((root / "missing").string()); }),
            "appliance secret directory is unavailable");
  EXPECT_FALSE(std::filesystem::exists(root / "missing"));
}

}  // namespace
}  // namespace varnholt::appliance
