/*
 * Checks the signed collector client by exact error texts, header order and request bytes.
 * RecordingTransport stands in for the network: it stores a request, then returns a settable
 * answer or throws a settable failure, and message_of turns a thrown exception into text to
 * compare. The signature tests rebuild the signed string from the recorded headers and body. A
 * separate fixture runs the real HTTPS transport against a loopback TLS server, with the trusted
 * CA chosen through an environment variable. The last test checks where a long event list is cut
 * into batches.
 */
#include "collector/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "base/crypto.h"
#include "base/digest.h"
#include "collector/spool.h"
#include "net/net_test_support.h"

namespace varnholt::collector {
namespace {

using ::testing::HasSubstr;

const std::string kId = "0123abcd-0123-4567-89ab-0123456789ab";
// Passes the secret length check, so tests that use it reach whatever the client checks next.
const std::string kSecret = "c2SfkgI7GY0pASWwlqsxNO6ojeEyDm6rRRIkb0OgCd5";
// Lower-case hex before the suffix: the constructor test changes the first letter to "A" and
// expects a refusal.
const std::string kAccessId = std::string(32, 'a') + ".access";
// Exactly 64 characters; the constructor test appends one more and expects a refusal.
const std::string kAccessSecret(64, 'b');

// The device ID set here reappears in the pending-actions query as device_id=mac-1.
CollectorDefinition definition() {
  CollectorDefinition d;
  d.api_host = "localhost";
  d.device_id = "mac-1";
  return d;
}

// Records what the client sends and answers with a canned response.
class RecordingTransport : public CollectorTransport {
 public:
  struct Sent {
    std::string method, path, body;
    std::map<std::string, std::string> headers;
    // The map above sorts headers by name, so the order they were sent in has to be kept
    // separately.
    std::vector<std::string> header_order;
    double timeout = 0;
  };
  TransportResponse request(const std::string& method, const std::string& path,
                            const TransportHeaders& headers, const std::string& body,
                            double timeout_seconds) override {
    Sent s{method, path, body, {}, {}, timeout_seconds};
    for (const auto& [name, value] : headers) {
      s.headers[name] = value;
      s.header_order.push_back(name);
    }
    // Recorded before the failure is thrown, so a request that fails still counts as sent.
    sent.push_back(s);
    if (failure) std::rethrow_exception(failure);
    return answer;
  }
  std::vector<Sent> sent;
  // Used for each later request until a test replaces it; "{}" is a well-formed, empty success.
  TransportResponse answer{200, "{}"};
  // When set, it wins over the answer and stays set. Rethrowing keeps the original exception type,
  // which the client's error handling depends on.
  std::exception_ptr failure;
};

// Returns the text of the exception, or "" when nothing is thrown. Comparing with "" therefore
// asserts success, and differing from "" asserts some refusal. Anything not derived from
// std::exception escapes and fails the test.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// The inputs get past one check at a time, so each message shows which check ran first. The first
// case has both a bad ID and a short secret, and the ID is what gets reported.
TEST(SignedClientTest, ConstructorRefusalsInOrder) {
  auto make = [](std::string id, std::string secret, std::optional<std::string> aid,
                 std::optional<std::string> asecret) {
    // Captures by copy because the returned action runs after make's own parameters are gone.
    return [=] {
      SignedVarnholtClient(definition(), id, secret, aid, asecret,
                           std::make_shared<RecordingTransport>());
    };
  };
  EXPECT_EQ(message_of(make("x", "short", std::nullopt, std::nullopt)),
            "collector credential ID must be a UUID");
  // Any arrangement of 36 hex digits and hyphens passes the ID check.
  EXPECT_EQ(message_of(make(std::string(36, 'F'), "short", std::nullopt, std::nullopt)),
            "collector credential secret is too short");
  // An Access ID without its secret is refused as a half pair, before either value's format is
  // judged.
  EXPECT_EQ(message_of(make(kId, kSecret, kAccessId, std::nullopt)),
            "Cloudflare Access client ID and secret must be provided together");
  EXPECT_EQ(message_of(make(kId, kSecret, "A" + kAccessId.substr(1), kAccessSecret)),
            "Cloudflare Access client ID is invalid");
  EXPECT_EQ(message_of(make(kId, kSecret, kAccessId, kAccessSecret + "0")),
            "Cloudflare Access client secret is invalid");
  EXPECT_EQ(message_of(make(kId, kSecret, kAccessId, kAccessSecret)), "");
}

// Sends one POST and one GET, then recomputes both signatures from what was recorded. A change in
// JSON layout, header names or the signed string breaks this test.
TEST(SignedClientTest, SignsExactlyAsTheApplianceVerifies) {
  auto transport = std::make_shared<RecordingTransport>();
  SignedVarnholtClient client(definition(), kId, kSecret, kAccessId, kAccessSecret, transport);
  model::SecurityEvent e;
  e.event_id = "e1";
  e.event_type = "santa_execution";
  // Half a second with a numeric offset; the body must show it as six fractional digits and a "Z".
  e.timestamp = Timestamp::parse("2025-01-02T03:04:05.5+00:00");
  e.actor = "user:\xc3\xa9";
  // Given in the order z, a, so the body shows that keys are sorted and that a null value is kept
  // rather than dropped.
  e.attributes = Json{{"z", nullptr}, {"a", 1}};
  client.ingest({e});
  transport->answer = {200, R"({"actions":[]})"};
  client.pending_actions();
  // Stops the test here if a request is missing, since the code below indexes both entries.
  ASSERT_EQ(transport->sent.size(), 2u);

  const auto& post = transport->sent[0];
  EXPECT_EQ(post.path, "/v1/ingest/events");
  // The signature covers a digest of these exact bytes, so the compact spacing and sorted keys
  // matter as much as the values.
  EXPECT_EQ(post.body,
            R"({"events":[{"actor":"user:\u00e9","attributes":{"a":1,"z":null},"event_id":"e1",)"
            R"("event_type":"santa_execution","timestamp":"2025-01-02T03:04:05.500000Z"}]})");
  EXPECT_EQ(
      post.header_order,
      (std::vector<std::string>{"accept", "content-type", "user-agent", "x-varnholt-credential-id",
                                "x-varnholt-timestamp", "x-varnholt-nonce", "x-varnholt-signature",
                                "cf-access-client-id", "cf-access-client-secret"}));
  EXPECT_EQ(post.headers.at("user-agent"), "Varnholt-Endpoint-Agent/0.3");
  EXPECT_EQ(post.headers.at("x-varnholt-nonce").size(), 32u);
  EXPECT_DOUBLE_EQ(post.timeout, 15.0);
  // Five parts joined by newlines: method, path, timestamp, nonce and the hex SHA-256 of the body.
  // Timestamp and nonce are read back from the headers because they differ from request to
  // request.
  std::string canonical = "POST\n/v1/ingest/events\n" + post.headers.at("x-varnholt-timestamp") +
                          "\n" + post.headers.at("x-varnholt-nonce") + "\n" + sha256_hex(post.body);
  EXPECT_EQ(post.headers.at("x-varnholt-signature"), hmac_sha256_hex(kSecret, canonical));

  const auto& get = transport->sent[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.path, "/v1/agent/actions?device_id=mac-1");
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.headers.at("content-type"), "application/json");
  // The query is not signed; a GET signs the digest of nothing.
  std::string get_canonical = "GET\n/v1/agent/actions\n" + get.headers.at("x-varnholt-timestamp") +
                              "\n" + get.headers.at("x-varnholt-nonce") + "\n" + sha256_hex("");
  EXPECT_EQ(get.headers.at("x-varnholt-signature"), hmac_sha256_hex(kSecret, get_canonical));
  EXPECT_NE(post.headers.at("x-varnholt-nonce"), get.headers.at("x-varnholt-nonce"));
}

TEST(SignedClientTest, AnswersAndFailures) {
  auto transport = std::make_shared<RecordingTransport>();
  SignedVarnholtClient client(definition(), kId, kSecret, std::nullopt, std::nullopt, transport);
  EXPECT_EQ(message_of([&] { client.request("GET", "/v2/x", {}); }),
            "collector request path is not allowlisted");
  // It begins with an allowed prefix, but the ".." segment would lead out of it, so a plain prefix
  // match is not enough.
  EXPECT_EQ(message_of([&] { client.request("GET", "/v1/../admin", {}); }),
            "collector request path is not allowlisted");
  // Both refusals happened before the transport was called.
  EXPECT_TRUE(transport->sent.empty());

  // A 204 gets past the status check and then fails as JSON because its body is empty. The 301 and
  // 503 bodies are valid JSON, yet the status alone decides, and the 503 message repeats nothing
  // from the body.
  struct Case {
    TransportResponse answer;
    std::string message;
  } cases[] = {
      {{204, ""}, "control-plane returned malformed JSON"},
      {{200, "{"}, "control-plane returned malformed JSON"},
      {{301, "{}"}, "control-plane request failed with HTTP 301"},
      {{503, "{\"secret\":1}"}, "control-plane request failed with HTTP 503"},
  };
  for (const auto& c : cases) {
    transport->answer = c.answer;
    EXPECT_EQ(message_of([&] { client.acknowledge_credential_rotation(); }), c.message);
  }
  transport->answer = {200, "{}"};
  // A low-level transport error is replaced by a general message, so "connection refused" does not
  // reach the caller.
  transport->failure = std::make_exception_ptr(OsError("connection refused"));
  EXPECT_EQ(message_of([&] { client.acknowledge_credential_rotation(); }),
            "control-plane request could not be completed");
  // A CollectorError, by contrast, passes through with its own text.
  transport->failure =
      std::make_exception_ptr(CollectorError("control-plane response exceeds 2 MB"));
  EXPECT_EQ(message_of([&] { client.acknowledge_credential_rotation(); }),
            "control-plane response exceeds 2 MB");
}

TEST(SignedClientTest, ActionBatchValidation) {
  auto action = [](const std::string& type, const std::string& risk) {
    // Upper-case hex digits in the action ID are accepted.
    return Json{{"action_id", "0123ABCD-0123-4567-89ab-0123456789ab"},
                {"action_type", type},
                {"target_type", "device"},
                {"target_id", "mac-1"},
                {"rationale", "why"},
                {"risk_level", risk},
                {"expires_at", "2030-01-01T01:00:00+01:00"}};
  };
  auto actions = parse_action_batch(Json{{"actions", {action("isolate_endpoint", "active")}}});
  ASSERT_EQ(actions.size(), 1u);
  // 01:00 at offset +01:00 is the same instant as midnight UTC, and the record text is written in
  // UTC.
  EXPECT_EQ(actions[0].expires_at.record_text(), "2030-01-01T00:00:00Z");
  // The risk level is tied to the action type: "active" was accepted for isolate_endpoint above
  // but is refused for collect_diagnostics.
  EXPECT_EQ(message_of([&] {
              parse_action_batch(Json{{"actions", {action("collect_diagnostics", "active")}}});
            }),
            "action type and risk level do not match");
  // The same kind of timestamp without an offset names no single instant, so it is refused rather
  // than assumed to be UTC.
  Json naive = action("release_endpoint", "active");
  naive["expires_at"] = "2030-01-01T00:00:00";
  EXPECT_EQ(message_of([&] {
              parse_action_batch(Json{{"actions", {naive}}});
            }),
            "action expiry must be timezone-aware");
  // An unknown key makes the action invalid instead of being ignored.
  Json extra = action("release_endpoint", "active");
  extra["x"] = 1;
  EXPECT_THAT(message_of([&] { parse_action_batch(Json{{"actions", {extra}}}); }), HasSubstr("x"));
  Json many = Json{{"actions", Json::array()}};
  for (int i = 0; i < 21; ++i) many["actions"].push_back(action("isolate_endpoint", "active"));
  EXPECT_NE(message_of([&] { parse_action_batch(many); }), "");
  EXPECT_NE(message_of([&] {
              parse_action_batch(Json{{"actions", Json::array()}, {"more", 1}});
            }),
            "");
  // An explicit null means no rotation is waiting and gives an empty optional; leaving the key out
  // is an error.
  EXPECT_FALSE(parse_rotation_poll(Json{{"rotation", nullptr}}).has_value());
  EXPECT_NE(message_of([&] { parse_rotation_poll(Json::object()); }), "");
}

// The derived client sends through the same transport object, so its request lands in the same
// record. The Access pair and the 3-second timeout, which differs from the 15-second default, must
// carry over.
TEST(SignedClientTest, WithCredentialsKeepsEverythingButThePair) {
  auto transport = std::make_shared<RecordingTransport>();
  SignedVarnholtClient client(definition(), kId, kSecret, kAccessId, kAccessSecret, transport, 3.0);
  std::string next_id = "ffffffff-0123-4567-89ab-0123456789ab";
  SignedVarnholtClient next = client.with_credentials(next_id, std::string(32, 'n'));
  EXPECT_EQ(next.credential_id(), next_id);
  next.acknowledge_credential_rotation();
  EXPECT_EQ(transport->sent.back().headers.at("x-varnholt-credential-id"), next_id);
  EXPECT_EQ(transport->sent.back().headers.at("cf-access-client-id"), kAccessId);
  EXPECT_DOUBLE_EQ(transport->sent.back().timeout, 3.0);
  // Replacement credentials go through the same ID check as the constructor's.
  EXPECT_EQ(message_of([&] { client.with_credentials("bad", std::string(32, 'n')); }),
            "collector credential ID must be a UUID");
}

// The real transport over TLS on loopback, against answers a test server
// makes up: the response bound, redirects, no trust without the CA.
class HttpsTransportTest : public ::testing::Test {
 protected:
  // OpenSSL takes its default CA file from this variable, so it must point at the test CA before a
  // transport connects.
  void SetUp() override { ::setenv("SSL_CERT_FILE", pki().ca_file.c_str(), 1); }
  // The environment belongs to the whole process, so the setting would otherwise leak into later
  // tests.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  static const net::testing::TestPki& pki() { return net::testing::TestPki::get(); }

