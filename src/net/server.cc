// The HTTPS server on Boost.Beast. This is one of the two translation units
// that include Beast and Asio; keep it that way, they dominate build time.
#include "net/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "net/tls.h"

namespace varnholt::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Stream = beast::ssl_stream<beast::tcp_stream>;
using Parser = http::request_parser<http::string_body>;

// A connection that ends after a response gets this long to exchange TLS
// close_notify, or to drain what the client is still sending, before the
// socket is closed.
constexpr std::chrono::milliseconds kCloseGrace{1000};
// Draining stops after this many bytes: a refused body is discarded at the
// TCP level, never parsed, and never read in full.
constexpr size_t kMaxLingerBytes = 1024 * 1024;
constexpr size_t kLingerChunk = 16 * 1024;

struct Route {
  std::string method;
  std::vector<std::string> segments;  // literal text, or "{name}"
  Handler handler;
  RouteOptions options;
};

bool is_parameter(std::string_view segment) {
  return segment.size() >= 3 && segment.front() == '{' && segment.back() == '}';
}

// "/a/b" gives {"a", "b"}; "/" gives {""}; "/a/" gives {"a", ""}.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A value carrying CR, LF or NUL would split the response into two.
bool valid_field_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Framing fields the server owns; a handler's copies are dropped.
bool is_framing_field(std::string_view name) {
  return iequals_ascii(name, "content-length") || iequals_ascii(name, "transfer-encoding") ||
         iequals_ascii(name, "connection") || iequals_ascii(name, "keep-alive");
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The Date field, formatted at most once a second per thread.
std::string_view http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char text[40];
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = now;
  }
  return text;
}

bool is_http_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class Connection;

}  // namespace

struct HttpsServer::Impl {
  explicit Impl(Options opts)
      : options(std::move(opts)),
        tls(make_server_tls_context(options.certificate_file, options.private_key_file).release()) {
  }

  Options options;
  std::vector<Route> routes;
  std::vector<std::pair<std::string, BodyLimit>> prefix_limits;
  std::vector<BeforeBodyHook> before_hooks;
  std::vector<AfterHook> after_hooks;
  std::vector<LifecycleHook> start_hooks;
  std::vector<LifecycleHook> stop_hooks;

  // Connection bookkeeping. Declared before the I/O objects so that it
  // outlives every connection their queues may still hold.
  mutable std::mutex connections_mutex;
  std::condition_variable connections_drained;
  std::unordered_set<Connection*> connections;
  std::atomic<bool> stopping{false};

  enum class State { kIdle, kRunning, kStopping, kStopped };
  std::mutex state_mutex;
  std::condition_variable state_changed;
  State state = State::kIdle;
  std::atomic<uint16_t> bound_port{0};

  asio::ssl::context tls;
  asio::io_context io;
  // Keeps the I/O threads running while every connection is with a worker
  // and no socket operation is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::optional<asio::thread_pool> workers;
  std::optional<asio::thread_pool> serial;  // one thread: the serial lane
  std::vector<std::thread> io_threads;

