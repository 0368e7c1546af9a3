/*
 * Parses the mode name once, at construction, and then picks for each request between the socket
 * peer and a header value as the rate-limit key. Tunnel requests go through tunnel_client, where
 * each failed test ends in an empty optional. Direct requests always get a key, because a peer
 * that does not parse falls back to its raw text. The listener check and the per-request peer
 * check compare against the same loopback constant, so they cannot drift apart.
 */
#include "appliance/identity/ingress.h"

#include "base/error.h"
#include "base/ip_address.h"

namespace varnholt::identity {

namespace {

constexpr std::string_view kConnectorPeer = "127.0.0.1";
constexpr std::string_view kClientHeader = "cf-connecting-ip";
// The longest IPv6 literal with a dotted tail.
constexpr size_t kMaxClientHeader = 45;

// Folds only A to Z, so the result does not depend on the locale: "CF-Connecting-IP" equals
// kClientHeader.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> tunnel_client(const IngressRequest& request) {
  if (request.peer_address != kConnectorPeer || !request.https) return std::nullopt;
  const std::string* value = nullptr;
  for (const auto& [name, field] : request.headers) {
    if (!iequals_ascii(name, kClientHeader)) continue;
    if (value) return std::nullopt;  // a repeated header is never chosen from
    value = &field;
  }
  if (!value || value->size() > kMaxClientHeader) return std::nullopt;
  for (char c : *value) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // pass the test.
    if (static_cast<unsigned char>(c) >= 0x80 || c == '%') return std::nullopt;
  }
  auto address = parse_ip_address(*value);
  if (!address) return std::nullopt;
  // Unmapping gives an IPv4 client one key, whether it was written plainly or in mapped form.
  return format_ip_address(address->unmapped());
}

}  // namespace

std::string_view to_text(IngressMode mode) {
  return mode == IngressMode::kDirect ? kIngressDirect : kIngressCloudflareTunnel;
}

IngressMode parse_ingress_mode(std::string_view text) {
  if (text == kIngressDirect) return IngressMode::kDirect;
  if (text == kIngressCloudflareTunnel) return IngressMode::kCloudflareTunnel;
  throw ValueError("unsupported standalone ingress mode");
}

void validate_ingress_listener(std::string_view mode, std::string_view host) {
  if (parse_ingress_mode(mode) == IngressMode::kCloudflareTunnel && host != kConnectorPeer) {
    throw ValueError("Cloudflare Tunnel ingress requires --host 127.0.0.1");
  }
}

IngressPolicy::IngressPolicy(std::string_view mode) : mode_(parse_ingress_mode(mode)) {
  validate_ingress_listener(mode, kConnectorPeer);
}

std::optional<std::string> IngressPolicy::prepare(const IngressRequest& request) const {
  if (mode_ == IngressMode::kCloudflareTunnel) return tunnel_client(request);
  if (request.peer_address.empty()) return std::string("unknown");
  // The same peer spelled two ways must share its budgets.
  if (auto address = parse_ip_address(request.peer_address)) return format_ip_address(*address);
  return std::string(request.peer_address);
}

}  // namespace varnholt::identity
