/*
 * Exercises the HTTPS client over loopback, mostly against a canned server that sends fixed bytes,
 * so that wrong certificates, oversized bodies and broken answers can be staged. The clients start
 * from one set of options that trusts the test CA, allows one second and caps bodies at 1000
 * bytes; the response builders make bodies at that cap or one byte over. The last test uses the
 * real server to check what actually arrives in both directions.
 */
#include "net/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "net/server.h"
#include "net_test_support.h"

namespace varnholt::net {
namespace {

using namespace std::chrono_literals;
using testing::CannedTlsServer;
using testing::TestPki;

// The cap of 1000 is tied to the 1000 and 1001 byte bodies in the tests, and the one-second
// timeout to the two-second bound on refusals; change them together.
HttpsClient::Options client_options(uint16_t port, std::string host = "localhost") {
  HttpsClient::Options options;
  options.host = std::move(host);
  options.port = port;
  options.ca_file = TestPki::get().ca_file;
  options.timeout = 1s;
  options.max_response_body = 1000;
  return options;
}

std::string ok_response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Cuts the body into chunks of up to 100 bytes, with each size in hex. For 1001 that is ten chunks
// headed 64 and one headed 1, then the zero chunk. No total is declared, so the client can only
// notice an excess while reading.
std::string chunked_response(size_t size) {
  std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t sent = 0; sent < size; sent += 100) {
    size_t part = std::min<size_t>(100, size - sent);
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", part);
    response += line + std::string(part, 'c') + "\r\n";
  }
  return response + "0\r\n\r\n";
}

// Every refusal is a NetError of the right kind, with a fixed message, well
// within the time limit.
TEST(HttpsClient, RefusesWhatItMustCleanlyAndInTime) {
  const TestPki& pki = TestPki::get();
  // Each row isolates one fault. The untrusted certificate does name localhost, so only its issuer
  // is wrong. The answer that declares 10 bytes and sends 3 is followed by a close, hence a
  // protocol error and not a timeout. The silent server accepts TCP but never handshakes, so the
  // time runs out during the handshake.
  struct Case {
    std::string name;
    std::string cert, key;
    std::string response;
    bool handshake;
    std::string host;
    NetError::Kind kind;
    std::string message;
  } cases[] = {
      {"certificate for another name", pki.other_cert_file, pki.other_key_file, ok_response("{}"),
       true, "localhost", NetError::Kind::kTls, "HTTPS certificate does not match the host"},
      {"certificate for another address", pki.other_cert_file, pki.other_key_file,
       ok_response("{}"), true, "127.0.0.1", NetError::Kind::kTls,
       "HTTPS certificate does not match the host"},
      {"untrusted CA", pki.untrusted_cert_file, pki.untrusted_key_file, ok_response("{}"), true,
       "localhost", NetError::Kind::kTls, "HTTPS certificate is not trusted"},
      {"declared body over the cap", pki.cert_file, pki.key_file,
       ok_response(std::string(1001, 'x')), true, "localhost", NetError::Kind::kTooLarge,
       "HTTPS response exceeds the size limit"},
      {"chunked body over the cap", pki.cert_file, pki.key_file, chunked_response(1001), true,
       "localhost", NetError::Kind::kTooLarge, "HTTPS response exceeds the size limit"},
      {"redirect", pki.cert_file, pki.key_file,
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://elsewhere/\r\nContent-Length: "
       "0\r\n\r\n",
       true, "localhost", NetError::Kind::kRedirect, "HTTPS redirect refused"},
      {"silent server", pki.cert_file, pki.key_file, "", false, "localhost",
       NetError::Kind::kTimeout, "HTTPS handshake timed out"},
      {"answer that never ends", pki.cert_file, pki.key_file,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, "localhost",
       NetError::Kind::kProtocol, "HTTPS response is malformed or incomplete"},
      {"not http", pki.cert_file, pki.key_file, "SSH-2.0-OpenSSH\r\n\r\n", true, "localhost",
       NetError::Kind::kProtocol, "HTTPS response is malformed or incomplete"},
  };
  for (const auto& c : cases) {
    CannedTlsServer server(c.cert, c.key, c.response, c.handshake);
    HttpsClient client(client_options(server.port(), c.host));
    auto started = std::chrono::steady_clock::now();
    try {
      client.request(ClientRequest{});
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.name;
    } catch (const NetError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
      EXPECT_EQ(error.what(), c.message) << c.name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
  }
}

TEST(HttpsClient, ReadsBodiesUpToTheCapInEitherFramingAndSendsSniForNamesOnly) {
  const TestPki& pki = TestPki::get();
  // Exactly the cap, one byte less than the refused bodies. Only body bytes count: the chunked
  // form is longer on the wire and still passes.
  for (const std::string& response :
       {ok_response(std::string(1000, 'x')), chunked_response(1000)}) {
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      CannedTlsServer server(pki.cert_file, pki.key_file, response);
      ClientResponse answer =
          HttpsClient(client_options(server.port(), host)).request(ClientRequest{});
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body.size(), 1000u);
      // SNI carries host names, not address literals, so the server sees none for 127.0.0.1. It
      // stores the name before it answers, so the value is settled once request() returns. The
      // certificate covers both hosts.
      EXPECT_EQ(server.server_name(), host == "localhost" ? "localhost" : "");
    }
  }
}

