// The pieces of the in-process load drivers (`scripts/bench serve`,
// `scripts/bench fleet`) that talk to a served appliance the way its
// clients do: a blocking kept-alive TLS connection, signed collector
// requests, browser requests with a session cookie, and the CPU and
// percentile readings they report.
//
// Header-only and used by one executable each: the drivers are built only
// in the bench directory, never linked together.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "appliance/data/authenticator.h"
#include "appliance/http/runtime.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/timestamp.h"
#include "net/server.h"

namespace varnholt::bench {

// Credential rows seeded straight into the store hold their secret in the
// clear; the drivers skip the credential cipher, which enrollment covers.
class PlainSecretResolver : public appliance::CredentialSecretResolver {
 public:
  SecretBuffer resolve(const std::string&, const std::string& ciphertext,
                       const std::string&) const override {
    return SecretBuffer(ciphertext);
  }
};

// The administrator origin of the served appliance; browser requests that
// change state carry it.
inline constexpr const char* kAdminOrigin = "https://localhost:8443";

// The composition the drivers serve: a fresh database and secrets under
// `dir`, the administrator origin kAdminOrigin, and collector
// credentials resolved in the clear (see PlainSecretResolver).
inline appliance::StandaloneRuntimeConfig bench_runtime_config(const std::filesystem::path& dir,
                                                               const std::filesystem::path& rules) {
  appliance::StandaloneRuntimeConfig config;
  config.settings.database_path = (dir / "appliance.db").string();
  config.rules_directory = rules;
  config.secret_directory = dir / "secrets";
  config.admin_origin = kAdminOrigin;
  config.rp_id = "localhost";
  config.credential_resolver = [](const appliance::StandaloneSecretBundle&) {
    return std::make_unique<PlainSecretResolver>();
  };
  return config;
}

// The server's threads as `standalone serve` sets them, on a free loopback
// port.
inline net::HttpsServer::Options served_options(const std::string& certificate_file,
                                                const std::string& private_key_file,
                                                size_t bulk_threads = 64) {
  net::HttpsServer::Options options;
  options.certificate_file = certificate_file;
  options.private_key_file = private_key_file;
  options.port = 0;
  options.io_threads = 1;
  options.worker_threads = 4;
  options.bulk_threads = bulk_threads;
  return options;
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// CPU time so far of this process's live threads named `name`, from /proc.
// A thread that has ended no longer counts: for whole-process figures use
// process_cpu_seconds.
inline double thread_cpu_seconds(const std::string& name) {
  namespace fs = std::filesystem;
  double seconds = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    if (!std::getline(comm, thread_name) || thread_name != name) continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name: state is the 3rd, utime the 14th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    seconds += ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return seconds;
}

// User and system CPU of the whole process so far, ended threads included.
inline double process_cpu_seconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU of the calling thread so far.
inline double this_thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// A blocking TLS connection that sends whole requests and reads responses
// framed by Content-Length; reconnects when the server ends the connection.
class Connection {
 public:
  Connection(SSL_CTX* ctx, uint16_t port) : ctx_(ctx), port_(port) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Returns the status, 0 on a transport failure.
  int exchange(const std::string& request, std::string* body = nullptr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!ssl_ && !open()) return 0;
      if (write_all(request)) {
        int status = read_response(body);
        if (status > 0) return status;
      }
      close();
    }
    return 0;
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return close(), false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) return ERR_clear_error(), close(), false;
    buffer_.clear();
    return true;
  }
  void close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return ERR_clear_error(), false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  int read_response(std::string* body) {
    while (true) {
      size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buffer_.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t length = 0;
        size_t at = head.find("content-length:");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
        if (buffer_.size() >= end + 4 + length) {
          int status = std::atoi(head.c_str() + 9);
          if (body) *body = buffer_.substr(end + 4, length);
          buffer_.erase(0, end + 4 + length);
          if (head.find("connection: close") != std::string::npos) close();
          return status;
        }
      }
      char chunk[16384];
      int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return ERR_clear_error(), 0;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  SSL_CTX* ctx_;
  uint16_t port_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

// One simulated Mac's enrolled identity.
struct Collector {
  std::string device_id;
  std::string credential_id;
  std::string secret;
};

// A signed `POST /v1/ingest/events` carrying `body`, as the collector's
// client signs it: method, path, timestamp, nonce and the body's digest.
inline std::string signed_post(const Collector& c, const std::string& body) {
  std::string stamp = Timestamp::now_utc().record_text();
  std::string nonce = sha256_hex(random_bytes(16)).substr(0, 32);
  std::string canonical =
      "POST\n/v1/ingest/events\n" + stamp + "\n" + nonce + "\n" + sha256_hex(body);
  std::string signature = hmac_sha256_hex(c.secret, canonical);
  return "POST /v1/ingest/events HTTP/1.1\r\nHost: localhost:8443\r\ncontent-type: "
         "application/json\r\n"
         "x-varnholt-credential-id: " +
         c.credential_id + "\r\nx-varnholt-timestamp: " + stamp + "\r\nx-varnholt-nonce: " + nonce +
         "\r\nx-varnholt-signature: " + signature +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A browser's request on a signed-in session. The network header is sent
// when `network` is not empty; a state-changing request also carries the
// administrator origin and the session's CSRF token, as the pages send them.
struct BrowserSession {
  std::string cookie;  // "varnholt_session=..."
  std::string csrf_token;
};

inline std::string browser_request(const std::string& method, const std::string& path,
                                   const BrowserSession& session, const std::string& network,
                                   const std::string& origin = {}, const std::string& body = {}) {
  std::string request =
      method + " " + path +
      " HTTP/1.1\r\nHost: localhost:8443\r\naccept: application/json\r\nCookie: " + session.cookie +
      "\r\n";
  if (!network.empty()) request += "x-network-id: " + network + "\r\n";
  if (method != "GET") {
    request +=
        "origin: " + origin + "\r\nx-csrf-token: " + session.csrf_token +
        "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
        "\r\n";
  }
  return request + "\r\n" + body;
}

}  // namespace varnholt::bench
