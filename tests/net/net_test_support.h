// Test support for the HTTPS layer: a throw-away PKI made with OpenSSL at run
// time, a raw TLS client that sends exactly the bytes a test wants, and a
// canned TLS server that answers with fixed bytes. Everything stays on
// loopback.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varnholt::net::testing {

inline void check(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(what);
  }
}

struct KeyPair {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Issues a P-256 certificate. With no issuer it is a self-signed CA.
inline KeyPair issue(const char* common_name, const char* subject_alt_names,
                     const KeyPair* issuer) {
  KeyPair out;
  out.key = EVP_EC_gen("P-256");
  check(out.key != nullptr, "key");
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_pubkey(out.cert, out.key);
  X509* signer_cert = issuer ? issuer->cert : out.cert;
  EVP_PKEY* signer_key = issuer ? issuer->key : out.key;
  X509_set_issuer_name(out.cert, X509_get_subject_name(signer_cert));
  if (issuer) {
    add_extension(out.cert, signer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(out.cert, signer_cert, NID_key_usage, "critical,digitalSignature");
    add_extension(out.cert, signer_cert, NID_ext_key_usage, "serverAuth");
    add_extension(out.cert, signer_cert, NID_subject_alt_name, subject_alt_names);
  } else {
    add_extension(out.cert, signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(out.cert, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  add_extension(out.cert, signer_cert, NID_subject_key_identifier, "hash");
  check(X509_sign(out.cert, signer_key, EVP_sha256()) > 0, "sign");
  return out;
}

inline void write_cert(const KeyPair& pair, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f && PEM_write_X509(f, pair.cert) == 1, "write cert");
  std::fclose(f);
}

inline void write_key(const KeyPair& pair, const std::string& path, const char* passphrase) {
  FILE* f = std::fopen(path.c_str(), "w");
  const EVP_CIPHER* cipher = passphrase ? EVP_aes_256_cbc() : nullptr;
  check(f && PEM_write_PrivateKey(f, pair.key, cipher, nullptr, 0, nullptr,
                                  const_cast<char*>(passphrase)) == 1,
        "write key");
  std::fclose(f);
}

// A CA, a server certificate for localhost signed by it, one for another
// name, one from an untrusted CA and an encrypted key. Made once per test
// process in a temporary directory.
struct TestPki {
  std::string dir;
  std::string ca_file;
  std::string cert_file, key_file;                      // localhost, 127.0.0.1, ::1
  std::string other_cert_file, other_key_file;          // other.example only
  std::string untrusted_cert_file, untrusted_key_file;  // localhost, unknown CA
  std::string encrypted_key_file;                       // key_file's key, encrypted

  static const TestPki& get() {
    static const TestPki pki = make();
    // Destroyed at exit, after every test: the directory goes with it.
    static const struct Remover {
      std::string dir;
      ~Remover() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
    } remover{pki.dir};
    return pki;
  }

 private:
  static TestPki make() {
    TestPki p;
    char pattern[] = "/tmp/varnholt-net-test-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "mkdtemp");
    p.dir = pattern;
    KeyPair ca = issue("Varnholt Test CA", nullptr, nullptr);
    KeyPair rogue_ca = issue("Rogue CA", nullptr, nullptr);
    KeyPair leaf = issue("localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", &ca);
    KeyPair other = issue("other.example", "DNS:other.example", &ca);
    KeyPair untrusted = issue("localhost", "DNS:localhost,IP:127.0.0.1", &rogue_ca);
    p.ca_file = p.dir + "/ca.pem";
    write_cert(ca, p.ca_file);
    p.cert_file = p.dir + "/server.pem";
    p.key_file = p.dir + "/server.key";
    write_cert(leaf, p.cert_file);
    write_key(leaf, p.key_file, nullptr);
    p.other_cert_file = p.dir + "/other.pem";
    p.other_key_file = p.dir + "/other.key";
    write_cert(other, p.other_cert_file);
    write_key(other, p.other_key_file, nullptr);
    p.untrusted_cert_file = p.dir + "/untrusted.pem";
    p.untrusted_key_file = p.dir + "/untrusted.key";
    write_cert(untrusted, p.untrusted_cert_file);
    write_key(untrusted, p.untrusted_key_file, nullptr);
    p.encrypted_key_file = p.dir + "/encrypted.key";
    write_key(leaf, p.encrypted_key_file, "correct horse");
    for (KeyPair* k : {&ca, &rogue_ca, &leaf, &other, &untrusted}) {
      EVP_PKEY_free(k->key);
      X509_free(k->cert);
    }
    return p;
  }
};

inline int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  check(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Waits until fd is readable or the deadline passes.
inline bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// A blocking TLS client that writes exactly the bytes it is given, so tests
// can send what no well-behaved client would.
class RawTlsClient {
 public:
  explicit RawTlsClient(uint16_t port, int max_version = 0) {
    // Writing to a connection the server has closed must fail, not kill the test.
    static const bool ignored = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)ignored;
    ctx_ = SSL_CTX_new(TLS_client_method());
    check(ctx_ != nullptr, "ctx");
    if (max_version) SSL_CTX_set_max_proto_version(ctx_, max_version);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    fd_ = connect_loopback(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    handshake_ok_ = SSL_connect(ssl_) == 1;
    if (!handshake_ok_) ERR_clear_error();
    // Non-blocking from here: a TLS record that carries no data (a session
    // ticket) must not leave a read blocked past the test's deadline.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool handshake_ok() const { return handshake_ok_; }

  // False once the server has gone away.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (!wait_for(n, std::chrono::milliseconds(5000))) return false;
    }
    return true;
  }

  // Reads until the server closes or the timeout passes; `closed` tells which.
  std::string read_all(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool eof = false;
    while (!eof && read_some(out, deadline, &eof)) {
    }
    if (closed) *closed = eof;
    return out;
  }

  // Reads one response framed by Content-Length (or a bodiless interim one).
  std::string read_response(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t end = buffered_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        size_t at = lower(buffered_.substr(0, end)).find("content-length:");
        if (at != std::string::npos) length = std::stoul(buffered_.substr(at + 15));
        if (buffered_.size() >= end + 4 + length) {
          std::string response = buffered_.substr(0, end + 4 + length);
          buffered_.erase(0, end + 4 + length);
          return response;
        }
      }
      bool eof = false;
      if (!read_some(buffered_, deadline, &eof) || eof) return {};
    }
  }

  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

 private:
  // Appends what arrives before the deadline; false when nothing did.
  bool read_some(std::string& out, std::chrono::steady_clock::time_point deadline, bool* eof) {
    while (true) {
      char buffer[16384];
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!wait_for(n, left)) {
        *eof = SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ;
        ERR_clear_error();
        return *eof;
      }
    }
  }

  // After a failed SSL call: waits for the socket when OpenSSL asks to;
  // false on a real error or when the time runs out.
  bool wait_for(int result, std::chrono::milliseconds timeout) {
    int error = SSL_get_error(ssl_, result);
    short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                   : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                   : 0;
    if (events == 0) {
      ERR_clear_error();
      return false;
    }
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshake_ok_ = false;
  std::string buffered_;
};

// A TLS server on loopback that answers every connection with fixed bytes,
// for client tests that need answers a correct server would never give.
// With `handshake` false it accepts TCP connections and then says nothing.
class CannedTlsServer {
 public:
  CannedTlsServer(std::string cert_file, std::string key_file, std::string response,
                  bool handshake = true)
      : response_(std::move(response)), handshake_(handshake) {
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    check(SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) == 1,
          "canned server credentials");
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    check(::listen(listener_, 16) == 0, "listen");
    socklen_t length = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedTlsServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  uint16_t port() const { return port_; }
  // The SNI name the last client sent, empty when it sent none.
  std::string server_name() const {
    std::lock_guard lock(mutex_);
    return server_name_;
  }

 private:
  void serve() {
    while (!stop_) {
      if (!wait_readable(listener_, std::chrono::milliseconds(50))) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      if (!handshake_) {
        // Hold the connection silently until the test ends.
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(fd);
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        {
          const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
          std::lock_guard lock(mutex_);
          server_name_ = name ? name : "";
        }
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        std::string_view rest = response_;
        while (!rest.empty()) {
          int n =
              SSL_write(ssl, rest.data(), static_cast<int>(std::min<size_t>(rest.size(), 1 << 20)));
          if (n <= 0) break;
          rest.remove_prefix(static_cast<size_t>(n));
        }
        SSL_shutdown(ssl);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    }
  }

  std::string response_;
  bool handshake_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string server_name_;
  std::thread thread_;
};

}  // namespace varnholt::net::testing
