// The pieces of the entry middleware and the error table on their own.
#include <gtest/gtest.h>

#include "appliance/data/store.h"
#include "appliance/http/application.h"
#include "appliance/http/ingress.h"
#include "appliance/http/routing.h"
#include "appliance/identity/principal.h"
#include "appliance/investigation/projections.h"

namespace varnholt::appliance {
namespace {

// Checks error translation, host check, ingress policy and rate limiter by calling them directly,
// with no server or socket. Tests of the two request gates build an in-memory request here and
// pass it to response_for or prepare, where an empty result lets the request go on and a value is
// the finished refusal. Error and limiter tests need no request: they pass in exceptions, or
// timestamps they compute themselves, so nothing waits for real time. Cases sit in tables that
// pair an input with the exact status and body, so changed wording fails as surely as a changed
// status.
net::HttpRequest request_from(std::string peer,
                              std::vector<std::pair<std::string, std::string>> headers) {
  net::HttpRequest request;
  request.method = "GET";
  request.path = "/health";
  request.peer_address = std::move(peer);
  // Headers come as a list of pairs and are added one at a time, so a case can carry the same name
  // twice; a map would drop the duplicate that the Host and connector cases depend on.
  for (auto& [name, value] : headers) request.headers.add(name, value);
  return request;
}

// The messages given to the exceptions, such as "x", differ from the expected bodies, so a body
// that echoed the exception's own text would fail. The rate limit is the one row whose constructor
// value shows up, as the number of seconds.
TEST(ErrorTable, EachKindHasItsStatusAndFixedText) {
  struct Case {
    std::exception_ptr error;
    int status;
    std::string body;
  };
  // The parameter is taken by value with its concrete type, so the exception pointer keeps that
  // type. Passing the errors through a std::exception parameter would slice them and each row
  // would look alike.
  auto make = [](auto error) { return std::make_exception_ptr(error); };
  const std::vector<Case> cases = {
      {make(RequestValidationError("x: unknown member")), 422,
       R"({"error":"Check the required fields and their format."})"},
      {make(identity::HumanAuthorizationError("request origin is not allowed")), 403,
       R"({"error":"authorization failed"})"},
      {make(identity::ChallengeError("x")), 401, R"({"error":"authentication failed"})"},
      {make(identity::SessionError("x")), 401, R"({"error":"authentication failed"})"},
      {make(identity::HumanInviteError("x")), 401, R"({"error":"authentication failed"})"},
      {make(identity::BootstrapError("x")), 401,
       R"({"error":"The one-time setup code is invalid or expired. Generate a fresh code and try again."})"},
      {make(CollectorReplayError("collector request nonce was replayed")), 409,
       R"({"error":"collector request replayed"})"},
      {make(CollectorAuthenticationError("collector signature is invalid")), 401,
       R"({"error":"collector authentication failed"})"},
      {make(DeviceBindingError("x")), 403, R"({"error":"collector device binding failed"})"},
      {make(CollectorIngestionError("x")), 400, R"({"error":"collector ingestion failed"})"},
      {make(EventIdentityConflict("x")), 409, R"({"error":"event identity conflict"})"},
      {make(investigation::PresentationError("stored presentation data is invalid")), 400,
       R"({"error":"dashboard projection is unavailable"})"},
      {make(PublicRateLimitError(42)), 429,
       R"({"error":"Too many attempts. Try again in 42 seconds."})"},
  };
  for (const auto& c : cases) {
    // Throwing and catching by base reference hands translate_error what a request handler's catch
    // block would have: a std::exception whose real type must be found at run time.
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      auto answer = translate_error(error);
      // This must be an ASSERT, because the lines below dereference the optional.
      ASSERT_TRUE(answer) << error.what();
      EXPECT_EQ(answer->status, c.status) << error.what();
      EXPECT_EQ(answer->body, c.body) << error.what();
    }
  }
  // The wait appears twice, in the sentence of the body and in this header; both have to carry the
  // same number.
  EXPECT_EQ(translate_error(PublicRateLimitError(42))->headers.value_or_empty("retry-after"), "42");
  // Plain value errors of services and the identity base error are not
  // translated: the request ends with a bare 500.
  EXPECT_FALSE(translate_error(ValueError("SELECT secret FROM x")));
  EXPECT_FALSE(translate_error(identity::IdentityError("email address is invalid")));
  EXPECT_FALSE(translate_error(std::runtime_error("boom")));
}

TEST(HostCheck, OnlyTheAdministratorOriginsHostAndPortPass) {
  // The trailing slash is accepted and dropped, so the canonical origin on the next line ends at
  // the port.
  NetworkRoutingService routing("https://localhost:8443/");
  EXPECT_EQ(routing.canonical_origin(), "https://localhost:8443");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes;
  };
  // The host compares without regard to case, but the port has to be present and equal: a bare
  // "localhost" means 443 for https and so differs from 8443. Two Host headers are refused even
  // when they agree, and so is a request with none.
  const std::vector<Case> cases = {
      {{{"Host", "localhost:8443"}}, true},
      {{{"host", "LocalHost:8443"}}, true},
      {{{"Host", "localhost"}}, false},
      {{{"Host", "localhost:443"}}, false},
      {{{"Host", "other.example:8443"}}, false},
      {{{"Host", "localhost:8443"}, {"Host", "localhost:8443"}}, false},
      {{}, false},
      {{{"Host", "localhost:8443/x"}}, false},
      {{{"Host", "localhost:"}}, false},
      {{{"Host", "localhost:08443x"}}, false},
      {{{"Host", "locälhost:8443"}}, false},
  };
  for (const auto& c : cases) {
    auto answer = routing.response_for(request_from("127.0.0.1", c.headers));
    // An empty answer means the host passed, hence the negation before comparing with `passes`.
    EXPECT_EQ(!answer.has_value(), c.passes) << (c.headers.empty() ? "" : c.headers[0].second);
    if (answer) {
      EXPECT_EQ(answer->status, 421);
      EXPECT_EQ(answer->body, R"({"error":"This host is not an available entry point."})");
    }
  }
  // With no port in the origin, the Host header may leave out the port or spell the default 443;
  // both name the same entry point.
  NetworkRoutingService default_port("https://Admin.Example.com");
  EXPECT_FALSE(default_port.response_for(request_from("1.2.3.4", {{"Host", "admin.example.com"}})));
  EXPECT_FALSE(
      default_port.response_for(request_from("1.2.3.4", {{"Host", "admin.example.com:443"}})));
  // The colons inside the brackets belong to the address, so the port must be split off after the
  // closing bracket.
  NetworkRoutingService v6("https://[::1]:8443");
  EXPECT_FALSE(v6.response_for(request_from("::1", {{"Host", "[::1]:8443"}})));

