// The exposures command end to end: the built binary talks real TLS to a
// canned server on loopback through the test-only endpoint seam.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "base/sqlite.h"
#include "net/net_test_support.h"
#include "support/run_binary.h"

namespace varnholt {
namespace {

using testing::run_binary;
using testing::TempDir;

const std::string kRuntime = VARNHOLT_RUNTIME_BINARY;
const char* kKey = "feedfacefeedfacefeedfacefeedface";

// Content-Length is taken from the byte size of the body, so the empty 404 answer below announces
// 0. The reason phrase is X for any status, which leaves the number as the one thing that tells
// the answers apart.
std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The tests steer the binary through environment variables set in the test process before the run:
// the CA file, the key and the loopback endpoint. The endpoint is set in run_against, since the
// port is known once a server exists.
class ExposuresCommand : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VARNHOLT_TEST_SEAMS
    // GTEST_SKIP returns from SetUp and the test body is not run, so the seamless build never
    // reaches the real service from here. TearDown still runs; unsetting a variable that was not
    // set is harmless.
    GTEST_SKIP() << "needs a build with VARNHOLT_TEST_SEAMS to reach a loopback peer";
#endif
    const auto& pki = net::testing::TestPki::get();
    ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
    ::setenv("HIBP_API_KEY", kKey, 1);
  }
  void TearDown() override {
    ::unsetenv("VARNHOLT_TEST_HIBP_ENDPOINT");
    ::unsetenv("HIBP_API_KEY");
  }

  testing::ProcessResult run_against(uint16_t port, std::vector<std::string> extra = {}) {
    std::string endpoint = "localhost:" + std::to_string(port);
    ::setenv("VARNHOLT_TEST_HIBP_ENDPOINT", endpoint.c_str(), 1);
    // The domain is given in mixed case with a trailing dot, so the runs that succeed also show
    // that this spelling is accepted.
    std::vector<std::string> arguments = {"exposures", "--domain", "Example.COM."};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run_binary(kRuntime, arguments, dir.path());
  }

  TempDir dir;
};

TEST_F(ExposuresCommand, FindingsAreStoredAndTheKeyIsNowhere) {
  const auto& pki = net::testing::TestPki::get();
  // The server has to exist before the run, because its port goes into the endpoint variable.
  net::testing::CannedTlsServer server(pki.cert_file, pki.key_file,
                                       http_answer(200, R"({"alice":["Adobe","LinkedIn"]})"));
  auto run = run_against(server.port());
  // Status 1 means the command worked and raised alerts; the 404 case in the next test ends with
  // 0.
  EXPECT_EQ(run.status, 1) << run.err;
  Json result = Json::parse(run.out);
  // One alias listed under two breaches counts as two exposures, and the same two turn up as event
  // rows at the end.
  EXPECT_EQ(result["exposures_processed"], 2);
  EXPECT_EQ(result["alerts"][0]["rule_id"], "VH-EXPOSURE-001");
  EXPECT_EQ(run.out.find(kKey), std::string::npos);
  EXPECT_EQ(run.err.find(kKey), std::string::npos);
  // The database is searched as raw bytes, so the check does not depend on knowing which table or
  // column might hold the key or the alias.
  std::string database = testing::read_all(dir / "varnholt.db");
  EXPECT_EQ(database.find(kKey), std::string::npos);
  EXPECT_EQ(database.find("alice"), std::string::npos);  // only the digest of the alias is kept
  sqlite::Connection connection((dir / "varnholt.db").string());
  auto count = connection.prepare("SELECT count(*) FROM events WHERE event_type = 'external_breach_exposure'");
  count.step();
  EXPECT_EQ(count.integer(0), 2);
}

TEST_F(ExposuresCommand, StatusesAndBrokenPeers) {
  const auto& pki = net::testing::TestPki::get();
  // A 404 means no findings and ends with 0. The last two cases send a valid, empty body, so their
  // failure can come only from the certificate that the server presents.
  struct Case {
    std::string cert, key, response;
    int status;
    std::string error;  // exact message, or a prefix ending in "*"
  } cases[] = {
      {pki.cert_file, pki.key_file, http_answer(404, ""), 0, ""},
      {pki.cert_file, pki.key_file, http_answer(500, "oops"), 3, "HIBP request failed with HTTP 500"},
      {pki.cert_file, pki.key_file, http_answer(200, "{broken"), 3, "HIBP returned malformed JSON"},
      {pki.other_cert_file, pki.other_key_file, http_answer(200, "{}"), 3, "HIBP transport failed*"},
      {pki.untrusted_cert_file, pki.untrusted_key_file, http_answer(200, "{}"), 3, "HIBP transport failed*"},
  };
  for (const auto& c : cases) {
    net::testing::CannedTlsServer server(c.cert, c.key, c.response);
    auto run = run_against(server.port());
    EXPECT_EQ(run.status, c.status) << c.error << run.err;
    if (c.status == 3) {
      EXPECT_EQ(run.out, "");
      std::string message = Json::parse(run.err)["error"];
      // The status check above keeps the 404 case out of here: its expected error is empty, and
      // back() on an empty string is undefined.
      if (c.error.back() == '*') {
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        // For "HIBP transport failed*" the star is cut off and the rest is the prefix.
        EXPECT_EQ(message.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << message;
      } else {
        EXPECT_EQ(message, c.error);
      }
    }
  }
}

TEST_F(ExposuresCommand, SilentServerTimesOut) {
  const auto& pki = net::testing::TestPki::get();
  net::testing::CannedTlsServer server(pki.cert_file, pki.key_file, "", false);
  auto started = std::chrono::steady_clock::now();
  auto run = run_against(server.port());
  EXPECT_EQ(run.status, 3);
  // The limit covers the whole run, process start included. A steady clock keeps a change of the
  // system time from upsetting it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// These runs set no endpoint and start no server, so each error has to come from a check on the
// input. MY_KEY goes from absent to malformed to well formed, which lets each run get past the
// check that stopped the one before.
TEST_F(ExposuresCommand, KeyAndDomainChecksComeFirst) {
  ::unsetenv("HIBP_API_KEY");
  auto missing = run_binary(kRuntime, {"exposures", "--domain", "example.com", "--api-key-env", "MY_KEY"}, dir.path());
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err, "{\"error\": \"missing HIBP API key in environment variable MY_KEY\"}\n");
  ::setenv("MY_KEY", "not-hex", 1);
  auto bad_key = run_binary(kRuntime, {"exposures", "--domain", "example.com", "--api-key-env", "MY_KEY"}, dir.path());
  EXPECT_EQ(bad_key.err, "{\"error\": \"HIBP API key must be a 32-character hexadecimal value\"}\n");
  ::setenv("MY_KEY", kKey, 1);
  // kKey has 32 hexadecimal characters (4 times 8), so it passes the key check and the
  // single-label domain is what gets refused.
  auto bad_domain = run_binary(kRuntime, {"exposures", "--domain", "localhost", "--api-key-env", "MY_KEY"}, dir.path());
  EXPECT_EQ(bad_domain.err, "{\"error\": \"domain must be a valid DNS name\"}\n");
  ::unsetenv("MY_KEY");
}

}  // namespace
}  // namespace varnholt
