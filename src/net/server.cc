// The HTTPS server on Boost.Beast. This is one of the two translation units
// that include Beast and Asio; keep it that way, they dominate build time.
#include "net/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/thread_name.h"
#include "net/tls.h"

namespace varnholt::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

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

class Connection;

// One I/O thread with its own io_context. A connection lives on one lane
// for its whole life, so its handlers never run concurrently and need no
// strand; lanes share nothing on the hot path.
struct IoLane {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::steady_timer sweep{io};
  std::thread thread;
};

}  // namespace

struct HttpsServer::Impl {
  explicit Impl(Options opts)
      : options(std::move(opts)),
        tls(make_server_tls_context(options.certificate_file, options.private_key_file).release()) {
  }

  Options options;
  std::vector<Route> routes;
  std::vector<std::pair<std::string, BodyLimit>> prefix_limits;
  std::vector<InlineBeforeBodyHook> inline_hooks;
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
  std::vector<std::unique_ptr<IoLane>> lanes;
  size_t next_lane = 0;
  std::optional<tcp::acceptor> acceptor;  // on lane 0
  std::optional<asio::steady_timer> accept_retry;
  std::optional<asio::thread_pool> workers;
  std::optional<asio::thread_pool> serial;  // one thread: the serial lane
  std::optional<asio::thread_pool> bulk;

  const Route* find_route(HttpRequest& request, std::string* allow) const;
  const BodyLimit& body_limit_for(const Route* route, std::string_view path) const;
  void accept();
  void sweep(IoLane& lane);
  void signal_connections(bool force);
  void run_after_hooks(const HttpRequest& request, HttpResponse& response) const;
};

