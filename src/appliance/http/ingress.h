// Where a request came from, as far as the public budgets are concerned: the
// identity subsystem's ingress policy and limiter, seen through the server's
// request type.
//
// In "direct" mode the client address is the TCP peer. In
// "cloudflare-tunnel" mode the appliance listens on loopback behind the
// local connector, and the client address is the single cf-connecting-ip
// header that connector adds; a request that did not come through it is
// refused before anything else runs. Client addresses only key rate limits;
// they are never identity.
#pragma once

#include <optional>
#include <string>

#include "appliance/identity/ingress.h"
#include "appliance/identity/rate_limit.h"
#include "net/http.h"

namespace varnholt::appliance {

using identity::kIngressCloudflareTunnel;
using identity::kIngressDirect;
using identity::PublicRateLimitError;
using identity::RateLimitDecision;
using identity::SlidingWindowRateLimiter;
using identity::validate_ingress_listener;

class IngressPolicy {
 public:
  // Throws ValueError for an unknown mode.
  explicit IngressPolicy(std::string mode = std::string(kIngressDirect));

  // The refusal (403) for a request that did not arrive as the mode
  // requires, or nothing when it may go on.
  std::optional<net::HttpResponse> prepare(const net::HttpRequest& request) const;
  // The address every public budget keys on, in canonical text. Only
  // meaningful for a request that prepare() let through.
  std::string rate_limit_client(const net::HttpRequest& request) const;

  const std::string& mode() const { return mode_; }

 private:
  std::optional<std::string> client(const net::HttpRequest& request) const;

  std::string mode_;
  identity::IngressPolicy policy_;
};

}  // namespace varnholt::appliance
