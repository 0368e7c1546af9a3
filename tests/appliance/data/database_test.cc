/*
 * Checks how a standalone database file is created, migrated, opened and written, using a real
 * SQLite file in a temporary directory. The fixture only names the file, so each fixture test
 * calls initialize before it reads or writes. The SQL helpers open a connection of their own for
 * each call and so see committed data, not the state of the connection behind database_.write. An
 * older database is made by passing initialize a prefix of the shipped migrations, after which a
 * plain initialize has to bring it up to date. The last tests split migration text without a
 * database.
 */
#include "appliance/data/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "data_test_support.h"

namespace varnholt::appliance {
namespace {

using testing::DatabaseTest;

// lstat reports on a link itself instead of following it. The mask drops the file type and keeps
// the permission bits with setuid, setgid and sticky, so 0100600 becomes 0600 and a stray special
// bit would still fail the comparison.
mode_t mode_of(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST_F(DatabaseTest, InitializeCreatesPrivateFileAndRecordsEveryMigrationOnce) {
  database_.initialize();
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(mode_of(std::filesystem::path(path()).parent_path().string()), 0700u);
  // A new migration has to be added to this list, and to the same list in the version 8 test.
  std::vector<int64_t> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  EXPECT_EQ(database_.applied_versions(), all);
  EXPECT_EQ(scalar("SELECT name FROM schema_migrations WHERE version = 11"),
            "owner controlled network entry routes");
  EXPECT_EQ(scalar("SELECT name FROM schema_migrations WHERE version = 12"),
            "dashboard projection indexes");
  EXPECT_EQ(scalar("SELECT name FROM schema_migrations WHERE version = 13"),
            "endpoint account sweep indexes");
  std::string applied_at = scalar("SELECT applied_at FROM schema_migrations WHERE version = 1");
  // A time with six fraction digits, such as 2024-05-01T09:00:00.000000Z, has 10 + 1 + 8 + 7 + 1 =
  // 27 characters.
  EXPECT_EQ(applied_at.size(), 27u);
  EXPECT_EQ(applied_at.back(), 'Z');

  // Joining versions and times into one string catches both an added row and a rewritten time when
  // initialize runs again.
  std::string before = scalar("SELECT group_concat(version || applied_at) FROM schema_migrations");
  database_.initialize();
  EXPECT_EQ(scalar("SELECT group_concat(version || applied_at) FROM schema_migrations"), before);
}

// The writer thread keeps its connection between writes; once the name
// stands for another file, that connection holds an unlinked one, and a
// write through it would be lost. It is refused instead.
TEST_F(DatabaseTest, WriterRefusesAFileSwappedUnderItsHeldConnection) {
  database_.initialize();
  ASSERT_EQ(run("CREATE TABLE notes (n TEXT)"), "");
  auto insert = [](sqlite::Connection& connection) {
    connection.execute("INSERT INTO notes VALUES ('x')");
  };
  database_.write(insert);
  const std::string copy = path() + ".copy";
  // The copy is a valid database with the same table, so only the file's identity can give the
  // swap away.
  ASSERT_EQ(run("VACUUM INTO '" + copy + "'"), "");
  // Without mode 0600 the permission check could refuse the copy first, with a different message.
  ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
  std::filesystem::rename(copy, path());
  try {
    database_.write(insert);
    FAIL() << "wrote through a connection to the replaced file";
  } catch (const DatabaseSecurityError& error) {
    EXPECT_STREQ(error.what(), "standalone database file was replaced");
  }
}

TEST_F(DatabaseTest, ConnectionsUseWalFullSyncAndForeignKeys) {
  database_.initialize();
  sqlite::Connection connection = database_.connect();
  // All settings are read through one connection because foreign_keys, synchronous and
  // busy_timeout belong to a connection and are not stored in the file.
  auto pragma = [&](const char* sql) {
    sqlite::Statement q = connection.prepare(sql);
    EXPECT_TRUE(q.step());
    return q.text(0);
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
  // SQLite reports FULL as 2. The timeout below is the 2000 milliseconds that the fixture passes
  // to the constructor.
  EXPECT_EQ(pragma("PRAGMA synchronous"), "2");
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), "2000");
}

TEST_F(DatabaseTest, RefusesFilesThatAreNotPrivate) {
  database_.initialize();
  const GroupCommit::Unit noop = [](sqlite::Connection& connection) {
    connection.execute("SELECT 1");
  };
  database_.write(noop);  // the writer now holds a connection
  // The mode must be exactly 0600, not merely closed to others: 0640 and 0644 add readers, 0700
  // adds execute for the owner, and 0400 takes the owner's write permission away.
  for (mode_t mode : {0640, 0644, 0700, 0400}) {
    // The trace prints the mode in decimal, so 0640 appears as 416.
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path().c_str(), mode), 0);
    // The writer has to check the file again on each write, although it already holds an open
    // connection.
    EXPECT_THROW(database_.write(noop), DatabaseSecurityError);
    try {
      database_.connect();
      FAIL() << "connected";
    } catch (const DatabaseSecurityError& error) {
      EXPECT_STREQ(error.what(),
                   "standalone database must be owned by the runtime user with mode 0600");
    }
  }
  // With the mode restored both paths work again, so a refusal must leave nothing behind that
  // blocks later writes.
  ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
  EXPECT_NO_THROW(database_.connect());
  EXPECT_NO_THROW(database_.write(noop));
  // Giving a file to another user takes root, so this part runs only then. The mode is still 0600,
  // which leaves the owner as the reason for refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
    EXPECT_THROW(database_.connect(), DatabaseSecurityError) << "owned by another user";
  }
}

