// The in-process sliding-window limiter that budgets the public routes, and
// the budgets themselves.
//
// One limiter instance serves every route family of the process. Its state
// lives in memory only and starts empty at every start. Each budget is a
// bucket named by the route's scope and the SHA-256 of the normalised key,
// so no raw address, e-mail address or user name is ever held here. The
// limiter never blocks or sleeps: a refusal is an ordinary answer.
//
// Memory is bounded: at most `max_keys` buckets are kept, and when an
// admitted attempt would exceed that, the least recently used buckets are
// forgotten (their clients regain their whole budget). A refused attempt is
// not recorded but counts as a use of its bucket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/timestamp.h"

namespace varnholt::identity {

struct RateLimitDecision {
  // True when the attempt was admitted and recorded.
  bool allowed = true;
  // 0 when allowed; otherwise whole seconds until the oldest counted attempt
  // leaves the window, at least 1.
  int64_t retry_after_seconds = 0;
};

inline constexpr size_t kDefaultRateLimitKeys = 4096;

class SlidingWindowRateLimiter {
 public:
  // ValueError "rate-limit key capacity must be between 128 and 65536".
  explicit SlidingWindowRateLimiter(size_t max_keys = kDefaultRateLimitKeys);
  SlidingWindowRateLimiter(const SlidingWindowRateLimiter&) = delete;
  SlidingWindowRateLimiter& operator=(const SlidingWindowRateLimiter&) = delete;

  // One attempt against the budget (`scope`, `key`): at most `limit`
  // admitted attempts within any `window` ending at `now`. An attempt
  // exactly one window old no longer counts. Safe to call from several
  // threads at once.
  //
  // Programming errors (every caller passes fixed constants), all
  // ValueError: a `now` without a UTC offset ("rate-limit clock must be
  // timezone-aware"), `limit` outside 1..10000 ("rate limit must be between
  // 1 and 10000"), `window` outside 1 second..1 day ("rate-limit window must
  // be between 1 second and 1 day"), `scope` outside 1..64 characters
  // ("rate-limit scope must contain between 1 and 64 characters").
  //
  // The key is trimmed of surrounding white space and case-folded; a key
  // that is then empty or longer than 512 characters counts as "unknown".
  RateLimitDecision check(std::string_view scope, std::string_view key, const Timestamp& now,
                          int64_t limit, std::chrono::microseconds window);

  size_t max_keys() const { return max_keys_; }
  // Buckets held now; never above max_keys().
  size_t bucket_count() const;

 private:
  struct Bucket {
    std::string name;
    std::deque<int64_t> attempts;  // UTC microseconds, in arrival order
  };

  const size_t max_keys_;
  mutable std::mutex mutex_;
  // Least recently used first. The index points into it.
  std::list<Bucket> buckets_;
  std::unordered_map<std::string_view, std::list<Bucket>::iterator> index_;
};

// The key as the limiter hashes it: trimmed, case-folded, "unknown" when
// empty or longer than 512 characters. Exposed for tests.
std::string normalize_rate_limit_key(std::string_view key);

// A public route's budget was spent. The HTTP layer answers 429 with a
// `retry-after` header of retry_after_seconds() and the error "Too many
// attempts. Try again in <seconds> seconds."
class PublicRateLimitError : public Error {
 public:
  explicit PublicRateLimitError(int64_t retry_after_seconds)
      : Error("public request rate limit exceeded"), retry_after_seconds_(retry_after_seconds) {}
  int64_t retry_after_seconds() const { return retry_after_seconds_; }

 private:
  int64_t retry_after_seconds_;
};

// A password-endpoint budget was spent. The HTTP layer answers 429 with
// `Retry-After: 900` (whatever tier refused) and the error "Too many
// attempts. Please try again later."
class AccountRateLimitError : public Error {
 public:
  AccountRateLimitError() : Error("account request rate limit exceeded") {}
};

struct PublicBudget {
  std::string_view scope;
  int64_t limit;
  std::chrono::seconds window;
};

// The budgets of the public routes of the main application, one bucket per
// attempt. The identity part of each key is named beside it.
inline constexpr PublicBudget kBootstrapOptionsBudget{"bootstrap-options", 5,
                                                      std::chrono::minutes(10)};  // none
inline constexpr PublicBudget kBootstrapCompleteBudget{"bootstrap-complete", 5,
                                                       std::chrono::minutes(10)};  // none
// tenant_slug + "|" + email, each normalised as sign-in looks the account up
inline constexpr PublicBudget kLoginOptionsBudget{"login-options", 10, std::chrono::minutes(10)};
inline constexpr PublicBudget kLoginCompleteBudget{"login-complete", 20,
                                                   std::chrono::minutes(10)};  // none
// sha256_hex of the submitted invite token
inline constexpr PublicBudget kHumanInviteOptionsBudget{"human-invite-options", 10,
                                                        std::chrono::minutes(10)};
inline constexpr PublicBudget kHumanInviteCompleteBudget{"human-invite-complete", 10,
                                                         std::chrono::minutes(10)};
// tenant_slug + "|" + email, each normalised as sign-in looks the account up
inline constexpr PublicBudget kRecoveryBudget{"recovery", 5, std::chrono::minutes(15)};
// the submitted device_id
inline constexpr PublicBudget kDeviceEnrollmentBudget{"device-enrollment", 10,
                                                      std::chrono::minutes(15)};

// Spends one attempt of `budget` keyed on the request's rate_limit_client,
// "|" and `identity_part` (empty for routes without one). Throws
// PublicRateLimitError when refused. Routes call it after their origin
// check, so a cross-origin request is refused without being counted, and
// before their service.
void require_public_budget(SlidingWindowRateLimiter& limiter, const PublicBudget& budget,
                           std::string_view rate_limit_client, std::string_view identity_part,
                           const Timestamp& now);

// Scopes of the password-endpoint routes.
inline constexpr std::string_view kEndpointLoginScope = "endpoint-login";
inline constexpr std::string_view kEndpointResetScope = "endpoint-reset";
inline constexpr std::string_view kEndpointPasswordScope = "endpoint-password";
inline constexpr std::string_view kEndpointEnrollScope = "endpoint-enroll";
inline constexpr int64_t kAccountRetryAfterSeconds = 900;

// The three tiers of a password-endpoint route under one scope, spent in
// turn until the first refusal: "global" (60 per 60 s), "ip:" + client (20
// per 900 s), "account:" + SHA-256 of the trimmed, lower-cased user name (10
// per 900 s). A tier that admitted the attempt keeps it even when a later
// one refuses. Throws AccountRateLimitError. The route's optional origin
// check (a present `origin` must be the administrator origin) comes first.
void require_account_budget(SlidingWindowRateLimiter& limiter, std::string_view scope,
                            std::string_view rate_limit_client, std::string_view username,
                            const Timestamp& now);

}  // namespace varnholt::identity
