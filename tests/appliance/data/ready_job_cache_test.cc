// The worker's ready-job cache must lease exactly what the full query leases.
// Two databases receive the same random history of ingests, leases, outcomes,
// takeovers by another worker, lease expiries and deleted rows; one leases
// through a small cache (brought up to date beforehand at random moments, as
// the worker does outside its write lock), the other through the full query,
// and every lease must name the same jobs in the same order.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "appliance/data/store.h"
#include "support/run_binary.h"

namespace varnholt::appliance {
namespace {

struct Replica {
  explicit Replica(const std::string& path) : database(path, 2000), store(database) {
    database.initialize();
    store.create_tenant("t1", "t1", "Tenant", Timestamp::parse("2024-05-01T00:00:00Z"));
    store.create_tenant("t2", "t2", "Other", Timestamp::parse("2024-05-01T00:00:00Z"));
  }
  void execute(const std::string& sql) { database.connect().execute(sql); }

  StandaloneDatabase database;
  StandaloneStore store;
};

std::vector<std::string> ids(const std::vector<JobLease>& leases) {
  std::vector<std::string> out;
  for (const auto& lease : leases) out.push_back(lease.job_id);
  return out;
}

TEST(ReadyJobCacheTest, LeasesExactlyWhatTheFullQueryLeases) {
  varnholt::testing::TempDir dir;
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Replica cached((dir / ("cached-" + std::to_string(seed)) / "a.db").string());
    Replica full((dir / ("full-" + std::to_string(seed)) / "a.db").string());
    std::mt19937 random(seed);
    auto below = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    // A capacity of 4 keeps the bound busy (merges, rebuilds); one of 64
    // usually holds the whole backlog, so a job the cache missed would be
    // leased by the full query sooner or later.
    ReadyJobCache cache(seed % 2 ? 4 : 64);
    // Half the runs keep one session for every lease, as the worker does, so
    // that its kept statements and connection see every change made beside it.
    std::optional<StandaloneStoreSession> kept;
    if (seed <= 2) kept.emplace(cached.store);
    Timestamp now = Timestamp::parse("2024-05-01T10:00:00Z");
    int next_event = 0;
    std::vector<std::string> live;  // jobs leased by "w" and not yet settled

    for (int step = 0; step < 150; ++step) {
      const int action = below(13);
      if (action < 3) {
        // A batch with event times out of order, for either tenant.
        const std::string tenant = below(4) == 0 ? "t2" : "t1";
        std::vector<model::SecurityEvent> batch;
        for (int i = 1 + below(6); i > 0; --i) {
          model::SecurityEvent event;
          event.event_id = "e" + std::to_string(next_event++);
          event.event_type = "process_creation";
          // Coarse times, so that ties fall to received_at, created_at and job_id.
          event.timestamp = Timestamp::parse("2024-05-01T08:00:00Z").plus_micros(below(8) * 1000000LL);
          event.actor = "a";
          batch.push_back(event);
        }
        const Timestamp received = now.plus_micros(below(3) * 1000000LL - 1000000LL);
        cached.store.ingest_events(tenant, batch, received);
        full.store.ingest_events(tenant, batch, received);
      } else if (action < 6) {
        const int64_t limit = 1 + below(5);
        std::optional<StandaloneStoreSession> fresh;
        if (!kept) fresh.emplace(cached.store);
        StandaloneStoreSession& session = kept ? *kept : *fresh;
        std::vector<JobLease> got;
        {
          sqlite::Transaction transaction(session.connection());
          got = session.lease_jobs("t1", "w", limit, now, 30, &cache);
          transaction.commit();
        }
        const std::vector<JobLease> want = full.store.lease_jobs("t1", "w", limit, now, 30);
        ASSERT_EQ(ids(got), ids(want)) << "step " << step;
        for (const auto& lease : got) live.push_back(lease.job_id);
      } else if (action < 8 && !live.empty()) {
        // Settle a live job: success, or a failure retried after 0 to 4 seconds.
        const size_t pick = static_cast<size_t>(below(static_cast<int>(live.size())));
        const std::string job = live[pick];
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
        if (below(2) == 0) {
          cached.store.complete_job("t1", job, "w", now);
          full.store.complete_job("t1", job, "w", now);
        } else {
          const int64_t delay = below(5);
          cached.store.fail_job("t1", job, "w", now, "boom", 3, delay);
          full.store.fail_job("t1", job, "w", now, "boom", 3, delay);
        }
      } else if (action == 8) {
        // Another worker takes jobs behind the cache's back.
        const int64_t limit = 1 + below(3);
        ASSERT_EQ(ids(cached.store.lease_jobs("t1", "other", limit, now, 30)),
                  ids(full.store.lease_jobs("t1", "other", limit, now, 30)));
      } else if (action == 9) {
        // The newest job and its event vanish, so its rowid is handed out again.
        for (Replica* replica : {&cached, &full}) {
          replica->execute(
              "CREATE TEMP TABLE gone AS SELECT tenant_id, event_id FROM detection_jobs"
              " WHERE rowid = (SELECT MAX(rowid) FROM detection_jobs) AND status = 'pending';"
              "DELETE FROM detection_jobs WHERE (tenant_id, event_id) IN (SELECT * FROM gone);"
              "DELETE FROM events WHERE (tenant_id, event_id) IN (SELECT * FROM gone)");
        }
      } else if (action == 12) {
        // The worker brings the cache up to date before it takes the write
        // lock; whatever happens in between, its lease must not differ.
        std::optional<StandaloneStoreSession> fresh;
        if (!kept) fresh.emplace(cached.store);
        StandaloneStoreSession& session = kept ? *kept : *fresh;
        sqlite::Transaction snapshot(session.connection(), /*immediate=*/false);
        session.catch_up(cache, "t1", 1 + below(5));
        snapshot.commit();
      } else {
        now = now.plus_micros(below(20) * 1000000LL);  // leases of 30 s expire now and then
      }
    }
  }
}

}  // namespace
}  // namespace varnholt::appliance
