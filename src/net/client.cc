// The HTTPS client on Boost.Beast. With server.cc, the only translation
// units that include Beast and Asio.
#include "net/client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "net/tls.h"

namespace varnholt::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Kind = NetError::Kind;

// Marked noreturn so that the compiler knows code after a failed check is not reached.
[[noreturn]] void fail(Kind kind, const char* message) {
  throw NetError(kind, message);
}

// Bytes are taken as unsigned because a signed char of 0x80 or more would be negative and pass as
// <= 0x20.
bool has_control_or_space(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool valid_field_value(std::string_view value) {
  // The length 3 is given explicitly; without it the literal would end at its NUL and that byte
  // would not be looked for.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Runs the I/O context until the one operation started before it completes.
void complete(asio::io_context& io) {
  // run() leaves the context stopped once it is out of work, and a later run() would return at
  // once without restart().
  io.restart();
  io.run();
}

// An IPv6 address needs brackets so that its colons are not taken for the port separator: "::1"
// with port 8443 gives "[::1]:8443". The HTTPS default port 443 is left out.
std::string host_field(const std::string& host, uint16_t port) {
  std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 443) text += ":" + std::to_string(port);
  return text;
}

}  // namespace

struct HttpsClient::Impl {
  explicit Impl(Options opts)
      : options(std::move(opts)), tls(make_client_tls_context(options.ca_file).release()) {}
  // Must stay declared before tls: members are built in this order, and the context reads
  // options.ca_file after opts has been moved from.
  Options options;
  // Only SSL objects are made from it after construction, which OpenSSL
  // allows from several threads at once.
  mutable asio::ssl::context tls;
};

HttpsClient::HttpsClient(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.host.empty()) fail(Kind::kConfiguration, "HTTPS client needs a host");
}

// Defined here because destroying the unique_ptr needs the complete Impl type.
HttpsClient::~HttpsClient() = default;

const HttpsClient::Options& HttpsClient::options() const {
  return impl_->options;
}

