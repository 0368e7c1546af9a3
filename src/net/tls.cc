#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "net/http.h"

namespace varnholt::net {
namespace {

// TLS 1.2 suites: ECDHE key exchange with AEAD ciphers only. TLS 1.3 suites
// are all AEAD and keep OpenSSL's defaults.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

// Never supplies a pass phrase, so an encrypted key fails to load instead of
// blocking on the terminal.
int refuse_pass_phrase(char*, int, int, void*) {
  return 0;
}

[[noreturn]] void fail(const char* message) {
  ERR_clear_error();  // stale errors would otherwise surface on a later, unrelated call
  throw NetError(NetError::Kind::kConfiguration, message);
}

SslCtxPtr make_base_context(const SSL_METHOD* method) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) fail("TLS context could not be created");
  SSL_CTX* raw = ctx.get();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(raw, kTls12Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(raw, kGroups) != 1) {
    fail("TLS context could not be configured");
  }
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_default_passwd_cb(raw, refuse_pass_phrase);
  return ctx;
}

// The server speaks HTTP/1.1 only. A browser that negotiated HTTP/2 would
// send ":authority" and no Host header, which the host check refuses; so
// ALPN selects "http/1.1" whenever the client offers it, and otherwise
// selects nothing (the client then falls back to HTTP/1.1 itself).
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length,
                  const unsigned char* offered, unsigned int offered_length, void*) {
  static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < offered_length;) {
    const unsigned int length = offered[i];
    if (i + 1 + length > offered_length) break;
    if (length == sizeof kHttp11 && std::memcmp(offered + i + 1, kHttp11, length) == 0) {
      *out = offered + i + 1;
      *out_length = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + length;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

SslCtxPtr make_server_tls_context(const std::string& certificate_file,
                                  const std::string& private_key_file) {
  SslCtxPtr ctx = make_base_context(TLS_server_method());
  SSL_CTX* raw = ctx.get();
  SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(raw, select_http11, nullptr);
  if (SSL_CTX_use_certificate_chain_file(raw, certificate_file.c_str()) != 1) {
    fail("TLS certificate could not be loaded");
  }

  FILE* file = std::fopen(private_key_file.c_str(), "rb");
  if (!file) fail("TLS private key could not be loaded");
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, refuse_pass_phrase, nullptr);
  std::fclose(file);
  if (!key) fail("TLS private key could not be loaded (it must be an unencrypted PEM key)");
  int used = SSL_CTX_use_PrivateKey(raw, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(raw) != 1) {
    fail("TLS private key does not match the certificate");
  }
  return ctx;
}

SslCtxPtr make_client_tls_context(const std::string& ca_file) {
  SslCtxPtr ctx = make_base_context(TLS_client_method());
  SSL_CTX* raw = ctx.get();
  int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(raw)
                               : SSL_CTX_load_verify_locations(raw, ca_file.c_str(), nullptr);
  if (loaded != 1) fail("TLS trust store could not be loaded");
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

bool prepare_client_connection(SSL* ssl, const std::string& host) {
  unsigned char address[16];
  bool is_ip = inet_pton(AF_INET, host.c_str(), address) == 1 ||
               inet_pton(AF_INET6, host.c_str(), address) == 1;
  bool ok;
  if (is_ip) {
    // IP literals are checked against the certificate's IP addresses and,
    // as RFC 6066 requires, are not sent as SNI.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  }
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace varnholt::net
