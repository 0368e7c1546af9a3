/*
 * Runs live HttpsServer instances inside the test process and judges them from the client side of
 * a TLS connection. Well-formed requests go through get and fetch, while RawTlsClient writes
 * hand-made bytes where framing, timing or connection closing matters. The ServerTest fixture
 * starts a server with fixed routes for its tests and checks on teardown that the connections have
 * drained; the other tests build their own server because they need other options or hooks. Routes
 * and hooks are registered before start, and the port is read after it. Handlers run on server
 * threads, so what they share with a test is atomic or guarded by a mutex.
 */
#include "net/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "net/client.h"
#include "net_test_support.h"

namespace varnholt::net {
namespace {

using namespace std::chrono_literals;
using testing::RawTlsClient;
using testing::TestPki;

// Returns a fresh copy that a test may adjust before building its server. Four workers leave room
// for the lane test, which needs at least two handlers to overlap.
HttpsServer::Options server_options() {
  HttpsServer::Options options;
  options.certificate_file = TestPki::get().cert_file;
  options.private_key_file = TestPki::get().key_file;
  options.worker_threads = 4;
  return options;
}

// The client is a temporary built for this one call. The 5 s timeout keeps a server that stops
// answering from hanging the test run.
ClientResponse fetch(uint16_t port, ClientRequest request) {
  HttpsClient::Options options;
  options.host = "localhost";
  options.port = port;
  options.ca_file = TestPki::get().ca_file;
  options.timeout = 5s;
  return HttpsClient(options).request(request);
}

// A failed connection comes out as a NetError, not as a response; the stop test relies on that.
ClientResponse get(uint16_t port, std::string target) {
  ClientRequest request;
  request.target = std::move(target);
  return fetch(port, request);
}

// Waits for the server's connection count to settle at zero: every
// connection a test opened must be closed and freed by the server.
bool drains(const HttpsServer& server, std::chrono::milliseconds within = 3s) {
  // A steady clock keeps the deadline right if the system time is changed during the wait. Running
  // out of time returns false, so the caller's EXPECT reports it.
  auto deadline = std::chrono::steady_clock::now() + within;
  while (server.open_connections() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A server with an echo route, a parameter route, a route that throws and a
// small-limit route with its own refusal; counts handler calls.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(server_options()); }

  // Registration has to be finished before the start call at the end, since a running server
  // refuses new hooks with NetError. The port is known only after that call.
  void start(HttpsServer::Options options) {
    server_ = std::make_unique<HttpsServer>(std::move(options));
    // Answers with the body's size rather than its bytes, so a test can see how much arrived from
    // a short reply: 5000 bytes in gives "5000" out.
    server_->route("POST", "/echo", [this](HttpRequest& request) {
      ++calls_;
      return HttpResponse::json(200, std::to_string(request.body.size()));
    });
    // Both parameters are dereferenced unchecked because the handler runs only when the pattern
    // has matched, which fills both. The bars keep the three values apart, and "-" marks an absent
    // q.
    server_->route("GET", "/items/{id}/parts/{part}", [](HttpRequest& request) {
      return HttpResponse::json(200, std::string(*request.path_param("id")) + "|" +
                                         std::string(*request.path_param("part")) + "|" +
                                         request.query_value("q").value_or("-"));
    });
    server_->route("DELETE", "/items/{id}/parts/{part}",
                   [](HttpRequest&) { return HttpResponse::json(204, ""); });
    // The return type is spelled out because a body that only throws would be deduced as void. The
    // exception text must not reach the client.
    server_->route("GET", "/boom",
                   [](HttpRequest&) -> HttpResponse { throw std::runtime_error("secret detail"); });
    RouteOptions small;
    // The refusal text belongs to this limit alone, so a test can tell from the reply which limit
    // was hit.
    small.body_limit = BodyLimit{100, HttpResponse::error(413, "Small request is too large.")};
    server_->route(
        "POST", "/small",
        [this](HttpRequest& request) {
          ++calls_;
          return HttpResponse::json(200, std::to_string(request.body.size()));
        },
        small);
    // Has its own counter so that one hidden request getting through shows up apart from calls to
    // the ordinary routes.
    server_->route("GET", "/secret", [this](HttpRequest&) {
      ++secret_calls_;
      return HttpResponse::json(200, "{}");
    });
    server_->limit_prefix("/v1/account",
                          BodyLimit{50, HttpResponse::error(413, "Account request is too large.")});
    // Sets no limit of its own, so a refusal at 51 bytes can only come from the prefix limit.
    server_->route("POST", "/v1/account/update", [this](HttpRequest&) {
      ++calls_;
      return HttpResponse::json(200, "{}");
    });
    // Marks responses so the tests can tell that even errors the server makes itself, such as 404,
    // 413 and 500, went through the after hook.
    server_->after([](const HttpRequest&, HttpResponse& response) {
      response.headers.set("x-content-type-options", "nosniff");
    });
    server_->start();
    port_ = server_->port();
  }

  // The drain check comes before stop because stop closes idle connections itself and would hide
  // one that was left open. The pointer is null if building the server threw in SetUp.
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(drains(*server_));
      server_->stop();
    }
  }

