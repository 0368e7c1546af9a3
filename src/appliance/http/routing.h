// Which host names the appliance answers.
//
// Only the administrator origin's exact host and port reach the
// application; every other Host is refused with 421 before any route, guard
// or body parsing runs. (A network's entry host may later redirect a browser
// to the console; that arrives with the network service, and until then no
// entry host exists.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace varnholt::appliance {

// An authority ("host", "host:port", "[v6]:port") with the host lower-cased
// and the port defaulted to 443. Nothing for malformed text.
struct Authority {
  std::string host;
  uint16_t port = 443;
};
std::optional<Authority> parse_authority(std::string_view text);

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
  explicit NetworkRoutingService(std::string_view admin_origin);

  // The refusal for a request that is not for the canonical host and port,
  // or nothing. Never throws.
  std::optional<net::HttpResponse> response_for(const net::HttpRequest& request) const;

  const std::string& canonical_origin() const { return canonical_origin_; }
  const Authority& canonical() const { return canonical_; }

 private:
  std::string canonical_origin_;
  Authority canonical_;
};

}  // namespace varnholt::appliance
