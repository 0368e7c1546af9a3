// Appliance event store benchmark, on a database file in a temporary
// directory (WAL, full synchronous writes, as the appliance runs it).
//
// 1. Batch ingest of 1, 100 and 1,000 events per batch, in events per second,
//    and the floor: the sqlite3 shell inserting the same event and job rows
//    into the same schema, 1,000 rows per transaction.
// 2. The four correlation history look-ups and lease_jobs with 100,000 and
//    1,000,000 events stored, spread over 30 days for 500 actors, to show how
//    their cost grows with the table.
//
// Usage: store_bench [large-event-count] (default 1000000)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "appliance/data/store.h"
#include "base/digest.h"

using varnholt::Json;
using varnholt::Timestamp;
using varnholt::appliance::StandaloneDatabase;
using varnholt::appliance::StandaloneStore;
using Clock = std::chrono::steady_clock;
namespace model = varnholt::model;
namespace appliance = varnholt::appliance;

namespace {

constexpr int64_t kStart = 1714550400LL * 1'000'000;  // 2024-05-01T08:00:00Z
constexpr int64_t kSpan = 30LL * 24 * 3600 * 1'000'000;
constexpr int kActors = 500;
constexpr int kSources = 2000;
constexpr int kSessions = 20000;

const char* const kTypes[] = {"sensitive_data_access", "authentication_success",
                              "edge_auth_failure", "edge_session_use", "process_start"};

// Event n of a deterministic stream; the time grows with n.
model::SecurityEvent make_event(int64_t n, int64_t total, std::mt19937_64& random) {
  model::SecurityEvent e;
  e.event_id = "evt-" + std::to_string(n);
  e.event_type = kTypes[random() % 5];
  e.timestamp = Timestamp::from_utc_micros(kStart + n * (kSpan / std::max<int64_t>(total, 1)));
  e.actor = "user-" + std::to_string(random() % kActors) + "@example.com";
  e.source_ip = "198.51." + std::to_string(random() % (kSources / 250)) + "." +
                std::to_string(random() % 250);
  e.target = "/finance/report-" + std::to_string(random() % 100) + ".xlsx";
  e.attributes = Json{
      {"bytes", static_cast<int64_t>(random() % 5'000'000)},
      {"session_id_hash", varnholt::sha256_hex("session-" + std::to_string(random() % kSessions))},
      {"latitude", 52.37},
      {"longitude", 4.89},
      {"user_agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4)"}};
  return e;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string quote_or_null(const std::optional<std::string>& text) {
  return text ? quote(*text) : "NULL";
}

// Ingests `total` events in batches of `batch_size` on a fresh database.
double ingest_rate(const std::string& dir, int batch_size, int total) {
  std::string path = dir + "/ingest-" + std::to_string(batch_size) + ".db";
  StandaloneDatabase database(path, 5000);
  database.initialize();
  StandaloneStore store(database);
  store.create_tenant("t1", "t1", "Bench", Timestamp::from_utc_micros(kStart));
  std::mt19937_64 random(batch_size);
  std::vector<std::vector<model::SecurityEvent>> batches;
  for (int n = 0; n < total; n += batch_size) {
    std::vector<model::SecurityEvent> batch;
    for (int i = n; i < n + batch_size && i < total; ++i)
      batch.push_back(make_event(i, total, random));
    batches.push_back(std::move(batch));
  }
  Timestamp received = Timestamp::from_utc_micros(kStart + kSpan);
  auto start = Clock::now();
  for (const auto& batch : batches) store.ingest_events("t1", batch, received);
  return total / seconds_since(start);
}

// The same rows written by the sqlite3 shell: 1,000 events and their jobs
// per transaction, on a database with the same schema and pragmas.
double shell_floor_rate(const std::string& dir, int total) {
  std::string path = dir + "/floor.db";
  StandaloneDatabase database(path, 5000);
  database.initialize();
  StandaloneStore(database).create_tenant("t1", "t1", "Bench", Timestamp::from_utc_micros(kStart));
  std::string script_path = dir + "/floor.sql";
  std::ofstream script(script_path);
  script << "PRAGMA foreign_keys = ON;\nPRAGMA journal_mode = WAL;\nPRAGMA synchronous = FULL;\n";
  std::mt19937_64 random(1000);
  std::string received = Timestamp::from_utc_micros(kStart + kSpan).utc_text();
  for (int n = 0; n < total; ++n) {
    if (n % 1000 == 0) script << "BEGIN IMMEDIATE;\n";
    model::SecurityEvent e = make_event(n, total, random);
    std::string payload = appliance::canonical_event_json(e);
    script << "INSERT INTO events (tenant_id, event_id, event_type, occurred_at, received_at, "
              "actor, source_ip, "
              "target, device_id, payload_json, payload_sha256) VALUES ('t1', "
           << quote(e.event_id) << ", " << quote(e.event_type) << ", "
           << quote(e.timestamp.utc_text()) << ", " << quote(received) << ", " << quote(e.actor)
           << ", " << quote_or_null(e.source_ip) << ", " << quote_or_null(e.target) << ", NULL, "
           << quote(payload) << ", " << quote(varnholt::sha256_hex(payload)) << ");\n"
           << "INSERT INTO detection_jobs (tenant_id, job_id, event_id, status, available_at, "
              "created_at, "
              "updated_at) VALUES ('t1', "
           << quote(appliance::detection_job_id("t1", e.event_id)) << ", " << quote(e.event_id)
           << ", 'pending', " << quote(received) << ", " << quote(received) << ", "
           << quote(received) << ");\n";
    if (n % 1000 == 999 || n == total - 1) script << "COMMIT;\n";
  }
  script.close();
  std::string command = "sqlite3 " + path + " < " + script_path + " > /dev/null";
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "sqlite3 shell failed\n");
    std::exit(1);
  }
  return total / seconds_since(start);
}

