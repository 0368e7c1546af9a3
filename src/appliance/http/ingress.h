// Where a request came from, as far as the public budgets are concerned, and
// the in-process budgets themselves.
//
// In "direct" mode the client address is the TCP peer. In
// "cloudflare-tunnel" mode the appliance listens on loopback behind the
// local connector, and the client address is the single cf-connecting-ip
// header that connector adds; a request that did not come through it is
// refused before anything else runs. Client addresses only key rate limits;
// they are never identity.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/timestamp.h"
#include "net/http.h"

namespace varnholt::appliance {

inline constexpr std::string_view kIngressDirect = "direct";
inline constexpr std::string_view kIngressCloudflareTunnel = "cloudflare-tunnel";

// Refuses an unknown mode ("unsupported standalone ingress mode") and a
// tunnel mode on any listener but 127.0.0.1. Throws ValueError.
void validate_ingress_listener(std::string_view mode, std::string_view host);

class IngressPolicy {
 public:
  // Throws ValueError for an unknown mode.
  explicit IngressPolicy(std::string mode = std::string(kIngressDirect));

  // The refusal (403) for a request that did not arrive as the mode
  // requires, or nothing when it may go on.
  std::optional<net::HttpResponse> prepare(const net::HttpRequest& request) const;
  // The address every public budget keys on. Only meaningful for a request
  // that prepare() let through.
  std::string rate_limit_client(const net::HttpRequest& request) const;

  const std::string& mode() const { return mode_; }

 private:
  std::optional<std::string> tunnel_client(const net::HttpRequest& request) const;
  std::string mode_;
};

struct RateLimitDecision {
  bool allowed = false;
  int64_t retry_after_seconds = 0;
};

// A public budget was spent. The answer is 429 with retry-after.
class PublicRateLimitError : public Error {
 public:
  explicit PublicRateLimitError(int64_t retry_after_seconds)
      : Error("public request rate limit exceeded"), retry_after_seconds_(retry_after_seconds) {}
  int64_t retry_after_seconds() const { return retry_after_seconds_; }

 private:
  int64_t retry_after_seconds_;
};

// Sliding-window attempt counts per bucket, least recently used buckets
// evicted beyond `max_keys`. Buckets are named by scope and the SHA-256 of
// the normalised key, so no raw address or name is held. One mutex covers
// every bucket; hashing happens outside it.
class SlidingWindowRateLimiter {
 public:
  // Throws ValueError unless 128 <= max_keys <= 65536.
  explicit SlidingWindowRateLimiter(size_t max_keys = 4096);

  RateLimitDecision check(std::string_view scope, std::string_view key, const Timestamp& now,
                          int64_t limit, std::chrono::seconds window);

  size_t bucket_count() const;

 private:
  struct Bucket {
    std::deque<int64_t> attempts;  // UTC microseconds, oldest first
    std::list<std::string>::iterator position;
  };

  size_t max_keys_;
  mutable std::mutex mutex_;
  std::list<std::string> order_;  // least recently used first
  std::unordered_map<std::string, Bucket> buckets_;
};

// Spends one attempt of a public budget; throws PublicRateLimitError when
// it is exhausted.
void require_public_budget(SlidingWindowRateLimiter& limiter, std::string_view scope,
                           std::string_view key, const Timestamp& now, int64_t limit,
                           std::chrono::seconds window);

}  // namespace varnholt::appliance
