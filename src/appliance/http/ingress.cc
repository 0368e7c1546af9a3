#include "appliance/http/ingress.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/digest.h"
#include "base/unicode.h"

namespace varnholt::appliance {

namespace {

constexpr const char* kConnectorRefusal =
    "Request did not arrive through the configured connector.";

bool is_known_mode(std::string_view mode) {
  return mode == kIngressDirect || mode == kIngressCloudflareTunnel;
}

// One IPv4 or IPv6 address in canonical text; an IPv4-mapped IPv6 address
// becomes its IPv4 form.
std::optional<std::string> canonical_address(const std::string& text) {
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (!inet_ntop(AF_INET, &v4, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    if (!inet_ntop(AF_INET, &v4, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  if (!inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

std::string normalise_key(std::string_view key) {
  std::string folded = case_fold(trim(key));
  if (folded.empty() || code_point_length(folded) > 512) return "unknown";
  return folded;
}

}  // namespace

void validate_ingress_listener(std::string_view mode, std::string_view host) {
  if (!is_known_mode(mode)) throw ValueError("unsupported standalone ingress mode");
  if (mode == kIngressCloudflareTunnel && host != "127.0.0.1") {
    throw ValueError("Cloudflare Tunnel ingress requires --host 127.0.0.1");
  }
}

IngressPolicy::IngressPolicy(std::string mode) : mode_(std::move(mode)) {
  validate_ingress_listener(mode_, "127.0.0.1");
}

std::optional<std::string> IngressPolicy::tunnel_client(const net::HttpRequest& request) const {
  // The connector runs on this host and connects over IPv4 loopback; the
  // server itself only speaks HTTPS, so the scheme always qualifies.
  if (request.peer_address != "127.0.0.1") return std::nullopt;
  auto values = request.headers.all("cf-connecting-ip");
  if (values.size() != 1) return std::nullopt;
  std::string_view value = values.front();
  if (value.size() > 45 || value.find('%') != std::string_view::npos) return std::nullopt;
  for (char c : value) {
    if (static_cast<unsigned char>(c) > 0x7f) return std::nullopt;
  }
  return canonical_address(std::string(value));
}

std::optional<net::HttpResponse> IngressPolicy::prepare(const net::HttpRequest& request) const {
  if (mode_ == kIngressDirect) return std::nullopt;
  if (tunnel_client(request)) return std::nullopt;
  return net::HttpResponse::error(403, kConnectorRefusal);
}

std::string IngressPolicy::rate_limit_client(const net::HttpRequest& request) const {
  if (mode_ == kIngressDirect) {
    return request.peer_address.empty() ? "unknown" : request.peer_address;
  }
  return tunnel_client(request).value_or("unknown");
}

SlidingWindowRateLimiter::SlidingWindowRateLimiter(size_t max_keys) : max_keys_(max_keys) {
  if (max_keys < 128 || max_keys > 65536) {
    throw ValueError("rate-limit key capacity must be between 128 and 65536");
  }
}

RateLimitDecision SlidingWindowRateLimiter::check(std::string_view scope, std::string_view key,
                                                  const Timestamp& now, int64_t limit,
                                                  std::chrono::seconds window) {
  if (!now.has_offset()) throw ValueError("rate-limit clock must be timezone-aware");
  if (limit < 1 || limit > 10000) throw ValueError("rate limit must be between 1 and 10000");
  if (window.count() < 1 || window.count() > 86400) {
    throw ValueError("rate-limit window must be between 1 second and 1 day");
  }
  size_t scope_length = code_point_length(scope);
  if (scope_length < 1 || scope_length > 64) {
    throw ValueError("rate-limit scope must contain between 1 and 64 characters");
  }
  std::string name = std::string(scope) + ":" + sha256_hex(normalise_key(key));
  const int64_t now_micros = now.utc_micros();
  const int64_t window_micros = int64_t{window.count()} * 1'000'000;
  const int64_t cutoff = now_micros - window_micros;

  std::lock_guard lock(mutex_);
  auto found = buckets_.find(name);
  if (found == buckets_.end()) {
    order_.push_back(name);
    found = buckets_.emplace(name, Bucket{{}, std::prev(order_.end())}).first;
  } else {
    order_.splice(order_.end(), order_, found->second.position);
  }
  auto& attempts = found->second.attempts;
  while (!attempts.empty() && attempts.front() <= cutoff) attempts.pop_front();
  if (static_cast<int64_t>(attempts.size()) >= limit) {
    int64_t retry_at = attempts.front() + window_micros;
    int64_t seconds = (retry_at - now_micros) / 1'000'000 + 1;
    return {false, std::max<int64_t>(seconds, 1)};
  }
  attempts.push_back(now_micros);
  while (buckets_.size() > max_keys_) {
    buckets_.erase(order_.front());
    order_.pop_front();
  }
  return {true, 0};
}

size_t SlidingWindowRateLimiter::bucket_count() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

void require_public_budget(SlidingWindowRateLimiter& limiter, std::string_view scope,
                           std::string_view key, const Timestamp& now, int64_t limit,
                           std::chrono::seconds window) {
  RateLimitDecision decision = limiter.check(scope, key, now, limit, window);
  if (!decision.allowed) throw PublicRateLimitError(decision.retry_after_seconds);
}

}  // namespace varnholt::appliance