TEST_F(DatabaseTest, RefusesSymbolicLinksAndMissingFiles) {
  database_.initialize();
  std::string link = (dir_ / "link.db").string();
  // The link leads to a database that would itself be accepted, so the refusal concerns the link.
  ASSERT_EQ(::symlink(path().c_str(), link.c_str()), 0);
  StandaloneDatabase linked(link, 1000);
  try {
    linked.connect();
    FAIL() << "connected through a link";
  } catch (const DatabaseSecurityError& error) {
    EXPECT_STREQ(error.what(), "standalone database path is not a regular file");
  }
  StandaloneDatabase missing((dir_ / "missing.db").string(), 1000);
  try {
    missing.connect();
    FAIL() << "connected to nothing";
  } catch (const DatabaseSecurityError& error) {
    EXPECT_STREQ(error.what(), "standalone database metadata is unavailable");
  }
  // SQLite creates a missing file by default; a refused connect must not leave an empty database
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));
}

TEST_F(DatabaseTest, DatabaseAtVersionEightGainsExactlyTheLaterVersions) {
  std::vector<Migration> first_eight(standalone_migrations().begin(),
                                     standalone_migrations().begin() + 8);
  database_.initialize(first_eight);
  ASSERT_EQ(database_.applied_versions().back(), 8);
  // Comparing these rows after the upgrade shows that the first eight migrations were not run and
  // recorded a second time.
  std::string old_rows =
      scalar("SELECT group_concat(version || applied_at) FROM schema_migrations");
  database_.initialize();
  std::vector<int64_t> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  EXPECT_EQ(database_.applied_versions(), all);
  EXPECT_EQ(
      scalar(
          "SELECT group_concat(version || applied_at) FROM schema_migrations WHERE version <= 8"),
      old_rows);
}

TEST_F(DatabaseTest, DatabaseAtVersionSixKeepsItsRowsThroughLaterMigrations) {
  std::vector<Migration> first_six(standalone_migrations().begin(),
                                   standalone_migrations().begin() + 6);
  database_.initialize(first_six);
  // Only t1 gets a device below, so the revision check also covers tenants that have none.
  for (const char* tenant : {"t1", "t2", "t3"}) {
    ASSERT_EQ(run(std::string("INSERT INTO tenants VALUES ('") + tenant + "', '" + tenant +
                  "', 'T', 'active', '2024-05-01T09:00:00.000000Z')"),
              "");
  }
  ASSERT_EQ(run("INSERT INTO devices (tenant_id, device_id, display_name, platform, status) "
                "VALUES ('t1', 'd1', 'Mac', 'macos', 'active')"),
            "");
  ASSERT_EQ(run("INSERT INTO device_credentials (credential_id, tenant_id, device_id, name, "
                "secret_ciphertext, "
                "secret_iv, created_at, expires_at) VALUES ('c1', 't1', 'd1', 'n', 'x', 'y', "
                "'2024-05-01T09:00:00.000000Z', '2025-05-01T09:00:00.000000Z')"),
            "");
  database_.initialize();
  EXPECT_EQ(scalar("SELECT count(*) FROM tenants"), "3");
  // Migration 7 activates existing credentials at their creation time.
  EXPECT_EQ(scalar("SELECT activated_at FROM device_credentials WHERE credential_id = 'c1'"),
            "2024-05-01T09:00:00.000000Z");
  // Migration 10 gives every existing tenant revision 1.
  EXPECT_EQ(column("SELECT tenant_id || ':' || revision FROM network_revisions ORDER BY tenant_id"),
            (std::vector<std::string>{"t1:1", "t2:1", "t3:1"}));
}