// Uses a new I/O context and connection for each call and runs its stages one after another:
// resolve, connect, handshake, write, read header, read body. The timeout is set afresh for each
// stage, so with 10 seconds the whole call can take several times that. Failures leave as
// NetError, and the stream's destructor then closes the socket.
ClientResponse HttpsClient::request(const ClientRequest& request) const {
  const Options& options = impl_->options;
  // Spaces and control characters would break up the request line, which is method, target and
  // version separated by single spaces.
  if (request.target.empty() || request.target.front() != '/' ||
      has_control_or_space(request.target) || request.method.empty() ||
      has_control_or_space(request.method)) {
    fail(Kind::kConfiguration, "HTTPS request line is invalid");
  }

  http::request<http::string_body> message;
  message.version(11);
  message.method_string(request.method);
  message.target(request.target);
  for (const auto& [name, value] : request.headers.fields()) {
    if (name.empty() || has_control_or_space(name) || !valid_field_value(value)) {
      fail(Kind::kConfiguration, "HTTPS request header is invalid");
    }
    // insert keeps an earlier field of the same name, so repeated headers are all sent.
    message.insert(name, value);
  }
  if (!request.headers.contains("host")) {
    message.set(http::field::host, host_field(options.host, options.port));
  }
  // A POST, PUT or PATCH without a body still announces length 0, while a GET without one sends no
  // Content-Length.
  bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                    request.method == "PATCH";
  if (sends_body && !request.headers.contains("content-length")) {
    message.content_length(request.body.size());
  }
  message.body() = request.body;
  // The connection serves one exchange, so the server is told to close it.
  message.keep_alive(false);

  asio::io_context io;
  beast::ssl_stream<beast::tcp_stream> stream(io, impl_->tls);
  auto& tcp_layer = stream.next_layer();
  beast::error_code ec;

  if (!prepare_client_connection(stream.native_handle(), options.host)) {
    fail(Kind::kConfiguration, "HTTPS client host is invalid");
  }

  // Resolve, with the same limit as the connection attempt.
  tcp::resolver resolver(io);
  asio::steady_timer resolve_deadline(io);
  tcp::resolver::results_type endpoints;
  bool resolve_timed_out = false;
  resolve_deadline.expires_after(options.timeout);
  // The timer and the lookup cancel each other, so whichever ends first lets run() finish. A
  // cancelled wait arrives with an error code and is ignored.
  resolve_deadline.async_wait([&](beast::error_code wait_ec) {
    if (wait_ec) return;
    resolve_timed_out = true;
    resolver.cancel();
  });
  resolver.async_resolve(options.host, std::to_string(options.port),
                         [&](beast::error_code e, tcp::resolver::results_type results) {
                           ec = e;
                           endpoints = std::move(results);
                           resolve_deadline.cancel();
                         });
  complete(io);
  // Tested before ec, because a lookup cancelled by the timer also sets ec and would be reported
  // as a resolve failure.
  if (resolve_timed_out) fail(Kind::kTimeout, "HTTPS connection timed out");
  if (ec) fail(Kind::kConnect, "HTTPS host could not be resolved");

  tcp_layer.expires_after(options.timeout);
  // Tries the endpoints in turn, all under the one deadline set above.
  tcp_layer.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
  complete(io);
  if (ec == beast::error::timeout) fail(Kind::kTimeout, "HTTPS connection timed out");
  if (ec) fail(Kind::kConnect, "HTTPS connection failed");
  // A failure here is not fatal; ec is overwritten by the handshake.
  tcp_layer.socket().set_option(tcp::no_delay(true), ec);

  tcp_layer.expires_after(options.timeout);
  stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
  complete(io);
  if (ec == beast::error::timeout) fail(Kind::kTimeout, "HTTPS handshake timed out");
  if (ec) {
    // The handshake error alone does not say why it failed. The verify result separates a wrong
    // host name, another certificate problem, and X509_V_OK, where the cause lies elsewhere.
    long verify = SSL_get_verify_result(stream.native_handle());
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      fail(Kind::kTls, "HTTPS certificate does not match the host");
    }
    if (verify != X509_V_OK) fail(Kind::kTls, "HTTPS certificate is not trusted");
    fail(Kind::kTls, "HTTPS handshake failed");
  }

  tcp_layer.expires_after(options.timeout);
  http::async_write(stream, message, [&](beast::error_code e, size_t) { ec = e; });
  complete(io);
  if (ec == beast::error::timeout) fail(Kind::kTimeout, "HTTPS request timed out");
  if (ec) fail(Kind::kProtocol, "HTTPS request could not be sent");

  // Shared by both reads, since the header read may already have taken in part of the body.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options.max_response_header));
  parser.body_limit(options.max_response_body);
  // A reply to HEAD may state a Content-Length but carries no body; without this the parser would
  // wait for one.
  if (request.method == "HEAD") parser.skip(true);

  // Each path through this throws, so the code after a call to it runs only on success.
  auto read_failure = [&](beast::error_code e) {
    if (e == beast::error::timeout) fail(Kind::kTimeout, "HTTPS response timed out");
    if (e == http::error::body_limit)
      fail(Kind::kTooLarge, "HTTPS response exceeds the size limit");
    if (e == http::error::header_limit) fail(Kind::kProtocol, "HTTPS response header is too large");
    fail(Kind::kProtocol, "HTTPS response is malformed or incomplete");
  };

  tcp_layer.expires_after(options.timeout);
  http::async_read_header(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
  complete(io);
  if (ec) read_failure(ec);
  // Integer division covers 300 to 399. The test comes before the body is read, so a refused
  // redirect costs no download.
  if (parser.get().result_int() / 100 == 3 && !options.return_redirects) fail(Kind::kRedirect, "HTTPS redirect refused");

  // A response without a body is already complete after its header, and there is nothing more to
  // read.
  if (!parser.is_done()) {
    tcp_layer.expires_after(options.timeout);
    http::async_read(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
    complete(io);
    // A body delimited by the end of the connection may end without TLS
    // close_notify; the length was not promised, so nothing was cut off.
    if (ec == asio::ssl::error::stream_truncated && parser.need_eof()) {
      // Drops the truncation error, then lets put_eof complete the message and report any error of
      // its own through ec.
      ec = {};
      parser.put_eof(ec);
    }
    if (ec) read_failure(ec);
  }

  ClientResponse response;
  auto& head = parser.get();
  response.status = static_cast<int>(head.result_int());
  for (const auto& field : head) {
    response.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = std::move(parser.get().body());

  // The response is complete by now, so errors from closing are ignored.
  tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ec);
  tcp_layer.socket().close(ec);
  return response;
}

}  // namespace varnholt::net
