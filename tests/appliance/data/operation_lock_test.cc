/*
 * Checks how ApplianceOperationLock shares, excludes, releases and refuses, using several lock
 * objects on one database path under a fresh temporary directory. Refusals are mostly compared by
 * their full text, so a changed message fails here. One test forks, because it needs a holder that
 * goes away while another caller waits.
 */
#include "appliance/data/operation_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/run_binary.h"

namespace varnholt::appliance {
namespace {

class OperationLockTest : public ::testing::Test {
 protected:
  // The two parent directories do not exist beforehand, so acquiring the lock has to create them.
  std::string database() const { return (dir_ / "nested" / "root" / "appliance.db").string(); }
  std::string lock_file() const { return database() + ".operation.lock"; }

  // Returns an empty string when nothing is thrown, so an acquire that wrongly succeeds fails the
  // text comparison. An exception of another type passes through and fails the test.
  template <typename Error>
  std::string message_of(void (ApplianceOperationLock::*acquire)(), ApplianceOperationLock& lock) {
    try {
      (lock.*acquire)();
    } catch (const Error& error) {
      return error.what();
    }
    return "";
  }

  varnholt::testing::TempDir dir_;
};

TEST_F(OperationLockTest, CreatesPrivateDirectoriesAndFile) {
  ApplianceOperationLock lock(database());
  lock.acquire_shared();
  struct stat info;
  ASSERT_EQ(::stat(lock_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ / "nested").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(lock.held());
}

TEST_F(OperationLockTest, SharedHoldersCoexistAndKeepExclusiveOut) {
  ApplianceOperationLock appliance(database());
  ApplianceOperationLock backup(database());
  ApplianceOperationLock restore(database());
  appliance.acquire_shared();
  backup.acquire_shared();
  // The refusal must come at once: this thread also owns the shared locks, so a waiting acquire
  // would hang.
  EXPECT_EQ(message_of<RestoreOfflineError>(&ApplianceOperationLock::acquire_exclusive, restore),
            "standalone runtime must be stopped before restore");
  appliance.release();
  EXPECT_EQ(message_of<RestoreOfflineError>(&ApplianceOperationLock::acquire_exclusive, restore),
            "standalone runtime must be stopped before restore");
  backup.release();
  restore.acquire_exclusive();
  EXPECT_TRUE(restore.held());
}

TEST_F(OperationLockTest, ExclusiveHolderInAnotherProcessBlocksExclusiveAndDelaysShared) {
  ApplianceOperationLock(database()).release();  // nothing held: a no-op
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  // The child leaves through _exit, so no destructor runs: its lock ends with the process, and its
  // copy of the fixture does not remove the directory.
  if (child == 0) {
    ApplianceOperationLock restore(database());
    restore.acquire_exclusive();
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    ::usleep(300'000);
    ::_exit(0);
  }
  char byte;
  // The byte is written after the child has its lock, so the attempts below cannot run ahead of
  // it.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ApplianceOperationLock other(database());
  EXPECT_THROW(other.acquire_exclusive(), RestoreOfflineError);
  auto started = std::chrono::steady_clock::now();
  other.acquire_shared();  // waits for the child to end
  // The child sleeps 300 ms after signalling; asking for only 100 lets the parent start up to 200
  // ms late.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(OperationLockTest, OneLockObjectHoldsOneLock) {
  ApplianceOperationLock lock(database());
  lock.acquire_shared();
  EXPECT_EQ(message_of<BackupError>(&ApplianceOperationLock::acquire_shared, lock),
            "appliance operation lock is already held");
  EXPECT_EQ(message_of<BackupError>(&ApplianceOperationLock::acquire_exclusive, lock),
            "appliance operation lock is already held");
  lock.release();
  lock.release();
  {
    ScopedOperationLock scoped(lock, ScopedOperationLock::Mode::kExclusive);
    EXPECT_TRUE(lock.held());
  }
  EXPECT_FALSE(lock.held());
}

TEST_F(OperationLockTest, RefusesUnsafeLockFilesBeforeLocking) {
  // The temporary lock is gone at the end of the statement, but its file stays behind for chmod.
  ApplianceOperationLock(database()).acquire_shared();
  ASSERT_EQ(::chmod(lock_file().c_str(), 0644), 0);
  ApplianceOperationLock lock(database());
  EXPECT_EQ(message_of<BackupError>(&ApplianceOperationLock::acquire_shared, lock),
            "appliance operation lock ownership or mode is unsafe");
  // Only root can give the file away. The mode goes back to 0600 first, leaving ownership as the
  // sole reason to refuse.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(lock_file().c_str(), 0600), 0);
    ASSERT_EQ(::chown(lock_file().c_str(), 65534, 65534), 0);
    EXPECT_EQ(message_of<BackupError>(&ApplianceOperationLock::acquire_exclusive, lock),
              "appliance operation lock ownership or mode is unsafe");
  }
  std::filesystem::remove(lock_file());
  std::string target = (dir_ / "elsewhere").string();
  { ApplianceOperationLock((dir_ / "x").string()).acquire_shared(); }
  // The link points to a lock file just created by the lock itself, so the link alone causes the
  // refusal.
  ASSERT_EQ(::symlink((dir_ / "x.operation.lock").c_str(), lock_file().c_str()), 0);
  EXPECT_EQ(message_of<BackupError>(&ApplianceOperationLock::acquire_shared, lock),
            "appliance operation lock is not a regular file");
  std::filesystem::remove(lock_file());
  ASSERT_EQ(::mkdir(lock_file().c_str(), 0700), 0);
  EXPECT_EQ(message_of<BackupError>(&ApplianceOperationLock::acquire_exclusive, lock),
            "appliance operation lock is not a regular file");
  EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace varnholt::appliance