TEST_F(DatabaseTest, FailingMigrationRollsBackAndStaysUnrecorded) {
  std::vector<Migration> migrations(standalone_migrations().begin(),
                                    standalone_migrations().begin() + 1);
  // The first statement is complete and the second lacks its semicolon, so the whole migration has
  // to be refused, including the valid part.
  migrations.push_back(
      {2, "broken", "CREATE TABLE half_done (x INTEGER);\nCREATE TABLE missing_semicolon (y)"});
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can check the type.
  EXPECT_THROW(
      {
        try {
          database_.initialize(migrations);
        } catch (const MigrationError& error) {
          EXPECT_STREQ(error.what(), "migration contains an incomplete SQL statement");
          throw;
        }
      },
      MigrationError);
  EXPECT_EQ(database_.applied_versions(), std::vector<int64_t>{1});
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), "0");

  // Both statements are complete here, so the failure comes from running them: tenants already
  // exists from migration 1. The table fine, created just before, must vanish with the rollback.
  // Version 2 can be used again because it was never recorded.
  migrations.back() = {2, "bad sql", "CREATE TABLE fine (x);\nCREATE TABLE tenants (x);\n"};
  EXPECT_THROW(database_.initialize(migrations), sqlite::SqliteError);
  EXPECT_EQ(database_.applied_versions(), std::vector<int64_t>{1});
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'fine'"), "0");
}

TEST(SplitSqlStatements, FollowsSqliteCompletenessRules) {
  struct Case {
    const char* sql;
    std::vector<std::string> statements;
  };
  // A semicolon ends a statement only where SQLite would call the text complete, so those inside a
  // string, a comment or a trigger body do not cut it. Line breaks around a statement are dropped,
  // and a leading comment stays with the statement after it.
  std::vector<Case> cases = {
      {"CREATE TABLE a (x);\nCREATE TABLE b (y);\n",
       {"CREATE TABLE a (x);", "CREATE TABLE b (y);"}},
      {"  \n\nSELECT 1;  \n\n", {"SELECT 1;"}},
      {"SELECT 'a;\nb';\n", {"SELECT 'a;\nb';"}},
      {"-- note; not a statement\nSELECT 2;\n", {"-- note; not a statement\nSELECT 2;"}},
      {"CREATE TRIGGER t BEFORE DELETE ON a\nBEGIN\n  SELECT 1;\n  SELECT 2;\nEND;\nSELECT 3;",
       {"CREATE TRIGGER t BEFORE DELETE ON a\nBEGIN\n  SELECT 1;\n  SELECT 2;\nEND;", "SELECT 3;"}},
      // Two statements on one line are emitted together and run as one text.
      {"SELECT 1; SELECT 2;\n", {"SELECT 1; SELECT 2;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(split_sql_statements(c.sql), c.statements);
  }
  // The last text ends in a semicolon but is still incomplete, because the trigger has no END.
  for (const char* incomplete : {"SELECT 1", "SELECT 1;\nSELECT 'x;",
                                 "CREATE TRIGGER t BEFORE DELETE ON a BEGIN SELECT 1;"}) {
    SCOPED_TRACE(incomplete);
    EXPECT_THROW(split_sql_statements(incomplete), MigrationError);
  }
}

TEST(SplitSqlStatements, EveryShippedMigrationSplitsIntoCompleteStatements) {
  // A migration that splits into nothing would be recorded without changing the schema, and an
  // incomplete one would throw here.
  for (const auto& migration : standalone_migrations()) {
    SCOPED_TRACE(migration.version);
    EXPECT_FALSE(split_sql_statements(migration.sql).empty());
  }
}

}  // namespace
}  // namespace varnholt::appliance
