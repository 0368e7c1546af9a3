// HTTPS server: TLS from PEM files, a route table, hooks around every request
// and a worker-thread pool.
//
// Threads. Accepting, TLS and HTTP parsing run on `io_threads` Asio threads
// and never block; each connection stays on one of them for its life. Handlers run where their
// route's lane says: on the worker pool (`Lane::kPool`, the default), one at a time on a single
// dedicated thread (`Lane::kSerial`, for a group of routes whose work must not overlap), on a
// pool of `bulk_threads` of their own (`Lane::kBulk`, for heavy writes that must never queue
// ahead of the light requests and hooks of the worker pool), or directly on the connection's I/O
// thread (`Lane::kInline`, only for handlers that neither block nor take more than microseconds).
//
// One request, in order:
//   1. The request head is read under `max_header_bytes` and a time limit
//      (`header_timeout` for a new connection, which includes the TLS
//      handshake, `idle_timeout` for the next request on a kept-alive one).
//   2. Framing is checked: one Content-Length of digits only, or exactly
//      "Transfer-Encoding: chunked", never both. Anything else is refused
//      with 400 and the connection closes, so no byte of an ambiguous body
//      can be read as a request.
//   3. The route is looked up and the request's body limit settled: the
//      route's own limit (or the server default), tightened by any prefix
//      limit whose prefix the path starts with.
//   4. before_body checks see the peer address and every raw header (the
//      inline ones first, on the I/O thread, then the pool hooks); one that
//      answers ends the request and the connection, the body unread.
//   5. A declared Content-Length above the limit is refused at once; a
//      chunked body is refused as soon as the bytes received pass the limit.
//      The refusal is the limit's own response, and the connection closes
//      without reading the rest.
//   6. The handler runs. An exception escaping it becomes `internal_error`.
//   7. after hooks run on the response; they run on every response the
//      server sends, refusals, 404, 405 and 500 included.
//
// The server never compresses, and never adds content of its own to a
// handler's response apart from Date, Content-Length and, when the
// connection ends, "Connection: close".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/http.h"

namespace varnholt::net {

// A body size bound and the answer sent when a request passes it.
struct BodyLimit {
  size_t max_bytes = 0;
  HttpResponse refusal;
};

enum class Lane { kPool, kSerial, kBulk, kInline };

struct RouteOptions {
  // Replaces the server's default limit for this route when set.
  std::optional<BodyLimit> body_limit;
  Lane lane = Lane::kPool;
};

// Sees the request head (body empty) before any body byte is read. Returns
// an answer to end the request and close the connection, or nothing to go on.
// Runs on the worker pool, so it may block briefly (e.g. on the database).
using BeforeBodyHook = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// What a before-body check decides on the I/O thread, where it must not
// block: an answer that ends the request, nothing (the request goes on), or
// `on_pool`, the part of the decision that may block, run on the worker
// pool and answering like a BeforeBodyHook. Checks that usually decide
// without blocking spare the request two thread hand-offs.
struct InlineCheck {
  std::optional<HttpResponse> answer;
  std::function<std::optional<HttpResponse>()> on_pool;
};
using InlineBeforeBodyHook = std::function<InlineCheck(const HttpRequest&)>;

// Adjusts a response before it is sent. Runs on the thread that produced the
// response (a worker or an I/O thread), so it must be quick and must not
// block. The request may lack a body or, for unparseable input, everything
// but the peer address.
using AfterHook = std::function<void(const HttpRequest&, HttpResponse&)>;

using LifecycleHook = std::function<void()>;

class HttpsServer {
 public:
  struct Options {
    std::string certificate_file;  // PEM chain, leaf first
    std::string private_key_file;  // PEM, unencrypted
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0 picks a free port; see port()
    size_t io_threads = 1;
    size_t worker_threads = 4;
    size_t bulk_threads = 2;              // the threads of Lane::kBulk
    size_t max_header_bytes = 16 * 1024;  // request line and fields together
    size_t max_connections = 4096;        // further connections are closed at once
    size_t max_requests_per_connection = 1000;
    // Time limits, enforced to within a tenth of a second. They bound
    // reading and writing only; a handler's own time is not limited.
    // header_timeout: the handshake and first head of a new connection, and
    // any later head from its first byte. idle_timeout: a kept-alive
    // connection's wait for that first byte. body_timeout and write_timeout:
    // the whole body and the whole response.
    std::chrono::milliseconds header_timeout{10'000};
    std::chrono::milliseconds idle_timeout{30'000};
    std::chrono::milliseconds body_timeout{60'000};
    std::chrono::milliseconds write_timeout{30'000};
    // How long stop() lets in-flight requests finish before it cuts them off.
    std::chrono::milliseconds stop_timeout{10'000};
    BodyLimit default_body_limit{1024 * 1024,
                                 HttpResponse::error(413, "Request body is too large.")};
    HttpResponse not_found = HttpResponse::error(404, "Not Found");
    HttpResponse method_not_allowed = HttpResponse::error(405, "Method Not Allowed");
    HttpResponse bad_request = HttpResponse::error(400, "Bad Request");
    HttpResponse header_too_large = HttpResponse::error(431, "Request header is too large.");
    HttpResponse internal_error = HttpResponse::error(500, "Internal Server Error");
  };

  // Loads the certificate and key; throws NetError (kConfiguration) when
  // they cannot be used. Nothing listens until start().
  explicit HttpsServer(Options options);
  ~HttpsServer();  // stops the server if it is running
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Registration: before start() only. `pattern` is an absolute path whose
  // segments are literals or "{name}" parameters matching one non-empty
  // segment. The first route whose pattern and method match wins; a path
  // that matches only under other methods is answered 405 with Allow.
  void route(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  void limit_prefix(std::string path_prefix, BodyLimit limit);
  void before_body(BeforeBodyHook hook);
  // Run before the pool hooks, in registration order.
  void before_body_inline(InlineBeforeBodyHook hook);
  void after(AfterHook hook);
  void on_start(LifecycleHook hook);  // after the listener is bound, before serving
  void on_stop(LifecycleHook hook);   // after the last request has finished

  // Binds the listener, runs the start hooks and begins serving. Throws
  // NetError (kConfiguration) when the address cannot be bound.
  void start();
  uint16_t port() const;

  // Stops accepting, closes connections waiting for a request, lets
  // requests in flight finish (up to stop_timeout), then runs the stop hooks.
  // Idempotent and safe from any thread except the server's own.
  void stop();

  // start() if needed, then blocks until stop() has completed.
  void run();

  // Connections currently open; for tests and diagnostics.
  size_t open_connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnholt::net
