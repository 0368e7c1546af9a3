// Which host names the appliance answers.
//
// Only the administrator origin's exact host and port reach the
// application. A network's own entry host (one label under the base
// domain), once the owner has switched its route on, can at most redirect a
// browser to the network console on the canonical origin; every other Host
// is refused with 421 before any route, guard or body parsing runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "appliance/identity/network_service.h"
#include "base/json.h"
#include "net/http.h"
#include "net/server.h"

namespace varnholt::appliance {

// An authority ("host", "host:port", "[v6]:port") with the host lower-cased
// and the port defaulted to 443. Nothing for malformed text.
struct Authority {
  std::string host;
  uint16_t port = 443;
};
std::optional<Authority> parse_authority(std::string_view text);

// A Host header's authority under the strict rules: 1 to 255 characters
// without white space, "/", "@", "?", "#", backslash or "%"; a host that is
// "localhost", an IP address (IPv6 in brackets) or a domain already in the
// form normalize_domain gives, without a trailing "."; a port of ASCII
// digits (leading zeros allowed) from 1 to 65535, 443 when absent. Throws
// identity::NetworkError "invalid host authority" or "invalid host port".
Authority parse_host_authority(std::string_view text);

// One label below the configured base domain, already normalised, and not
// the canonical host.
bool eligible_entry_domain(const std::optional<std::string>& value,
                           const std::optional<std::string>& base_domain,
                           std::string_view canonical_host);

// How a network is reached by name.
struct NetworkRouting {
  std::string routing_status;  // unavailable, paused, entry_enabled, namespace_only
  std::optional<std::string> entry_url;
  bool entry_enabled = false;
  std::string external_verification = "not_verified";

  Json to_json() const;
};

// The administrator origin as browsers serialise it: scheme and host in
// lower case, the port left out when it is 443, no trailing "/". Browsers
// send exactly this in the Origin header and in passkey client data, so
// the composition builds it once and every comparison uses it. Throws
// ValueError("standalone admin origin must be a fixed HTTPS origin") unless
// the text is https://authority (scheme in any case) with an empty or "/"
// path and no query, fragment or user information.
std::string canonical_https_origin(std::string_view admin_origin);

class NetworkRoutingService {
 public:
  // Takes any form canonical_https_origin accepts, and throws as it does.
  // Without a network service no entry host exists.
  explicit NetworkRoutingService(std::string_view admin_origin)
      : NetworkRoutingService(nullptr, admin_origin) {}
  NetworkRoutingService(const identity::NetworkService* networks, std::string_view admin_origin);

  NetworkRouting describe(const identity::NetworkRow& network) const;
  // Owner only; {tenant_id, revision, entry_enabled}. NetworkError "network
  // routing is not configured", "configure an active network namespace
  // under the current base domain first"; the lifecycle's revision errors.
  Json configure(const identity::SessionPrincipal& principal, const std::string& tenant_id,
                 bool enabled, int64_t revision, const Timestamp& now) const;

  // Nothing for the canonical host and port; a redirect to the network
  // console for an enabled entry host's GET or HEAD of "/"; otherwise the
  // 421 refusal (503 when the entry lookup fails). Never throws.
  std::optional<net::HttpResponse> response_for(const net::HttpRequest& request) const;
  // The same decision split for the server's I/O thread: everything but
  // the entry host's database lookup is decided at once; that lookup is
  // left to the worker pool.
  net::InlineCheck check(const net::HttpRequest& request) const;

  const std::string& canonical_origin() const { return canonical_origin_; }
  const Authority& canonical() const { return canonical_; }

 private:
  // The 303 to the console of the enabled network named by the host, the
  // refusal when there is none, 503 when the lookup fails.
  net::HttpResponse entry_redirect(const Authority& authority) const;

  const identity::NetworkService* networks_;
  std::string canonical_origin_;
  Authority canonical_;
};

}  // namespace varnholt::appliance
