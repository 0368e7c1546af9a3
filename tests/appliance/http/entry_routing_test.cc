// Which hosts reach the appliance once networks exist: the canonical host
// and port, and a network's enabled entry host for a browser's GET of "/".
#include <gtest/gtest.h>

#include "appliance/http/routing.h"
#include "appliance/identity/network_test_support.h"

namespace varnholt::appliance {
namespace {

using identity::testing::network_time;
using identity::testing::NetworkWorld;
using identity::testing::refusal;

// Builds a request in memory, so the routing is tested without a socket. Each entry of hosts
// becomes its own Host header: two entries give a repeated header and an empty list gives none.
net::HttpRequest browser_request(std::string method, std::string target,
                                 std::vector<std::string> hosts) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.target = target;
  // The path ends before the question mark, so "/?utm=x" gives "/". Without one, find returns npos
  // and substr keeps the whole target.
  request.path = target.substr(0, target.find('?'));
  request.peer_address = "203.0.113.9";
  for (auto& host : hosts) request.headers.add("Host", std::move(host));
  return request;
}

TEST(HostAuthority, StrictParsing) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
  };
  // Hosts come back in lower case and IPv6 literals keep their brackets. A missing port means 443,
  // and leading zeros are dropped whatever their number: "00000000008443" is 8443.
  for (const Case& c : std::vector<Case>{{"Example.COM", "example.com", 443},
                                         {"example.com:0443", "example.com", 443},
                                         {"example.com:00000000008443", "example.com", 8443},
                                         {"localhost:8443", "localhost", 8443},
                                         {"192.0.2.7:1", "192.0.2.7", 1},
                                         {"[::1]:65535", "[::1]", 65535},
                                         {"[2001:DB8::1]", "[2001:db8::1]", 443}}) {
    Authority parsed = parse_host_authority(c.text);
    EXPECT_EQ(parsed.host, c.host) << c.text;
    EXPECT_EQ(parsed.port, c.port) << c.text;
  }
  // A trailing dot, an underscore, a percent escape and an IPv6 address without brackets are
  // refused, not repaired. A name without a dot is refused as well, as "single" shows, although
  // "localhost" is accepted above.
  for (const char* text : {"", "exa mple.com", "example.com/", "user@example.com", "a?b", "a#b",
                           "a\\b", "ex%41mple.com", "example.com.", "ex_ample.com", "::1", "[::1",
                           "[::1]x", "[not-v6]:443", "-a.example.com", "single"}) {
    EXPECT_EQ(refusal<identity::NetworkError>([&] { parse_host_authority(text); }),
              "invalid host authority")
        << text;
  }
  // Here the host is valid and the port is at fault, which has its own message. A colon with
  // nothing after it does not fall back to 443. 65536 is one more than a uint16_t holds, and the
  // number of twenty digits would overflow 64 bits too.
  for (const char* text : {"example.com:", "example.com:0", "example.com:65536",
                           "example.com:99999999999999999999", "example.com:8a", "[::1]:"}) {
    EXPECT_EQ(refusal<identity::NetworkError>([&] { parse_host_authority(text); }),
              "invalid host port")
        << text;
  }
  EXPECT_EQ(refusal<identity::NetworkError>([&] { parse_host_authority(std::string(256, 'a')); }),
            "invalid host authority");
}

TEST(EntryDomain, ExactlyOneLabelBelowTheBaseDomain) {
  const std::optional<std::string> base = "corp.example";
  EXPECT_TRUE(eligible_entry_domain("north.corp.example", base, "admin.corp.example"));
  // This name also lies one label below the base domain, but it is the canonical host itself and
  // so cannot serve as an entry.
  EXPECT_FALSE(eligible_entry_domain("admin.corp.example", base, "admin.corp.example"));
  EXPECT_FALSE(eligible_entry_domain("a.north.corp.example", base, "admin.corp.example"));
  // The function does not fold case, so a candidate must already be in lower case when it is
  // passed in.
  EXPECT_FALSE(eligible_entry_domain("North.corp.example", base, "admin.corp.example"));
  EXPECT_FALSE(eligible_entry_domain("corp.example", base, "admin.corp.example"));
  EXPECT_FALSE(eligible_entry_domain("north.other.example", base, "admin.corp.example"));
  // Without a login domain, or without a base domain, there is no entry host and the answer is
  // false, not an error.
  EXPECT_FALSE(eligible_entry_domain(std::nullopt, base, "admin.corp.example"));
  EXPECT_FALSE(eligible_entry_domain("north.corp.example", std::nullopt, "admin.corp.example"));
}

class EntryRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = world_.bootstrap_owner();
    auto& networks = world_.networks();
    north_ = networks.create_network(owner_.principal, "north", "North", network_time(1)).tenant_id;
    south_ = networks.create_network(owner_.principal, "south", "South", network_time(2)).tenant_id;
    west_ = networks.create_network(owner_.principal, "west", "West", network_time(3)).tenant_id;
  }

  // world_ must be declared before routing_, which keeps a pointer to its networks. Members are
  // built in this order and destroyed in reverse, so the pointer stays valid for as long as
  // routing_ exists.
  NetworkWorld world_;
  identity::SessionIssue owner_;
  std::string north_, south_, west_;
  // The origin is given in mixed case on purpose: the redirect and the host comparison below work
  // with "admin.corp.example".
  NetworkRoutingService routing_{&world_.networks(), "https://Admin.Corp.Example"};
};

TEST_F(EntryRouting, AnEnabledEntryHostOnlyRedirectsABrowserToTheConsole) {
  // The fourth argument is the revision the caller last saw. A new network is at 1, and a change
  // that takes effect raises it to 2.
  EXPECT_EQ(routing_.configure(owner_.principal, north_, true, 1, network_time(10)).dump(),
            R"({"tenant_id":")" + north_ + R"(","revision":2,"entry_enabled":true})");
  routing_.configure(owner_.principal, south_, true, 1, network_time(11));
  // South is suspended after its route was enabled, hence the expected revision 2. Its refusal
  // below is then due to the suspension and not to a route that was never switched on.
  world_.lifecycle().update_network(owner_.principal, south_, "South", "suspended", 2,
                                    network_time(12));

  // The target is the same for each redirect: the query of "/?utm=x" is not carried over.
  const std::string console = "https://admin.corp.example/console?network=" + north_;
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> hosts;
    int status;  // 0: reaches the application
  };
  // The canonical host passes with other methods and paths, while an entry host answers only GET
  // and HEAD of "/". "admin.corp.example:443" and "North.Corp.Example:0443" name the default port
  // and count as equal to the bare host. Two Host headers are refused even when they agree.
  const std::vector<Case> cases = {
      {"GET", "/admin", {"admin.corp.example"}, 0},
      {"POST", "/v1/ingest/events", {"ADMIN.corp.example:443"}, 0},
      {"GET", "/admin", {"admin.corp.example."}, 421},
      {"GET", "/", {"north.corp.example"}, 303},
      {"HEAD", "/", {"North.Corp.Example:0443"}, 303},
      {"GET", "/?utm=x", {"north.corp.example"}, 303},
      {"POST", "/", {"north.corp.example"}, 421},
      {"GET", "/admin", {"north.corp.example"}, 421},
      {"GET", "/", {"north.corp.example:8443"}, 421},
      {"GET", "/", {"north.corp.example", "north.corp.example"}, 421},
      {"GET", "/", {}, 421},
      {"GET", "/", {"north.corp.example."}, 421},
      {"GET", "/", {"a.north.corp.example"}, 421},
      {"GET", "/", {"nobody.corp.example"}, 421},
      {"GET", "/", {"south.corp.example"}, 421},  // suspended
      {"GET", "/", {"west.corp.example"}, 421},   // route never enabled
      {"GET", "/", {"[::1]"}, 421},
      {"GET", "/", {"203.0.113.9"}, 421},
  };
  for (const Case& c : cases) {
    auto answer = routing_.response_for(browser_request(c.method, c.target, c.hosts));
    const std::string label =
        c.method + " " + c.target + " " + (c.hosts.empty() ? std::string("(no host)") : c.hosts[0]);
    if (c.status == 0) {
      // An empty optional means that the routing has no answer of its own and lets the request
      // through.
      EXPECT_FALSE(answer) << label;
      continue;
    }
    // ASSERT guards the dereferences that follow, which need an answer to be present.
    ASSERT_TRUE(answer) << label;
    EXPECT_EQ(answer->status, c.status) << label;
    if (c.status == 303) {
      EXPECT_EQ(answer->headers.value_or_empty("location"), console) << label;
    } else {
      // One text serves all refusals, so the body does not tell an unknown network from a
      // suspended one or from one whose route is off.
      EXPECT_EQ(answer->body, R"({"error":"This host is not an available entry point."})") << label;
    }
  }

  // Switched off again, the entry host is refused like any other.
  routing_.configure(owner_.principal, north_, false, 2, network_time(13));
  // The same request was redirected with 303 in the table. The switch above had to name revision
  // 2, which the first configure left behind.
  EXPECT_EQ(routing_.response_for(browser_request("GET", "/", {"north.corp.example"}))->status,
            421);
}

