// The ingress policy: the listener check of the serve commands, and which
// requests reach the application with which rate-limit client.
#include "appliance/identity/ingress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varnholt::identity {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs the body and turns its outcome into text, so acceptance and refusal can share one EXPECT_EQ
// against a table column. A normal return gives "<no error>" and a ValueError gives its message.
// An exception of another type is not caught here and fails the test.
template <typename F>
std::string value_error(F&& body) {
  try {
    body();
    return "<no error>";
  } catch (const ValueError& error) {
    return error.what();
  }
}

TEST(IngressTest, ListenerCheck) {
  struct Case {
    const char* mode;
    const char* host;
    const char* error;
  };
  const Case cases[] = {
      {"direct", "0.0.0.0", "<no error>"},
      {"direct", "127.0.0.1", "<no error>"},
      {"cloudflare-tunnel", "127.0.0.1", "<no error>"},
      {"cloudflare-tunnel", "0.0.0.0", "Cloudflare Tunnel ingress requires --host 127.0.0.1"},
      {"cloudflare-tunnel", "localhost", "Cloudflare Tunnel ingress requires --host 127.0.0.1"},
      {"cloudflare-tunnel", "::1", "Cloudflare Tunnel ingress requires --host 127.0.0.1"},
      {"cloudflare-tunnel", " 127.0.0.1", "Cloudflare Tunnel ingress requires --host 127.0.0.1"},
      {"Direct", "127.0.0.1", "unsupported standalone ingress mode"},
      {"tunnel", "127.0.0.1", "unsupported standalone ingress mode"},
      {"", "127.0.0.1", "unsupported standalone ingress mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.host);
    EXPECT_EQ(value_error([&] { validate_ingress_listener(c.mode, c.host); }), c.error);
  }
  // Constructing the policy checks the mode by itself, with the same message as the listener check
  // and no host involved.
  EXPECT_EQ(value_error([] { IngressPolicy policy("cloudflare-tunnel"); }), "<no error>");
  EXPECT_EQ(value_error([] { IngressPolicy policy("proxy"); }),
            "unsupported standalone ingress mode");
}

TEST(IngressTest, TunnelModeAdmitsOnlyTheConnectorsSingleHeader) {
  const IngressPolicy policy("cloudflare-tunnel");
  struct Case {
    const char* name;
    std::string peer;
    bool https;
    Headers headers;
    std::optional<std::string> client;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"IPv4", "127.0.0.1", true, {{"cf-connecting-ip", "198.51.100.7"}}, "198.51.100.7"},
      {"mapped IPv6 is keyed as IPv4",
       "127.0.0.1",
       true,
       {{"cf-connecting-ip", "::ffff:198.51.100.7"}},
       "198.51.100.7"},
      {"IPv6 in canonical text",
       "127.0.0.1",
       true,
       {{"CF-Connecting-IP", "2001:DB8:0:0:0:0:0:1"}},
       "2001:db8::1"},
      {"no dotted tail", "127.0.0.1", true, {{"cf-connecting-ip", "::1.2.3.4"}}, "::102:304"},
      {"other headers do not matter",
       "127.0.0.1",
       true,
       {{"host", "a"}, {"cf-connecting-ip", "192.0.2.1"}, {"x-forwarded-for", "1.1.1.1"}},
       "192.0.2.1"},
      {"two headers",
       "127.0.0.1",
       true,
       {{"cf-connecting-ip", "192.0.2.1"}, {"Cf-Connecting-Ip", "192.0.2.1"}},
       std::nullopt},
      {"no header", "127.0.0.1", true, {{"x-forwarded-for", "192.0.2.1"}}, std::nullopt},
      {"zone index", "127.0.0.1", true, {{"cf-connecting-ip", "fe80::1%en0"}}, std::nullopt},
      {"46 characters",
       "127.0.0.1",
       true,
       {{"cf-connecting-ip", "0000:0000:0000:0000:0000:ffff:198.051.100.0007"}},
       std::nullopt},
      {"45 characters",
       "127.0.0.1",
       true,
       {{"cf-connecting-ip", "0000:0000:0000:0000:0000:ffff:198.51.100.0007"}},
       std::nullopt},
      {"45 characters, valid",
       "127.0.0.1",
       true,
       {{"cf-connecting-ip", "0000:0000:0000:0000:0000:0000:198.151.100.107"}},
       "::c697:646b"},
      {"not an address", "127.0.0.1", true, {{"cf-connecting-ip", "example.com"}}, std::nullopt},
      {"two addresses",
       "127.0.0.1",
       true,
       {{"cf-connecting-ip", "192.0.2.1, 192.0.2.2"}},
       std::nullopt},
      {"padded", "127.0.0.1", true, {{"cf-connecting-ip", " 192.0.2.1"}}, std::nullopt},
      {"empty", "127.0.0.1", true, {{"cf-connecting-ip", ""}}, std::nullopt},
      {"non-ASCII", "127.0.0.1", true, {{"cf-connecting-ip", "192.0.2.\xd9\xa1"}}, std::nullopt},
      {"IPv6 loopback peer", "::1", true, {{"cf-connecting-ip", "192.0.2.1"}}, std::nullopt},
      {"mapped loopback peer",
       "::ffff:127.0.0.1",
       true,
       {{"cf-connecting-ip", "192.0.2.1"}},
       std::nullopt},
      {"other peer", "192.0.2.9", true, {{"cf-connecting-ip", "192.0.2.1"}}, std::nullopt},
      {"no peer", "", true, {{"cf-connecting-ip", "192.0.2.1"}}, std::nullopt},
      {"plain HTTP", "127.0.0.1", false, {{"cf-connecting-ip", "192.0.2.1"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected value is an optional, so a wrong refusal, a wrong admission and a wrong client
    // text all fail here.
    EXPECT_EQ(policy.prepare({c.peer, c.https, c.headers}), c.client);
  }
}

TEST(IngressTest, DirectModeKeysOnThePeerAndIgnoresTheHeader) {
  const IngressPolicy policy("direct");
  // The header names an address that no peer below uses, so the expected values can match only if
  // the peer supplied them.
  const Headers forged = {{"cf-connecting-ip", "203.0.113.5"}};
  EXPECT_EQ(policy.prepare({"192.0.2.9", true, forged}), "192.0.2.9");
  EXPECT_EQ(policy.prepare({"127.0.0.1", true, forged}), "127.0.0.1");
  EXPECT_EQ(policy.prepare({"", true, {}}), "unknown");
  // The peer is put into canonical text as well, so two spellings of one address do not become two
  // clients. The next row also shows that direct mode accepts a request without https.
  EXPECT_EQ(policy.prepare({"2001:DB8::0:1", true, {}}), "2001:db8::1");
  EXPECT_EQ(policy.prepare({"::1.2.3.4", false, {}}), "::102:304");
}

}  // namespace
}  // namespace varnholt::identity
