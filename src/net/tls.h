// OpenSSL contexts for the HTTPS server and client, configured once here so
// that both ends share one TLS policy: TLS 1.2 and 1.3 only, forward-secret
// AEAD suites, no TLS compression, no renegotiation.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace varnholt::net {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Loads a PEM certificate chain and its PEM private key. An encrypted key is
// refused rather than prompted for: the server runs unattended, and OpenSSL's
// default callback would otherwise read a pass phrase from the terminal.
// Throws NetError (kConfiguration) with a fixed message.
SslCtxPtr make_server_tls_context(const std::string& certificate_file,
                                  const std::string& private_key_file);

// Verifies peers against ca_file when it is not empty, else against the
// system's default trust store, which honours SSL_CERT_FILE and SSL_CERT_DIR.
SslCtxPtr make_client_tls_context(const std::string& ca_file);

// Arms host-name (or IP address) verification and, for names, SNI on one
// client connection. Returns false when OpenSSL refuses the name.
bool prepare_client_connection(SSL* ssl, const std::string& host);

}  // namespace varnholt::net
