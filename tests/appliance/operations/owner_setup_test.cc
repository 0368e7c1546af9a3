/*
 * Exercises the one-time designation of a platform owner in a database that has administrators but
 * no owner. The fixture prepares two networks, and its helpers pass requests to a setup object
 * that works on the same database and audit log as the tests' own queries. The first test goes
 * from refusals to a successful designation and its repetition, so its steps depend on their
 * order. The others spoil the audit key, the database file, the schema or the directory and expect
 * a refusal for each.
 */
#include "appliance/operations/owner_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "appliance/data/operation_lock.h"
#include "appliance/identity/network_test_support.h"

namespace varnholt::appliance {
namespace {

namespace fs = std::filesystem;
using identity::testing::network_time;
using identity::testing::NetworkWorld;
using identity::testing::refusal;

// An appliance from before ownership: two networks with an administrator
// each, and no owner row.
class OwnerSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ada_ = world_.bootstrap_owner();
    // Bootstrapping also records an owner. Removing that row leaves its user as an ordinary
    // administrator who can still be designated.
    world_.run("DELETE FROM platform_owners");
    world_.run(
        "INSERT INTO tenants VALUES ('t-south', 'south', 'South', 'active', "
        "'2026-01-01T00:00:00Z')");
    world_.run(
        "INSERT INTO users VALUES ('t-south', 'u-sam', 'sam@example.org', 'Sam', 'admin', "
        "'active', '2026-01-01T00:00:00Z')");
  }

  Json designate(const std::string& tenant, const std::string& user,
                 const std::string& confirm = kOwnerConfirmation) {
    return setup_.designate(tenant, user, confirm, network_time(100));
  }
  // Returns the message of the refusal for the same call that designate makes, so both use the
  // same time and default confirmation.
  std::string designation_refusal(const std::string& tenant, const std::string& user,
                                  const std::string& confirm = kOwnerConfirmation) {
    return refusal<OwnerSetupError>([&] { designate(tenant, user, confirm); });
  }

  NetworkWorld world_;
  identity::SessionIssue ada_;
  // Initialized from world_, so it must stay declared after it. It is built before SetUp runs and
  // has to see the rows changed there, so it must read the database at each call.
  PlatformOwnerSetup setup_{world_.database(), world_.audit()};
};

TEST_F(OwnerSetup, DesignatesAnExistingAdministratorOnceAndEverywhere) {
  const std::string home = ada_.principal.tenant_id;
  const std::string ada = ada_.principal.user_id;
  OwnerStatus status = setup_.status();
  EXPECT_FALSE(status.owner);
  // Sam has no passkey, so only Ada is a candidate.
  ASSERT_EQ(status.candidates.size(), 1u);
  EXPECT_EQ(status.candidates[0].network_slug, "acme");
  EXPECT_EQ(status.to_json()["candidate_limit"], 200);

  // The right phrase in lower case is refused, so the comparison is case-sensitive.
  EXPECT_EQ(designation_refusal(home, ada, "mrnopxqpw-vhzkmtvx-ijhpg"),
            "owner designation requires --confirm MRNOPXQPW-VHZKMTVX-IJHPG");
  EXPECT_EQ(designation_refusal("t-south", "u-sam"),
            "select an active administrator with an active passkey");
  {
    // The running appliance holds the operation lock.
    ApplianceOperationLock running(world_.database().database_path());
    // A shared lock is enough to block the designation. The enclosing block ends its hold, which
    // the successful designation further down needs.
    running.acquire_shared();
    EXPECT_EQ(designation_refusal(home, ada),
              "stop the standalone runtime before designating its owner");
  }
  // Another network already knows this address: nothing is merged or written.
  world_.run("UPDATE users SET email = 'owner@example.org' WHERE user_id = 'u-sam'");
  EXPECT_EQ(designation_refusal(home, ada),
            "an existing network identity conflicts; no identities were merged");
  // Both counts are zero, so the conflict left no partial result behind.
  EXPECT_EQ(world_.scalar("SELECT COUNT(*) FROM owner_memberships"), "0");
  EXPECT_EQ(world_.scalar("SELECT COUNT(*) FROM platform_owners"), "0");
  // Puts the address back, since the designation below would otherwise meet the same conflict.
  world_.run("UPDATE users SET email = 'sam@example.org' WHERE user_id = 'u-sam'");

  // Covers both networks in one call: the home network and t-south make the count of 2.
  Json done = designate(home, ada);
  EXPECT_EQ(done.dump(), R"({"status":"designated","home_tenant_id":")" + home +
                             R"(","user_id":")" + ada + R"(","sign_in_again":true,"networks":2})");
  // The owner now exists in the other network under the same user id. The query joins role and
  // status, so "admin" and "active" read as "adminactive".
  EXPECT_EQ(world_.scalar("SELECT role || status FROM users WHERE tenant_id = 't-south' AND "
                          "user_id = '" +
                          ada + "'"),
            "adminactive");
  // The session from before the designation is revoked, which is why the result says to sign in
  // again.
  EXPECT_EQ(world_.scalar("SELECT revoked_at IS NOT NULL FROM sessions WHERE session_id = '" +
                          ada_.principal.session_id + "'"),
            "1");
  // The other network's log names the local operator by effective user id, because the command is
  // run on the machine and not through a signed-in session.
  EXPECT_EQ(world_.scalar("SELECT action || ' ' || actor_type || ' ' || actor_id FROM audit_log "
                          "WHERE tenant_id = 't-south'"),
            "platform_owner.membership_created local_operator " + std::to_string(::geteuid()));
  EXPECT_EQ(world_.scalar("SELECT payload_json FROM audit_log WHERE action = "
                          "'platform_owner.designated'"),
            R"({"networks":2})");
  // Entries were written for both networks, so both chains must still verify.
  EXPECT_TRUE(world_.audit().verify("t-south").valid);
  EXPECT_TRUE(world_.audit().verify(home).valid);

  const std::string entries = world_.scalar("SELECT COUNT(*) FROM audit_log");
  // Repeating the designation for the same user succeeds without doing anything: the audit log
  // does not grow.
  EXPECT_EQ(designate(home, ada)["status"], "already_designated");
  EXPECT_EQ(world_.scalar("SELECT COUNT(*) FROM audit_log"), entries);
  // The user without a passkey now gets a different message than before, so an existing owner is
  // checked ahead of the candidate's eligibility.
  EXPECT_EQ(designation_refusal("t-south", "u-sam"),
            "an owner is already designated; this is not an owner-transfer command");
  ASSERT_TRUE(setup_.status().owner);
  EXPECT_EQ(setup_.status().owner->second, ada);
}