  std::unique_ptr<HttpsServer> server_;
  // Stays 0 until start has returned.
  uint16_t port_ = 0;
  // Counts handler runs on the limited and echo routes. Atomic because worker threads increment it
  // while the test thread reads it.
  std::atomic<int> calls_{0};
  std::atomic<int> secret_calls_{0};
};

TEST_F(ServerTest, RoutesByPathAndMethodWithParametersAnd404And405) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    // Expected Allow header; empty also stands for a header that is absent. For the 405 row it
    // lists GET before DELETE, the order in which the routes were registered.
    std::string allow;
  } cases[] = {
      {"GET", "/items/a%20b/parts/7?q=x+y&z=1", 200, "a b|7|x y", ""},
      {"GET", "/items/a/parts/7", 200, "a|7|-", ""},
      {"DELETE", "/items/a/parts/7", 204, "", ""},
      {"PUT", "/items/a/parts/7", 405, R"({"error":"Method Not Allowed"})", "GET, DELETE"},
      {"GET", "/items/a/parts", 404, R"({"error":"Not Found"})", ""},
      {"GET", "/items/a/parts/7/", 404, R"({"error":"Not Found"})", ""},
      {"GET", "/items//parts/7", 404, R"({"error":"Not Found"})", ""},
      {"GET", "/nowhere", 404, R"({"error":"Not Found"})", ""},
  };
  // The first row traces decoding: %20 in the path and + in the query both become spaces, giving
  // "a b|7|x y", and the unused z is ignored. An empty segment or a trailing slash does not match
  // the pattern.
  for (const auto& c : cases) {
    ClientRequest request;
    request.method = c.method;
    request.target = c.target;
    ClientResponse response = fetch(port_, request);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
    EXPECT_EQ(response.headers.value_or_empty("allow"), c.allow) << c.target;
    // The after hook sees 404 and 405 too.
    EXPECT_EQ(response.headers.value_or_empty("x-content-type-options"), "nosniff") << c.target;
  }
}

TEST_F(ServerTest, HandlerExceptionIsAGeneric500ThatStillPassesTheAfterHook) {
  ClientResponse response = get(port_, "/boom");
  EXPECT_EQ(response.status, 500);
  // Comparing the whole body proves that the text of the thrown exception is not in it.
  EXPECT_EQ(response.body, R"({"error":"Internal Server Error"})");
  EXPECT_EQ(response.headers.value_or_empty("x-content-type-options"), "nosniff");
}

TEST_F(ServerTest, NeverCompressesEvenWhenAsked) {
  ClientRequest request;
  request.method = "POST";
  request.target = "/echo";
  request.body = std::string(5000, 'a');
  request.headers.add("Accept-Encoding", "gzip, deflate, br");
  ClientResponse response = fetch(port_, request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "5000");
  EXPECT_FALSE(response.headers.contains("content-encoding"));
}