namespace {

using Clock = std::chrono::steady_clock;

// Deadlines are checked by each lane's sweep, a few times a second, rather
// than by a timer per socket operation: arming and cancelling a timer around
// every read and write costs more than the whole request otherwise does.
constexpr std::chrono::milliseconds kSweepInterval{100};
constexpr size_t kReadChunk = 16 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpsServer::Impl& server, IoLane& lane, tcp::socket socket)
      : server_(server), lane_(lane), stream_(std::move(socket), server.tls) {
    beast::error_code ec;
    auto endpoint = stream_.next_layer().remote_endpoint(ec);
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
    stream_.next_layer().set_option(tcp::no_delay(true), ec);
    // One deadline covers the handshake and the first request head.
    deadline_ = Clock::now() + server_.options.header_timeout;
    phase_ = Phase::kAwaitingHead;
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) {
                              if (ec) return self->close_now();
                              self->read_head();
                            });
  }

  IoLane& lane() const { return lane_; }

  // Called by the lane's sweep. A connection with a request at a worker has
  // no deadline; every other phase does.
  void expire_if_due(Clock::time_point now) {
    if (phase_ != Phase::kClosed && now >= deadline_) close_now();
  }

  // Runs on the connection's lane when the server stops: a connection
  // waiting for a request, or done with its last one, closes now; one with
  // a request in flight finishes it and closes after the response. `force`
  // closes in every case.
  void stop(bool force) {
    stopping_ = true;
    if (force || phase_ == Phase::kAwaitingHead || phase_ == Phase::kClosing) close_now();
  }

 private:
  enum class Phase { kAwaitingHead, kReadingBody, kHandling, kWriting, kClosing, kClosed };

  asio::io_context& io() { return lane_.io; }

  void read_head() {
    phase_ = Phase::kAwaitingHead;
    if (stopping_) return close_after_response(true);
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
    parser_->eager(false);
    // A kept-alive connection waits for the next request's first byte under
    // the idle limit; the head itself then has the header limit, so a client
    // that trickles bytes is cut off as quickly as on a new connection.
    if (served_ > 0) {
      head_started_ = buffer_.size() > 0;
      deadline_ = Clock::now() +
                  (head_started_ ? server_.options.header_timeout : server_.options.idle_timeout);
    }
    parse_head();
  }

  void parse_head() {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != http::error::need_more) {
        if (ec) return on_head(ec);
        if (parser_->is_header_done()) return on_head({});
      }
    }
    read_some([](Connection& self) {
      if (!self.head_started_) {
        self.head_started_ = true;
        self.deadline_ = Clock::now() + self.server_.options.header_timeout;
      }
      self.parse_head();
    });
  }

  // Reads what the peer has sent into the buffer, then continues with
  // `next`; a failed read (peer gone, socket closed by a deadline) ends the
  // connection.
  template <typename Next>
  void read_some(Next next) {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this(), next](beast::error_code ec, size_t n) {
                              if (ec) return self->close_now();
                              self->buffer_.commit(n);
                              next(*self);
                            });
  }

  void on_head(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(server_.options.header_too_large);
    if (ec) return refuse(server_.options.bad_request);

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

    // The hooks (ingress and host checks) come before every other answer,
    // the body limit's included: a request for a host this server does not
    // serve learns nothing about its routes or limits.
    std::vector<std::function<std::optional<HttpResponse>()>> deferred;
    for (const auto& hook : server_.inline_hooks) {
      InlineCheck check;
      try {
        check = hook(request_);
      } catch (...) {
        check.answer = server_.options.internal_error;
      }
      if (check.answer) return refuse(*check.answer);
      if (check.on_pool) deferred.push_back(std::move(check.on_pool));
    }
    if (deferred.empty() && server_.before_hooks.empty()) return check_declared_length();
    phase_ = Phase::kHandling;
    deadline_ = Clock::time_point::max();
    asio::post(*server_.workers, [self = shared_from_this(), deferred = std::move(deferred)] {
      std::optional<HttpResponse> answer;
      try {
        for (const auto& decide : deferred) {
          answer = decide();
          if (answer) break;
        }
        for (const auto& hook : self->server_.before_hooks) {
          if (answer) break;
          answer = hook(self->request_);
        }
      } catch (...) {
        answer = self->server_.options.internal_error;
      }
      if (answer) self->server_.run_after_hooks(self->request_, *answer);
      asio::post(self->io(), [self, answer = std::move(answer)]() mutable {
        if (self->phase_ == Phase::kClosed) return;
        if (answer) return self->write(std::move(*answer), true);
        self->check_declared_length();
      });
    });
  }

  // A declared Content-Length above the limit is refused before any body
  // byte is read.
  void check_declared_length() {
    auto declared = parser_->content_length();
    if (declared && *declared > limit_->max_bytes) return refuse(limit_->refusal);
    read_body();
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
    parser_->eager(true);
    deadline_ = Clock::now() + server_.options.body_timeout;
    auto expect = request_.headers.find("expect");
    if (expect && request_.version == 11 && iequals_ascii(trim_ows(*expect), "100-continue") &&
        buffer_.size() == 0) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (ec) return self->close_now();
                                 self->parse_body();
                               });
    }
    parse_body();
  }

  void parse_body() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      beast::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec == http::error::body_limit) return refuse(limit_->refusal);
      if (ec) return refuse(server_.options.bad_request);
    }
    if (parser_->is_done()) {
      request_.body = std::move(parser_->get().body());
      return dispatch();
    }
    read_some([](Connection& self) { self.parse_body(); });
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
        deadline_ = Clock::time_point::max();
        return asio::post(*server_.workers, [self = shared_from_this()] { self->handle_off_io(); });
      case Lane::kSerial:
        deadline_ = Clock::time_point::max();
        return asio::post(*server_.serial, [self = shared_from_this()] { self->handle_off_io(); });
      case Lane::kBulk:
        deadline_ = Clock::time_point::max();
        return asio::post(*server_.bulk, [self = shared_from_this()] { self->handle_off_io(); });
    }
  }

  void handle_off_io() {
    HttpResponse response = handle();
    asio::post(io(), [self = shared_from_this(), response = std::move(response)]() mutable {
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
    request_complete_ = parser_ && parser_->is_header_done() && parser_->is_done();
    keep_alive_ = !close && !stopping_ && request_complete_ && parser_->keep_alive() &&
                  served_ + 1 < server_.options.max_requests_per_connection;
    serialize(response);
    deadline_ = Clock::now() + server_.options.write_timeout;
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close_now();
                        ++self->served_;
                        if (!self->keep_alive_)
                          return self->close_after_response(self->request_complete_);
                        self->read_head();
                      });
  }

  // The whole response in one buffer, so that it leaves in one TLS record.
  void serialize(HttpResponse& response) {
    bool valid = response.status >= 100 && response.status <= 599;
    for (const auto& [name, value] : response.headers.fields()) {
      if (!valid_field_name(name) || !valid_field_value(value)) valid = false;
    }
    if (!valid) response = server_.options.internal_error;

    int status = response.status;
    bool bodyless = status < 200 || status == 204 || status == 304;
    std::string_view reason = reason_phrase(status);
    out_.clear();
    out_.append(request_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    out_.append(std::to_string(status)).append(" ").append(reason.empty() ? "Unknown" : reason);
    out_.append("\r\n");
    for (const auto& [name, value] : response.headers.fields()) {
      if (is_framing_field(name)) continue;
      out_.append(name).append(": ").append(value).append("\r\n");
    }
    if (!response.headers.contains("date"))
      out_.append("date: ").append(http_date()).append("\r\n");
    if (!bodyless) {
      out_.append("content-length: ").append(std::to_string(response.body.size())).append("\r\n");
    }
    if (!keep_alive_ && request_.version != 10) out_.append("connection: close\r\n");
    if (keep_alive_ && request_.version == 10) out_.append("connection: keep-alive\r\n");
    out_.append("\r\n");
    if (!bodyless && request_.method != "HEAD") out_.append(response.body);
  }

  // After a complete exchange, TLS close_notify is exchanged. After a
  // refusal, the rest of the request is still arriving: the send side is
  // shut and incoming bytes are discarded for a moment, so that the client
  // reads the refusal instead of a connection reset.
  void close_after_response(bool request_complete) {
    phase_ = Phase::kClosing;
    deadline_ = Clock::now() + kCloseGrace;
    if (request_complete) {
      stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->close_now(); });
      return;
    }
    beast::error_code ec;
    stream_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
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
    auto& socket = stream_.next_layer();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  HttpsServer::Impl& server_;
  IoLane& lane_;
  asio::ssl::stream<tcp::socket> stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string out_;
  HttpRequest request_;
  std::string peer_address_;
  uint16_t peer_port_ = 0;
  const Route* route_ = nullptr;
  const BodyLimit* limit_ = nullptr;
  std::string allow_;
  std::unique_ptr<char[]> linger_buffer_;
  size_t lingered_ = 0;
  size_t served_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  Phase phase_ = Phase::kAwaitingHead;
  bool head_started_ = true;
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
  IoLane& lane = *lanes[next_lane];
  next_lane = (next_lane + 1) % lanes.size();
  acceptor->async_accept(lane.io, [this, &lane](beast::error_code ec, tcp::socket socket) {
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
    if (admit) {
      auto connection = std::make_shared<Connection>(*this, lane, std::move(socket));
      asio::post(lane.io, [connection] { connection->start(); });
    }
    accept();
  });
}

