// The sliding-window limiter: the window's edges, key normalisation, LRU
// eviction, a reference model over random sequences, concurrent callers,
// and the route budgets built on it.
#include "appliance/identity/rate_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"

namespace varnholt::identity {
namespace {

using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const Timestamp kT0 = Timestamp::parse("2024-05-01T09:00:00Z");

Timestamp at_micros(int64_t micros) {
  return kT0.plus_micros(micros);
}
// The half is added away from zero because the cast truncates: 9.999999 s must become 9,999,999
// microseconds even if the product lands a hair below it. The edge cases depend on that last
// microsecond.
Timestamp at_seconds(double s) {
  return at_micros(static_cast<int64_t>(s * 1'000'000 + (s >= 0 ? 0.5 : -0.5)));
}

// The caller names E and F is deduced. Exceptions of another type pass through and fail the test,
// so "<no error>" means that body returned normally.
template <typename E, typename F>
std::string failure(F&& body) {
  try {
    body();
    return "<no error>";
  } catch (const E& error) {
    return error.what();
  }
}

TEST(RateLimiterTest, AdmitsExactlyTheBudgetAtTheWindowEdges) {
  struct Case {
    const char* name;
    int64_t limit;
    microseconds window;
    std::vector<double> prior;  // seconds after t0, each admitted
    double probe;
    bool allowed;
    int64_t retry;
  };
  // An attempt at t counts until just before t + window. The wait is the whole seconds left for
  // the oldest counted attempt, plus one: with attempts at 0 and 4 and a 10 s window, a probe at 5
  // leaves 5 s and reports 6, while one at 0.5 leaves 9.5 s and reports 10. A full window left
  // therefore reports 11. In the "second edge" cases the attempt at 10 has already displaced the
  // one at 0, so the next place opens at 4 + 10 = 14.
  const std::vector<Case> cases = {
      {"full mid-window", 2, seconds(10), {0, 4}, 5, false, 6},
      {"fraction dropped, plus one", 2, seconds(10), {0, 4}, 0.5, false, 10},
      {"just before the oldest leaves", 2, seconds(10), {0, 4}, 9.999999, false, 1},
      {"exactly one window after the oldest", 2, seconds(10), {0, 4}, 10, true, 0},
      {"just after the oldest leaves", 2, seconds(10), {0, 4}, 10.000001, true, 0},
      {"second edge, just before", 2, seconds(10), {0, 4, 10}, 13.999999, false, 1},
      {"second edge, at", 2, seconds(10), {0, 4, 10}, 14, true, 0},
      {"same instant twice", 2, seconds(10), {3, 3}, 3, false, 11},
      {"limit 5, sixth refused", 5, minutes(10), {0, 10, 20, 30, 40}, 60, false, 541},
      {"limit 5, just before", 5, minutes(10), {0, 10, 20, 30, 40}, 599.999999, false, 1},
      {"limit 5, at the edge", 5, minutes(10), {0, 10, 20, 30, 40}, 600, true, 0},
      {"limit 5, just after", 5, minutes(10), {0, 10, 20, 30, 40}, 600.000001, true, 0},
      {"limit 5, next edge before", 5, minutes(10), {0, 10, 20, 30, 40, 600}, 609.999999, false, 1},
      {"limit 5, next edge at", 5, minutes(10), {0, 10, 20, 30, 40, 600}, 610, true, 0},
      {"limit 1, one-second window", 1, seconds(1), {0}, 0.999999, false, 1},
      {"limit 1, one-second window edge", 1, seconds(1), {0}, 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlidingWindowRateLimiter limiter;
    for (double t : c.prior) {
      // Earlier attempts must be admitted, or the probe would meet a different history from the
      // one the case describes.
      ASSERT_TRUE(limiter.check("s", "k", at_seconds(t), c.limit, c.window).allowed) << t;
    }
    RateLimitDecision decision = limiter.check("s", "k", at_seconds(c.probe), c.limit, c.window);
    EXPECT_EQ(decision.allowed, c.allowed);
    EXPECT_EQ(decision.retry_after_seconds, c.retry);
  }
}

TEST(RateLimiterTest, RefusedAttemptsAreNotRecorded) {
  SlidingWindowRateLimiter limiter;
  ASSERT_TRUE(limiter.check("s", "k", at_seconds(0), 1, seconds(10)).allowed);
  // Were these refusals recorded, the attempts at 1 to 9 s would still fill the budget at 10 s.
  for (int i = 1; i < 10; ++i) {
    ASSERT_FALSE(limiter.check("s", "k", at_seconds(i), 1, seconds(10)).allowed);
  }
  // A client that kept trying is admitted as soon as its one counted attempt expires.
  EXPECT_TRUE(limiter.check("s", "k", at_seconds(10), 1, seconds(10)).allowed);
}

TEST(RateLimiterTest, RefusesProgrammingErrors) {
  SlidingWindowRateLimiter limiter;
  // Each refused call below has one bad argument, so the message shows which check fired. The
  // lambda ignores the decision: "<no error>" says the arguments were valid, not that the attempt
  // was admitted.
  const auto message = [&](std::string_view scope, const Timestamp& now, int64_t limit,
                           microseconds window) {
    return failure<ValueError>([&] { limiter.check(scope, "k", now, limit, window); });
  };
  const Timestamp naive = Timestamp::parse("2024-05-01T09:00:00");
  // The same instant as kT0, written with a different offset.
  const Timestamp offset = Timestamp::parse("2024-05-01T11:00:00+02:00");
  EXPECT_EQ(message("s", naive, 1, seconds(1)), "rate-limit clock must be timezone-aware");
  EXPECT_EQ(message("s", kT0, 0, seconds(1)), "rate limit must be between 1 and 10000");
  EXPECT_EQ(message("s", kT0, 10001, seconds(1)), "rate limit must be between 1 and 10000");
  EXPECT_EQ(message("s", kT0, 1, microseconds(999'999)),
            "rate-limit window must be between 1 second and 1 day");
  EXPECT_EQ(message("s", kT0, 1, std::chrono::hours(24) + microseconds(1)),
            "rate-limit window must be between 1 second and 1 day");
  EXPECT_EQ(message("", kT0, 1, seconds(1)),
            "rate-limit scope must contain between 1 and 64 characters");
  EXPECT_EQ(message(std::string(65, 's'), kT0, 1, seconds(1)),
            "rate-limit scope must contain between 1 and 64 characters");
  // The inclusive bounds, and an instant with another offset, pass.
  EXPECT_EQ(message("s", offset, 10000, std::chrono::hours(24)), "<no error>");
  EXPECT_EQ(message(std::string(64, 's'), kT0, 1, seconds(1)), "<no error>");
  EXPECT_EQ(message("\xc3\xa9", kT0, 1, seconds(1)), "<no error>");

  for (size_t capacity : {size_t{127}, size_t{65537}, size_t{0}}) {
    EXPECT_EQ(failure<ValueError>([&] { SlidingWindowRateLimiter bad(capacity); }),
              "rate-limit key capacity must be between 128 and 65536");
  }
  EXPECT_EQ(SlidingWindowRateLimiter(128).max_keys(), 128u);
  EXPECT_EQ(SlidingWindowRateLimiter(65536).max_keys(), 65536u);
}

TEST(RateLimiterTest, KeysAreNormalisedBeforeTheyAreHashed) {
  EXPECT_EQ(normalize_rate_limit_key("  Alice@Example.COM \t"), "alice@example.com");
  // Needs full case folding, where the sharp s becomes "ss"; plain lower-casing would leave the
  // two spellings apart. The literal is split because "e" is a hex digit and would otherwise be
  // read as part of the \x9f escape.
  EXPECT_EQ(normalize_rate_limit_key("STRASSE"), normalize_rate_limit_key("stra\xc3\x9f"
                                                                          "e"));
  EXPECT_EQ(normalize_rate_limit_key(""), "unknown");
  EXPECT_EQ(normalize_rate_limit_key(" \xe3\x80\x80 "), "unknown");  // ideographic space
  // An overlong key is replaced as a whole, not cut to 512 characters, so such keys share the
  // "unknown" bucket.
  EXPECT_EQ(normalize_rate_limit_key(std::string(513, 'a')), "unknown");
  EXPECT_EQ(normalize_rate_limit_key(std::string(512, 'A')), std::string(512, 'a'));
  // 512 two-byte characters are 512 characters, not 1024.
  std::string wide;
  for (int i = 0; i < 512; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(normalize_rate_limit_key(wide), wide);

  // Sharing, observed through the budget: one attempt each, limit 1.
  struct Group {
    std::vector<std::string> keys;  // all share one bucket
  };
  const std::vector<Group> groups = {
      {{"client-a", " CLIENT-A ", "Client-A\n"}},
      {{"", "   ", std::string(513, 'x'), "unknown", "UNKNOWN"}},
  };
  for (const Group& group : groups) {
    SlidingWindowRateLimiter limiter;
    // The first key spends the single attempt, so a refusal of any later key shows that it landed
    // in the same bucket.
    ASSERT_TRUE(limiter.check("scope", group.keys[0], kT0, 1, seconds(60)).allowed);
    for (size_t i = 1; i < group.keys.size(); ++i) {
      EXPECT_FALSE(limiter.check("scope", group.keys[i], kT0, 1, seconds(60)).allowed)
          << group.keys[i];
    }
  }
  SlidingWindowRateLimiter limiter;
  ASSERT_TRUE(limiter.check("a", "k", kT0, 1, seconds(60)).allowed);
  EXPECT_TRUE(limiter.check("b", "k", kT0, 1, seconds(60)).allowed) << "scopes are independent";
  EXPECT_TRUE(limiter.check("a", std::string(512, 'x'), kT0, 1, seconds(60)).allowed);
}

TEST(RateLimiterTest, EvictsTheLeastRecentlyUsedBucket) {
  SlidingWindowRateLimiter limiter(128);
  // Time stands still at kT0 and the limit is 1, so a key admitted a second time must have been
  // evicted in between.
  const auto check = [&](int key) {
    return limiter.check("s", "key-" + std::to_string(key), kT0, 1, seconds(60)).allowed;
  };
  for (int key = 0; key < 128; ++key) ASSERT_TRUE(check(key));
  EXPECT_EQ(limiter.bucket_count(), 128u);
  // A refusal is a use too: key 0 becomes the most recently used.
  EXPECT_FALSE(check(0));
  ASSERT_TRUE(check(128));  // the 129th key forgets key 1
  EXPECT_EQ(limiter.bucket_count(), 128u);
  EXPECT_FALSE(check(0)) << "key 0 was used recently and is remembered";
  EXPECT_FALSE(check(2));
  // Key 1 returns as a new bucket and pushes out key 3, the oldest by now because the refusals
  // above refreshed keys 0 and 2.
  EXPECT_TRUE(check(1)) << "key 1 was forgotten and has its whole budget again";
  EXPECT_EQ(limiter.bucket_count(), 128u);
}

// The obvious implementation, recomputed from scratch for every attempt.
class ReferenceLimiter {
 public:
  explicit ReferenceLimiter(size_t max_keys) : max_keys_(max_keys) {}

  // Takes the bucket out of the list, prunes it, decides, and puts it back at the end. The limit
  // must be at least 1, since a limit of 0 would read the front of an empty vector.
  RateLimitDecision check(const std::string& bucket, int64_t now, int64_t limit, int64_t window) {
    auto it = std::find_if(order_.begin(), order_.end(),
                           [&](const auto& entry) { return entry.first == bucket; });
    std::vector<int64_t> attempts;
    if (it != order_.end()) {
      attempts = it->second;
      order_.erase(it);
    }
    std::vector<int64_t> kept;
    // Pruning stops at the first attempt still inside the window. The clock may step back, so
    // times need not be sorted: with attempts at 5.0 and 4.2 s, a 1 s window and now at 5.5 s, 5.0
    // stays and shields 4.2, although 4.2 alone would have expired.
    bool pruning = true;
    for (int64_t t : attempts) {
      if (pruning && t <= now - window) continue;
      pruning = false;
      kept.push_back(t);
    }
    RateLimitDecision decision;
    // The limit can change between calls on one bucket, so more attempts than the current limit
    // may be kept; testing for equality would admit those.
    if (static_cast<int64_t>(kept.size()) >= limit) {
      decision = {false, std::max<int64_t>(1, (kept.front() + window - now) / 1'000'000 + 1)};
    } else {
      kept.push_back(now);
    }
    // Refusals also move the bucket to the end and store its pruned list, so a short window
    // permanently drops attempts that a later, longer one would have counted. Eviction can be
    // limited to admitted calls because a refused bucket was already in the list and cannot have
    // made it grow.
    order_.emplace_back(bucket, kept);
    while (decision.allowed && order_.size() > max_keys_) order_.erase(order_.begin());
    return decision;
  }

 private:
  size_t max_keys_;
  // Least recently used bucket first, each with its attempts in microseconds, in order of arrival.
  std::vector<std::pair<std::string, std::vector<int64_t>>> order_;
};

TEST(RateLimiterTest, AgreesWithAReferenceModelOnRandomSequences) {
  // The fixed seed replays the same sequence on each run, so a reported round and step can be
  // reproduced.
  std::mt19937_64 random(5);
  for (int round = 0; round < 20; ++round) {
    SlidingWindowRateLimiter limiter(128);
    ReferenceLimiter reference(128);
    // Two scopes double these numbers: 80 possible buckets stay below the capacity of 128, while
    // 400 force evictions.
    const int keys = round % 2 ? 40 : 200;  // within and beyond the capacity
    int64_t now = 0;
    for (int step = 0; step < 2000; ++step) {
      // Mostly forward, sometimes the same instant, rarely a step back.
      const int move = static_cast<int>(random() % 10);
      if (move < 6) now += static_cast<int64_t>(random() % 3'000'000);
      if (move == 9) now -= static_cast<int64_t>(random() % 1'000'000);
      const std::string scope = random() % 2 ? "alpha" : "beta";
      const std::string key = "k" + std::to_string(random() % keys);
      // Limit and window are drawn anew at each step, so one bucket meets changing budgets.
      const int64_t limit = 1 + static_cast<int64_t>(random() % 4);
      const int64_t window = 1'000'000 * (1 + static_cast<int64_t>(random() % 10));
      RateLimitDecision got =
          limiter.check(scope, key, at_micros(now), limit, microseconds(window));
      // The reference merely compares bucket names for equality. Keys such as "k17" are already
      // trimmed and lower-case, so they are hashed here without normalising.
      RateLimitDecision want = reference.check(scope + ":" + sha256_hex(key), now, limit, window);
      // Stops at the first difference, because the two histories diverge from there and later
      // mismatches would say nothing new.
      ASSERT_EQ(got.allowed, want.allowed) << "round " << round << " step " << step;
      ASSERT_EQ(got.retry_after_seconds, want.retry_after_seconds)
          << "round " << round << " step " << step;
    }
    EXPECT_LE(limiter.bucket_count(), 128u);
  }
}

TEST(RateLimiterTest, ConcurrentCallersShareOneBudget) {
  SlidingWindowRateLimiter limiter(128);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Calling this before each flood key keeps the shared bucket alive: between two shared
        // checks each of the 8 threads can add at most one flood key, far fewer than the 128
        // needed to evict it. Eviction would hand out a second budget and push the total past 100.
        if (limiter.check("shared", "one-client", kT0, 100, seconds(60)).allowed) ++admitted;
        // Distinct keys at the same time keep eviction busy.
        limiter.check("flood", std::to_string(t * 1000 + i), kT0, 1, seconds(60));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // There are 4,000 attempts at one instant, so nothing expires and exactly the limit gets
  // through. A lost update would show up as a higher count.
  EXPECT_EQ(admitted.load(), 100);
  EXPECT_EQ(limiter.bucket_count(), 128u);
}

TEST(RateLimiterTest, PublicBudgetsKeyOnClientAndIdentity) {
  SlidingWindowRateLimiter limiter;
  for (int i = 0; i < 5; ++i) {
    // A refusal throws, so returning at all is the check here.
    require_public_budget(limiter, kRecoveryBudget, "198.51.100.7", "acme|a@x.test", at_seconds(i));
  }
  try {
    // The upper-case identity must reach the bucket filled above. Its oldest attempt was at 0 s,
    // so at 60 s there are 900 - 60 = 840 s left, reported as 841.
    require_public_budget(limiter, kRecoveryBudget, "198.51.100.7", "ACME|A@X.TEST",
                          at_seconds(60));
    FAIL() << "the sixth recovery attempt was admitted";
  } catch (const PublicRateLimitError& error) {
    EXPECT_EQ(error.retry_after_seconds(), 15 * 60 - 60 + 1);
    EXPECT_STREQ(error.what(), "public request rate limit exceeded");
  }
  // Another identity from the same client, and the same identity from
  // another client, have budgets of their own.
  require_public_budget(limiter, kRecoveryBudget, "198.51.100.7", "acme|b@x.test", at_seconds(60));
  require_public_budget(limiter, kRecoveryBudget, "198.51.100.8", "acme|a@x.test", at_seconds(60));
  // Routes without an identity part key on the client and "|".
  for (int i = 0; i < 5; ++i) {
    require_public_budget(limiter, kBootstrapOptionsBudget, "::1", "", kT0);
  }
  EXPECT_THROW(require_public_budget(limiter, kBootstrapOptionsBudget, "::1", "", kT0),
               PublicRateLimitError);
  // Asks the limiter directly with the composed key. A refusal shows that the five calls above
  // were counted under exactly this scope and "::1|"; any other spelling would find an empty
  // bucket and be admitted.
  EXPECT_FALSE(limiter.check("bootstrap-options", "::1|", kT0, 5, minutes(10)).allowed);
}

TEST(RateLimiterTest, AccountTiersSpendInTurnAndStopAtTheFirstRefusal) {
  SlidingWindowRateLimiter limiter;
  // All attempts happen at kT0, so spent budget never comes back during the test.
  const auto attempt = [&](const std::string& client, const std::string& user) {
    try {
      require_account_budget(limiter, kEndpointLoginScope, client, user, kT0);
      return true;
    } catch (const AccountRateLimitError&) {
      return false;
    }
  };
  // The account tier: 10 per user name, trimmed and lower-cased.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(attempt("10.0.0." + std::to_string(i), "a@n.example"));
  EXPECT_FALSE(attempt("10.0.1.1", " A@N.EXAMPLE "));
  // The address tier: 20 per client; the refused 21st still spent a global attempt.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(attempt("192.0.2.1", "u" + std::to_string(i) + "@n"));
  EXPECT_FALSE(attempt("192.0.2.1", "fresh@n"));
  // So far 10 + 1 + 20 + 1 global attempts: 28 remain of 60.
  int admitted = 0;
  // Client and user are both new on each pass, which leaves the global tier as the one that can
  // refuse.
  for (int i = 0; i < 40; ++i)
    admitted += attempt("203.0.113." + std::to_string(i), "v" + std::to_string(i) + "@n");
  // If the two refused calls had not spent global attempts, 60 - 30 = 30 would be admitted instead
  // of 28.
  EXPECT_EQ(admitted, 28);
  // Another scope has its own tiers.
  EXPECT_NO_THROW(
      require_account_budget(limiter, kEndpointResetScope, "192.0.2.1", "a@n.example", kT0));
}

}  // namespace
}  // namespace varnholt::identity
