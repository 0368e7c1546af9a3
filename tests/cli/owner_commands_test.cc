// `standalone owner ...` end to end: the built binary over an appliance
// database whose first administrator predates ownership.
#include <gtest/gtest.h>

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

const std::string kRuntime = VARNHOLT_RUNTIME_BINARY;

class OwnerCommandTest : public ::testing::Test {
 protected:
  // Rows are inserted directly instead of through a command, which gives an active admin with a
  // passkey and no recorded owner. dir_ is declared further down but, as a member, is already
  // constructed when this body runs.
  OwnerCommandTest() {
    appliance::StandaloneDatabase database((dir_ / "appliance.db").string(), 5000);
    database.initialize();
    sqlite::Connection connection = database.connect();
    // The first two inserts name no columns, so their values must match the table's columns in
    // number and order; a schema change has to be carried over here.
    connection.execute(
        "INSERT INTO tenants VALUES ('tenant-a', 'alpha', 'Alpha', 'active', "
        "'2025-01-01T00:00:00.000000Z');"
        "INSERT INTO users VALUES ('tenant-a', 'user-ada', 'ada@example.org', 'Ada', 'admin', "
        "'active', '2025-01-01T00:00:00.000000Z');"
        "INSERT INTO passkey_credentials (tenant_id, user_id, credential_id, public_key, "
        "sign_count, label, created_at) VALUES ('tenant-a', 'user-ada', 'cred-1', x'00', 0, "
        "'Initial passkey', '2025-01-01T00:00:00.000000Z')");
    appliance::StandaloneSecretBundle::load_or_create((dir_ / "secrets").string());
  }

  // The paths are relative and resolve in dir_, the directory the binary is run in, so they reach
  // the database and secrets made by the constructor.
  testing::ProcessResult owner(const std::string& sub, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "standalone", "owner", sub, "--database", "appliance.db", "--secrets-directory", "secrets"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_binary(kRuntime, args, dir_.path());
  }

  TempDir dir_;
};

TEST_F(OwnerCommandTest, StatusThenDesignateOnceWhileTheApplianceIsStopped) {
  auto status = owner("status");
  ASSERT_EQ(status.status, 0) << status.err;
  Json listed = Json::parse(status.out);
  // A null owner next to one candidate is the starting state that the designation below changes.
  EXPECT_TRUE(listed["owner"].is_null());
  ASSERT_EQ(listed["candidates"].size(), 1u);
  EXPECT_EQ(listed["candidates"][0]["network_slug"], "alpha");

  const std::vector<std::string> ada = {"--tenant-id", "tenant-a", "--user-id", "user-ada",
                                        "--confirm"};
  // Works on a copy of ada, whose last element is --confirm, so the appended text becomes that
  // option's value and ada can be used again.
  auto with = [&](const std::string& confirmation) {
    std::vector<std::string> args = ada;
    args.push_back(confirmation);
    return args;
  };
  // The confirmation differs from the accepted one in its last letter. It ends with status 2,
  // unlike the 3 given when the appliance is running.
  EXPECT_EQ(owner("designate", with("MRNOPXQPW-VHZKMTVX-IJHPX")).status, 2);
  {
    // Holding the shared lock stands in for a running appliance. The block ends the lock's life
    // before the next designate, which would otherwise meet the same refusal.
    appliance::ApplianceOperationLock running((dir_ / "appliance.db").string());
    running.acquire_shared();
    auto refused = owner("designate", with("MRNOPXQPW-VHZKMTVX-IJHPG"));
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("stop the standalone runtime before designating its owner"),
              std::string::npos)
        << refused.err;
  }
  auto designated = owner("designate", with("MRNOPXQPW-VHZKMTVX-IJHPG"));
  ASSERT_EQ(designated.status, 0) << designated.err;
  // "designated" also shows that the two refused attempts changed nothing; had one gone through,
  // the answer would be "already_designated" as in the repeat below.
  EXPECT_EQ(Json::parse(designated.out)["status"], "designated");
  EXPECT_EQ(Json::parse(owner("designate", with("MRNOPXQPW-VHZKMTVX-IJHPG")).out)["status"],
            "already_designated");
  EXPECT_EQ(Json::parse(owner("status").out)["owner"]["user_id"], "user-ada");
}

}  // namespace
}  // namespace varnholt
