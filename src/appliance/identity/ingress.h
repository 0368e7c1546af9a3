// How requests reach the appliance, and which client address the rate
// limits key on.
//
// In "direct" mode clients connect to the appliance itself and the TCP peer
// is the client. In "cloudflare-tunnel" mode the only legitimate peer is the
// local Cloudflare Tunnel connector on 127.0.0.1, and the client is the one
// address it writes into the `cf-connecting-ip` header; anything else did
// not come through the connector and is refused before any other check
// runs. Client addresses are rate-limit keys only, never identity.
//
// Nothing here depends on the HTTP layer: the server's first middleware
// hands over the peer, the scheme and the raw header list, attaches the
// returned rate_limit_client to the request, or answers a refusal with
// status 403 and the error kIngressRefusal (the security headers are still
// added). The mode is fixed for the life of the process.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace varnholt::identity {

enum class IngressMode { kDirect, kCloudflareTunnel };

inline constexpr std::string_view kIngressDirect = "direct";
inline constexpr std::string_view kIngressCloudflareTunnel = "cloudflare-tunnel";
inline constexpr std::string_view kIngressRefusal =
    "Request did not arrive through the configured connector.";
inline constexpr int kIngressRefusalStatus = 403;

std::string_view to_text(IngressMode mode);

// ValueError "unsupported standalone ingress mode" for any other text.
IngressMode parse_ingress_mode(std::string_view text);

// The listener check of the serve commands, run with their listening host
// before anything is opened. ValueError "unsupported standalone ingress
// mode" for an unknown mode; for "cloudflare-tunnel" a host other than
// exactly "127.0.0.1" is refused with ValueError "Cloudflare Tunnel ingress
// requires --host 127.0.0.1".
void validate_ingress_listener(std::string_view mode, std::string_view host);

// What the entry middleware knows about a request before routing.
struct IngressRequest {
  // The socket peer's address text; empty when the server reports none.
  std::string_view peer_address;
  bool https = true;
  // Every header field as received, repeats included.
  std::span<const std::pair<std::string, std::string>> headers;
};

class IngressPolicy {
 public:
  // Validates the mode as validate_ingress_listener does with the loopback
  // host, so only the mode is tested.
  explicit IngressPolicy(std::string_view mode);

  IngressMode mode() const { return mode_; }

  // The request's rate_limit_client, or nothing when it must be refused
  // (kIngressRefusalStatus, kIngressRefusal). Direct: the peer address in
  // canonical text ("unknown" without one). Tunnel: the peer must be exactly
  // "127.0.0.1" over HTTPS and carry exactly one `cf-connecting-ip` header
  // (name compared without case) whose value is ASCII, at most 45
  // characters, without "%" and one IPv4 or IPv6 literal; the answer is
  // that address's canonical text, an IPv4-mapped IPv6 address as IPv4.
  // Touches only its arguments; safe from any thread.
  std::optional<std::string> prepare(const IngressRequest& request) const;

 private:
  IngressMode mode_;
};

}  // namespace varnholt::identity
