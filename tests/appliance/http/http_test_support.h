// A composed appliance served over real TLS on loopback, driven by curl and
// signed by the openssl command-line tool: neither client nor signer is ours.
//
// The administrator origin is https://localhost:8443 unless a test names its
// own listening port; curl is pointed at the
// server's real port with --connect-to, so it sends the origin's Host and
// verifies the certificate for "localhost" against the test CA.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appliance/data/database.h"
#include "appliance/data/store.h"
#include "appliance/http/runtime.h"
#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/software_authenticator.h"
#include "base/crypto.h"
#include "base/sqlite.h"
#include "net/net_test_support.h"
#include "net/server.h"
#include "support/run_binary.h"

namespace varnholt::appliance::testing {

namespace fs = std::filesystem;

inline const std::string kAdminOrigin = "https://localhost:8443";
// 43 characters of URL-safe Base64, as credentials are issued.
inline const std::string kSecret = "c2VjcmV0LW9mLWRldmljZS1vbmUtZm9yLXRlc3RzLi4";
inline const std::string kOtherSecret = "c2VjcmV0LW9mLWRldmljZS10d28tZm9yLXRlc3RzLi4";

// The stored "ciphertext" is the secret itself.
class PlainSecretResolver : public CredentialSecretResolver {
 public:
  SecretBuffer resolve(const std::string&, const std::string& ciphertext,
                       const std::string&) const override {
    return SecretBuffer(ciphertext);
  }
};

struct HttpAnswer {
  int status = 0;
  std::string headers;  // raw head, lower-cased
  std::string body;

