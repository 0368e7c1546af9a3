// `varnholt-runtime standalone-appliance ...` end to end through the binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "net/net_test_support.h"
#include "support/run_binary.h"

namespace varnholt {
namespace {

using testing::run_binary;
using testing::TempDir;

const std::string kRuntime = VARNHOLT_RUNTIME_BINARY;

TEST(ApplianceLauncher, ParsesItsOwnCommandLine) {
  TempDir dir;
  auto none = run_binary(kRuntime, {"standalone-appliance"}, dir.path());
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("usage: varnholt-runtime standalone-appliance"), std::string::npos);
  auto help = run_binary(kRuntime, {"standalone-appliance", "--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Provision and operate one cloud-independent Varnholt appliance."),
            std::string::npos);
  auto serve_help = run_binary(kRuntime, {"standalone-appliance", "serve", "--help"}, dir.path());
  EXPECT_EQ(serve_help.out.find("managed-service"), std::string::npos);
  auto rollback = run_binary(
      kRuntime, {"standalone-appliance", "rollback", "--root", "root", "--file", "x.vhbackup"},
      dir.path());
  EXPECT_EQ(rollback.status, 3);
  EXPECT_EQ(rollback.err, "{\"error\": \"there is no appliance database to roll back\"}\n");
  EXPECT_EQ(rollback.out, "");
}

TEST(ApplianceLauncher, PreflightPrintsOneSortedLine) {
  TempDir dir;
  net::testing::KeyPair ca = net::testing::issue("ca", nullptr, nullptr);
  net::testing::KeyPair server = net::testing::issue("localhost", "DNS:localhost", &ca);
  net::testing::write_cert(server, (dir / "tls.crt").string());
  net::testing::write_key(server, (dir / "tls.key").string(), nullptr);
  ::chmod((dir / "tls.key").c_str(), 0600);
  std::filesystem::create_directory(dir / "rules");
  testing::write_file(dir / "rules" / "a.yml", "title: a\n");
  auto result =
      run_binary(kRuntime,
                 {"standalone-appliance", "preflight", "--root", "root", "--rules", "rules",
                  "--tls-certificate", "tls.crt", "--tls-private-key", "tls.key"},
                 dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.substr(0, 42), "{\"schema\": {\"applied_versions\": [], \"state");
  Json parsed = Json::parse(result.out);
  EXPECT_EQ(parsed["schema"]["state"], "clean_install");
  EXPECT_EQ(parsed["tls"]["key_algorithm"], "EC-secp256r1");
  EXPECT_EQ(parsed["tls"]["browser_trust_verified"], false);
  EXPECT_TRUE(parsed["tls"]["not_after"].get<std::string>().ends_with("+00:00"));
  struct stat info;
  ASSERT_EQ(::stat((dir / "root").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  for (auto* c : {&ca, &server}) {
    X509_free(c->cert);
    EVP_PKEY_free(c->key);
  }
}

}  // namespace
}  // namespace varnholt