// Limits hold at the exact byte, for declared and chunked bodies alike, and
// each limit answers with its own refusal and then closes.
TEST_F(ServerTest, BodyLimitsHoldAtTheByteForDeclaredAndChunkedBodies) {
  // Encodes the body as two chunks so that the limit must be applied to the running total. For 101
  // bytes the chunks are 50 and 51, sent as sizes 32 and 33 in hex, and neither alone passes the
  // limit of 100.
  auto chunked = [](size_t size) {
    std::string body;
    size_t first = size / 2;
    char line[32];
    for (size_t part : {first, size - first}) {
      // A chunk of size zero marks the end of a chunked body, so an empty half must not be
      // written.
      if (part == 0) continue;
      std::snprintf(line, sizeof line, "%zx\r\n", part);
      body += line + std::string(part, 'c') + "\r\n";
    }
    return body + "0\r\n\r\n";
  };
  struct Case {
    std::string path;
    size_t size;
    bool chunked;
    // Matched as a prefix. Refusal rows must end exactly in "413", because the checks for closing
    // are chosen by that ending.
    std::string expected_status;
    std::string expected_text;
  } cases[] = {
      {"/small", 100, false, "HTTP/1.1 200 OK", "100"},
      {"/small", 101, false, "HTTP/1.1 413", "Small request is too large."},
      {"/small", 100, true, "HTTP/1.1 200 OK", "100"},
      {"/small", 101, true, "HTTP/1.1 413", "Small request is too large."},
      {"/v1/account/update", 50, false, "HTTP/1.1 200 OK", "{}"},
      {"/v1/account/update", 51, true, "HTTP/1.1 413", "Account request is too large."},
      // A prefix limit applies before routing, so unknown paths under it too.
      {"/v1/account/nothing-here", 51, false, "HTTP/1.1 413", "Account request is too large."},
      {"/echo", 1024 * 1024 + 1, false, "HTTP/1.1 413", "Request body is too large."},
  };
  for (const auto& c : cases) {
    // Each row needs its own connection, since a refusal closes the one it came on.
    RawTlsClient client(port_);
    std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: localhost\r\n";
    head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(c.size) + "\r\n\r\n";
    // At most 4096 bytes of a declared body go out here. The /echo row declares 1048577 bytes, and
    // the rest is never sent, so a server that waited for it would miss the 3 s limit below.
    client.send(head +
                (c.chunked ? chunked(c.size) : std::string(std::min<size_t>(c.size, 4096), 'b')));
    if (!c.chunked && c.size > 4096) {
      // Declared too large: refused from the head alone.
    } else if (!c.chunked) {
      client.send(std::string(c.size - std::min<size_t>(c.size, 4096), 'b'));
    }
    std::string response = client.read_response(3s);
    EXPECT_TRUE(response.starts_with(c.expected_status)) << c.path << " " << c.size << "\n"
                                                         << response;
    EXPECT_NE(response.find(c.expected_text), std::string::npos) << response;
    if (c.expected_status.ends_with("413")) {
      // Lower-cased first because header names may be written in either case.
      EXPECT_NE(RawTlsClient::lower(response).find("connection: close"), std::string::npos);
      EXPECT_NE(response.find("x-content-type-options: nosniff"), std::string::npos);
      bool closed = false;
      // Reads on after the refusal until the peer closes or 3 s pass; closed tells the two apart.
      client.read_all(3s, &closed);
      EXPECT_TRUE(closed) << c.path;
    }
  }
}

// A refused body is never read on, so a request hidden inside it is never
// parsed; ambiguous framing is refused outright.
TEST_F(ServerTest, SmuggledRequestsAreNeverParsed) {
  // A complete request of 41 bytes. If the server took up parsing again after a refusal, it would
  // reach /secret and raise secret_calls_.
  const std::string smuggled = "GET /secret HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Twice the 100-byte limit of /small, and the size written as c8 in the chunked row. With the
  // hidden request, the declared length in the first row is 241.
  const std::string padding(200, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected_status;
  } cases[] = {
      {"over the route limit",
       "POST /small HTTP/1.1\r\nHost: l\r\nContent-Length: " +
           std::to_string(padding.size() + smuggled.size()) + "\r\n\r\n" + padding + smuggled,
       "HTTP/1.1 413"},
      {"chunk over the route limit",
       "POST /small HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\n\r\nc8\r\n" + padding +
           "\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 413"},
      {"content-length and transfer-encoding",
       "POST /echo HTTP/1.1\r\nHost: l\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400"},
      {"transfer-encoding and content-length",
       "POST /echo HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400"},
      {"two equal content-lengths",
       "POST /echo HTTP/1.1\r\nHost: l\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello" +
           smuggled,
       "HTTP/1.1 400"},
      {"two different content-lengths",
       "POST /echo HTTP/1.1\r\nHost: l\r\nContent-Length: 5\r\nContent-Length: 45\r\n\r\nhello" +
           smuggled,
       "HTTP/1.1 400"},
      {"content-length list",
       "POST /echo HTTP/1.1\r\nHost: l\r\nContent-Length: 5, 5\r\n\r\nhello" + smuggled,
       "HTTP/1.1 400"},
      {"unknown transfer coding",
       "POST /echo HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400"},
      {"chunked not last",
       "POST /echo HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400"},
      {"two transfer-encodings",
       "POST /echo HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400"},
  };
  // The table covers two ways out: bodies over the limit give 413, and framing that could be read
  // in two ways gives 400, even when two Content-Length values agree.
  for (const auto& c : cases) {
    RawTlsClient client(port_);
    client.send(c.bytes);
    bool closed = false;
    std::string all = client.read_all(3s, &closed);
    EXPECT_TRUE(all.starts_with(c.expected_status)) << c.name << "\n" << all;
    // The search starts at 1 to skip the first status line, so a match would be the start of
    // another response.
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second response";
    EXPECT_TRUE(closed) << c.name;
  }
  EXPECT_EQ(secret_calls_, 0);
  // The handlers of the refused requests must not have run either, not just the hidden one.
  EXPECT_EQ(calls_, 0);
}