  const Route* find_route(HttpRequest& request, std::string* allow) const;
  const BodyLimit& body_limit_for(const Route* route, std::string_view path) const;
  void accept();
  void signal_connections(bool force);
  void run_after_hooks(const HttpRequest& request, HttpResponse& response) const;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpsServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket), server.tls) {
    beast::error_code ec;
    auto endpoint = stream_.next_layer().socket().remote_endpoint(ec);
    if (!ec) {
      auto address = endpoint.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      peer_address_ = address.to_string();
      peer_port_ = endpoint.port();
    }
    std::lock_guard lock(server_.connections_mutex);
    server_.connections.insert(this);
  }

  ~Connection() {
    std::lock_guard lock(server_.connections_mutex);
    server_.connections.erase(this);
    if (server_.connections.empty()) server_.connections_drained.notify_all();
  }

  void start() {
    beast::error_code ec;
    stream_.next_layer().socket().set_option(tcp::no_delay(true), ec);
    // One deadline covers the handshake and the first request head.
    stream_.next_layer().expires_after(server_.options.header_timeout);
    phase_ = Phase::kAwaitingHead;
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) {
                              if (ec) return self->close_now();
                              self->read_head();
                            });
  }

  // Runs on the connection's strand when the server stops: a connection
  // waiting for a request, or done with its last one, closes now; one with
  // a request in flight finishes it and closes after the response. `force`
  // closes in every case.
  void stop(bool force) {
    stopping_ = true;
    if (force || phase_ == Phase::kAwaitingHead || phase_ == Phase::kClosing) close_now();
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

 private:
  enum class Phase { kAwaitingHead, kReadingBody, kHandling, kWriting, kClosing, kClosed };

  // A kept-alive connection first waits for the next request's first byte
  // under the idle limit; the head itself then has the header limit, so a
  // client that trickles bytes is cut off as quickly as on a new connection.
  void await_next_request() {
    phase_ = Phase::kAwaitingHead;
    if (stopping_) return close_after_response(true);
    if (buffer_.size() > 0) {
      stream_.next_layer().expires_after(server_.options.header_timeout);
      return read_head();
    }
    stream_.next_layer().expires_after(server_.options.idle_timeout);
    stream_.async_read_some(
        buffer_.prepare(kLingerChunk),
        [self = shared_from_this()](beast::error_code ec, size_t bytes) {
          if (ec) return self->close_now();
          self->buffer_.commit(bytes);
          self->stream_.next_layer().expires_after(self->server_.options.header_timeout);
          self->read_head();
        });
  }

  void read_head() {
    phase_ = Phase::kAwaitingHead;
    request_ = HttpRequest{};
    request_.peer_address = peer_address_;
    request_.peer_port = peer_port_;
    route_ = nullptr;
    allow_.clear();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
    // No limit while the head is parsed: the route's limit is applied once
    // the path is known (otherwise Beast would refuse a large declared
    // length with its own default before we could answer).
    parser_->body_limit(boost::none);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->on_head(ec);
                            });
  }

  void on_head(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(server_.options.header_too_large);
    if (is_http_parse_error(ec)) return refuse(server_.options.bad_request);
    if (ec) return close_now();

    const auto& head = parser_->get();
    request_.method = std::string(head.method_string());
    request_.target = std::string(head.target());
    request_.version = head.version();
    for (const auto& field : head) {
      request_.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    if (!split_target() || !framing_is_unambiguous()) {
      return refuse(server_.options.bad_request);
    }

    route_ = server_.find_route(request_, &allow_);
    limit_ = &server_.body_limit_for(route_, request_.path);
    auto declared = parser_->content_length();
    if (declared && *declared > limit_->max_bytes) return refuse(limit_->refusal);

    if (server_.before_hooks.empty()) return read_body();
    phase_ = Phase::kHandling;
    asio::post(*server_.workers, [self = shared_from_this()] {
      std::optional<HttpResponse> answer;
      try {
        for (const auto& hook : self->server_.before_hooks) {
          answer = hook(self->request_);
          if (answer) break;
        }
      } catch (...) {
        answer = self->server_.options.internal_error;
      }
      if (answer) self->server_.run_after_hooks(self->request_, *answer);
      asio::post(self->executor(), [self, answer = std::move(answer)]() mutable {
        if (self->phase_ == Phase::kClosed) return;
        if (answer) return self->write(std::move(*answer), true);
        self->read_body();
      });
    });
  }

  // Only origin-form targets ("/path?query") are served.
  bool split_target() {
    const std::string& target = request_.target;
    if (target.empty() || target.front() != '/') return false;
    size_t mark = target.find('?');
    request_.path = target.substr(0, mark);
    if (mark != std::string::npos) request_.query = target.substr(mark + 1);
    return true;
  }

  // One framing, stated once: otherwise a proxy in front and this server
  // could disagree on where the body ends, and the remainder would be
  // parsed as a second, smuggled request.
  bool framing_is_unambiguous() const {
    const HttpHeaders& headers = request_.headers;
    size_t lengths = headers.count("content-length");
    size_t encodings = headers.count("transfer-encoding");
    if (lengths > 1 || encodings > 1 || (lengths == 1 && encodings == 1)) return false;
    if (lengths == 1 && !all_digits(*headers.find("content-length"))) return false;
    if (encodings == 1 && !iequals_ascii(trim_ows(*headers.find("transfer-encoding")), "chunked")) {
      return false;
    }
    return true;
  }

  void read_body() {
    phase_ = Phase::kReadingBody;
    if (parser_->is_done()) return dispatch();
    parser_->body_limit(limit_->max_bytes);
    stream_.next_layer().expires_after(server_.options.body_timeout);
    auto expect = request_.headers.find("expect");
    if (expect && request_.version == 11 && iequals_ascii(trim_ows(*expect), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (ec) return self->close_now();
                                 self->read_rest_of_body();
                               });
    }
    read_rest_of_body();
  }

  void read_rest_of_body() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->on_body(ec);
                     });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse(limit_->refusal);
    if (is_http_parse_error(ec)) return refuse(server_.options.bad_request);
    if (ec) return close_now();
    request_.body = std::move(parser_->get().body());
    dispatch();
  }

  void dispatch() {
    phase_ = Phase::kHandling;
    if (!route_) {
      HttpResponse response =
          allow_.empty() ? server_.options.not_found : server_.options.method_not_allowed;
      if (!allow_.empty()) response.headers.set("allow", allow_);
      server_.run_after_hooks(request_, response);
      return write(std::move(response), false);
    }
    switch (route_->options.lane) {
      case Lane::kInline:
        return write(handle(), false);
      case Lane::kPool:
        return asio::post(*server_.workers, [self = shared_from_this()] { self->handle_off_io(); });
      case Lane::kSerial:
        return asio::post(*server_.serial, [self = shared_from_this()] { self->handle_off_io(); });
    }
  }

  void handle_off_io() {
    HttpResponse response = handle();
    asio::post(executor(), [self = shared_from_this(), response = std::move(response)]() mutable {
      if (self->phase_ == Phase::kClosed) return;
      self->write(std::move(response), false);
    });
  }

  HttpResponse handle() {
    HttpResponse response;
    try {
      response = route_->handler(request_);
    } catch (...) {
      // The application maps its own errors; whatever escapes is a fault
      // whose details are not the client's business.
      response = server_.options.internal_error;
    }
    server_.run_after_hooks(request_, response);
    return response;
  }

  // Ends the request with an answer of the server's own and closes the
  // connection without reading further.
  void refuse(const HttpResponse& refusal) {
    HttpResponse response = refusal;
    server_.run_after_hooks(request_, response);
    write(std::move(response), true);
  }

  void write(HttpResponse response, bool close) {
    phase_ = Phase::kWriting;
    bool request_complete = parser_ && parser_->is_header_done() && parser_->is_done();
    bool keep_alive = !close && !stopping_ && request_complete && parser_->keep_alive() &&
                      served_ + 1 < server_.options.max_requests_per_connection;

    bool fields_valid = true;
    for (const auto& [name, value] : response.headers.fields()) {
      if (!valid_field_name(name) || !valid_field_value(value)) fields_valid = false;
    }
    if (response.status < 100 || response.status > 599) fields_valid = false;
    if (!fields_valid) response = server_.options.internal_error;

    message_ = {};
    message_.version(request_.version == 10 ? 10 : 11);
    message_.result(static_cast<unsigned>(response.status));
    for (const auto& [name, value] : response.headers.fields()) {
      if (!is_framing_field(name)) message_.insert(name, value);
    }
    if (!response.headers.contains("date")) message_.set(http::field::date, http_date());
    int status = response.status;
    bool bodyless = status < 200 || status == 204 || status == 304;
    if (bodyless) {
      response.body.clear();
    } else if (request_.method == "HEAD") {
      message_.content_length(response.body.size());
      response.body.clear();
    } else {
      message_.content_length(response.body.size());
    }
    message_.body() = std::move(response.body);
    message_.keep_alive(keep_alive);

    keep_alive_ = keep_alive;
    request_complete_ = request_complete;
    stream_.next_layer().expires_after(server_.options.write_timeout);
    http::async_write(stream_, message_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close_now();
      ++self->served_;
      self->message_ = {};
      if (!self->keep_alive_) return self->close_after_response(self->request_complete_);
      self->await_next_request();
    });
  }

  // After a complete exchange, TLS close_notify is exchanged. After a
  // refusal, the rest of the request is still arriving: the send side is
  // shut and incoming bytes are discarded for a moment, so that the client
  // reads the refusal instead of a connection reset.
  void close_after_response(bool request_complete) {
    phase_ = Phase::kClosing;
    stream_.next_layer().expires_after(kCloseGrace);
    if (request_complete) {
      stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->close_now(); });
      return;
    }
    beast::error_code ec;
    stream_.next_layer().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close_now();
    linger_buffer_ = std::make_unique<char[]>(kLingerChunk);
    linger();
  }

  void linger() {
    stream_.next_layer().async_read_some(
        asio::buffer(linger_buffer_.get(), kLingerChunk),
        [self = shared_from_this()](beast::error_code ec, size_t bytes) {
          self->lingered_ += bytes;
          if (ec || self->lingered_ >= kMaxLingerBytes) return self->close_now();
          self->linger();
        });
  }

  void close_now() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    beast::error_code ec;
    auto& socket = stream_.next_layer().socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  HttpsServer::Impl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  http::response<http::string_body> message_;
  HttpRequest request_;
  std::string peer_address_;
  uint16_t peer_port_ = 0;
  const Route* route_ = nullptr;
  const BodyLimit* limit_ = nullptr;
  std::string allow_;
  std::unique_ptr<char[]> linger_buffer_;
  size_t lingered_ = 0;
  size_t served_ = 0;
  Phase phase_ = Phase::kAwaitingHead;
  bool stopping_ = false;
  bool keep_alive_ = false;
  bool request_complete_ = false;
};

}  // namespace