  // Builds a complete response whose Content-Length matches the body. Location is present whatever
  // the status, which gives the 302 case a target that must not be followed.
  std::string canned(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nLocation: https://elsewhere.test/\r\nConnection: close\r\n\r\n" + body;
  }
};

TEST_F(HttpsTransportTest, BodyBoundRedirectAndTrust) {
  // Two quotes plus 1,999,998 letters make exactly 2,000,000 bytes, the largest body accepted.
  std::string exact = "\"" + std::string(2'000'000 - 2, 'x') + "\"";
  {
    net::testing::CannedTlsServer server(pki().cert_file, pki().key_file, canned(200, exact));
    FixedHostHttpsTransport transport("localhost", server.port());
    auto answer = transport.request("GET", "/v1/x", {}, "", 5);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), 2'000'000u);
  }
  {
    // One trailing space brings the body to 2,000,001 bytes, just over the bound.
    net::testing::CannedTlsServer server(pki().cert_file, pki().key_file, canned(200, exact + " "));
    FixedHostHttpsTransport transport("localhost", server.port());
    EXPECT_EQ(message_of([&] { transport.request("GET", "/v1/x", {}, "", 5); }),
              "control-plane response exceeds 2 MB");
  }
  {
    net::testing::CannedTlsServer server(pki().cert_file, pki().key_file, canned(302, "{}"));
    auto transport = std::make_shared<FixedHostHttpsTransport>("localhost", server.port());
    SignedVarnholtClient client(definition(), kId, kSecret, std::nullopt, std::nullopt, transport);
    // The 302 itself is the reported failure, so the client did not go on to the Location address.
    EXPECT_EQ(message_of([&] { client.acknowledge_credential_rotation(); }),
              "control-plane request failed with HTTP 302");
  }
  {
    // This certificate does not chain to the CA in SSL_CERT_FILE, so the connection fails before
    // the canned 200 can count.
    net::testing::CannedTlsServer server(pki().untrusted_cert_file, pki().untrusted_key_file,
                                         canned(200, "{}"));
    auto transport = std::make_shared<FixedHostHttpsTransport>("localhost", server.port());
    SignedVarnholtClient client(definition(), kId, kSecret, std::nullopt, std::nullopt, transport);
    EXPECT_EQ(message_of([&] { client.acknowledge_credential_rotation(); }),
              "control-plane request could not be completed");
  }
}