TEST_F(EntryRouting, OnlyTheOwnerSwitchesRoutesAndOnlyForEligibleActiveNetworks) {
  // Scoping moves the owner's principal into north, so the invitation makes Nadia an administrator
  // of that network. She is still refused, because that role does not make her the platform owner.
  const identity::SessionPrincipal scoped = world_.networks().scope(owner_.principal, north_);
  identity::SessionIssue nadia = world_.invite(scoped, "nadia@example.org", "admin", 5);
  EXPECT_EQ(refusal<identity::HumanAuthorizationError>(
                [&] { routing_.configure(nadia.principal, north_, true, 1, network_time(6)); }),
            "only the platform owner can configure networks");
  // The bootstrap network has no namespace until it adopts one.
  EXPECT_EQ(refusal<identity::NetworkError>([&] {
              routing_.configure(owner_.principal, owner_.principal.tenant_id, true, 1,
                                 network_time(7));
            }),
            "configure an active network namespace under the current base domain first");
  // Switching off what is off changes nothing and audits nothing.
  EXPECT_EQ(routing_.configure(owner_.principal, west_, false, 1, network_time(8))["revision"], 1);
  // The caller claims revision 7 while west is still at 1, so the change is rejected instead of
  // overwriting a state the caller has not seen.
  EXPECT_EQ(refusal<identity::NetworkConflictError>(
                [&] { routing_.configure(owner_.principal, west_, true, 7, network_time(8)); }),
            "the network changed; refresh before trying again");

  // Revision 1 is accepted here because neither the switch that changed nothing nor the refused
  // one raised it.
  routing_.configure(owner_.principal, west_, true, 1, network_time(9));
  // Counts over the whole test so far: the refused calls and the one without effect added no row,
  // and the single success added two. scalar returns text, hence "2" in quotes.
  EXPECT_EQ(world_.scalar("SELECT COUNT(*) FROM audit_log WHERE action = "
                          "'network.entry_route_updated'"),
            "2");  // in the network and in the owner's home

  auto rows = world_.networks().list_networks(owner_.principal);
  std::map<std::string, std::string> statuses;
  // Keyed by slug, so the checks below do not depend on the order in which the networks are
  // listed.
  for (const auto& row : rows) statuses[row.slug] = routing_.describe(row).to_json().dump();
  EXPECT_EQ(statuses["acme"],
            R"({"routing_status":"unavailable","entry_url":null,"entry_enabled":false,)"
            R"("external_verification":"not_verified"})");
  EXPECT_EQ(statuses["west"],
            R"({"routing_status":"entry_enabled","entry_url":"https://west.corp.example/",)"
            R"("entry_enabled":true,"external_verification":"not_verified"})");
  // The 37 characters reach just past the status into the next member's name, so the rest of
  // north's answer is not compared here.
  EXPECT_EQ(statuses["north"].substr(0, 37), R"({"routing_status":"namespace_only","e)");

  // The bootstrap network adopts a namespace once, then routes like any other.
  EXPECT_EQ(world_.lifecycle().adopt_namespace(owner_.principal, owner_.principal.tenant_id,
                                               "acme-hq", 1, network_time(10))["login_domain"],
            "acme-hq.corp.example");
  // The revision given is the current one, 2 after the first adoption, so the conflict comes from
  // the fixed namespace and not from a stale revision.
  EXPECT_EQ(refusal<identity::NetworkConflictError>([&] {
              world_.lifecycle().adopt_namespace(owner_.principal, owner_.principal.tenant_id,
                                                 "acme-two", 2, network_time(11));
            }),
            "this network already has an immutable login namespace");
  // Revision 2 still holds after the refused second adoption, and enabling the route raises it to
  // 3.
  EXPECT_EQ(routing_.configure(owner_.principal, owner_.principal.tenant_id, true, 2,
                               network_time(12))["revision"],
            3);
}

}  // namespace
}  // namespace varnholt::appliance