const Route* HttpsServer::Impl::find_route(HttpRequest& request, std::string* allow) const {
  auto segments = split_path(request.path);
  for (const Route& route : routes) {
    if (route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string, std::less<>> params;
    bool matched = true;
    for (size_t i = 0; i < segments.size() && matched; ++i) {
      const std::string& expected = route.segments[i];
      if (!is_parameter(expected)) {
        matched = expected == segments[i];
        continue;
      }
      auto decoded = percent_decode(segments[i], false);
      matched = decoded && !decoded->empty();
      if (matched) params[expected.substr(1, expected.size() - 2)] = std::move(*decoded);
    }
    if (!matched) continue;
    if (route.method == request.method) {
      request.path_params = std::move(params);
      return &route;
    }
    if (allow->find(route.method) == std::string::npos) {
      if (!allow->empty()) allow->append(", ");
      allow->append(route.method);
    }
  }
  return nullptr;
}

const BodyLimit& HttpsServer::Impl::body_limit_for(const Route* route,
                                                   std::string_view path) const {
  const BodyLimit* limit = &options.default_body_limit;
  if (route && route->options.body_limit) limit = &*route->options.body_limit;
  for (const auto& [prefix, prefix_limit] : prefix_limits) {
    if (path.starts_with(prefix) && prefix_limit.max_bytes < limit->max_bytes) {
      limit = &prefix_limit;
    }
  }
  return *limit;
}

void HttpsServer::Impl::run_after_hooks(const HttpRequest& request, HttpResponse& response) const {
  try {
    for (const auto& hook : after_hooks) hook(request, response);
  } catch (...) {
    response = options.internal_error;
  }
}

void HttpsServer::Impl::accept() {
  acceptor->async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or a similar transient failure: pause instead of
      // spinning, then accept again.
      accept_retry->expires_after(std::chrono::milliseconds(50));
      accept_retry->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept();
      });
      return;
    }
    bool admit = !stopping.load();
    if (admit) {
      std::lock_guard lock(connections_mutex);
      admit = connections.size() < options.max_connections;
    }
    if (admit) std::make_shared<Connection>(*this, std::move(socket))->start();
    accept();
  });
}

