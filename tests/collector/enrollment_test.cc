// The enrollment client against a scripted transport, and installing the
// enrolled definition on a real filesystem.
#include "collector/enrollment.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "net/net_test_support.h"
#include "support/run_binary.h"

namespace varnholt::collector {
namespace {

namespace fs = std::filesystem;

// Takes the place of the network: returns the scripted status and body, and keeps the call count
// and the last request for the test to inspect. Host, port and timeout are ignored. The default
// status is 201, the one the client accepts.
class ScriptedTransport : public EnrollmentTransport {
 public:
  int status = 201;
  std::string body;
  int calls = 0;
  std::string sent;
  std::pair<int, std::string> claim(const std::string&, int, const std::string& request,
                                    double) override {
    ++calls;
    sent = request;
    return {status, body};
  }
};

// 32 characters, one more than the length refused below.
const std::string kToken(32, 't');

// Builds a complete, valid answer. The extra text is spliced in just before the closing brace, so
// it has to begin with a comma to keep the JSON well formed.
std::string answer(const std::string& device = "mac-01", const std::string& extra = "") {
  return R"({"tenant_id":"t1","device_id":")" + device +
         R"(","credential_id":"6f1c1f0e-3a52-4b8e-9d59-2f7f4c1a9b10",)"
         R"("credential_secret":")" + std::string(40, 's') +
         R"(","expires_at":"2030-01-01T00:00:00+00:00")" + extra + "}";
}

// Catches Error and returns "no error" when nothing is thrown, so a test can also assert that some
// refusal happened without fixing its wording.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& error) {
    return error.what();
  }
  return "no error";
}

TEST(EnrollmentClient, ClaimSendsTheRequestAndChecksTheAnswer) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->body = answer();
  StandaloneEndpointEnrollmentClient client("localhost", 8443, transport);
  // 104 characters with the padding. The name is accepted and sent as 100, so the limit applies
  // after trimming.
  std::string name = "  " + std::string(100, 'N') + "  ";
  auto result = client.claim(std::string(128, 'x'), "mac-01", name);
  EXPECT_EQ(result.device_id, "mac-01");
  // Compared as exact text, which fixes the key order and the platform value that the client adds
  // itself.
  EXPECT_EQ(transport->sent, R"({"device_id":"mac-01","display_name":")" + std::string(100, 'N') +
                                 R"(","platform":"macos","token":")" + std::string(128, 'x') + R"("})");
  auto secrets = credentials_from_enrollment(result);
  EXPECT_EQ(secrets.credential_id, "6f1c1f0e-3a52-4b8e-9d59-2f7f4c1a9b10");
  // The enrollment answer carries no access credentials, so these stay unset.
  EXPECT_FALSE(secrets.access_client_id.has_value());
}

TEST(EnrollmentClient, Refusals) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string token;
    std::string display_name;
    std::string message;
    // Whether the request may go out at all: a bad code or display name must be refused before the
    // transport is called, while faults in the answer show up after one call.
    bool sent;
  };
  // The naive expiry row cuts the six characters "+00:00" out of the timestamp, leaving a time
  // without an offset, which must be refused.
  std::vector<Case> cases = {
      {"31-character code", 201, answer(), std::string(31, 't'), "Mac", "enrollment grant is invalid", false},
      {"blank display name", 201, answer(), kToken, "   ",
       "device display name must contain between 1 and 100 characters", false},
      {"200 instead of 201", 200, answer(), kToken, "Mac",
       "standalone appliance enrollment failed with HTTP 200", true},
      {"another device", 201, answer("mac-02"), kToken, "Mac",
       "standalone appliance returned a different device identity", true},
      {"extra key", 201, answer("mac-01", R"(,"x":1)"), kToken, "Mac",
       "standalone appliance returned invalid credentials", true},
      {"naive expiry", 201, answer().replace(answer().find("+00:00"), 6, ""), kToken, "Mac",
       "standalone appliance returned invalid credentials", true},
      {"not JSON", 201, "<html>", kToken, "Mac", "standalone appliance returned invalid credentials", true},
  };
  for (const auto& c : cases) {
    // A new transport for each row, so its call count starts from zero.
    auto transport = std::make_shared<ScriptedTransport>();
    transport->status = c.status;
    transport->body = c.body;
    StandaloneEndpointEnrollmentClient client("localhost", 8443, transport);
    EXPECT_EQ(error_of([&] { client.claim(c.token, "mac-01", c.display_name); }), c.message) << c.name;
    EXPECT_EQ(transport->calls, c.sent ? 1 : 0) << c.name;
  }
  // The timeout is checked by the constructor, and 61 is one above the maximum.
  EXPECT_EQ(error_of([] { StandaloneEndpointEnrollmentClient("localhost", 8443, nullptr, 61); }),
            "enrollment timeout must be between 1 and 60 seconds");
  // Only the fact of a refusal is asserted for an IP address as host; the message is left open.
  EXPECT_NE(error_of([] { StandaloneEndpointEnrollmentClient("10.0.0.1", 8443); }), "no error");
}