TEST_F(OwnerSetup, RefusesAnUnverifiableChainAHardLinkAndAnOpenDirectory) {
  const std::string home = ada_.principal.tenant_id;
  world_.identity().issue_human_invite(ada_.principal, "pat@example.org", "Pat", "responder",
                                       network_time(1));
  // Same database, different audit key: the existing chain cannot be verified with it, and the
  // designation stops there.
  StandaloneAuditLog other_key(world_.database(), std::string(32, 'x'));
  PlatformOwnerSetup wrong_key(world_.database(), other_key);
  EXPECT_EQ(refusal<OwnerSetupError>([&] {
              wrong_key.designate(home, ada_.principal.user_id, kOwnerConfirmation,
                                  network_time(1));
            }),
            "verify the appliance audit key and chain before owner setup");

  const fs::path database = world_.database().database_path();
  const fs::path second = database.parent_path() / "second-name.db";
  // Gives the database file a second name in the same directory, which raises its link count to 2.
  ASSERT_EQ(::link(database.c_str(), second.c_str()), 0);
  EXPECT_EQ(refusal<OwnerSetupError>([&] { setup_.status(); }),
            "owner setup requires a database without hard links");
  fs::remove(second);
  // The same setup object works again once the extra name is gone, so the file is examined on each
  // call.
  EXPECT_NO_THROW(setup_.status());

  // A database the appliance never created has no current schema.
  StandaloneDatabase missing((database.parent_path() / "never-created.db").string(), 2000);
  EXPECT_EQ(refusal<OwnerSetupError>([&] { PlatformOwnerSetup(missing, world_.audit()).status(); }),
            "upgrade the appliance schema before designating its owner");

  ::chmod(database.parent_path().c_str(), 0777);
  EXPECT_EQ(refusal<OwnerSetupError>([&] { setup_.status(); }),
            "owner setup requires a trusted operator-owned directory");
  ::chmod(database.parent_path().c_str(), 0700);
}

// Links are resolved first: a path through a link in a trusted directory is
// trusted, the same link in a directory others may write is not.
TEST(OperatorDirectory, LinksAreResolvedAndTheirPlaceChecked) {
  varnholt::testing::TempDir dir;
  fs::create_directories(dir / "private" / "data");
  fs::create_symlink(dir / "private" / "data", dir / "trusted-link");
  EXPECT_NO_THROW(require_operator_directory((dir / "trusted-link").string()));
  EXPECT_NO_THROW(require_operator_directory((dir / "private" / "data").string()));
  // Accepted although others may write there. /tmp normally has the sticky bit, which keeps users
  // from replacing each other's entries.
  EXPECT_NO_THROW(require_operator_directory("/tmp"));

  fs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  fs::create_symlink(dir / "private" / "data", dir / "open" / "link");
  // The link's target was accepted above, so the refusal comes from the directory that holds the
  // link. That directory is 0777 without the sticky bit.
  EXPECT_EQ(refusal<OwnerSetupError>(
                [&] { require_operator_directory((dir / "open" / "link").string()); }),
            "owner setup requires a trusted operator-owned directory");
  // A path that does not exist gives the same refusal, not a filesystem error.
  EXPECT_EQ(
      refusal<OwnerSetupError>([&] { require_operator_directory((dir / "missing").string()); }),
      "owner setup requires a trusted operator-owned directory");
  ::chmod((dir / "open").c_str(), 0700);
}

}  // namespace
}  // namespace varnholt::appliance