void HttpsServer::Impl::sweep(IoLane& lane) {
  lane.sweep.expires_after(kSweepInterval);
  lane.sweep.async_wait([this, &lane](beast::error_code ec) {
    if (ec) return;
    std::vector<std::shared_ptr<Connection>> mine;
    {
      std::lock_guard lock(connections_mutex);
      for (Connection* connection : connections) {
        if (&connection->lane() != &lane) continue;
        if (auto alive = connection->weak_from_this().lock()) mine.push_back(std::move(alive));
      }
    }
    auto now = Clock::now();
    for (auto& connection : mine) connection->expire_if_due(now);
    sweep(lane);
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
    asio::post(connection->lane().io, [connection, force] { connection->stop(force); });
  }
}

HttpsServer::HttpsServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.io_threads == 0 || impl_->options.worker_threads == 0 ||
      impl_->options.bulk_threads == 0) {
    throw NetError(NetError::Kind::kConfiguration, "HTTPS server needs at least one thread");
  }
}

HttpsServer::~HttpsServer() {
  stop();
}

namespace {

// Registration tables are read without locks once serving begins.
void require_not_started(bool idle) {
  if (!idle) {
    throw NetError(NetError::Kind::kConfiguration,
                   "routes and hooks must be added before the server starts");
  }
}

}  // namespace

void HttpsServer::route(std::string method, std::string pattern, Handler handler,
                        RouteOptions options) {
  require_not_started(impl_->state == Impl::State::kIdle);
  if (pattern.empty() || pattern.front() != '/') {
    throw NetError(NetError::Kind::kConfiguration, "route pattern must begin with /");
  }
  Route route{std::move(method), {}, std::move(handler), std::move(options)};
  for (std::string_view segment : split_path(pattern)) route.segments.emplace_back(segment);
  impl_->routes.push_back(std::move(route));
}

void HttpsServer::limit_prefix(std::string path_prefix, BodyLimit limit) {
  require_not_started(impl_->state == Impl::State::kIdle);
  impl_->prefix_limits.emplace_back(std::move(path_prefix), std::move(limit));
}

void HttpsServer::before_body(BeforeBodyHook hook) {
  require_not_started(impl_->state == Impl::State::kIdle);
  impl_->before_hooks.push_back(std::move(hook));
}

void HttpsServer::before_body_inline(InlineBeforeBodyHook hook) {
  require_not_started(impl_->state == Impl::State::kIdle);
  impl_->inline_hooks.push_back(std::move(hook));
}

void HttpsServer::after(AfterHook hook) {
  require_not_started(impl_->state == Impl::State::kIdle);
  impl_->after_hooks.push_back(std::move(hook));
}

void HttpsServer::on_start(LifecycleHook hook) {
  require_not_started(impl_->state == Impl::State::kIdle);
  impl_->start_hooks.push_back(std::move(hook));
}

void HttpsServer::on_stop(LifecycleHook hook) {
  require_not_started(impl_->state == Impl::State::kIdle);
  impl_->stop_hooks.push_back(std::move(hook));
}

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
    for (size_t i = 0; i < s.options.io_threads; ++i) s.lanes.push_back(std::make_unique<IoLane>());
    s.acceptor.emplace(s.lanes[0]->io);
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
  s.accept_retry.emplace(s.lanes[0]->io);
  s.workers.emplace(s.options.worker_threads);
  s.serial.emplace(1);
  s.bulk.emplace(s.options.bulk_threads);
  s.accept();
  for (auto& lane : s.lanes) {
    s.sweep(*lane);
    lane->thread = std::thread([&io = lane->io] {
      name_this_thread("vh-io");
      io.run();
    });
  }
}

uint16_t HttpsServer::port() const {
  return impl_->bound_port;
}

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
  asio::post(s.lanes[0]->io, [&] {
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
  s.bulk->join();
  for (auto& lane : s.lanes) {
    lane->io.stop();
    lane->thread.join();
  }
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