  for (const char* bad : {"http://localhost:8443", "https://localhost:8443/admin",
                          "https://localhost?x=1", "https://user@localhost", "https://"}) {
    // Braces matter here: NetworkRoutingService(bad) as a statement would declare a new variable
    // called bad instead of building an object from the string.
    EXPECT_THROW(NetworkRoutingService{bad}, ValueError) << bad;
  }
}

// Browsers send the origin with a lower-case scheme and host and without
// the default port; whatever the operator wrote, that is the form compared.
TEST(HostCheck, TheAdministratorOriginIsCanonicalisedAsBrowsersWriteIt) {
  // The port is compared as a number, so ":0443" counts as 443 and disappears, while 8443 stays.
  // An IPv6 host keeps its brackets with or without a port.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://localhost:8443", "https://localhost:8443"},
      {"https://LocalHost:8443/", "https://localhost:8443"},
      {"HTTPS://Admin.Example.COM:443", "https://admin.example.com"},
      {"https://admin.example.com:443/", "https://admin.example.com"},
      {"https://admin.example.com:0443", "https://admin.example.com"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://[::1]:443", "https://[::1]"},
  };
  for (const auto& [configured, canonical] : cases) {
    EXPECT_EQ(canonical_https_origin(configured), canonical) << configured;
    EXPECT_EQ(NetworkRoutingService(configured).canonical_origin(), canonical) << configured;
  }
  NetworkRoutingService explicit_port("https://Admin.Example.com:443");
  EXPECT_FALSE(
      explicit_port.response_for(request_from("1.2.3.4", {{"Host", "admin.example.com"}})));
  EXPECT_THROW(canonical_https_origin("https://localhost:8443/x"), ValueError);
}

