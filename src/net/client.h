// HTTPS client: one request per connection, nothing shared between calls
// but the TLS configuration.
//
// Every call resolves the host, connects, verifies the server's certificate
// chain against the trust store and the certificate's names against the
// host (SNI is sent for names), sends one request, reads one response and
// closes the connection. Each phase (resolve and connect, handshake, send,
// response head, response body) has `timeout` to complete.
//
// Redirects are never followed: a 3xx answer raises NetError (kRedirect)
// unless the caller asks for it back (return_redirects),
// since every caller talks to one fixed host and a redirect can only be a
// misconfiguration or an attempt to send it elsewhere. The response body is
// capped after decoding (chunked bodies included); a longer body raises
// NetError (kTooLarge) as soon as the cap is passed, without reading on.
// No proxy is used and no compression is asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/http.h"

namespace varnholt::net {

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query, sent unchanged
  // Sent as given, in order. Host and, when there is a body or the method
  // is POST, PUT or PATCH, Content-Length are added unless present.
  HttpHeaders headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

class HttpsClient {
 public:
  struct Options {
    std::string host;  // DNS name or IP literal; verified against the certificate
    uint16_t port = 443;
    std::chrono::milliseconds timeout{15'000};  // per phase
    size_t max_response_body = 2'000'000;
    size_t max_response_header = 64 * 1024;
    // PEM bundle of trusted roots; empty means the system's default store,
    // which honours SSL_CERT_FILE and SSL_CERT_DIR.
    std::string ca_file;
    // A 3xx answer is returned like any other instead of raising kRedirect.
    // Either way its location is never followed.
    bool return_redirects = false;
  };

  // Loads the trust store; throws NetError (kConfiguration).
  explicit HttpsClient(Options options);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Safe to call from several threads at once. Throws NetError.
  ClientResponse request(const ClientRequest& request) const;

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnholt::net
