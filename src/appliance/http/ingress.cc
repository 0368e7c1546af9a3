/*
 * Adapts the server's request type to the identity subsystem's ingress policy. One private lookup
 * yields the client address, and both the refusal and the rate-limit key are derived from it.
 */
#include "appliance/http/ingress.h"

namespace varnholt::appliance {

// mode_ is declared before policy_, so it is already initialised when policy_ is built from it.
IngressPolicy::IngressPolicy(std::string mode) : mode_(std::move(mode)), policy_(mode_) {}

std::optional<std::string> IngressPolicy::client(const net::HttpRequest& request) const {
  // The server itself only speaks HTTPS, so the scheme always qualifies.
  return policy_.prepare(
      identity::IngressRequest{request.peer_address, true, request.headers.fields()});
}

std::optional<net::HttpResponse> IngressPolicy::prepare(const net::HttpRequest& request) const {
  if (client(request)) return std::nullopt;
  return net::HttpResponse::error(identity::kIngressRefusalStatus, identity::kIngressRefusal);
}

std::string IngressPolicy::rate_limit_client(const net::HttpRequest& request) const {
  return client(request).value_or("unknown");
}

}  // namespace varnholt::appliance