TEST(IngressPolicy, TunnelModeAcceptsOnlyTheLocalConnectorsSingleHeader) {
  IngressPolicy tunnel("cloudflare-tunnel");
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> client;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {{"cf-connecting-ip", "198.51.100.7"}}, "198.51.100.7"},
      {"127.0.0.1", {{"CF-Connecting-IP", "::ffff:198.51.100.7"}}, "198.51.100.7"},
      {"127.0.0.1", {{"cf-connecting-ip", "2001:DB8:0:0::1"}}, "2001:db8::1"},
      // Canonical text as RFC 5952 writes it, never glibc's dotted tail.
      {"127.0.0.1", {{"cf-connecting-ip", "::102:304"}}, "::102:304"},
      {"127.0.0.1", {}, std::nullopt},
      {"127.0.0.1",
       {{"cf-connecting-ip", "198.51.100.7"}, {"cf-connecting-ip", "198.51.100.8"}},
       std::nullopt},
      {"127.0.0.1", {{"cf-connecting-ip", "fe80::1%en0"}}, std::nullopt},
      {"127.0.0.1", {{"cf-connecting-ip", std::string(46, '1')}}, std::nullopt},
      {"127.0.0.1", {{"cf-connecting-ip", "not-an-address"}}, std::nullopt},
      {"::1", {{"cf-connecting-ip", "198.51.100.7"}}, std::nullopt},
      {"10.0.0.5", {{"cf-connecting-ip", "198.51.100.7"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = request_from(c.peer, c.headers);
    // The client address is asked for further down from this same request object, and only once
    // prepare has let it through.
    auto refusal = tunnel.prepare(request);
    EXPECT_EQ(!refusal.has_value(), c.client.has_value()) << c.peer;
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
      EXPECT_EQ(refusal->body,
                R"({"error":"Request did not arrive through the configured connector."})");
    } else {
      EXPECT_EQ(tunnel.rate_limit_client(request), *c.client);
    }
  }
  // In direct mode the connector header carries no weight: the request passes and the client is
  // the peer address, even though the header names another.
  IngressPolicy direct("direct");
  auto request = request_from("192.0.2.4", {{"cf-connecting-ip", "198.51.100.7"}});
  EXPECT_FALSE(direct.prepare(request));
  EXPECT_EQ(direct.rate_limit_client(request), "192.0.2.4");

  EXPECT_THROW(IngressPolicy("proxy"), ValueError);
  // Tunnel mode relies on the peer being local, so a listener on all interfaces is rejected for
  // it, while direct mode may use one.
  EXPECT_NO_THROW(validate_ingress_listener("cloudflare-tunnel", "127.0.0.1"));
  EXPECT_THROW(validate_ingress_listener("cloudflare-tunnel", "0.0.0.0"), ValueError);
  EXPECT_NO_THROW(validate_ingress_listener("direct", "0.0.0.0"));
}

TEST(RateLimiter, SlidingWindowAdmitsAgainWhenTheOldestAttemptLeaves) {
  SlidingWindowRateLimiter limiter(128);
  const Timestamp start = Timestamp::parse("2026-01-01T00:00:00Z");
  auto at = [&](double seconds) { return start.plus_micros(static_cast<int64_t>(seconds * 1e6)); };
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(
        limiter.check("bootstrap-options", "k", at(i), 5, std::chrono::minutes(10)).allowed);
  }
  // " K " falls into the bucket of "k", since keys are trimmed and lower-cased. Five attempts at 0
  // to 4 seconds fill the limit, and the oldest leaves at 600, which is 589.5 seconds away.
  auto refused = limiter.check("bootstrap-options", " K ", at(10.5), 5, std::chrono::minutes(10));
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after_seconds, 590);  // 589.5 whole seconds, plus one
  EXPECT_TRUE(limiter.check("other-scope", "k", at(10.5), 5, std::chrono::minutes(10)).allowed);
  // At exactly 600 seconds the attempt made at 0 has left the window. Those at 1 to 4 remain, so
  // this is the fifth; had the refusal at 10.5 been recorded, it would be the sixth and fail.
  EXPECT_TRUE(
      limiter.check("bootstrap-options", "k", at(600), 5, std::chrono::minutes(10)).allowed);
  // An empty key and an overlong one share the bucket "unknown".
  EXPECT_TRUE(limiter.check("s", "", start, 1, std::chrono::seconds(60)).allowed);
  EXPECT_FALSE(
      limiter.check("s", std::string(513, 'x'), start, 1, std::chrono::seconds(60)).allowed);
  // Capacity: the least recently used bucket goes first.
  SlidingWindowRateLimiter small(128);
  // Keys 0 to 128 make 129 buckets for 128 places, so adding "128" pushes out "0".
  for (int i = 0; i < 129; ++i)
    small.check("s", std::to_string(i), start, 1, std::chrono::seconds(60));
  EXPECT_EQ(small.bucket_count(), 128u);
  EXPECT_TRUE(small.check("s", "0", start, 1, std::chrono::seconds(60)).allowed);  // forgotten
  // Bringing "0" back pushed out the next oldest bucket, not this one, so the single attempt
  // allowed to "128" is still on record.
  EXPECT_FALSE(small.check("s", "128", start, 1, std::chrono::seconds(60)).allowed);
  EXPECT_THROW(SlidingWindowRateLimiter(127), ValueError);
}

}  // namespace
}  // namespace varnholt::appliance