void HttpsServer::Impl::signal_connections(bool force) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(connections_mutex);
    for (Connection* connection : connections) {
      // A connection whose last owner is gone is already being destroyed.
      if (auto alive = connection->weak_from_this().lock()) live.push_back(std::move(alive));
    }
  }
  for (auto& connection : live) {
    asio::post(connection->executor(), [connection, force] { connection->stop(force); });
  }
}

HttpsServer::HttpsServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.io_threads == 0 || impl_->options.worker_threads == 0) {
    throw NetError(NetError::Kind::kConfiguration, "HTTPS server needs at least one thread");
  }
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::route(std::string method, std::string pattern, Handler handler,
                        RouteOptions options) {
  if (impl_->state != Impl::State::kIdle) {
    throw NetError(NetError::Kind::kConfiguration, "routes must be added before the server starts");
  }
  if (pattern.empty() || pattern.front() != '/') {
    throw NetError(NetError::Kind::kConfiguration, "route pattern must begin with /");
  }
  Route route{std::move(method), {}, std::move(handler), std::move(options)};
  for (std::string_view segment : split_path(pattern)) route.segments.emplace_back(segment);
  impl_->routes.push_back(std::move(route));
}

void HttpsServer::limit_prefix(std::string path_prefix, BodyLimit limit) {
  impl_->prefix_limits.emplace_back(std::move(path_prefix), std::move(limit));
}

