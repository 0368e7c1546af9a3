/*
 * Admits or refuses attempts by counting the recent ones in a bucket per scope and hashed key. A
 * check normalises and hashes the key, finds or creates the bucket under one mutex, drops attempts
 * that have left the window, then either refuses or records the new one. The list holds the
 * buckets in order of use and the index finds them by name, so both must change together. The two
 * budget functions build keys for this limiter and turn a refusal into their own exception type.
 */
#include "appliance/identity/rate_limit.h"

#include <openssl/evp.h>

#include <memory>

#include "base/digest.h"
#include "base/unicode.h"

namespace varnholt::identity {

namespace {

constexpr size_t kMinKeys = 128;
constexpr size_t kMaxKeys = 65536;
constexpr int64_t kMaxLimit = 10000;
constexpr size_t kMaxScope = 64;
constexpr size_t kMaxKey = 512;
constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr std::chrono::microseconds kMinWindow = std::chrono::seconds(1);
constexpr std::chrono::microseconds kMaxWindow = std::chrono::hours(24);

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// Case folding needs well-formed text; anything else (never produced by the
// JSON reader or the ingress check) is folded byte-wise, which still gives
// each distinct input a stable bucket.
std::string fold(std::string_view text) {
  return is_valid_utf8(text) ? case_fold(text) : ascii_lower(text);
}

// Hex SHA-256 with the digest fetched once and a context kept per thread:
// the generic one-shot call looks the algorithm up on every call, which
// costs more than hashing a short key.
std::string key_digest(std::string_view key) {
  // The static is initialised once for the process, while each thread has its own context, so
  // hashing needs no lock. EVP_DigestInit_ex2 resets the context before each key.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                               &EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!kSha256 || !context || EVP_DigestInit_ex2(context.get(), kSha256, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), key.data(), key.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), out, &length) != 1) {
    // A failed fetch, allocation or digest step lands here, so the key is still hashed instead of
    // being used raw.
    return sha256_hex(key);
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), length));
}

}  // namespace

std::string normalize_rate_limit_key(std::string_view key) {
  std::string folded = fold(trim(key));
  // The limit counts code points after folding, not bytes. Empty and overlong keys share the one
  // "unknown" bucket within a scope and so spend a common budget.
  if (folded.empty() || lenient_code_point_length(folded) > kMaxKey) return "unknown";
  return folded;
}

SlidingWindowRateLimiter::SlidingWindowRateLimiter(size_t max_keys) : max_keys_(max_keys) {
  if (max_keys < kMinKeys || max_keys > kMaxKeys) {
    throw ValueError("rate-limit key capacity must be between 128 and 65536");
  }
  // One slot more than the capacity, because check inserts a new bucket before it evicts an old
  // one.
  index_.reserve(max_keys + 1);
}

size_t SlidingWindowRateLimiter::bucket_count() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

RateLimitDecision SlidingWindowRateLimiter::check(std::string_view scope, std::string_view key,
                                                  const Timestamp& now, int64_t limit,
                                                  std::chrono::microseconds window) {
  if (!now.has_offset()) throw ValueError("rate-limit clock must be timezone-aware");
  if (limit < 1 || limit > kMaxLimit) throw ValueError("rate limit must be between 1 and 10000");
  if (window < kMinWindow || window > kMaxWindow) {
    throw ValueError("rate-limit window must be between 1 second and 1 day");
  }
  const int64_t now_micros = now.utc_micros();
  const int64_t window_micros = window.count();
  const int64_t cutoff = now_micros - window_micros;
  const size_t scope_length = lenient_code_point_length(scope);
  if (scope_length < 1 || scope_length > kMaxScope) {
    throw ValueError("rate-limit scope must contain between 1 and 64 characters");
  }
  std::string name;
  // 65 is the colon plus the 64 hex digits of a SHA-256.
  name.reserve(scope.size() + 65);
  name.append(scope).append(":").append(key_digest(normalize_rate_limit_key(key)));

  std::lock_guard lock(mutex_);
  auto found = index_.find(name);
  std::list<Bucket>::iterator bucket;
  if (found == index_.end()) {
    // The name moves into the list node first, because the index key is a view of that stored
    // string. List nodes stay in place through push_back and splice, so both the view and the
    // iterator remain valid.
    buckets_.push_back(Bucket{std::move(name), {}});
    bucket = std::prev(buckets_.end());
    index_.emplace(bucket->name, bucket);
  } else {
    bucket = found->second;
    // Most recently used: to the back, refused or not.
    buckets_.splice(buckets_.end(), buckets_, bucket);
  }
  // Attempts at or before the cutoff expire. With a 60 s window at second 100 the cutoff is 40: an
  // attempt at 40 is dropped and one at 41 still counts.
  auto& attempts = bucket->attempts;
  while (!attempts.empty() && attempts.front() <= cutoff) attempts.pop_front();
  if (static_cast<int64_t>(attempts.size()) >= limit) {
    // The limit is at least 1, so a full bucket has a front element, and that element is later
    // than the cutoff, which makes the wait positive. Division plus one turns 2.5 s into 3, and
    // exactly 2 s also into 3.
    const int64_t until_retry = attempts.front() + window_micros - now_micros;
    const int64_t seconds = until_retry / kMicrosPerSecond + 1;
    return {false, seconds < 1 ? 1 : seconds};
  }
  attempts.push_back(now_micros);
  // A new bucket is empty and cannot be refused above, so growth always reaches this loop. The
  // bucket just used is at the back and is not the one evicted.
  while (buckets_.size() > max_keys_) {
    // The index entry goes first, since its key views the name that pop_front destroys.
    index_.erase(buckets_.front().name);
    buckets_.pop_front();
  }
  return {true, 0};
}

void require_public_budget(SlidingWindowRateLimiter& limiter, const PublicBudget& budget,
                           std::string_view rate_limit_client, std::string_view identity_part,
                           const Timestamp& now) {
  std::string key;
  key.reserve(rate_limit_client.size() + 1 + identity_part.size());
  key.append(rate_limit_client).append("|").append(identity_part);
  RateLimitDecision decision = limiter.check(budget.scope, key, now, budget.limit, budget.window);
  if (!decision.allowed) throw PublicRateLimitError(decision.retry_after_seconds);
}

void require_account_budget(SlidingWindowRateLimiter& limiter, std::string_view scope,
                            std::string_view rate_limit_client, std::string_view username,
                            const Timestamp& now) {
  // Named strings, because the tiers below hold only views of them.
  const std::string ip_key = std::string("ip:").append(rate_limit_client);
  // Hashing gives each user name a fixed-length key, so a very long one is not folded into the
  // shared "unknown" bucket.
  const std::string account_key = "account:" + sha256_hex(fold(trim(username)));
  struct Tier {
    std::string_view key;
    int64_t limit;
    std::chrono::seconds window;
  };
  const Tier tiers[] = {{"global", 60, std::chrono::seconds(60)},
                        {ip_key, 20, std::chrono::seconds(900)},
                        {account_key, 10, std::chrono::seconds(900)}};
  // Order matters: an attempt refused by "global" spends nothing from the client or account tiers.
  for (const Tier& tier : tiers) {
    if (!limiter.check(scope, tier.key, now, tier.limit, tier.window).allowed) {
      throw AccountRateLimitError();
    }
  }
}

}  // namespace varnholt::identity