TEST(HttpsClient, ConnectionRefusedIsAConnectError) {
  uint16_t port;
  {
    // Borrows a port the system just handed out. The destructor at the closing brace joins the
    // thread and closes the listener, so nothing listens there when the client connects.
    CannedTlsServer server(TestPki::get().cert_file, TestPki::get().key_file, "");
    port = server.port();
  }
  try {
    HttpsClient(client_options(port)).request(ClientRequest{});
    ADD_FAILURE();
  } catch (const NetError& error) {
    EXPECT_EQ(error.kind(), NetError::Kind::kConnect);
    EXPECT_STREQ(error.what(), "HTTPS connection failed");
  }
}

// Against the real server: headers and body arrive as sent, Host is filled
// in, and the system trust store is what SSL_CERT_FILE names.
TEST(HttpsClient, SendsRequestsAsGivenAndHonoursSslCertFile) {
  HttpsServer::Options server_options;
  server_options.certificate_file = TestPki::get().cert_file;
  server_options.private_key_file = TestPki::get().key_file;
  HttpsServer server(server_options);
  // Echoes host, nonce, query and body joined by bars, so one comparison covers all four.
  server.route("POST", "/v1/echo", [](HttpRequest& request) {
    HttpResponse response = HttpResponse::json(
        201, std::string(request.headers.value_or_empty("host")) + "|" +
                 std::string(request.headers.value_or_empty("x-varnholt-nonce")) + "|" +
                 request.query + "|" + request.body);
    response.headers.add("x-answer", "yes");
    return response;
  });
  server.start();

  ::setenv("SSL_CERT_FILE", TestPki::get().ca_file.c_str(), 1);
  HttpsClient::Options options = client_options(server.port());
  // An empty ca_file selects the system trust store. The variable is set only while the client is
  // constructed, so the store has to be loaded there for the later request to succeed, and other
  // clients in the process are not affected.
  options.ca_file.clear();
  HttpsClient client(options);
  ::unsetenv("SSL_CERT_FILE");

  ClientRequest request;
  request.method = "POST";
  request.target = "/v1/echo?device_id=mac-1";
  request.headers.add("x-varnholt-nonce", "n1");
  request.body = R"({"a":1})";
  ClientResponse response = client.request(request);
  EXPECT_EQ(response.status, 201);
  // Host includes the port because it is not the HTTPS default, and the query arrives without its
  // question mark.
  EXPECT_EQ(response.body,
            "localhost:" + std::to_string(server.port()) + R"(|n1|device_id=mac-1|{"a":1})");
  // Added as x-answer and looked up as X-Answer, so the lookup must ignore case.
  EXPECT_EQ(response.headers.value_or_empty("X-Answer"), "yes");

  // A trust store without our CA refuses the same server.
  HttpsClient::Options untrusting = client_options(server.port());
  untrusting.ca_file = TestPki::get().untrusted_cert_file;
  EXPECT_THROW(HttpsClient(untrusting).request(request), NetError);

  ClientRequest injected;
  // Written out as it is, this value would end its line and start a second header. The same client
  // succeeded above, so the refusal is due to the header.
  injected.headers.add("x-bad", "a\r\nx-evil: 1");
  EXPECT_THROW(client.request(injected), NetError);
  server.stop();
}

}  // namespace
}  // namespace varnholt::net