// The HTTPS claim over TLS on loopback against made-up answers: a redirect
// is a failed claim with its status and is not followed, the body is bounded
// at 16 KB, and an untrusted certificate never gets the code.
TEST(EnrollmentHttpsTransport, RedirectBoundAndTrust) {
  // SSL_CERT_FILE replaces the default CA file with the test CA, so it has to be set before the
  // first connection. It is removed at the end to keep it from affecting other tests.
  const auto& pki = net::testing::TestPki::get();
  ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
  // Content-Length follows the body, so the size cases describe themselves correctly. The Location
  // header is sent with each answer but means a redirect only with a status such as 302.
  auto canned = [](int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nLocation: https://elsewhere.test/\r\nConnection: close\r\n\r\n" + body;
  };
  // No transport is passed, so the client uses its own HTTPS one, unlike the tests above.
  auto claim_at = [](int port) {
    StandaloneEndpointEnrollmentClient client("localhost", port);
    return client.claim(kToken, "mac-01", "Mac");
  };
  {
    net::testing::CannedTlsServer server(pki.cert_file, pki.key_file, canned(302, ""));
    EXPECT_EQ(error_of([&] { claim_at(server.port()); }),
              "standalone appliance enrollment failed with HTTP 302");
  }
  {
    net::testing::CannedTlsServer server(pki.cert_file, pki.key_file, canned(201, answer()));
    EXPECT_EQ(claim_at(server.port()).device_id, "mac-01");
  }
  {
    std::string padded = answer();
    // The spaces go right after the opening brace, where JSON ignores whitespace, so the answer
    // stays valid while growing to exactly 16,384 bytes.
    padded.insert(1, std::string(16'384 - padded.size(), ' '));
    net::testing::CannedTlsServer server(pki.cert_file, pki.key_file, canned(201, padded));
    EXPECT_EQ(claim_at(server.port()).device_id, "mac-01") << "exactly 16,384 bytes";
  }
  {
    // Blanks are not valid JSON either, so getting the size message shows that the bound is
    // applied before the body is parsed.
    net::testing::CannedTlsServer server(pki.cert_file, pki.key_file,
                                         canned(201, std::string(16'385, ' ')));
    EXPECT_EQ(error_of([&] { claim_at(server.port()); }), "enrollment response exceeds 16 KB");
  }
  {
    // The answer itself would be accepted, so the certificate is the only thing that can fail this
    // claim.
    net::testing::CannedTlsServer server(pki.untrusted_cert_file, pki.untrusted_key_file,
                                         canned(201, answer()));
    EXPECT_EQ(error_of([&] { claim_at(server.port()); }),
              "standalone appliance enrollment request failed");
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(EnrollmentDefinition, InstalledDefinitionLoadsBackAndReplacesOnlyItsFields) {
  testing::TempDir dir;
  // Host and device are set to values that enrolling must replace; the spool path is set to one it
  // must keep.
  CollectorDefinition current;
  current.api_host = "old.example.com";
  current.device_id = "old";
  current.spool_path = "/var/db/spool.db";
  current.keychain_service = "com.varnholt.collector.v2";
  auto enrolled = standalone_collector_definition(current, "localhost", 8443, "mac-01");
  // Neither parent directory exists yet, so installing has to create them.
  std::string path = (dir / "private/Varnholt/collector.yml").string();
  install_collector_definition(path, enrolled);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits. The file is for its owner only,
  // and the directory created above it is checked for 0700 below.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ::stat((dir / "private").c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  auto loaded = load_collector_definition(path);
  EXPECT_EQ(loaded.to_json(), enrolled.to_json());
  // These three are the opposite of what a document omitting them would get, so enrolling has to
  // set them explicitly.
  EXPECT_EQ(loaded.credential_source, CredentialSource::kMacosSystemKeychain);
  EXPECT_FALSE(loaded.access_proxy_required);
  EXPECT_TRUE(loaded.credential_rotation_enabled);
  EXPECT_EQ(loaded.spool_path, "/var/db/spool.db");

  // Enrolling again from the installed definition replaces the same fields.
  auto again = standalone_collector_definition(loaded, "appliance.example.com", 443, "mac-01");
  // The path now holds a file, so this covers replacing an installed definition rather than
  // creating one.
  install_collector_definition(path, again);
  EXPECT_EQ(load_collector_definition(path).api_host, "appliance.example.com");
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
    EXPECT_EQ(entry.path().filename(), "collector.yml") << "no temporary file left";
  }

  std::string link = (dir / "link.yml").string();
  // The link points at a valid regular file and is still refused, so the path itself is examined
  // and not its target.
  fs::create_symlink(path, link);
  EXPECT_EQ(error_of([&] { install_collector_definition(link, enrolled); }),
            "collector configuration path is not a regular file");
  // The refusal must leave the link in place rather than swap it for a file.
  EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
}  // namespace varnholt::collector