TEST(IngestBatchesTest, SplitWithinTheAppliancesLimits) {
  auto event = [](size_t attribute_bytes) {
    model::SecurityEvent e;
    e.event_id = random_uuid4();
    e.event_type = "santa_execution";
    e.actor = "user:a";
    e.attributes = Json{{"blob", std::string(attribute_bytes, 'x')}};
    return e;
  };
  std::vector<model::SecurityEvent> many(2501, event(10));
  // The results are exclusive end indexes, not sizes: 2501 events make batches of 1000, 1000 and
  // 501.
  EXPECT_EQ(ingest_batch_ends(many), (std::vector<size_t>{1000, 2000, 2501}));
  // Eight blobs alone already come to 8,000,000 bytes before any JSON around them, so twenty
  // events split by size as 7, 7 and 6.
  std::vector<model::SecurityEvent> large(20, event(1'000'000));
  std::vector<size_t> ends = ingest_batch_ends(large);
  size_t begin = 0;
  // Walks the slices in order: each must hold at least one event and fit the limit when serialised
  // by the client's own code.
  for (size_t end : ends) {
    std::vector<model::SecurityEvent> part(large.begin() + begin, large.begin() + end);
    EXPECT_LE(SignedVarnholtClient::ingest_body_for(part).size(), kMaxIngestBodyBytes);
    EXPECT_GT(end, begin);
    begin = end;
  }
  // The last end equals the event count, so no event was left out.
  EXPECT_EQ(begin, 20u);
  EXPECT_EQ(ends.size(), 3u);  // seven of about 1 MB fit under 8,000,000 bytes
}

}  // namespace
}  // namespace varnholt::collector