void HttpsServer::before_body(BeforeBodyHook hook) { impl_->before_hooks.push_back(std::move(hook)); }
void HttpsServer::after(AfterHook hook) { impl_->after_hooks.push_back(std::move(hook)); }
void HttpsServer::on_start(LifecycleHook hook) { impl_->start_hooks.push_back(std::move(hook)); }
void HttpsServer::on_stop(LifecycleHook hook) { impl_->stop_hooks.push_back(std::move(hook)); }

void HttpsServer::start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.state_mutex);
    if (s.state != Impl::State::kIdle) {
      throw NetError(NetError::Kind::kConfiguration, "HTTPS server can be started only once");
    }
    s.state = Impl::State::kRunning;
  }
  try {
    beast::error_code ec;
    auto address = asio::ip::make_address(s.options.host, ec);
    if (ec) throw NetError(NetError::Kind::kConfiguration, "HTTPS server address is invalid");
    tcp::endpoint endpoint(address, s.options.port);
    s.acceptor.emplace(s.io);
    s.acceptor->open(endpoint.protocol(), ec);
    if (!ec) s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor->bind(endpoint, ec);
    if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw NetError(NetError::Kind::kConfiguration, "HTTPS server could not listen");
    s.bound_port = s.acceptor->local_endpoint().port();
    for (const auto& hook : s.start_hooks) hook();
  } catch (...) {
    s.acceptor.reset();
    std::lock_guard lock(s.state_mutex);
    s.state = Impl::State::kStopped;
    s.state_changed.notify_all();
    throw;
  }
  s.accept_retry.emplace(s.io);
  s.io_work.emplace(s.io.get_executor());
  s.workers.emplace(s.options.worker_threads);
  s.serial.emplace(1);
  s.accept();
  for (size_t i = 0; i < s.options.io_threads; ++i) {
    s.io_threads.emplace_back([&s] { s.io.run(); });
  }
}

uint16_t HttpsServer::port() const { return impl_->bound_port; }

void HttpsServer::stop() {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.state_mutex);
    if (s.state == Impl::State::kIdle) {
      s.state = Impl::State::kStopped;
      s.state_changed.notify_all();
      return;
    }
    if (s.state != Impl::State::kRunning) {
      s.state_changed.wait(lock, [&] { return s.state == Impl::State::kStopped; });
      return;
    }
    s.state = Impl::State::kStopping;
  }
  s.stopping = true;

  // The acceptor belongs to the I/O threads; close it there and wait.
  std::promise<void> closed;
  asio::post(s.io, [&] {
    beast::error_code ec;
    s.acceptor->close(ec);
    s.accept_retry->cancel();
    closed.set_value();
  });
  closed.get_future().wait();

  auto drained = [&] { return s.connections.empty(); };
  s.signal_connections(false);
  {
    std::unique_lock lock(s.connections_mutex);
    if (!s.connections_drained.wait_for(lock, s.options.stop_timeout, drained)) {
      lock.unlock();
      s.signal_connections(true);
      lock.lock();
      s.connections_drained.wait_for(lock, kCloseGrace, drained);
    }
  }

  s.workers->join();
  s.serial->join();
  s.io_work.reset();
  s.io.stop();
  for (auto& thread : s.io_threads) thread.join();
  s.io_threads.clear();
  for (const auto& hook : s.stop_hooks) {
    try {
      hook();
    } catch (...) {
      // A failing stop hook must not keep the others from running.
    }
  }
  std::lock_guard lock(s.state_mutex);
  s.state = Impl::State::kStopped;
  s.state_changed.notify_all();
}

void HttpsServer::run() {
  bool idle;
  {
    std::lock_guard lock(impl_->state_mutex);
    idle = impl_->state == Impl::State::kIdle;
  }
  if (idle) start();
  std::unique_lock lock(impl_->state_mutex);
  impl_->state_changed.wait(lock, [&] { return impl_->state == Impl::State::kStopped; });
}

size_t HttpsServer::open_connections() const {
  std::lock_guard lock(impl_->connections_mutex);
  return impl_->connections.size();
}

}  // namespace varnholt::net