// A 2 GB declaration costs nothing: it is refused from the head, and a
// chunked body is refused as soon as it passes the limit.
TEST_F(ServerTest, HugeDeclaredBodiesAreRefusedWithFlatMemory) {
  // ru_maxrss is a peak, not current use, so the difference grows only if this test pushes the
  // process above its earlier maximum. The client runs in the same process, so its buffers count
  // too.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto started = std::chrono::steady_clock::now();
  // Both framings announce the same size: 80000000 in hex is 2147483648.
  for (const std::string& framing :
       {std::string("Content-Length: 2147483648\r\n\r\n"),
        std::string("Transfer-Encoding: chunked\r\n\r\n80000000\r\n")}) {
    RawTlsClient client(port_);
    // The loop below sends at most 32 blocks of 16 KiB, 512 KiB in all, and stops early once send
    // reports failure. The refusal must therefore come from the announced size, not from the bytes
    // received.
    client.send("POST /echo HTTP/1.1\r\nHost: l\r\n" + framing);
    // Keep sending while the server refuses; it must not wait for the rest.
    for (int i = 0; i < 32 && client.send(std::string(16 * 1024, 'z')); ++i) {
    }
    std::string response = client.read_response(3s);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 413")) << framing << response;
  }
  // One time limit covers both rounds, so waiting out a timeout in either would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // On Linux the value is in kilobytes, so 64 * 1024 allows 64 MiB of growth, a small part of the
  // 2 GiB announced.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes";
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, MalformedInputGetsACleanRefusalOrCloseAndNothingLeaks) {
  // The row with a nul byte adds it as a char, because a string literal converted to std::string
  // would stop there and lose the rest.
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected_status;  // empty: the server may just close
  } cases[] = {
      {"not http", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"bad version", "GET / HTTP/9.9\r\nHost: l\r\n\r\n", "HTTP/1.1 400"},
      {"absolute form", "GET http://evil/ HTTP/1.1\r\nHost: l\r\n\r\n", "HTTP/1.1 400"},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: l\r\n\r\n", "HTTP/1.1 400"},
      {"bad field", "GET / HTTP/1.1\r\nHo st: l\r\n\r\n", "HTTP/1.1 400"},
      {"nul in field", std::string("GET / HTTP/1.1\r\nX: a") + '\0' + "b\r\n\r\n", "HTTP/1.1 400"},
      {"bad content length", "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400"},
      {"bad chunk", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400"},
      {"oversized header", "GET / HTTP/1.1\r\nX-Big: " + std::string(20 * 1024, 'h') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"oversized target", "GET /" + std::string(20 * 1024, 'p') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431"},
      {"truncated head", "GET / HTTP/1.1\r\nHost: l\r\n", ""},
  };
  for (const auto& c : cases) {
    RawTlsClient client(port_);
    client.send(c.bytes);
    bool closed = false;
    // The truncated head is still waiting for its blank line, so no answer is due and 200 ms is
    // enough. The fixture's drain check then shows whether the server lets go of that connection.
    std::string all = client.read_all(c.expected_status.empty() ? 200ms : 3s, &closed);
    if (!c.expected_status.empty()) {
      EXPECT_TRUE(all.starts_with(c.expected_status)) << c.name << "\n" << all;
      // Requests that fail in parsing, before there is a route, still pass through the after hook.
      EXPECT_NE(all.find("x-content-type-options: nosniff"), std::string::npos) << c.name;
      EXPECT_TRUE(closed) << c.name;
    }
  }
  // Bytes that are not TLS at all, and a TLS version below 1.2.
  for (std::string garbage : {std::string("GET / HTTP/1.1\r\n\r\n"), std::string(300, '\x16')}) {
    int fd = testing::connect_loopback(port_);
    ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    // A socket becomes readable on data and on close alike, so either reaction counts; only
    // silence for 3 s fails.
    EXPECT_TRUE(testing::wait_readable(fd, 3s));
    ::close(fd);
  }
  RawTlsClient old_tls(port_, TLS1_1_VERSION);
  EXPECT_FALSE(old_tls.handshake_ok());
  // A successful 1.2 handshake on the same server shows that the failure above comes from the
  // version and not from the setup.
  RawTlsClient tls12(port_, TLS1_2_VERSION);
  EXPECT_TRUE(tls12.handshake_ok());
  // Still serving.
  EXPECT_EQ(get(port_, "/items/a/parts/b").status, 200);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawTlsClient client(port_);
  for (int i = 0; i < 3; ++i) {
    client.send("POST /echo HTTP/1.1\r\nHost: l\r\nContent-Length: 3\r\n\r\nabc");
    std::string response = client.read_response(3s);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK")) << response;
    // Including the blank line in the match proves that the body is exactly "3", not merely
    // something ending in 3.
    EXPECT_TRUE(response.ends_with("\r\n\r\n3"));
  }
  // Pipelined requests are answered in order.
  client.send(
      "GET /items/1/parts/2 HTTP/1.1\r\nHost: l\r\n\r\nGET /items/3/parts/4 HTTP/1.1\r\n"
      "Host: l\r\nConnection: close\r\n\r\n");
  // Both requests were sent in one write, so read_response must hand back the first answer alone
  // and leave the second for the next call.
  EXPECT_TRUE(client.read_response(3s).ends_with("1|2|-"));
  std::string last = client.read_response(3s);
  EXPECT_TRUE(last.ends_with("3|4|-"));
  EXPECT_NE(RawTlsClient::lower(last).find("connection: close"), std::string::npos);
  bool closed = false;
  client.read_all(3s, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  RawTlsClient client(port_);
  client.send(
      "POST /echo HTTP/1.1\r\nHost: l\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until the interim response arrives. A server that waited for the body
  // first would leave both sides waiting until the 2 s ran out.
  EXPECT_EQ(client.read_response(2s), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("abcd");
  EXPECT_TRUE(client.read_response(3s).ends_with("\r\n\r\n4"));
}

TEST(HttpsServerLimits, KeepAliveRequestCapAndIdleTimeoutCloseConnections) {
  HttpsServer::Options options = server_options();
  // With a cap of 2, the first response must leave the connection open and the second must
  // announce the close.
  options.max_requests_per_connection = 2;
  options.idle_timeout = 300ms;
  HttpsServer server(options);
  server.route("GET", "/", [](HttpRequest&) { return HttpResponse::json(200, "{}"); });
  server.start();

  RawTlsClient capped(server.port());
  capped.send("GET / HTTP/1.1\r\nHost: l\r\n\r\n");
  // Expecting npos here means the header is absent: one of the two allowed requests is still left.
  EXPECT_EQ(RawTlsClient::lower(capped.read_response(3s)).find("connection: close"),
            std::string::npos);
  capped.send("GET / HTTP/1.1\r\nHost: l\r\n\r\n");
  EXPECT_NE(RawTlsClient::lower(capped.read_response(3s)).find("connection: close"),
            std::string::npos);
  bool closed = false;
  capped.read_all(2s, &closed);
  EXPECT_TRUE(closed);

  RawTlsClient idle(server.port());
  idle.send("GET / HTTP/1.1\r\nHost: l\r\n\r\n");
  EXPECT_FALSE(idle.read_response(3s).empty());
  // The clock starts after the response has been read, so only idle time is measured. The timeout
  // is 300 ms, and the 2 s bound leaves room for a slow machine.
  auto started = std::chrono::steady_clock::now();
  idle.read_all(3s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // There is no fixture teardown here, so the test does its own drain check.
  EXPECT_TRUE(drains(server));
}

// Hundreds of idle and trickling connections hold no worker: a normal
// request still goes straight through, and the header limit then clears
// them all out.
TEST(HttpsServerLimits, SlowAndIdleClientsDoNotDelayOthers) {
  HttpsServer::Options options = server_options();
  // Long enough for the normal request to finish while the slow connections are still open, and
  // short enough for the test to see them dropped.
  options.header_timeout = 3s;
  // Two workers against 500 slow connections: if each connection held a worker, the normal request
  // could not get through.
  options.worker_threads = 2;
  HttpsServer server(options);
  server.route("GET", "/", [](HttpRequest&) { return HttpResponse::json(200, "{}"); });
  server.start();

  std::vector<int> idle;  // TCP only, no TLS handshake
  for (int i = 0; i < 250; ++i) idle.push_back(testing::connect_loopback(server.port()));
  std::vector<std::unique_ptr<RawTlsClient>> trickling;
  for (int i = 0; i < 250; ++i) {
    trickling.push_back(std::make_unique<RawTlsClient>(server.port()));
    // Handshakes finish before the trickling starts, so the later wait is about the request head
    // and not about TLS.
    ASSERT_TRUE(trickling.back()->handshake_ok());
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // Has no blank line at the end, so the head never completes. After its 41 characters the loop
    // repeats the last one, a space, and the connections stay active. They are dropped only if the
    // limit runs from the start of the head, not from the latest byte.
    const std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
    for (size_t i = 0; !done; ++i) {
      for (auto& client : trickling)
        client->send(std::string(1, head[std::min(i, head.size() - 1)]));
      std::this_thread::sleep_for(50ms);
    }
  });

  // Gives the trickling thread time to send a few rounds before the measured request.
  std::this_thread::sleep_for(200ms);
  auto started = std::chrono::steady_clock::now();
  ClientResponse response = get(server.port(), "/");
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(response.status, 200);
  // Well under the 3 s header limit, so the request cannot have waited for the slow connections to
  // be dropped.
  EXPECT_LT(elapsed, 1s);

  // Past the header limit, every slow connection has been closed.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server.open_connections(), 0u);
  // Set only after the count was checked, so the slow clients were still sending when the server
  // closed them. The join must come before the locals used by the thread go out of scope.
  done = true;
  trickle.join();
  // Closed last on purpose: the zero count above then comes from the server closing these sockets,
  // not from the client.
  for (int fd : idle) ::close(fd);
}

TEST(HttpsServerHooks, BeforeBodyHookSeesPeerAndRawHeadersAndCanAnswerAndClose) {
  HttpsServer server(server_options());
  std::atomic<int> handler_calls{0};
  // Guards seen, which the hook fills on a server thread while the test reads it on its own.
  std::mutex mutex;
  std::vector<std::string> seen;
  // The return type must be written out because the branches return different types, HttpResponse
  // and std::nullopt.
  server.before_body([&](const HttpRequest& request) -> std::optional<HttpResponse> {
    std::lock_guard lock(mutex);
    // Records the state before the body is read, hence body=0 despite a Content-Length. Header
    // lookup ignores case: X-Dup and x-dup count as 2, and the value returned is the first.
    seen.push_back(request.peer_address + " " + request.method + " " + request.path + " " +
                   std::to_string(request.headers.count("x-dup")) + " " +
                   std::string(request.headers.value_or_empty("X-DUP")) +
                   " body=" + std::to_string(request.body.size()));
    if (request.headers.value_or_empty("host") != "good") {
      return HttpResponse::error(421, "This host is not an available entry point.");
    }
    return std::nullopt;
  });
  // Runs for answers given by the hook too, as the header check on the 421 response shows.
  server.after([](const HttpRequest&, HttpResponse& response) {
    response.headers.set("cache-control", "no-store");
  });
  server.route("POST", "/take", [&](HttpRequest& request) {
    ++handler_calls;
    return HttpResponse::json(200, request.body);
  });
  server.start();

  RawTlsClient refused(server.port());
  // Declares 40 body bytes but sends 34, which look like a request of their own. The refusal must
  // come without waiting for the other 6 and without parsing what did arrive.
  refused.send(
      "POST /take HTTP/1.1\r\nHost: evil\r\nX-Dup: 1\r\nx-dup: 2\r\nContent-Length: 40"
      "\r\n\r\nGET /take HTTP/1.1\r\nHost: good\r\n\r\n");
  bool closed = false;
  std::string answer = refused.read_all(3s, &closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 421")) << answer;
  EXPECT_NE(answer.find("cache-control: no-store"), std::string::npos);
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos);
  EXPECT_TRUE(closed);

  RawTlsClient accepted(server.port());
  accepted.send("POST /take HTTP/1.1\r\nHost: good\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(accepted.read_response(3s).ends_with("\r\n\r\nok"));

  // Only the accepted request reached the handler.
  EXPECT_EQ(handler_calls, 1);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "127.0.0.1 POST /take 2 1 body=0");
  // The two spaces surround an empty value, since this request carries no x-dup header.
  EXPECT_EQ(seen[1], "127.0.0.1 POST /take 0  body=0");
  server.stop();
}

// Inline checks decide on the I/O thread; what they leave to the pool runs
// there, before the pool hooks, and may still answer.
TEST(HttpsServerHooks, InlineChecksAnswerPassOrDeferToThePool) {
  HttpsServer server(server_options());
  std::atomic<int> deferred_runs{0};
  std::atomic<int> pool_hook_runs{0};
  const std::thread::id test_thread = std::this_thread::get_id();
  // The first member of the result is an immediate answer, the second is work for the pool. With
  // both empty the request simply goes on.
  server.before_body_inline([&](const HttpRequest& request) -> InlineCheck {
    const std::string host(request.headers.value_or_empty("host"));
    if (host == "refused") return {HttpResponse::error(421, "refused inline"), nullptr};
    if (host == "lookup") {
      // Runs after the outer call has returned, so it may use only the test's own variables and
      // not host or request.
      return {std::nullopt, [&]() -> std::optional<HttpResponse> {
                ++deferred_runs;
                EXPECT_NE(std::this_thread::get_id(), test_thread);
                return HttpResponse::json(303, R"({"redirect":true})");
              }};
    }
    return {};
  });
  server.before_body([&](const HttpRequest&) -> std::optional<HttpResponse> {
    ++pool_hook_runs;
    return std::nullopt;
  });
  server.route("POST", "/take",
               [](HttpRequest& request) { return HttpResponse::json(200, request.body); });
  server.start();

  RawTlsClient refused(server.port());
  // Sends no body bytes at all, so the 421 has to be decided from the head.
  refused.send("POST /take HTTP/1.1\r\nHost: refused\r\nContent-Length: 40\r\n\r\n");
  bool closed = false;
  EXPECT_TRUE(refused.read_all(3s, &closed).starts_with("HTTP/1.1 421"));
  EXPECT_TRUE(closed);
  RawTlsClient looked_up(server.port());
  looked_up.send("POST /take HTTP/1.1\r\nHost: lookup\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(looked_up.read_response(3s).starts_with("HTTP/1.1 303"));
  RawTlsClient passed(server.port());
  passed.send("POST /take HTTP/1.1\r\nHost: good\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(passed.read_response(3s).ends_with("\r\n\r\nok"));
  server.stop();
  // Read after stop, when no worker can still change the counters.
  EXPECT_EQ(deferred_runs, 1);
  // The pool hook ran for the request that went on, never after an answer.
  EXPECT_EQ(pool_hook_runs, 1);
}

TEST(HttpsServerLanes, SerialRoutesRunOneAtATimeAndPoolRoutesInParallel) {
  HttpsServer server(server_options());
  // Measures overlap: now is the number of handlers inside enter, and peak is the highest value
  // now has reached.
  struct Gauge {
    std::atomic<int> now{0}, peak{0};
    HttpResponse enter() {
      int current = ++now;
      int seen = peak.load();
      // A failed exchange reloads seen with the current peak, so the loop ends once peak is at
      // least current. If another thread has stored 2 first, a thread holding 1 sees 2 and stops
      // without lowering it.
      while (current > seen && !peak.compare_exchange_weak(seen, current)) {
      }
      // Keeps the handler inside long enough for parallel requests to overlap; without it, peak
      // could stay at 1 even in the pool.
      std::this_thread::sleep_for(100ms);
      --now;
      return HttpResponse::json(200, "{}");
    }
  } serial, pool;
  RouteOptions serial_lane;
  // Both serial routes share one gauge, so the test proves that the lane is common to them and not
  // separate for each route.
  serial_lane.lane = Lane::kSerial;
  server.route(
      "GET", "/serial/a", [&](HttpRequest&) { return serial.enter(); }, serial_lane);
  server.route(
      "GET", "/serial/b", [&](HttpRequest&) { return serial.enter(); }, serial_lane);
  server.route("GET", "/pool", [&](HttpRequest&) { return pool.enter(); });
  server.start();

  std::vector<std::future<int>> results;
  for (const char* target : {"/serial/a", "/serial/b", "/serial/a", "/pool", "/pool", "/pool"}) {
    // The async policy forces a thread for each request; a deferred one would run only inside get
    // and the requests would never overlap. The target is copied because the loop variable
    // changes.
    results.push_back(
        std::async(std::launch::async, [&, target] { return get(server.port(), target).status; }));
  }
  for (auto& result : results) EXPECT_EQ(result.get(), 200);
  EXPECT_EQ(serial.peak, 1);
  // Asks for two rather than three, since thread timing decides how many of the pool requests
  // really meet.
  EXPECT_GE(pool.peak, 2);
  server.stop();
}

TEST(HttpsServerLifecycle, StopFinishesInFlightRequestsThenRunsStopHooks) {
  HttpsServer server(server_options());
  std::vector<std::string> events;
  std::mutex mutex;
  auto note = [&](std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  };
  // Signals that the handler is running. A promise can be set only once, so /slow may be entered a
  // single time in this test.
  std::promise<void> entered;
  server.on_start([&] { note("start"); });
  server.on_stop([&] { note("stop"); });
  server.route("GET", "/slow", [&](HttpRequest&) {
    note("handler");
    entered.set_value();
    std::this_thread::sleep_for(300ms);
    note("handler done");
    return HttpResponse::json(200, "{\"finished\":true}");
  });
  server.start();
  EXPECT_NE(server.port(), 0);
  // Hooks are fixed once the server runs; a late registration throws instead of being ignored.
  EXPECT_THROW(server.after([](const HttpRequest&, HttpResponse&) {}), NetError);

  RawTlsClient idle(server.port());  // waiting for a request: closed at once
  auto in_flight = std::async(std::launch::async, [&] { return get(server.port(), "/slow"); });
  // Without this wait, stop could come before the request had reached its handler, and there would
  // be nothing in flight to finish.
  entered.get_future().wait();
  auto started = std::chrono::steady_clock::now();
  server.stop();
  // The handler sleeps for 300 ms, so 2 s allows it to finish but would show stop waiting on the
  // idle connection for long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ClientResponse response = in_flight.get();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"finished\":true}");
  bool closed = false;
  idle.read_all(1s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(server.open_connections(), 0u);
  // The order is the point: the stop hook runs after the last handler is done, so it can release
  // what handlers use.
  EXPECT_EQ(events, (std::vector<std::string>{"start", "handler", "handler done", "stop"}));
  EXPECT_THROW(get(server.port(), "/slow"), NetError);
  server.stop();  // idempotent
}

TEST(HttpsServerLifecycle, RunBlocksUntilStop) {
  HttpsServer server(server_options());
  server.route("GET", "/", [](HttpRequest&) { return HttpResponse::json(200, "{}"); });
  // Calls run with no start before it, on another thread because it blocks. The loop below polls
  // for a nonzero port, the sign that the server is listening.
  std::thread runner([&] { server.run(); });
  while (server.port() == 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(get(server.port(), "/").status, 200);
  // Called from a different thread than run, which must then return. If it did not, the join would
  // hang.
  server.stop();
  runner.join();
}

TEST(HttpsServerConfiguration, UnusableTlsMaterialFailsCleanly) {
  const TestPki& pki = TestPki::get();
  // The rows follow the order of loading: certificate, then key, then whether the two match. In
  // the last row the CA file loads as a certificate but holds no usable key, so the key step
  // reports the error.
  struct Case {
    std::string cert, key, message;
  } cases[] = {
      {pki.cert_file, pki.encrypted_key_file,
       "TLS private key could not be loaded (it must be an unencrypted PEM key)"},
      {pki.dir + "/missing.pem", pki.key_file, "TLS certificate could not be loaded"},
      {pki.cert_file, pki.dir + "/missing.key", "TLS private key could not be loaded"},
      {pki.cert_file, pki.other_key_file, "TLS private key does not match the certificate"},
      {pki.ca_file, pki.ca_file,
       "TLS private key could not be loaded (it must be an unencrypted PEM key)"},
  };
  for (const auto& c : cases) {
    HttpsServer::Options options = server_options();
    options.certificate_file = c.cert;
    options.private_key_file = c.key;
    try {
      // The constructor itself must throw, before any start call. The next line is reached only if
      // it did not.
      HttpsServer server(options);
      ADD_FAILURE() << c.message;
    } catch (const NetError& error) {
      EXPECT_EQ(error.kind(), NetError::Kind::kConfiguration);
      // Compares the characters of the whole message, so an added file path or library error text
      // would fail the test.
      EXPECT_STREQ(error.what(), c.message.c_str());
    }
  }
}

}  // namespace
}  // namespace varnholt::net