struct Timing {
  double mean_ms;
  double p99_ms;
  double max_ms;
};

template <typename Operation>
Timing time_each(int repetitions, Operation operation) {
  std::vector<double> samples;
  for (int i = 0; i < repetitions; ++i) {
    auto start = Clock::now();
    operation(i);
    samples.push_back(seconds_since(start) * 1000);
  }
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  return {sum / samples.size(), samples[samples.size() * 99 / 100], samples.back()};
}

void print_timing(const char* name, int64_t stored, const Timing& t, double rows) {
  std::printf(
      "  %-28s %9lld events  mean %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%.1f rows returned on "
      "average)\n",
      name, static_cast<long long>(stored), t.mean_ms, t.p99_ms, t.max_ms, rows);
}

// Grows the database to `target` events and measures the look-ups.
void measure_queries(StandaloneDatabase& database, StandaloneStore& store, int64_t& stored,
                     int64_t target, int64_t total, std::mt19937_64& random) {
  Timestamp received = Timestamp::from_utc_micros(kStart + kSpan);
  auto start = Clock::now();
  while (stored < target) {
    std::vector<model::SecurityEvent> batch;
    for (int i = 0; i < 1000 && stored < target; ++i, ++stored)
      batch.push_back(make_event(stored, total, random));
    store.ingest_events("t1", batch, received);
  }
  {
    // Detection has caught up: every job is terminal except the last 100.
    auto connection = database.connect();
    connection.execute("UPDATE detection_jobs SET status = 'succeeded' WHERE status = 'pending'");
    connection.execute(
        "UPDATE detection_jobs SET status = 'pending' WHERE rowid IN "
        "(SELECT rowid FROM detection_jobs ORDER BY rowid DESC LIMIT 100)");
  }
  std::printf("%lld events stored (loaded in %.1f s)\n", static_cast<long long>(stored),
              seconds_since(start));

  // The fixed cost of every operation: checking the file, opening a
  // connection with its pragmas, reading the schema, closing.
  Timing open_close = time_each(300, [&](int) {
    auto connection = database.connect();
    connection.prepare("SELECT 1 FROM events LIMIT 0").step();
  });
  print_timing("connection open and close", stored, open_close, 0);

  // Probe events at random points of the stored period, of each type.
  std::mt19937_64 probe_random(7);
  for (const char* type : {"sensitive_data_access", "authentication_success", "edge_auth_failure",
                           "edge_session_use"}) {
    std::vector<model::SecurityEvent> probes;
    for (int i = 0; i < 300; ++i) {
      model::SecurityEvent e =
          make_event(static_cast<int64_t>(probe_random() % stored), total, probe_random);
      e.event_id = "probe-" + std::to_string(i);
      e.event_type = type;
      probes.push_back(e);
    }
    size_t rows = 0;
    Timing t = time_each(static_cast<int>(probes.size()), [&](int i) {
      rows += store.load_detection_history("t1", probes[i]).size();
    });
    print_timing(type, stored, t, static_cast<double>(rows) / probes.size());
  }

  // Each lease is one BEGIN IMMEDIATE transaction whose commit is flushed
  // to disk; the jobs are handed back between leases, outside the timing.
  Timestamp now = Timestamp::from_utc_micros(kStart + kSpan + 3'600'000'000LL);
  std::vector<double> samples;
  for (int i = 0; i < 100; ++i) {
    auto begin = Clock::now();
    auto leases = store.lease_jobs("t1", "bench", 25, now, 60);
    samples.push_back(seconds_since(begin) * 1000);
    if (leases.size() != 25) std::abort();
    auto connection = database.connect();
    connection.execute(
        "UPDATE detection_jobs SET status = 'pending', lease_owner = NULL, lease_expires_at = NULL"
        " WHERE tenant_id = 't1' AND status = 'leased'");
  }
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double sample : samples) sum += sample;
  print_timing("lease_jobs (25 of 100 ready)", stored, {sum / 100, samples[99], samples[99]}, 25);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t large = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  std::string dir =
      (std::filesystem::temp_directory_path() / ("vh-store-bench-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);

  std::printf("batch ingest (StandaloneStore.ingest_events, one transaction per batch)\n");
  struct Run {
    int batch;
    int total;
  };
  double thousand = 0;
  for (Run run : {Run{1, 300}, Run{100, 10000}, Run{1000, 20000}}) {
    double rate = ingest_rate(dir, run.batch, run.total);
    if (run.batch == 1000) thousand = rate;
    std::printf("  %4d events per batch: %9.0f events/s  (%d events)\n", run.batch, rate,
                run.total);
  }
  double floor = shell_floor_rate(dir, 20000);
  std::printf("  floor, sqlite3 shell, 1000 rows per transaction: %9.0f events/s\n", floor);
  std::printf("  1000-event batches take %.2f times the floor's time (target: at most 2)\n",
              floor / thousand);

  std::printf("history look-ups and lease_jobs (mean of 300 probes per look-up, 100 leases)\n");
  StandaloneDatabase database(dir + "/large.db", 5000);
  database.initialize();
  StandaloneStore store(database);
  store.create_tenant("t1", "t1", "Bench", Timestamp::from_utc_micros(kStart));
  std::mt19937_64 random(42);
  int64_t stored = 0;
  // The time spread is that of the large set, so 100,000 events are its first
  // tenth: the same density per window, a tenth of the table.
  measure_queries(database, store, stored, std::min<int64_t>(100'000, large), large, random);
  if (large > 100'000) measure_queries(database, store, stored, large, large, random);
  std::filesystem::remove_all(dir);
  return 0;
}