  bool has_header(const std::string& line) const { return headers.find(line) != std::string::npos; }
};

inline std::string file_text(const fs::path& path) {
  return varnholt::testing::read_all(path);
}

// `openssl dgst -sha256 -r [-hmac key] file`: the hex digest.
inline std::string openssl_digest(const fs::path& file, const std::string& hmac_key = "") {
  std::vector<std::string> args = {"dgst", "-sha256", "-r"};
  if (!hmac_key.empty()) {
    args.push_back("-hmac");
    args.push_back(hmac_key);
  }
  args.push_back(file.string());
  auto result = varnholt::testing::run_binary("/usr/bin/openssl", args);
  return result.out.substr(0, result.out.find(' '));
}

inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class ServedAppliance : public ::testing::Test {
 protected:
  void SetUp() override { serve(); }
  void TearDown() override { shut_down(); }

  fs::path dir() const { return dir_.path(); }

  StandaloneRuntimeConfig config() const {
    StandaloneRuntimeConfig config;
    config.settings.database_path = (dir() / "appliance.db").string();
    config.rules_directory = fs::path(VARNHOLT_SOURCE_DIR) / "data" / "rules";
    config.secret_directory = dir() / "secrets";
    config.admin_origin = admin_origin_;
    config.rp_id = "localhost";
    config.worker_interval_seconds = 0.2;
    config.settings.network_base_domain = network_base_domain_;
    if (plain_secrets_) {
      config.credential_resolver = [](const StandaloneSecretBundle&) {
        return std::make_unique<PlainSecretResolver>();
      };
    }
    return config;
  }

  void serve() {
    runtime_ = build_standalone_runtime(config());
    const auto& pki = net::testing::TestPki::get();
    net::HttpsServer::Options options;
    options.certificate_file = pki.cert_file;
    options.private_key_file = pki.key_file;
    options.host = "127.0.0.1";
    options.port = listen_port_;
    server_ = std::make_unique<net::HttpsServer>(options);
    runtime_->app().install(*server_);
    server_->start();
    seed_device("t1", "mac-1", "cred-1", kSecret);
  }

  void shut_down() {
    if (server_) server_->stop();
    server_.reset();
    if (runtime_) runtime_->close();
    runtime_.reset();
  }

  // An enrolled device as a claim leaves it: tenant, active device and an
  // activated credential whose stored secret the test resolver returns.
  void seed_device(const std::string& tenant, const std::string& device,
                   const std::string& credential, const std::string& secret) {
    auto& store = runtime_->store();
    Timestamp now = Timestamp::now_utc();
    if (scalar("SELECT COUNT(*) FROM tenants WHERE tenant_id = '" + tenant + "'") == "0") {
      store.create_tenant(tenant, tenant, "Tenant " + tenant, now);
    }
    store.register_device(tenant, device, "Mac " + device, "macos", now);
    store.register_device_credential(credential, tenant, device, "initial enrollment", secret, "iv",
                                     now, now.plus_micros(int64_t{86400} * 1'000'000 * 30));
  }

  // The first administrator of network "acme", signed in with `key`.
  identity::SessionIssue bootstrap_first_admin(const std::string& email,
                                               const std::string& display_name,
                                               identity::testing::SoftwareAuthenticator& key) {
    identity::HumanIdentityService& identity = *runtime_->identity();
    Timestamp now = Timestamp::now_utc();
    std::string token = identity.issue_bootstrap_token(now);
    identity::AuthCeremony ceremony =
        identity.begin_bootstrap(token, "acme", "Acme", email, display_name, now);
    return identity.complete_bootstrap(token, ceremony.challenge_id, key.create(ceremony.options),
                                       now);
  }

  std::string scalar(const std::string& sql) {
    sqlite::Connection connection = runtime_->database().connect();
    sqlite::Statement query = connection.prepare(sql);
    if (!query.step()) return "<none>";
    return query.is_null(0) ? "NULL" : query.text(0);
  }
  int64_t count(const std::string& table) {
    return std::stoll(scalar("SELECT COUNT(*) FROM " + table));
  }

  std::string authority() const { return admin_origin_.substr(std::string("https://").size()); }

  // One request through curl. `extra` are further curl arguments.
  HttpAnswer curl(const std::string& method, const std::string& target,
                  const std::vector<std::string>& extra = {}) {
    static int sequence = 0;
    fs::path head = dir() / ("head-" + std::to_string(++sequence));
    fs::path body = dir() / ("body-" + std::to_string(sequence));
    std::vector<std::string> args = {
        "-s",           "-S",
        "--max-time",   "30",
        "--cacert",     net::testing::TestPki::get().ca_file,
        "--connect-to", authority() + ":127.0.0.1:" + std::to_string(server_->port()),
        "-X",           method,
        "-D",           head.string(),
        "-o",           body.string(),
        "-w",           "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://" + authority() + target);
    auto result = varnholt::testing::run_binary("/usr/bin/curl", args);
    HttpAnswer answer;
    answer.status = result.out.empty() ? 0 : std::stoi(result.out);
    answer.headers = lower(file_text(head));
    answer.body = file_text(body);
    return answer;
  }

  struct Signature {
    std::string timestamp;
    std::string nonce;
    std::string signature;
  };

  // Signs as a collector would, with openssl doing the hashing: the body's
  // SHA-256, then the HMAC of the five canonical lines under the secret.
  Signature sign(const std::string& method, const std::string& path, const std::string& body,
                 const std::string& secret = kSecret) {
    static int sequence = 0;
    ++sequence;
    Signature out;
    out.timestamp = Timestamp::now_utc().record_text();
    out.nonce = hex_nonce();
    fs::path body_file = dir() / ("signed-body-" + std::to_string(sequence));
    std::ofstream(body_file, std::ios::binary) << body;
    std::string canonical = method + "\n" + path + "\n" + out.timestamp + "\n" + out.nonce + "\n" +
                            openssl_digest(body_file);
    fs::path canonical_file = dir() / ("canonical-" + std::to_string(sequence));
    std::ofstream(canonical_file, std::ios::binary) << canonical;
    out.signature = openssl_digest(canonical_file, secret);
    return out;
  }

  static std::string hex_nonce() {
    static const char* digits = "0123456789abcdef";
    std::string bytes = random_bytes(16), out;
    for (unsigned char c : bytes) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  }

  static std::vector<std::string> signed_headers(const Signature& s,
                                                 const std::string& credential = "cred-1") {
    return {"-H", "x-varnholt-credential-id: " + credential,
            "-H", "x-varnholt-timestamp: " + s.timestamp,
            "-H", "x-varnholt-nonce: " + s.nonce,
            "-H", "x-varnholt-signature: " + s.signature};
  }

  // A curl argument list that sends `body` exactly as given.
  std::vector<std::string> body_arguments(const std::string& body,
                                          const std::string& content_type = "application/json") {
    static int sequence = 0;
    fs::path file = dir() / ("request-" + std::to_string(++sequence));
    std::ofstream(file, std::ios::binary) << body;
    return {"-H", "content-type: " + content_type, "--data-binary", "@" + file.string()};
  }

  static std::vector<std::string> joined(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Signed POST of `body` to `path` as device mac-1.
  HttpAnswer post_signed(const std::string& path, const std::string& body,
                         const std::string& content_type = "application/json") {
    return curl(
        "POST", path,
        joined(signed_headers(sign("POST", path, body)), body_arguments(body, content_type)));
  }

  // A batch of `events` events of device mac-1 with ids prefix-0.. .
  static std::string batch(const std::string& prefix, int events,
                           const std::string& event_type = "process_start",
                           const std::string& attributes = R"({"image":"/bin/ls"})") {
    std::string body = R"({"events":[)";
    for (int i = 0; i < events; ++i) {
      if (i) body += ",";
      body += R"({"actor":"alice","attributes":)" + attributes +
              R"(,"device_id":"mac-1","event_id":")" + prefix + "-" + std::to_string(i) +
              R"(","event_type":")" + event_type + R"(","timestamp":"2026-01-01T00:00:00Z"})";
    }
    return body + "]}";
  }

  // Set before SetUp: networks get login names under this domain, and
  // without plain secrets the credentials that enrollment issues are
  // sealed and resolved as in production (the seeded ones then no longer
  // authenticate).
  std::optional<std::string> network_base_domain_;
  bool plain_secrets_ = true;
  // A peer that dials the appliance itself (a Mac's collector) names the
  // listening port in its Host header, so such tests listen on the port
  // of the administrator origin.
  std::string admin_origin_ = kAdminOrigin;
  uint16_t listen_port_ = 0;
  varnholt::testing::TempDir dir_;
  std::unique_ptr<StandaloneRuntime> runtime_;
  std::unique_ptr<net::HttpsServer> server_;
};

}  // namespace varnholt::appliance::testing
